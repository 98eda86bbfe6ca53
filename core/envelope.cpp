/*
 * Converts transfer control messages to and from frame payloads: a tag byte followed by compact
 * JSON or, for pool pings and pongs, by an 8-byte nonce. Encoders fill an ordered JSON object and
 * `tagged_json` puts the tag before its text. On the way in, `split_tag` separates the tag, and
 * the decoders take only the bytes after it. JSON decoders read their fields through a
 * `RecordReader` inside `decode_or_fail`, where the first bad field throws and the whole message
 * becomes one prefixed protocol error.
 */
#include "core/envelope.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"

namespace varrowick {

namespace {

using JsonValue = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Raised inside this file only; every public decoder turns it into its
// prefixed `error::Protocol` before returning.
class ReadError : public std::exception {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string json_message(const nlohmann::json::exception& e) {
  const std::string_view text = e.what();
  // "[json.exception.type_error.316] invalid UTF-8 byte" becomes "invalid UTF-8 byte"; a text
  // without the marker is kept whole.
  const auto end = text.find("] ");
  return std::string(end == std::string_view::npos ? text : text.substr(end + 2));
}

// What a value is, for "invalid type" messages. A string's text is left out:
// it came from the peer and may be long.
std::string describe(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case JsonValue::value_t::string:
      return "string";
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// One JSON object read strictly (core/json.hpp): exactly one value with white
// space around it, nesting and strings within the reader's bounds, an object,
// no key twice at its top level. Keys nested inside skipped values are not
// looked at.
class RecordReader {
 public:
  RecordReader(std::span<const std::uint8_t> body, std::string_view struct_name) {
    json::ReadLimits limits;
    limits.duplicates = json::ReadLimits::Duplicates::TopLevel;
    auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), limits);
    if (!parsed) {
      // The bare reason is preferred because `decode_or_fail` adds its own prefix; other kinds of
      // error fall back to their display text.
      const auto* reason = parsed.error().as<error::Json>();
      throw ReadError(reason != nullptr ? reason->message : parsed.error().display());
    }
    object_ = std::move(*parsed);
    if (!object_.is_object()) {
      throw ReadError(fmt::format("invalid type: {}, expected struct {}", describe(object_), struct_name));
    }
  }

  [[nodiscard]] std::string text(std::string_view key) const {
    const JsonValue& value = field(key);
    if (!value.is_string()) throw ReadError(fmt::format("invalid type: {}, expected a string", describe(value)));
    return value.get<std::string>();
  }

  [[nodiscard]] bool boolean(std::string_view key) const {
    const JsonValue& value = field(key);
    if (!value.is_boolean()) throw ReadError(fmt::format("invalid type: {}, expected a boolean", describe(value)));
    return value.get<bool>();
  }

  // An unsigned integer of at most `max`; `type_name` is "u8", "u32" or "u64".
  [[nodiscard]] std::uint64_t unsigned_number(std::string_view key, std::uint64_t max,
                                              std::string_view type_name) const {
    const JsonValue& value = field(key);
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      // Checking here is what makes the callers' narrowing casts lossless: a `num_workers` of 256
      // is refused, where a plain cast to 8 bits would give 0.
      if (number > max) throw ReadError(fmt::format("invalid value: integer `{}`, expected {}", number, type_name));
      return number;
    }
    // `is_number_integer` is true for unsigned values as well, so the unsigned case must be
    // handled first; a number above the signed 64-bit maximum would otherwise be read as negative.
    // What arrives here is held as signed and passes only if it is not negative and within `max`.
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (number >= 0 && static_cast<std::uint64_t>(number) <= max) return static_cast<std::uint64_t>(number);
      throw ReadError(fmt::format("invalid value: integer `{}`, expected {}", number, type_name));
    }
    // Values held as floating point end here even when they are whole, as do numbers sent as
    // strings.
    throw ReadError(fmt::format("invalid type: {}, expected {}", describe(value), type_name));
  }

  // An empty list is accepted, while a single item that is not a string fails the whole message.
  [[nodiscard]] std::vector<std::string> text_list(std::string_view key) const {
    const JsonValue& value = field(key);
    if (!value.is_array()) throw ReadError(fmt::format("invalid type: {}, expected a sequence", describe(value)));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const JsonValue& item : value) {
      if (!item.is_string()) throw ReadError(fmt::format("invalid type: {}, expected a string", describe(item)));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  // The reference points into `object_` and lives as long as the reader. A key present with the
  // value null is found, and then fails the caller's type check instead of counting as missing.
  // Keys nobody asks for are ignored, so extra fields in a message do no harm.
  [[nodiscard]] const JsonValue& field(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) throw ReadError(fmt::format("missing field `{}`", key));
    return *it;
  }

