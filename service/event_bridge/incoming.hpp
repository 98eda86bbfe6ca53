#pragma once
// What the event bridge does with the contents of a peer's messages: the
// conversation preview, the payload shown for a folder offer, the re-offer
// of a task the receiver already shows, and folder manifests.
//
// A folder's file list travels as its own system message ("folder_manifest")
// and may overtake the folder offer. A manifest is stored only once the
// offer row of the same conversation is there; until then it waits in a
// small in-memory store (`PendingManifests`), bounded in entries, age and
// bytes, so a peer that sends manifests without offers cannot make it grow
// and cannot write into the history. The offer's intake takes it out again.
//
// Payload keys that only this device writes into an offer row (where the
// file was saved, the thumbnail it cached, its acceptance record, ...) are
// removed from every incoming payload before it is stored, so a peer can
// never point a card at a local file or fake an acceptance.
//
// Everything here is synchronous and blocks on the database: the bridge
// calls it through the blocking pool, one message at a time. The pending
// store has its own lock and may be used from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/database.hpp"
#include "core/json.hpp"
#include "core/limits.hpp"
#include "service/event_bridge/ui_event.hpp"

namespace varrowick::event_bridge {

// Preview characters of a text message.
inline constexpr std::size_t PREVIEW_MAX_CHARS = 100;

// "text": its first 100 characters (not bytes); "file": "[<file_name>]" or
// "[file]"; anything else "[message]".
[[nodiscard]] std::string extract_incoming_preview(std::string_view msg_type, const json::Value& payload);

// A folder offer as the front end gets it: "files" and "empty_dirs"
// replaced by "file_count". Every other payload (and text that does not
// parse) comes back unchanged.
[[nodiscard]] std::string slim_folder_payload_for_emit(std::string_view msg_type, std::string payload_text);

// Removes the keys that only the receiving device writes into an offer's row
// (and the not-saved mark below) from an incoming payload object (other
// values stay).
void strip_receiver_owned_keys(json::Value& payload);

// What is stored and shown of a peer's offer: the keys of OFFER_KEPT_KEYS
// (core/limits.hpp) whose value has the type their readers take ("file_name",
// "folder_name" and "task_id" texts, "file_size" a number, "file_count" a
// count, "is_folder" and "auto_accept" flags); every other key and value is
// removed, "thumbnail" among them (the intake has cached it by then). A
// payload that is not an object becomes an empty object.
void keep_offer_keys(json::Value& payload);

// The key of the mark an incoming message is shown with while its row could
// not be stored: "not_saved": true in the payload the page gets (never in a
// stored payload).
inline constexpr std::string_view NOT_SAVED_KEY = "not_saved";
// The payload text with the mark set; a text that is not a JSON object comes
// back unchanged.
[[nodiscard]] std::string with_not_saved_mark(const std::string& payload_text);

// "msg_" followed by a UUID in its hyphenated form.
[[nodiscard]] bool is_valid_message_id(std::string_view id);

struct FileRetryOutcome {
  enum class Kind : std::uint8_t {
    NewMessage,  // store a new row under `message_id` (the envelope's)
    ReusedRow,   // the existing row `message_id` was refreshed with the re-offer
  };
  Kind kind = Kind::NewMessage;
  std::string message_id;
  // ReusedRow only: the row carried this device's acceptance of the task
  // and ended without the file (or was under way when the peer offered it
  // again), so the peer's request to resume it at once may be honoured.
  bool accepted_before = false;
};

// A re-offer ("file" with a string "task_id") of a task whose incoming row
// in this conversation is reusable (`reset_by_re_offer`) refreshes that row (new payload, status
// `Received`) instead of adding a card. A peer's "auto_accept" is honoured
// only for a reused row that this device had accepted (`accepted_before`);
// in every other case it is removed from `payload_text`, the text that is
// stored and shown, so that the page never takes it for an acceptance.
[[nodiscard]] FileRetryOutcome detect_and_apply_file_retry(const Database& db, std::string_view msg_type,
                                                           std::string_view session_id, const json::Value& payload,
                                                           std::string_view message_id, std::string& payload_text);

// The payload text without its "auto_accept" key (other text unchanged).
[[nodiscard]] std::string without_auto_accept(std::string payload_text);

// Manifests that arrived before their offer, by task id and the session
// they came on: a manifest from one conversation never replaces or serves
// another's.
class PendingManifests {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds TTL{30};
  static constexpr std::size_t CAP = 32;
  // All held manifests together, by the size of their stored form.
  static constexpr std::size_t BYTES_CAP = 32U << 20;

