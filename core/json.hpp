#pragma once
// Strict JSON reading and compact JSON writing shared by every record that
// crosses the wire or lands in a file (device records, envelopes, handshake
// frames, control envelopes, stored payloads).
//
// Reading: `parse_strict` takes exactly one JSON value (white space around it
// only), refuses a key that occurs twice in one object at any depth (nlohmann
// itself would keep the last one silently), nesting deeper than
// `MAX_JSON_DEPTH`, so that a hostile document cannot exhaust the stack of the
// code that later walks or writes it, and a string or key longer than
// `MAX_JSON_STRING_BYTES`, and a text whose value would take more memory than
// its budget (a few times its own length; estimated from the text in a cheap
// scan before anything is built, so a megabyte of `[{},{},...]` costs the
// scan, never the 35 MB of its value). It builds the value in one pass over the parser's
// events and refuses as soon as a bound is broken, so time and memory grow
// linearly with the text whatever its shape (nlohmann's callback parser, by
// contrast, walks the siblings of every closed value again: quadratic on an
// array of many objects). Peer JSON and stored fixed records are read with
// it; the few lenient readers of stored payloads (nlohmann's parser without a
// callback, linear as well) read only texts that passed it or were written
// here.
// `ObjectReader` then gives typed access
// to the fields of one record: keys are matched exactly, unknown keys are
// ignored, a missing required key or a value of the wrong type is an error
// naming the record and the key.
//
// Writing: `dump` writes a free value compactly with object keys in
// ascending byte order (nlohmann::json keeps its objects in a std::map, whose
// std::string ordering is byte order). `ObjectWriter` writes a fixed record
// with its keys in the order the caller adds them. Strings are UTF-8 with only
// the quotation mark, the reverse solidus and control characters escaped;
// invalid UTF-8 in a string is written as U+FFFD rather than failing.
//
// All functions are pure and callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/limits.hpp"

namespace varrowick::json {

using Value = nlohmann::json;

// Bounds of one strict read.
struct ReadLimits {
  // Which repeated keys are refused.
  enum class Duplicates : std::uint8_t {
    AnyDepth,  // in every object
    // Only among the keys of the top-level object: for fixed records that
    // skip unknown values whatever they hold. A repeat deeper down keeps the
    // last value.
    TopLevel,
  };

  std::size_t max_depth = MAX_JSON_DEPTH;
  std::size_t max_string_bytes = MAX_JSON_STRING_BYTES;  // keys as well as values
  Duplicates duplicates = Duplicates::AnyDepth;
  // The memory the built value may take, estimated from the text before
  // anything is built (see `value_budget`).
  std::size_t value_bytes_floor = JSON_VALUE_BYTES_FLOOR;
  std::size_t value_bytes_per_text_byte = JSON_VALUE_BYTES_PER_TEXT_BYTE;
  std::size_t max_value_bytes = MAX_JSON_VALUE_BYTES;
};

// The most bytes the value of a text may take, given the text's bytes outside
// white space: the floor plus the proportional share, at most the ceiling.
[[nodiscard]] std::size_t value_budget(std::size_t text_bytes, const ReadLimits& limits);

// Parses one complete JSON text. Errors are `error::Json` with the reason; a
// syntax error is the library's message without its excerpt of the input.
[[nodiscard]] Result<Value> parse_strict(std::string_view text);
[[nodiscard]] Result<Value> parse_strict(std::string_view text, const ReadLimits& limits);

// Compact text of a free value, object keys in ascending byte order.
[[nodiscard]] std::string dump(const Value& value);

// Appends `text` as a JSON string literal.
void append_string(std::string& out, std::string_view text);

// Builds one JSON object with its keys in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}

  ObjectWriter& string(std::string_view key, std::string_view value);
  ObjectWriter& optional_string(std::string_view key, const std::optional<std::string>& value);  // left out when absent
  ObjectWriter& nullable_string(std::string_view key, const std::optional<std::string>& value);  // null when absent
  ObjectWriter& unsigned_number(std::string_view key, std::uint64_t value);
  ObjectWriter& nullable_unsigned(std::string_view key, const std::optional<std::uint64_t>& value);
  ObjectWriter& value(std::string_view key, const Value& value);
  // `json_text` must already be one compact JSON value.
  ObjectWriter& raw(std::string_view key, std::string_view json_text);

  // Closes the object and hands out its text; the writer is spent.
  [[nodiscard]] std::string finish();

 private:
  void key(std::string_view key);
  std::string out_;
  bool first_ = true;
};

// Typed access to the fields of one parsed JSON object. `record` names the
// record in error texts ("DeviceInfo", "MessageEnvelope", ...). The reader
// borrows the value; it must outlive the reader.
class ObjectReader {
 public:
  // Fails unless `value` is an object.
  [[nodiscard]] static Result<ObjectReader> of(const Value& value, std::string_view record);

  // The value under `key`, or null when the key is missing.
  [[nodiscard]] const Value* find(std::string_view key) const;

  [[nodiscard]] Result<const Value*> required(std::string_view key) const;
  [[nodiscard]] Result<std::string> required_string(std::string_view key) const;
  // A missing key and a JSON null both read as absent.
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // A JSON integer (no fraction, no exponent) from 0 to `max`.
  [[nodiscard]] Result<std::uint64_t> required_unsigned(std::string_view key, std::uint64_t max) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key, std::uint64_t max) const;

  [[nodiscard]] VarrowickError missing(std::string_view key) const;
  [[nodiscard]] VarrowickError invalid(std::string_view key, std::string_view expected) const;
  [[nodiscard]] std::string_view record() const { return record_; }

 private:
  ObjectReader(const Value& object, std::string_view record) : object_(&object), record_(record) {}
  const Value* object_;
  std::string_view record_;
};

// Reads `value` as an unsigned integer from 0 to `max`; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max);

// A short name of a JSON value's type for error texts ("string", "array"...).
[[nodiscard]] std::string_view type_name(const Value& value);

}  // namespace varrowick::json
