#pragma once
// The records in which commands answer, each written as one JSON object with
// its keys in the order of the fields below. Pure values; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/records.hpp"
#include "core/types.hpp"
#include "service/app/diagnostics.hpp"
#include "service/commands/command.hpp"

namespace varrowick::commands {

// A device as the commands show it. "nickname" and "avatar" are always
// written (null when absent); "remark" is left out when there is none.
struct DeviceInfoResponse {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::optional<std::string> remark;
  bool is_pinned = false;
  bool is_muted = false;
  bool is_hidden = false;

  // A discovered device or this device: no remark, every flag false.
  [[nodiscard]] static DeviceInfoResponse from_device(const DeviceInfo& device);
  // A stored row: a missing address or fingerprint is the empty text, a
  // missing port the default session port; the user's choices as stored.
  [[nodiscard]] static DeviceInfoResponse from_record(const DeviceRecord& record);
  // The user's choices (remark and the three flags) taken from a stored row.
  void take_choices(const DeviceRecord& record);
  [[nodiscard]] CommandValue to_json() const;
};

struct ConnectByIpResponse {
  std::string session_id;
  std::string device_id;
  std::string device_name;
  std::string device_ip;
  std::uint16_t device_port = 0;
  std::string device_platform;

  [[nodiscard]] CommandValue to_json() const;
};

// "id", "peer_device_id", "last_message_at", "last_message_preview" (the last
// two null when absent).
[[nodiscard]] CommandValue session_response(const SessionRecord& session);
// Every field of the row; "payload" is the decrypted payload as JSON text.
[[nodiscard]] CommandValue message_response(const MessageRecord& message);

// "device_id", "count".
[[nodiscard]] CommandValue unread_entry_response(const std::string& device_id, std::uint32_t count);

// One IPv4 address of this machine: "ip", "iface".
[[nodiscard]] CommandValue local_ip_response(const std::string& ip, const std::string& iface);

// One network check: "name", "passed", "detail", "error_code" (null when
// the check passed).
[[nodiscard]] CommandValue diagnostic_check_response(const diagnostics::DiagnosticCheck& check);

// Every field of the stored favorite, in the record's order; absent
// optional texts are null.
[[nodiscard]] CommandValue favorite_response(const FavoriteRecord& favorite);

struct SendFileResponse {
  std::string message_id;
  std::string task_id;

  [[nodiscard]] CommandValue to_json() const;
};

}  // namespace varrowick::commands
