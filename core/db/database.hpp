#pragma once
// The local history database: one SQLite file (`varrowick.db` in the data
// directory) behind a shared `Database` handle.
//
// Ownership: the application service opens the handle once at start-up and
// shares it (std::shared_ptr<Database>) with the session manager, the event
// bridge and the front-end commands; it lives until the last holder lets go.
// There is no close: the pool closes its connections then.
//
// The file: only the first connection may create it; a file removed or
// replaced while the program runs fails every later call instead of being
// made again empty (core/db/database_file.hpp).
//
// Threads: every method is synchronous and const, safe to call from any
// thread at the same time. Each call checks out one pooled connection (at
// most eight exist; a caller waits up to 30 s for one) and holds it for its
// whole run. Code on the async runtime runs these methods on the blocking
// pool. Every connection runs the same set-up (WAL journal, synchronous
// NORMAL, foreign keys on, 5 s busy time-out), so writers from different
// connections wait for each other instead of failing at once.
//
// Errors: every SQLite failure, a column that cannot be read included, is
// error::Database{extended result code, SQLite's message}; a lookup that
// finds no row succeeds with none; an update that matches no row succeeds.
//
// Payloads: with a key, message payloads and folder manifests are stored
// encrypted (see core/db/payload_crypto.hpp) and read back decrypted; a value
// that cannot be decrypted reads as {"__corrupted__":true}.
//
// Tasks: a message's payload "task_id" is also kept in the indexed column
// `messages.task_id`, so the service finds the messages of a task exactly
// (`find_messages_by_task_id`) instead of matching payload text.
//
// Adding a method: take `conn()`, run statements through the helpers of
// core/db/sqlite.hpp (`execute`, `query_optional`, `query_all`,
// `in_transaction`), bind every value as ?1, ?2, ...

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/database_file.hpp"
#include "core/db/folder_split.hpp"
#include "core/db/held_manifests.hpp"
#include "core/db/payload_crypto.hpp"
#include "core/db/pool.hpp"
#include "core/db/records.hpp"
#include "core/error.hpp"

namespace varrowick {

struct DatabaseOptions {
  db::PoolSettings pool;
};

class Database {
 public:
  using Key = db::PayloadKey;

  // Opens with the payload key from the identity. The opener the service uses.
  [[nodiscard]] static Result<std::shared_ptr<Database>> open_encrypted(const std::filesystem::path& path,
                                                                        const Key& key);
  // Creates the parent directories, opens the pool, migrates the schema and
  // runs the one-time folder backfill. Without a key payloads are stored and
  // read as plain text.
  [[nodiscard]] static Result<std::shared_ptr<Database>> open_with_key(const std::filesystem::path& path,
                                                                       std::optional<Key> key,
                                                                       const DatabaseOptions& options = {});

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A connection from the pool, back in the pool when the result is dropped.
  // Fails once the file is lost (see core/db/database_file.hpp).
  [[nodiscard]] Result<db::PooledConnection> conn() const;
  // Whether the path still names the file that was opened; fails for good,
  // with the lost error, once it has not. For work that would otherwise
  // start (a text written to a peer) before its first database call.
  [[nodiscard]] Result<void> verify_file() const;

  // --- settings: free text values by key -----------------------------------
  [[nodiscard]] Result<std::optional<std::string>> get_setting(std::string_view key) const;
  // Inserts or replaces.
  [[nodiscard]] Result<void> set_setting(std::string_view key, std::string_view value) const;

  // --- payload encryption (no database access) ------------------------------
  // Plain text unchanged without a key; fails only when the cipher fails.
  [[nodiscard]] Result<std::string> encrypt_payload(std::string_view plain) const;
  // Plain text, or the corrupted marker. Never fails.
  [[nodiscard]] std::string decrypt_payload(std::string_view stored) const;

