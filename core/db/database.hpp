#pragma once
// The local history database: one SQLite file (`varrowick.db` in the data
// directory) behind a shared `Database` handle.
//
// Ownership: the application service opens the handle once at start-up and
// shares it (std::shared_ptr<Database>) with the session manager, the event
// bridge and the front-end commands; it lives until the last holder lets go.
// There is no close: the pool closes its connections then.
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
// Adding a method: take `conn()`, run statements through the helpers of
// core/db/sqlite.hpp (`execute`, `query_optional`, `query_all`,
// `in_transaction`), bind every value as ?1, ?2, ...

#include <array>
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

#include "core/db/folder_split.hpp"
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
  [[nodiscard]] Result<db::PooledConnection> conn() const;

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
  // Pins `fingerprint`, replacing any earlier pin of the device.
  [[nodiscard]] Result<void> add_trusted_device(std::string_view device_id, std::string_view fingerprint) const;
  [[nodiscard]] Result<std::optional<std::string>> get_trusted_fingerprint(std::string_view device_id) const;
  // Trust on first use, atomically: pins `fingerprint` only when the device
  // has no pin yet and returns the pin that holds afterwards. Of two racing
  // first connections with different certificates exactly one wins; the
  // caller compares the returned pin with the certificate it saw.
  [[nodiscard]] Result<TrustedPin> trust_on_first_use(std::string_view device_id,
                                                      std::string_view fingerprint) const;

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
  [[nodiscard]] Result<std::map<std::string, std::uint32_t>> unread_counts() const;
  [[nodiscard]] Result<std::uint32_t> unread_for_device(std::string_view peer_device_id) const;
  // Sets the read mark of every session of the peer to the local time now.
  [[nodiscard]] Result<void> mark_session_read(std::string_view peer_device_id) const;
  // Recomputes the last-message time and preview from the newest message.
  [[nodiscard]] Result<void> refresh_session_preview(std::string_view session_id) const;

 private:
  Database(std::shared_ptr<db::ConnectionPool> pool, std::optional<Key> key);

  // Runs `fn(Connection&)` on a pooled connection; a failed checkout is
  // returned as it is.
  template <class Fn>
  [[nodiscard]] auto with_conn(Fn&& fn) const -> std::invoke_result_t<Fn&, db::Connection&> {
    auto conn = pool_->checkout();
    if (!conn) return tl::unexpected(std::move(conn).error());
    return fn(**conn);
  }

  [[nodiscard]] Result<void> migrate() const;
  [[nodiscard]] Result<void> backfill_folder_manifest_split() const;

  std::shared_ptr<db::ConnectionPool> pool_;
  std::optional<Key> key_;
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
inline constexpr int kSchemaVersion = 18;

}  // namespace db

}  // namespace varrowick
