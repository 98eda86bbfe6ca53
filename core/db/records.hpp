#pragma once
// Plain records of the history database: one struct per row type, fields in
// column order. They carry no behaviour; the `Database` methods read and
// write them.

#include <cstdint>
#include <optional>
#include <string>

namespace varrowick {

// One row of `devices`. `platform` is the lowercase platform word as stored
// ("windows", "macos", "linux", "ios", "android"), never parsed back.
struct DeviceRecord {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::string> last_ip;
  std::optional<std::int32_t> port;
  std::optional<std::string> fingerprint;
  bool is_favorite = false;
  // SQLite's UTC text "YYYY-MM-DD HH:MM:SS" of the last upsert.
  std::optional<std::string> last_seen_at;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::optional<std::string> remark;
  bool is_pinned = false;
  bool is_muted = false;
  bool is_hidden = false;
  std::optional<std::string> preferred_bind_ip;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// What `Database::upsert_device` stores of a device: the fields of a
// `DeviceInfo` with the platform as its lowercase word.
struct DeviceUpsert {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
};

// The outcome of trust on first use: the fingerprint pinned for the device
// after the call, and whether this call pinned it.
struct TrustedPin {
  std::string fingerprint;
  bool newly_pinned = false;

  friend bool operator==(const TrustedPin&, const TrustedPin&) = default;
};

// One row of `sessions` (a conversation with one peer). `last_read_at` is not
// part of the record: only the unread queries and the read mark use it.
struct SessionRecord {
  std::string id;
  std::string peer_device_id;
  std::optional<std::string> last_message_at;
  std::optional<std::string> last_message_preview;
  bool is_pinned = false;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

}  // namespace varrowick