  // --- devices ---------------------------------------------------------------
  // Inserts the device, or refreshes ip, port, fingerprint and last_seen_at of
  // a known one; its name and nickname only change to a non-empty nickname,
  // its avatar only to a non-empty avatar; platform, flags, remark and
  // preferred bind address stay.
  [[nodiscard]] Result<void> upsert_device(const DeviceUpsert& device) const;
  [[nodiscard]] Result<void> set_device_pinned(std::string_view device_id, bool pinned) const;
  [[nodiscard]] Result<void> set_device_muted(std::string_view device_id, bool muted) const;
  [[nodiscard]] Result<void> set_device_hidden(std::string_view device_id, bool hidden) const;
  // Shows a hidden device again (a message arrived from it).
  [[nodiscard]] Result<void> clear_device_hidden_if_set(std::string_view device_id) const;
  // None clears it.
  [[nodiscard]] Result<void> update_preferred_bind_ip(std::string_view device_id,
                                                      const std::optional<std::string>& address) const;
  // Trimmed of white space; absent or blank stores NULL. True when the device
  // exists.
  [[nodiscard]] Result<bool> update_device_remark(std::string_view device_id,
                                                  const std::optional<std::string>& remark) const;
  [[nodiscard]] Result<std::optional<DeviceRecord>> get_device(std::string_view device_id) const;
  // In one transaction: the device row, and every session of the peer with
  // its messages, folder manifests and child index. The pinned fingerprint,
  // favorites and transfer intents stay.
  [[nodiscard]] Result<void> delete_device(std::string_view device_id) const;
  // Most recently seen first (never-seen last), at most `limit`.
  [[nodiscard]] Result<std::vector<DeviceRecord>> list_recent_devices(std::uint32_t limit) const;

  // --- trusted fingerprints (pins) -------------------------------------------
  [[nodiscard]] Result<std::optional<std::string>> get_trusted_fingerprint(std::string_view device_id) const;
  // Trust on first use, atomically: pins `fingerprint` only when the device
  // has no pin yet and returns the pin that holds afterwards. Of two racing
  // first connections with different certificates exactly one wins; the
  // caller compares the returned pin with the certificate it saw.
  [[nodiscard]] Result<TrustedPin> trust_on_first_use(std::string_view device_id, std::string_view fingerprint) const;

  // --- sessions ----------------------------------------------------------------
  // Inserts the session; for a known id only a present time or preview
  // replaces the stored one (peer and pinned flag never change here).
  [[nodiscard]] Result<void> upsert_session(const SessionRecord& session) const;
  [[nodiscard]] Result<std::optional<SessionRecord>> get_session(std::string_view session_id) const;
  // Newest last message first (by text), sessions without messages last.
  [[nodiscard]] Result<std::vector<SessionRecord>> list_sessions() const;
  // The number of rows changed (0 or 1).
  [[nodiscard]] Result<int> update_session_peer_device_id(std::string_view session_id,
                                                          std::string_view peer_device_id) const;
  // The canonical session of a peer: sessions with a last message first, the
  // newest of them, the smallest id on a tie.
  [[nodiscard]] Result<std::optional<std::string>> find_most_recent_session_by_peer(
      std::string_view peer_device_id) const;
  // Unread incoming messages per peer: those created after the session's read
  // mark (all of them before the first mark). Peers without any are absent.
  // Each session's count is kept with its rows (schema step 20), so neither
  // read counts messages.
  [[nodiscard]] Result<std::map<std::string, std::uint32_t>> unread_counts() const;
  [[nodiscard]] Result<std::uint32_t> unread_for_device(std::string_view peer_device_id) const;
  // Sets the read mark of every session of the peer to the local time now.
  [[nodiscard]] Result<void> mark_session_read(std::string_view peer_device_id) const;
  // Recomputes the last-message time and preview from the newest message.
  [[nodiscard]] Result<void> refresh_session_preview(std::string_view session_id) const;

