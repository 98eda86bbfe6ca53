#pragma once
// The plain value types every layer shares: a device as it describes itself
// (`DeviceInfo`), its platform, the kind and status of a message, and the
// envelope in which one chat or system message crosses a session.
//
// Their JSON forms are part of the wire protocol: compact, fixed records with
// their keys in declaration order, free values (the envelope's payload) with
// object keys in ascending byte order. The readers are strict (see
// core/json.hpp): one object, exact keys, unknown keys skipped, repeated or
// missing required keys refused, enumerations by their exact lowercase word.
// A record written by `serialize` always begins with "{", which is how a
// receiver tells a JSON frame from a tagged binary one.
//
// Plain values: copy freely, use from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/message_status.hpp"

namespace varrowick {

enum class Platform : std::uint8_t {
  Windows = 0,
  Macos = 1,
  Linux = 2,
  Ios = 3,
  Android = 4,
};

// The JSON word and display text: "windows", "macos", "linux", "ios", "android".
[[nodiscard]] std::string_view to_string(Platform platform);
// The member name: "Windows", "Macos", ...
[[nodiscard]] std::string_view debug_name(Platform platform);
// Exactly one of the words; the error names the text and the accepted words.
[[nodiscard]] Result<Platform> platform_from_word(std::string_view word);

enum class MessageType : std::uint8_t {
  Text = 0,
  File = 1,
  Image = 2,
  Screenshot = 3,
  System = 4,
  Ack = 5,
  Error = 6,
};

// "text", "file", "image", "screenshot", "system", "ack", "error".
[[nodiscard]] std::string_view to_string(MessageType type);
[[nodiscard]] Result<MessageType> message_type_from_word(std::string_view word);

// One device, as it describes itself in the handshake and as the service
// keeps it for each peer. JSON keys are the field names, in this order.
struct DeviceInfo {
  std::string id;
  std::string name;
  Platform platform = Platform::Linux;
  std::string ip;
  std::uint16_t port = 0;
  // SHA-256 of the device's certificate, 64 lowercase hexadecimal digits.
  std::string fingerprint;
  std::optional<std::string> nickname;  // left out of the JSON when absent
  std::optional<std::string> avatar;

  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] static Result<DeviceInfo> parse(std::string_view text);
  // Reads an already parsed value, as part of a larger record.
  [[nodiscard]] static Result<DeviceInfo> from_json(const json::Value& value);

  // Cuts a name or nickname longer than its cap (MAX_DEVICE_NAME_BYTES,
  // MAX_NICKNAME_BYTES: core/limits.hpp) at a character boundary, as is
  // done to every record a peer sends; true when anything was cut.
  bool cap_profile_texts();

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One chat or system message on a session. Keys: "messageId", "sessionId",
// "type", "createdAt" (RFC 3339 text, kept as it came), "payload" (any JSON
// value, null included).
struct MessageEnvelope {
  std::string message_id;
  std::string session_id;
  MessageType type = MessageType::Text;
  std::string created_at;
  json::Value payload;

  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] static Result<MessageEnvelope> parse(std::string_view text);
  [[nodiscard]] static Result<MessageEnvelope> from_json(const json::Value& value);

  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

}  // namespace varrowick