  JsonValue object_;
};

// The result type follows from the lambda, so a reader returning `EndFile` gives
// `Result<EndFile>`. Only the two exception types caught here become errors; others, such as a
// failed allocation, pass through to the caller.
template <class F>
auto decode_or_fail(std::string_view prefix, F&& read) -> Result<decltype(read())> {
  try {
    return read();
  } catch (const ReadError& e) {
    return fail(error::Protocol{fmt::format("{}{}", prefix, e.what())});
  } catch (const nlohmann::json::exception& e) {
    return fail(error::Protocol{fmt::format("{}{}", prefix, json_message(e))});
  }
}

// The tag followed by the compact JSON text of `body`.
Result<std::vector<std::uint8_t>> tagged_json(std::uint8_t tag, const ordered_json& body, std::string_view prefix) {
  std::string text;
  try {
    // `dump` throws when a string is not valid UTF-8, for example a bad task id, which is why the
    // encoders return a `Result`. An ordered object writes its keys in the order they were
    // assigned, so the assignments in each encoder fix the field order of the text.
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(error::Protocol{fmt::format("{}{}", prefix, json_message(e))});
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() + 1);
  out.push_back(tag);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<std::uint8_t> tagged_nonce(std::uint8_t tag, std::uint64_t nonce) {
  std::vector<std::uint8_t> out(envelope::POOL_PING_LEN);
  out[0] = tag;
  // Highest byte first: the shifts run 56, 48 and so on down to 0. A nonce of 0x0102 gives six
  // zero bytes, then 1 and 2. The buffer length must cover the tag and these 8 bytes.
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
  return out;
}

// Longest reason word repeated in a warning; the rest of a peer's text is cut.
constexpr std::size_t LOGGED_WORD_MAX = 64;

}  // namespace

std::string_view pause_reason_word(PauseReason reason) {
  switch (reason) {
    case PauseReason::ScreenLocked:
      return "screen_locked";
    case PauseReason::SystemSleep:
      return "system_sleep";
    case PauseReason::NetworkUnstable:
      return "network_unstable";
  }
  // Reached only by a value outside the listed enumerators, and yields the same reason that
  // `decode_pause` falls back to.
  return "screen_locked";
}