  // Prunes entries 30 s old or older, makes room (oldest first) when the
  // cap of entries or bytes would be passed by a new task, then holds the
  // manifest, replacing one held for the same task and session. A manifest
  // that breaks the bounds of a single manifest is refused (false).
  bool stash(std::string task_id, std::string session_id, json::Value manifest, Clock::time_point now);
  // The manifest held for the task from `session_id` (removed); one held
  // for another session stays.
  [[nodiscard]] std::optional<json::Value> take(std::string_view task_id, std::string_view session_id,
                                                Clock::time_point now);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    json::Value manifest;
    std::size_t bytes = 0;
    Clock::time_point arrived_at;
  };
  void prune_locked(Clock::time_point now);

  mutable std::mutex mutex_;                        // held for one whole call, never across an await
  using Key = std::pair<std::string, std::string>;  // (task id, session id)
  std::map<Key, Entry> entries_;
  std::size_t bytes_ = 0;
};

// Incoming messages other than offers whose row could not be stored (the
// volume full, the history file lost): the protocol has no answer by which
// a receiver could tell the sender it did not keep a text, so the bridge
// keeps them, shown with the not-saved mark, and stores them once it can
// (service/event_bridge/intake.cpp). Oldest first; bounded in entries and
// bytes, so a peer that writes on while nothing can be stored cannot make
// it grow: past a bound the oldest are given up (and logged).
class UnsavedMessages {
 public:
  static constexpr std::size_t CAP = 1024;
  // All held entries together, by their row's payload and their display.
  static constexpr std::size_t BYTES_CAP = 16U << 20;

  struct Entry {
    MessageRecord row;                  // as it is to be stored
    std::string display;                // the payload the page shows once stored
    std::optional<std::string> device;  // the peer device, for its unread count
  };

  // Holds the entry behind the others (in place of one of the same message
  // id); returns the ids of those given up to make room (the entry itself
  // when it alone is past the byte bound).
  std::vector<std::string> hold(Entry entry);
  // A copy of the oldest entry.
  [[nodiscard]] std::optional<Entry> oldest() const;
  // Removes the entry of that message id, if held.
  void release(std::string_view message_id);
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  [[nodiscard]] static std::size_t bytes_of(const Entry& entry) {
    return entry.row.payload_json.size() + entry.display.size();
  }
  mutable std::mutex mutex_;  // held for one call, never across an await
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

// The process-wide store.
[[nodiscard]] PendingManifests& pending_manifests();
bool stash_pending_manifest(std::string task_id, std::string session_id, json::Value manifest);
[[nodiscard]] std::optional<json::Value> take_pending_manifest(std::string_view task_id, std::string_view session_id);

struct ManifestApplied {
  enum class Kind : std::uint8_t {
    Applied,    // stored or held, the row marked ready
    NotStored,  // no such folder offer row yet, or the manifest breaks its bounds or cannot be stored
    NoRoom,     // the offer waits for an answer and its conversation holds as many manifests as it may
  };
  Kind kind = Kind::NotStored;
  // Other conversations' folders whose held manifests gave their place up.
  std::vector<db::HeldManifestKey> displaced;
};

// Takes the manifest of the folder offer `task_id` of this conversation and
// marks the offer row "manifest_ready", announcing the row through `sink`.
// While the offer waits for its answer the manifest is held beside the
// history (Database::hold_folder_manifest), else it is stored in it. With
// NotStored the caller holds it back until the offer comes; with NoRoom, and
// for the displaced folders, the offers are to be refused.
[[nodiscard]] ManifestApplied apply_folder_manifest(const Database& db, EventSinkDyn& sink, std::string_view session_id,
                                                    std::string_view task_id, const json::Value& manifest);

}  // namespace varrowick::event_bridge
