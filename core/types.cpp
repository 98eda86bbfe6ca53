/*
 * Converts the shared value types to and from their JSON records and enumeration words. Writers
 * chain fields through an ObjectWriter; readers go through an ObjectReader and return the first
 * error they meet, so a caller gets either a complete record or none. Enumerations are looked up
 * in word tables whose index is the enumerator's value, and the same tables serve both directions.
 */
#include "core/types.hpp"

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/utf8.hpp"

namespace varrowick {

namespace {

// Position is meaning here: entry i must be the word for the enumerator with value i, so "linux"
// at index 2 is Platform::Linux. Reordering or inserting on one side alone would silently change
// what is read and written.
constexpr std::array<std::string_view, 5> platform_words = {"windows", "macos", "linux", "ios", "android"};
constexpr std::array<std::string_view, 5> platform_names = {"Windows", "Macos", "Linux", "Ios", "Android"};
constexpr std::array<std::string_view, 7> message_type_words = {"text",   "file", "image", "screenshot",
                                                                "system", "ack",  "error"};

// Finds the word by exact comparison and casts its index to the enumeration, so "ack" at index 5
// becomes MessageType::Ack. The list of accepted words is built only after the search has failed,
// and it comes from the table, so a new entry shows up in the error text by itself.
template <class Enum, std::size_t N>
Result<Enum> from_word(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<Enum>(i);
  }
  std::string accepted;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) accepted += ", ";
    accepted += fmt::format("`{}`", words[i]);
  }
  return fail(error::Json{fmt::format("unknown variant `{}`, expected one of {}", word, accepted)});
}

// Reads an enumeration field, naming the record and field in the error.
template <class Enum, std::size_t N>
Result<Enum> enum_field(const json::ObjectReader& reader, std::string_view key,
                        const std::array<std::string_view, N>& words) {
  auto text = reader.required_string(key);
  if (!text) return tl::unexpected(text.error());
  auto value = from_word<Enum>(*text, words);
  if (!value) {
    // The dereference relies on from_word failing with error::Json and nothing else; another error
    // kind there would make this a null pointer. The result reads like "DeviceInfo: field
    // `platform`: unknown variant `bsd`, expected one of ...".
    return fail(error::Json{
        fmt::format("{}: field `{}`: {}", reader.record(), key, value.error().template as<error::Json>()->message)});
  }
  return *value;
}

}  // namespace

// at() checks the index, so a Platform cast from a number outside 0 to 4 throws std::out_of_range
// rather than reading past the table.
std::string_view to_string(Platform platform) { return platform_words.at(static_cast<std::size_t>(platform)); }
std::string_view debug_name(Platform platform) { return platform_names.at(static_cast<std::size_t>(platform)); }
Result<Platform> platform_from_word(std::string_view word) { return from_word<Platform>(word, platform_words); }

std::string_view to_string(MessageType type) { return message_type_words.at(static_cast<std::size_t>(type)); }
Result<MessageType> message_type_from_word(std::string_view word) {
  return from_word<MessageType>(word, message_type_words);
}

std::string DeviceInfo::serialize() const {
  return json::ObjectWriter()
      .string("id", id)
      .string("name", name)
      .string("platform", to_string(platform))
      .string("ip", ip)
      .unsigned_number("port", port)
      .string("fingerprint", fingerprint)
      .optional_string("nickname", nickname)
      .optional_string("avatar", avatar)
      .finish();
}

// A syntax error from parse_strict passes through and_then unchanged; from_json runs only on a
// value that parsed.
Result<DeviceInfo> DeviceInfo::parse(std::string_view text) {
  return json::parse_strict(text).and_then([](const json::Value& v) { return from_json(v); });
}

