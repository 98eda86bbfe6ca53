#include "core/json.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/limits.hpp"

namespace varrowick::json {

namespace {

// The reader's message without the library's "[json.exception...] " prefix
// and without the "last read: '...'" excerpt, which quotes the input: the
// message reaches logs, and the input may be a peer's message text.
std::string library_message(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr std::string_view excerpt = "; last read: '";
  const auto start = what.find(excerpt);
  if (start == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, start));
  if (const auto expected = what.rfind("'; expected "); expected != std::string_view::npos && expected > start) {
    out += what.substr(expected + 1);
  }
  return out;
}

// Builds the value from the parser's events, checking every bound as it
// goes; the first refusal stops the parse. `open_` holds the containers from
// the root down to the innermost open one. Values are only ever added to the
// innermost one, whose children are all closed, so the pointers stay valid
// when an array grows.
class StrictBuilder final : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(const ReadLimits& limits) : limits_(limits) {}

  [[nodiscard]] Result<Value> run(std::string_view text) && {
    if (!Value::sax_parse(text.begin(), text.end(), this, nlohmann::detail::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false)) {
      return fail(error::Json{error_.empty() ? std::string("unreadable JSON") : std::move(error_)});
    }
    return std::move(root_);
  }

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool value) override { return put(Value(value)); }
  bool number_integer(number_integer_t value) override { return put(Value(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Value(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Value(value)); }
  bool string(string_t& value) override { return fits(value) && put(Value(std::move(value))); }
  bool binary(binary_t& value) override { return put(Value::binary(std::move(value))); }  // not in JSON text

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (!fits(name)) return false;
    auto& members = open_.back()->get_ref<Value::object_t&>();
    auto [slot, added] = members.try_emplace(name);
    if (!added) {
      const bool refused = limits_.duplicates == ReadLimits::Duplicates::AnyDepth || open_.size() == 1;
      if (refused) return refuse(fmt::format("duplicate field `{}`", name));
      slot->second = Value();  // the later value replaces the earlier one
    }
    member_ = &slot->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = library_message(e.what());
    return false;
  }

 private:
  bool refuse(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  bool fits(const string_t& text) {
    if (text.size() <= limits_.max_string_bytes) return true;
    return refuse(fmt::format("string longer than {} bytes", limits_.max_string_bytes));
  }

  // Places `value` where the parser stands: the root, the next element of
  // the innermost array, or the member whose key came last.
  Value* place(Value&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool put(Value&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Value&& container) {
    if (open_.size() >= limits_.max_depth) {
      return refuse(fmt::format("nesting deeper than {} levels", limits_.max_depth));
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const ReadLimits& limits_;
  Value root_;
  std::vector<Value*> open_;
  Value* member_ = nullptr;
  std::string error_;
};

// What the value built from a text will take in memory, estimated from the
// text alone in one cheap pass (no allocation), from the sizes of the
// library's containers: every value's slot in its parent (twice over in an
// array, whose storage grows by doubling), an object's map, a member's tree
// node with its key, an array's vector, a string's own block; one heap
// block's overhead per allocation. It runs before the parse so that a text
// whose value would be many times its size is refused before any of it is
// built. The budget grows with the text's bytes outside white space, so that
// padding buys nothing and a value written again compactly keeps its budget.
// Texts that are not JSON are estimated as well as the scan can (the parser
// refuses them afterwards); nesting is checked here as the builder checks it,
// so that the scan's stack stays bounded.
class ValueEstimate {
 public:
  explicit ValueEstimate(const ReadLimits& limits) : limits_(limits) {}

  [[nodiscard]] Result<void> check(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t blank = 0;
    while (p < end) {
      const char c = *p;
      switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          ++blank;
          ++p;
          continue;
        case ':':
          ++p;
          continue;
        case '{':
        case '[':
          if (containers_.size() >= limits_.max_depth) {
            return fail(error::Json{fmt::format("nesting deeper than {} levels", limits_.max_depth)});
          }
          charge_value(c == '{' ? OBJECT : ARRAY);
          containers_.push_back(c == '{');
          expect_key_ = c == '{';
          ++p;
          break;
        case '}':
        case ']':
          if (!containers_.empty()) containers_.pop_back();
          expect_key_ = false;
          ++p;
          break;
        case ',':
          expect_key_ = in_object();
          ++p;
          break;
        case '"': {
          const char* close = string_end(p + 1, end);
          const auto length = static_cast<std::size_t>(close - p - 1);
          if (expect_key_ && in_object()) {
            bytes_ += MEMBER + heap_text(length);
            expect_key_ = false;
          } else {
            charge_value(STRING + heap_text(length));
          }
          p = close == end ? end : close + 1;
          break;
        }
        default:  // a number or a literal, up to the next delimiter
          charge_value(0);
          while (p < end && !is_delimiter(*p)) ++p;
          break;
      }
      if (bytes_ > limits_.max_value_bytes) return tl::unexpected(too_large(text.size(), limits_.max_value_bytes));
    }
    if (const std::size_t budget = value_budget(text.size() - blank, limits_); bytes_ > budget) {
      return tl::unexpected(too_large(text.size(), budget));
    }
    return {};
  }

 private:
  static constexpr std::size_t HEAP_BLOCK = 16;  // allocator overhead per block
  static constexpr std::size_t SLOT = sizeof(Value);
  static constexpr std::size_t OBJECT = sizeof(Value::object_t) + HEAP_BLOCK;
  static constexpr std::size_t ARRAY = sizeof(Value::array_t) + HEAP_BLOCK;
  static constexpr std::size_t STRING = sizeof(Value::string_t) + HEAP_BLOCK;
  // A tree node: colour and three links, then the key and the value.
  static constexpr std::size_t MEMBER = 4 * sizeof(void*) + sizeof(Value::object_t::value_type) + HEAP_BLOCK;
  // Characters beyond the string's inline buffer live in a block of their own.
  static constexpr std::size_t INLINE_TEXT = 15;

  static std::size_t heap_text(std::size_t length) { return length > INLINE_TEXT ? length + 1 + HEAP_BLOCK : 0; }

  static bool is_delimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ':' || c == '"' || c == '{' || c == '[' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r';
  }

  // The closing quotation mark of a string whose text starts at `p`, or `end`:
  // the first one not escaped, that is after an even run of backslashes.
  static const char* string_end(const char* p, const char* end) {
    const char* const start = p;
    while (p < end) {
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (quote == nullptr) return end;
      std::size_t backslashes = 0;
      for (const char* b = quote; b > start && b[-1] == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) return quote;
      p = quote + 1;
    }
    return end;
  }

  static VarrowickError too_large(std::size_t text_bytes, std::size_t budget) {
    return error::Json{fmt::format("a {}-byte text would take more than {} bytes as a value", text_bytes, budget)};
  }

  [[nodiscard]] bool in_object() const { return !containers_.empty() && containers_.back(); }

  // A value's own cost plus its slot: in an array's storage, or the root
  // (a member's slot is inside its node, charged with the key).
  void charge_value(std::size_t own) {
    if (containers_.empty()) {
      bytes_ += SLOT + own;
    } else if (!containers_.back()) {
      bytes_ += 2 * SLOT + own;
    } else {
      bytes_ += own;
    }
  }

  const ReadLimits& limits_;
  std::vector<bool> containers_;  // true: object
  bool expect_key_ = false;
  std::size_t bytes_ = 0;
};

}  // namespace

std::size_t value_budget(std::size_t text_bytes, const ReadLimits& limits) {
  const std::size_t proportional = limits.value_bytes_per_text_byte * text_bytes;
  return std::min(limits.max_value_bytes, limits.value_bytes_floor + proportional);
}

Result<Value> parse_strict(std::string_view text) { return parse_strict(text, ReadLimits{}); }

Result<Value> parse_strict(std::string_view text, const ReadLimits& limits) {
  if (auto fits = ValueEstimate(limits).check(text); !fits) {
    return tl::unexpected(std::move(fits).error());
  }
  return StrictBuilder(limits).run(text);
}

std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

void append_string(std::string& out, std::string_view text) {
  out += Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

void ObjectWriter::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  append_string(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view v) {
  key(k);
  append_string(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::optional_string(std::string_view k, const std::optional<std::string>& v) {
  if (v) string(k, *v);
  return *this;
}

ObjectWriter& ObjectWriter::nullable_string(std::string_view k, const std::optional<std::string>& v) {
  if (v) return string(k, *v);
  return raw(k, "null");
}

ObjectWriter& ObjectWriter::unsigned_number(std::string_view k, std::uint64_t v) {
  key(k);
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

ObjectWriter& ObjectWriter::nullable_unsigned(std::string_view k, const std::optional<std::uint64_t>& v) {
  if (v) return unsigned_number(k, *v);
  return raw(k, "null");
}

ObjectWriter& ObjectWriter::value(std::string_view k, const Value& v) { return raw(k, dump(v)); }

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json_text) {
  key(k);
  out_ += json_text;
  return *this;
}

std::string ObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

Result<ObjectReader> ObjectReader::of(const Value& value, std::string_view record) {
  if (!value.is_object()) {
    return fail(error::Json{fmt::format("invalid type: {}, expected {}", type_name(value), record)});
  }
  return ObjectReader(value, record);
}

const Value* ObjectReader::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

VarrowickError ObjectReader::missing(std::string_view key) const {
  return error::Json{fmt::format("{}: missing field `{}`", record_, key)};
}

VarrowickError ObjectReader::invalid(std::string_view key, std::string_view expected) const {
  const Value* v = find(key);
  // Numbers are shown as they are; other values only by their type, since
  // texts may be a peer's content.
  const std::string got = v == nullptr ? "nothing" : v->is_number() ? dump(*v) : std::string(type_name(*v));
  return error::Json{fmt::format("{}: invalid value for field `{}`: {}, expected {}", record_, key, got, expected)};
}

Result<const Value*> ObjectReader::required(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return tl::unexpected(missing(key));
  return v;
}

Result<std::string> ObjectReader::required_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return tl::unexpected(missing(key));
  if (!v->is_string()) return tl::unexpected(invalid(key, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return tl::unexpected(invalid(key, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> ObjectReader::required_unsigned(std::string_view key, std::uint64_t max) const {
  const Value* v = find(key);
  if (v == nullptr) return tl::unexpected(missing(key));
  if (auto n = as_unsigned(*v, max)) return *n;
  return tl::unexpected(invalid(key, fmt::format("an integer from 0 to {}", max)));
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_unsigned(std::string_view key, std::uint64_t max) const {
  const Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (auto n = as_unsigned(*v, max)) return std::optional<std::uint64_t>(*n);
  return tl::unexpected(invalid(key, fmt::format("an integer from 0 to {} or null", max)));
}

std::optional<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max) {
  // The reader types a number by its text: a fraction or an exponent makes it
  // a float, a minus sign a signed integer, anything else an unsigned one.
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

std::string_view type_name(const Value& value) {
  if (value.is_number_float()) return "floating-point number";
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return "negative integer";
  }
  if (value.is_number()) return "integer";
  return value.type_name();
}

}  // namespace varrowick::json
