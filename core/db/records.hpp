#pragma once
// Plain records of the history database: one struct per row type, fields in
// column order. They carry no behaviour; the `Database` methods read and
// write them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One row of `messages`. `payload_json` is always the plain JSON text in
// memory (decrypted on the way out, encrypted on the way in); a payload that
// cannot be decrypted reads as {"__corrupted__":true}. `created_at` is RFC
// 3339 text as the caller wrote it; every ordering compares it as text.
// `direction` is "incoming" or "outgoing".
struct MessageRecord {
  std::string id;
  std::string session_id;
  std::string msg_type;
  std::string payload_json;
  std::string status;
  std::string created_at;
  std::string direction;

  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// What storing a folder manifest did. A manifest row belongs to the session
// that stored it first: a write for the same task id from another session
// (peers choose task ids) is refused and changes nothing.
enum class FolderManifestStore {
  Stored,
  OwnedByOtherSession,
};

// The root directory an acceptance of an incoming folder made (or went on
// in), as this device recorded it: its path and the identity (device,
// inode) of the directory it created there, so that a retry of the folder
// goes on in that very directory and in nothing that took its name since.
struct FolderRootRecord {
  std::string root_path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FolderRootRecord&, const FolderRootRecord&) = default;
};

// One child file of a folder send.
struct FolderChildIntent {
  std::string task_id;
  std::string relative_path;
  std::uint64_t size = 0;
  // Milliseconds since the Unix epoch; 0 when not recorded.
  std::uint64_t mtime_ms = 0;

  friend bool operator==(const FolderChildIntent&, const FolderChildIntent&) = default;
};

// The optional parts of a send intent, stored together as
// `transfer_intents.meta_json`.
struct IntentMeta {
  std::optional<std::vector<FolderChildIntent>> folder_files;
  std::optional<std::vector<std::string>> folder_empty_dirs;
  std::optional<std::string> thumbnail_path;

  friend bool operator==(const IntentMeta&, const IntentMeta&) = default;
};

// What an outgoing file or folder send needs to be offered again or resumed.
// Sizes and times are unsigned but must stay below 2^63 to be stored; a
// source time or size of 0 means it was not recorded.
struct SenderIntent {
  std::string message_id;
  std::string session_id;
  std::string task_id;
  std::string source_path;
  std::string file_name;
  std::uint64_t file_size = 0;
  bool is_folder = false;
  // The message's status when read; never stored with the intent.
  std::string status;
  IntentMeta meta;
  // Milliseconds since the Unix epoch.
  std::uint64_t source_mtime_ms = 0;
  std::uint64_t source_size_bytes = 0;

  friend bool operator==(const SenderIntent&, const SenderIntent&) = default;
};

// One paused transfer joined with its message.
struct PausedMessageRow {
  std::string message_id;
  std::string session_id;
  // Milliseconds since the Unix epoch, as the pausing caller computed it.
  std::int64_t paused_at = 0;
  std::string pause_reason;
  // The message's current status.
  std::string status;

  friend bool operator==(const PausedMessageRow&, const PausedMessageRow&) = default;
};

// One row of `favorites`, stored in plain text. Fields from `peer_device_name`
// on came with later schema steps and read leniently: a value that cannot be
// read gives the default written here (`file_exists` defaults to true).
struct FavoriteRecord {
  std::string id;
  std::string message_id;
  std::string session_id;
  std::string peer_device_id;
  std::string msg_type;
  std::optional<std::string> content_preview;
  // Local RFC 3339 text written by the caller.
  std::string favorited_at;
  std::optional<std::string> file_path;
  std::optional<std::string> peer_device_name;
  std::optional<std::string> name;
  std::int32_t use_count = 0;
  std::optional<std::string> last_used_at;
  bool is_pinned = false;
  std::optional<std::string> tags;
  std::optional<std::string> target_device_id;
  std::optional<std::string> target_device_name;
  bool file_exists = true;

  friend bool operator==(const FavoriteRecord&, const FavoriteRecord&) = default;
};

}  // namespace varrowick