  // --- messages (core/db/messages.cpp) -------------------------------------
  // Stores the message with its payload encrypted. A folder offer (a payload
  // object with "is_folder": true and a string "task_id", whatever the type)
  // is stored slim, its "files" and "empty_dirs" moved into the folder's
  // manifest and child index, all in one transaction: a failure (a duplicate
  // id, say) leaves nothing. When the folder's task id already belongs to
  // another session, its manifest is left alone, a warning is logged and the
  // message keeps its whole payload. The payload's "task_id" (when a string)
  // is kept in an indexed column for `find_messages_by_task_id`.
  [[nodiscard]] Result<void> insert_message(const MessageRecord& message) const;
  [[nodiscard]] Result<void> update_message_status(std::string_view message_id, std::string_view status) const;
  // The payload is stored as given (no folder split): pass the payload read
  // back, with changes. The task id column follows the new payload.
  [[nodiscard]] Result<void> update_message_payload(std::string_view message_id, std::string_view payload) const;
  [[nodiscard]] Result<void> update_message_payload_and_status(std::string_view message_id, std::string_view payload,
                                                               std::string_view status) const;
  // In one transaction: a folder offer's manifest and child index (only when
  // they belong to the message's session), the message (its pause row goes
  // with it) and the conversation's preview, refreshed from the newest
  // remaining message. An unknown id changes nothing.
  [[nodiscard]] Result<void> delete_message(std::string_view message_id) const;

  // --- folder manifests (core/db/folder_manifests.cpp) ---------------------
  // In one transaction: the manifest row (encrypted, created_at now) and a
  // child index row per "files" entry with a string "task_id". A manifest of
  // another session is not replaced, and a child indexed under another
  // session's folder is not re-pointed (each logged as a warning); child
  // rows the new manifest no longer names stay. A text that is not JSON is
  // stored without child rows.
  [[nodiscard]] Result<FolderManifestStore> store_folder_manifest(std::string_view task_id, std::string_view session_id,
                                                                  std::string_view manifest) const;
  // The decrypted manifest; none without a row or for a text that is not
  // JSON or is null. An undecryptable one is the corrupted marker object.
  [[nodiscard]] Result<std::optional<nlohmann::json>> get_folder_manifest(std::string_view task_id) const;
  // The folder task id of a child task.
  [[nodiscard]] Result<std::optional<std::string>> find_folder_parent(std::string_view child_task_id) const;
  // The session that stored the folder's manifest.
  [[nodiscard]] Result<std::optional<std::string>> find_folder_session_id(std::string_view task_id) const;
  // The root an acceptance of the incoming folder `task_id` made, by the
  // session that accepted it: written by this device only, at each
  // acceptance; a row of another session is neither replaced nor read.
  // It goes with the folder's manifest.
  [[nodiscard]] Result<void> record_folder_root(std::string_view task_id, std::string_view session_id,
                                                const FolderRootRecord& root) const;
  [[nodiscard]] Result<std::optional<FolderRootRecord>> find_folder_root(std::string_view task_id,
                                                                         std::string_view session_id) const;

  // --- manifests of unanswered folder offers (core/db/folder_manifests.cpp)
  // A folder offer's manifest that comes while the offer waits for its
  // answer is held beside the history (core/db/held_manifests.hpp) and read
  // through `get_folder_manifest` as if stored; accepting the folder moves it
  // in. Holds the manifest (its stored form, encrypted as the history's)
  // within the bounds of HELD_MANIFEST_*: not held when the conversation
  // holds its fill, and other conversations' manifests displaced when the
  // store is full.
  [[nodiscard]] Result<db::HoldOutcome> hold_folder_manifest(std::string_view task_id, std::string_view session_id,
                                                             std::string_view manifest) const;
  // Stores the task's held manifest of that conversation as
  // `store_folder_manifest` does and lets it go. True when one was held.
  [[nodiscard]] Result<bool> promote_held_folder_manifest(std::string_view task_id, std::string_view session_id) const;
  // Lets the task's held manifest go unstored. True when one was held.
  bool drop_held_folder_manifest(std::string_view task_id, std::string_view session_id) const;
  // Lets go of every held manifest whose offer no longer waits: stored when
  // the folder was accepted meanwhile, dropped when its row ended or is
  // gone. Returns how many went.
  std::size_t sweep_held_folder_manifests() const;
  // What the held manifests take, in all or of one conversation.
  [[nodiscard]] db::HeldManifests::Totals held_manifest_totals() const;
  [[nodiscard]] db::HeldManifests::Totals held_manifest_totals_of(std::string_view session_id) const;