// Takes texts at whatever length they come; shortening them is the separate step
// cap_profile_texts.
Result<DeviceInfo> DeviceInfo::from_json(const json::Value& value) {
  auto reader = json::ObjectReader::of(value, "DeviceInfo");
  if (!reader) return tl::unexpected(reader.error());
  DeviceInfo info;
  // Fields are read in declaration order so that the first problem reported
  // is the same whatever order the keys came in.
  auto id = reader->required_string("id");
  if (!id) return tl::unexpected(id.error());
  info.id = std::move(*id);
  auto name = reader->required_string("name");
  if (!name) return tl::unexpected(name.error());
  info.name = std::move(*name);
  auto platform = enum_field<Platform>(*reader, "platform", platform_words);
  if (!platform) return tl::unexpected(platform.error());
  info.platform = *platform;
  auto ip = reader->required_string("ip");
  if (!ip) return tl::unexpected(ip.error());
  info.ip = std::move(*ip);
  // The upper bound makes the cast to 16 bits below lossless: 65535 fits, and 65536 is to be
  // refused rather than wrapped to 0.
  auto port = reader->required_unsigned("port", 65535);
  if (!port) return tl::unexpected(port.error());
  info.port = static_cast<std::uint16_t>(*port);
  auto fingerprint = reader->required_string("fingerprint");
  if (!fingerprint) return tl::unexpected(fingerprint.error());
  info.fingerprint = std::move(*fingerprint);
  auto nickname = reader->optional_string("nickname");
  if (!nickname) return tl::unexpected(nickname.error());
  info.nickname = std::move(*nickname);
  auto avatar = reader->optional_string("avatar");
  if (!avatar) return tl::unexpected(avatar.error());
  info.avatar = std::move(*avatar);
  return info;
}

bool DeviceInfo::cap_profile_texts() {
  bool cut = utf8::cut_in_place(name, MAX_DEVICE_NAME_BYTES);
  // The cut stands to the left of || so that it runs even when the name was already cut; the other
  // way round, short-circuiting would leave a long nickname as it was.
  if (nickname) cut = utf8::cut_in_place(*nickname, MAX_NICKNAME_BYTES) || cut;
  return cut;
}

std::string MessageEnvelope::serialize() const {
  return json::ObjectWriter()
      .string("messageId", message_id)
      .string("sessionId", session_id)
      .string("type", to_string(type))
      .string("createdAt", created_at)
      .value("payload", payload)
      .finish();
}

Result<MessageEnvelope> MessageEnvelope::parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return tl::unexpected(std::move(value).error());
  // The payload (which may be a whole folder manifest) is moved into the
  // envelope rather than copied: taken out first, a null left in its place.
  json::Value payload;
  if (value->is_object()) {
    // The key stays in the object with a null value, so from_json still finds the required field.
    // When the key is missing nothing is swapped, and from_json reports it.
    if (const auto it = value->find("payload"); it != value->end()) std::swap(payload, *it);
  }
  auto envelope = from_json(*value);
  // Puts the real payload over the null that from_json copied. On an error the payload is dropped
  // with the rest.
  if (envelope) envelope->payload = std::move(payload);
  return envelope;
}

Result<MessageEnvelope> MessageEnvelope::from_json(const json::Value& value) {
  auto reader = json::ObjectReader::of(value, "MessageEnvelope");
  if (!reader) return tl::unexpected(reader.error());
  MessageEnvelope envelope;
  auto message_id = reader->required_string("messageId");
  if (!message_id) return tl::unexpected(message_id.error());
  envelope.message_id = std::move(*message_id);
  auto session_id = reader->required_string("sessionId");
  if (!session_id) return tl::unexpected(session_id.error());
  envelope.session_id = std::move(*session_id);
  auto type = enum_field<MessageType>(*reader, "type", message_type_words);
  if (!type) return tl::unexpected(type.error());
  envelope.type = *type;
  auto created_at = reader->required_string("createdAt");
  if (!created_at) return tl::unexpected(created_at.error());
  envelope.created_at = std::move(*created_at);
  auto payload = reader->required("payload");
  if (!payload) return tl::unexpected(payload.error());
  // The reader hands back a pointer to the payload inside the caller's const value, so this is a
  // deep copy; parse avoids its cost for large payloads by swapping the payload out first.
  envelope.payload = **payload;
  return envelope;
}

}  // namespace varrowick