// The words come from `pause_reason_word`, so both directions share one spelling. A new reason
// must be added to this list as well as to that switch, or it can be sent but not recognised. The
// match is exact, including case.
std::optional<PauseReason> pause_reason_from_word(std::string_view word) {
  for (const auto reason : {PauseReason::ScreenLocked, PauseReason::SystemSleep, PauseReason::NetworkUnstable}) {
    if (word == pause_reason_word(reason)) return reason;
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> BeginFile::encode() const {
  ordered_json body;
  body["task_id"] = task_id;
  body["file_seq"] = file_seq;
  body["file_size"] = file_size;
  body["chunk_size"] = chunk_size;
  body["num_workers"] = num_workers;
  body["worker_id"] = worker_id;
  return tagged_json(envelope::TAG_BEGIN_FILE, body, "BeginFile encode: ");
}

// Each limit equals the range of the field it fills. Only presence, type and width are checked,
// not how fields relate, such as `worker_id` against `num_workers`.
Result<BeginFile> BeginFile::decode_after_tag(std::span<const std::uint8_t> body) {
  return decode_or_fail("BeginFile decode: ", [&] {
    const RecordReader record(body, "BeginFile");
    BeginFile out;
    out.task_id = record.text("task_id");
    out.file_seq = static_cast<std::uint32_t>(record.unsigned_number("file_seq", UINT32_MAX, "u32"));
    out.file_size = record.unsigned_number("file_size", UINT64_MAX, "u64");
    out.chunk_size = record.unsigned_number("chunk_size", UINT64_MAX, "u64");
    out.num_workers = static_cast<std::uint8_t>(record.unsigned_number("num_workers", UINT8_MAX, "u8"));
    out.worker_id = static_cast<std::uint8_t>(record.unsigned_number("worker_id", UINT8_MAX, "u8"));
    return out;
  });
}

Result<std::vector<std::uint8_t>> EndFile::encode() const {
  ordered_json body;
  body["task_id"] = task_id;
  body["file_seq"] = file_seq;
  body["ok"] = ok;
  return tagged_json(envelope::TAG_END_FILE, body, "EndFile encode: ");
}

Result<EndFile> EndFile::decode_after_tag(std::span<const std::uint8_t> body) {
  return decode_or_fail("EndFile decode: ", [&] {
    const RecordReader record(body, "EndFile");
    EndFile out;
    out.task_id = record.text("task_id");
    out.file_seq = static_cast<std::uint32_t>(record.unsigned_number("file_seq", UINT32_MAX, "u32"));
    // Only a JSON true or false passes; 1 or "true" fails the decode.
    out.ok = record.boolean("ok");
    return out;
  });
}

Result<std::vector<std::uint8_t>> ManifestApplied::encode() const {
  ordered_json body;
  body["task_id"] = task_id;
  return tagged_json(envelope::TAG_MANIFEST_APPLIED, body, "ManifestApplied encode: ");
}

Result<ManifestApplied> ManifestApplied::decode_after_tag(std::span<const std::uint8_t> body) {
  return decode_or_fail("ManifestApplied decode: ", [&] {
    const RecordReader record(body, "ManifestApplied");
    return ManifestApplied{record.text("task_id")};
  });
}

namespace envelope {

Result<Tagged> split_tag(std::span<const std::uint8_t> payload) {
  // Must come before `payload[0]` is read. A payload holding the tag alone is accepted and yields
  // an empty body, and the tag's value is not judged here.
  if (payload.empty()) return fail(error::Protocol{"empty v2 frame (no tag byte)"});
  return Tagged{payload[0], payload.subspan(1)};
}

Result<std::vector<std::uint8_t>> encode_pause(const PausePayload& pause) {
  ordered_json body;
  body["task_ids"] = pause.task_ids;
  body["reason"] = pause_reason_word(pause.reason);
  return tagged_json(TAG_PAUSE, body, "encode pause: ");
}

Result<PausePayload> decode_pause(std::span<const std::uint8_t> body) {
  return decode_or_fail("decode pause: ", [&] {
    const RecordReader record(body, "PausePayload");
    PausePayload out;
    out.task_ids = record.text_list("task_ids");
    const std::string word = record.text("reason");
    // An unknown word is tolerated with a fallback, so a pause still takes effect when the peer
    // knows more reasons. A `reason` that is missing or not a string still fails the decode.
    if (const auto reason = pause_reason_from_word(word)) {
      out.reason = *reason;
    } else {
      out.reason = PauseReason::ScreenLocked;
      // Written as a JSON string, so quotes and line breaks in the peer's text appear escaped in
      // the log.
      const std::string shown = json::dump(json::Value(word.substr(0, LOGGED_WORD_MAX)));
      log::get("varrowick_core::envelope")
          ->warn(
              "decode_pause: unknown pause_reason — defaulting to screen_locked for cross-version compat "
              "received={}",
              shown);
    }
    return out;
  });
}

Result<std::vector<std::uint8_t>> encode_resume(const ResumePayload& resume) {
  ordered_json body;
  body["task_ids"] = resume.task_ids;
  return tagged_json(TAG_RESUME, body, "encode resume: ");
}

Result<ResumePayload> decode_resume(std::span<const std::uint8_t> body) {
  return decode_or_fail("decode resume: ", [&] {
    const RecordReader record(body, "ResumePayload");
    return ResumePayload{record.text_list("task_ids")};
  });
}

// Ping and pong share one layout, and the tag alone tells them apart.
std::vector<std::uint8_t> build_pool_ping(std::uint64_t nonce) { return tagged_nonce(TAG_POOL_PING, nonce); }

std::vector<std::uint8_t> build_pool_pong(std::uint64_t nonce) { return tagged_nonce(TAG_POOL_PONG, nonce); }

// Serves both kinds, as the tag is already gone. A body shorter than 8 bytes is an error, while
// bytes after the eighth are ignored.
Result<std::uint64_t> decode_pool_ping_pong(std::span<const std::uint8_t> body) {
  if (body.size() < 8) {
    return fail(
        error::PoolPingProtocol{fmt::format("malformed POOL_PING payload: expected 8 bytes, got {}", body.size())});
  }
  std::uint64_t nonce = 0;
  // The inverse of `tagged_nonce`: each step moves the earlier bytes up by 8 bits, so the first
  // byte received ends up highest.
  for (std::size_t i = 0; i < 8; ++i) nonce = (nonce << 8) | body[i];
  return nonce;
}

}  // namespace envelope

}  // namespace varrowick