  // --- message queries and sweeps (core/db/message_queries.cpp) ------------
  // Every record comes with its payload decrypted. Pages count from the
  // newest message (by created_at text) and come oldest first.
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages(std::string_view session_id, std::uint32_t limit,
                                                                 std::uint32_t offset) const;
  // The same over every conversation with the peer. An empty page logs a
  // warning with counts of the stored state (diag_tag EMPTY_CHAT_DIAG).
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages_by_device(std::string_view peer_device_id,
                                                                           std::uint32_t limit,
                                                                           std::uint32_t offset) const;
  // One query; results in the order of `message_ids`, each found id once,
  // unknown ids skipped.
  [[nodiscard]] Result<std::vector<MessageRecord>> get_messages_by_ids(
      const std::vector<std::string>& message_ids) const;
  // Newest first, at most `limit` (0 acts as 1): messages whose whole
  // decrypted payload text contains `query`, both lower-cased with the full
  // Unicode mapping. Reads the history from the newest end until it has
  // enough: for the search box. To find the messages of a task, use
  // `find_messages_by_task_id`.
  [[nodiscard]] Result<std::vector<MessageRecord>> search_messages(std::string_view query, std::uint32_t limit) const;
  // Exact, indexed: the messages whose payload "task_id" is `task_id`,
  // newest first, at most `limit`, within one conversation when
  // `session_id` is given. A folder child's task id is not a message's: map
  // it with `find_folder_parent` first.
  [[nodiscard]] Result<std::vector<MessageRecord>> find_messages_by_task_id(std::string_view task_id,
                                                                            std::optional<std::string_view> session_id,
                                                                            std::uint32_t limit) const;
  // The newest incoming "file" message of the conversation, among its newest
  // 100 such messages, whose payload "task_id" equals `task_id`.
  [[nodiscard]] Result<std::optional<MessageRecord>> find_incoming_file_by_task_id(std::string_view session_id,
                                                                                   std::string_view task_id) const;
  // (message id, session id) of the peer's messages in `Sending`,
  // `Accepted` or `PendingAccept`, any type, in no defined order.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> list_active_message_ids_for_peer(
      std::string_view peer_device_id) const;
  // Start-up sweep of file messages an earlier run left unfinished: `Sending`
  // and `Transferring` (both directions), outgoing `PendingAccept` and incoming offers this
  // device accepted (their payload's "receiver_accepted") become
  // `Interrupted`, the other incoming `Received` and `PendingAccept` become
  // `Expired`. Statement by
  // statement; returns the rows changed. Messages whose task id is in
  // `keep_task_ids` (tasks still in flight in this run) are left alone.
  [[nodiscard]] Result<std::size_t> mark_stale_sending_as_interrupted(
      const std::vector<std::string>& keep_task_ids = {}) const;
  // Unanswered file offers, of one session or (none) of all: outgoing
  // `PendingAccept` becomes `Interrupted`, incoming `Received` and
  // `PendingAccept` become `Expired` (`Interrupted` when this device had
  // accepted it: its transfer was to begin), except for the tasks in
  // `keep_task_ids`. Returns the rows changed.
  [[nodiscard]] Result<std::size_t> expire_pending_files(std::optional<std::string_view> session_id,
                                                         const std::vector<std::string>& keep_task_ids = {}) const;

  // --- transfer intents and pause metadata (core/db/intents.cpp) -----------
  // Inserts or replaces the intent of its task id (created_at: UTC now); the
  // status is not stored. A size or time of 2^63 or more fails unwritten.
  [[nodiscard]] Result<void> upsert_transfer_intent(const SenderIntent& intent) const;
  [[nodiscard]] Result<void> delete_transfer_intent(std::string_view task_id) const;
  // The stored intent of the message (status `Interrupted` once the message
  // is gone), or one rebuilt from an outgoing "file" message's payload (a
  // folder's children from its stored manifest when the payload no longer
  // lists them), or none. Meta that does not parse reads as absent.
  [[nodiscard]] Result<std::optional<SenderIntent>> find_sender_intent(std::string_view message_id) const;
  // Inserts or replaces. Fails (foreign key) for a message that is not stored.
  [[nodiscard]] Result<void> insert_pause_metadata(std::string_view message_id, std::int64_t paused_at_ms,
                                                   std::string_view pause_reason) const;
  [[nodiscard]] Result<void> delete_pause_metadata(std::string_view message_id) const;
  // Pause rows of stored messages, with each message's current status, in no
  // defined order.
  [[nodiscard]] Result<std::vector<PausedMessageRow>> list_all_paused_messages() const;

  // --- favorites (core/db/favorites.cpp) --------------------------------------
  // A favorite whose id or message id is already stored is left unchanged.
  [[nodiscard]] Result<void> add_favorite(const FavoriteRecord& favorite) const;
  [[nodiscard]] Result<void> remove_favorite_by_message(std::string_view message_id) const;
  // Pinned first, then by last use (or adding, when never used), newest
  // first, compared as text.
  [[nodiscard]] Result<std::vector<FavoriteRecord>> list_favorites(std::uint32_t limit, std::uint32_t offset) const;
  [[nodiscard]] Result<void> rename_favorite(std::string_view favorite_id, std::string_view name) const;
  [[nodiscard]] Result<void> pin_favorite(std::string_view favorite_id, bool pinned) const;
  // Counts one use at the local time now; a given target replaces the stored
  // one, each of id and name on its own.
  [[nodiscard]] Result<void> record_favorite_use(std::string_view favorite_id,
                                                 const std::optional<std::string>& target_device_id,
                                                 const std::optional<std::string>& target_device_name) const;
  // All flags in one transaction, or none of them.
  [[nodiscard]] Result<void> update_favorite_file_exists_batch(
      const std::vector<std::pair<std::string, bool>>& flags) const;
  [[nodiscard]] Result<bool> is_favorited(std::string_view message_id) const;
  // The favorite stored under the message id, if any (the message id is
  // unique among favorites).
  [[nodiscard]] Result<std::optional<FavoriteRecord>> find_favorite_by_message(std::string_view message_id) const;

 private:
  Database(std::shared_ptr<db::DatabaseFile> file, std::shared_ptr<db::ConnectionPool> pool, std::optional<Key> key,
           std::filesystem::path held_dir);

  // Runs `fn(Connection&)` on a pooled connection; a failed checkout is
  // returned as it is.
  template <class Fn>
  [[nodiscard]] auto with_conn(Fn&& fn) const -> std::invoke_result_t<Fn&, db::Connection&> {
    auto conn = this->conn();
    if (!conn) return tl::unexpected(std::move(conn).error());
    return fn(**conn);
  }

  [[nodiscard]] Result<void> migrate() const;
  [[nodiscard]] Result<void> backfill_folder_manifest_split() const;
  // Fills `messages.task_id` of rows stored before the column existed, once
  // (when the schema step left its mark).
  [[nodiscard]] Result<void> backfill_message_task_ids() const;

  // The manifest row and child index of a folder, on `conn` inside the
  // caller's transaction, refused for a task id of another session.
  [[nodiscard]] Result<FolderManifestStore> write_folder_manifest(db::Connection& conn, std::string_view task_id,
                                                                  std::string_view session_id,
                                                                  std::string_view manifest) const;
  // Whether a held manifest may go, storing it first when its folder was
  // accepted meanwhile (the sweeps' question to the held store).
  [[nodiscard]] bool let_held_manifest_go(const db::HeldManifestKey& key,
                                          const db::HeldManifests::ReadStored& read) const;
  // Sets the session's last-message time and preview from its newest
  // message, on `conn`.
  [[nodiscard]] Result<void> refresh_preview_on(db::Connection& conn, std::string_view session_id) const;

  std::shared_ptr<db::DatabaseFile> file_;
  std::shared_ptr<db::ConnectionPool> pool_;
  std::optional<Key> key_;
  std::unique_ptr<db::HeldManifests> held_;
};

namespace db {

// The conversation-list preview of a (decrypted) payload: the first 100
// characters of its "text", "[" + its "file_name" + "]", "[消息已损坏]" for the
// corrupted marker, else the first 100 characters of the payload itself.
[[nodiscard]] std::string extract_preview(std::string_view payload);

// Brings the schema of the connection's file to the current version; see
// core/db/migrations.cpp. Used by `Database` when it opens a file.
[[nodiscard]] Result<void> migrate_schema(Connection& conn);

// The `user_version` the schema steps lead to.
inline constexpr int kSchemaVersion = 20;

}  // namespace db

}  // namespace varrowick
