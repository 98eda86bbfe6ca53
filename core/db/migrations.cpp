// Schema steps of the history database.
//
// The file's `user_version` says which numbered steps have run. Each step
// runs in its own transaction together with the `PRAGMA user_version` that
// records it, so a crash or a failure leaves the file at the last completed
// step and the next open goes on from there. Files from older builds may
// hold part of a step that such a build ran without a transaction and
// without recording it; every step is therefore written to be run again on
// top of its own partial result (columns are checked before they are added,
// a leftover rebuild table is dropped or finished first).
//
// After the numbered steps a repair block re-creates, on every open, what
// older builds may have lost (columns, the pause table, the folder tables and
// some indexes).

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/db/database.hpp"
#include "core/db/db_log.hpp"
#include "core/db/sqlite.hpp"

namespace varrowick::db {

namespace {

struct ColumnSpec {
  const char* table;
  const char* column;
  const char* declaration;
};

// Table and column names below are constants of this file, never values: they
// are the only text spliced into SQL here (SQLite takes no parameters for
// identifiers or for pragmas).
Result<bool> column_exists(Connection& conn, const char* table, const char* column) {
  const std::string sql = fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", table);
  return conn.exists(sql, std::string_view(column));
}

Result<void> add_column(Connection& conn, const ColumnSpec& spec) {
  return conn.exec_batch(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", spec.table, spec.column, spec.declaration).c_str());
}

// For the numbered steps: adding is their normal work, so nothing is logged.
Result<void> add_column_if_missing(Connection& conn, const ColumnSpec& spec) {
  auto exists = column_exists(conn, spec.table, spec.column);
  if (!exists) return tl::unexpected(std::move(exists).error());
  if (*exists) return {};
  return add_column(conn, spec);
}

// For the repair block and the last step: a missing column there means an
// earlier build lost it.
Result<void> ensure_column(Connection& conn, const ColumnSpec& spec) {
  auto exists = column_exists(conn, spec.table, spec.column);
  if (!exists) return tl::unexpected(std::move(exists).error());
  if (*exists) return {};
  db_logger()->warn("ensure_column: backfilling missing column {}.{} (historical migration lost it)", spec.table,
                    spec.column);
  return add_column(conn, spec);
}

template <std::size_t N>
Result<void> add_columns_if_missing(Connection& conn, const std::array<ColumnSpec, N>& specs) {
  for (const ColumnSpec& spec : specs) VARROWICK_DB_TRY(add_column_if_missing(conn, spec));
  return {};
}

template <std::size_t N>
Result<void> ensure_columns(Connection& conn, const std::array<ColumnSpec, N>& specs) {
  for (const ColumnSpec& spec : specs) VARROWICK_DB_TRY(ensure_column(conn, spec));
  return {};
}

Result<bool> table_exists(Connection& conn, std::string_view table) {
  return conn.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", table);
}

// Runs `apply()` only when `table` exists.
template <class Apply>
Result<void> if_table_exists(Connection& conn, std::string_view table, Apply&& apply) {
  auto exists = table_exists(conn, table);
  if (!exists) return tl::unexpected(std::move(exists).error());
  if (!*exists) return {};
  return apply();
}

Result<void> set_user_version(Connection& conn, int version) {
  // `version` is one of this file's step numbers.
  return conn.exec_batch(fmt::format("PRAGMA user_version = {}", version).c_str());
}

Result<int> user_version(Connection& conn) {
  auto value = conn.query_optional("PRAGMA user_version", [](Row& row) { return row.int32(0); });
  if (!value) return tl::unexpected(std::move(value).error());
  return value->value_or(0);
}

// --- the numbered steps ------------------------------------------------------

constexpr const char* kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS devices (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    last_ip TEXT,
    port INTEGER,
    fingerprint TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    last_seen_at TEXT
);
CREATE TABLE IF NOT EXISTS trusted_devices (
    device_id TEXT PRIMARY KEY,
    fingerprint TEXT NOT NULL,
    trusted_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    peer_device_id TEXT NOT NULL,
    last_message_at TEXT,
    last_message_preview TEXT,
    is_pinned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at);
CREATE TABLE IF NOT EXISTS transfer_tasks (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    total_chunks INTEGER NOT NULL,
    completed_chunks_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL,
    error_code TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transfer_session ON transfer_tasks(session_id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS diagnostic_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    level TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr const char* kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS favorites (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    peer_device_id TEXT NOT NULL,
    msg_type TEXT NOT NULL,
    content_preview TEXT,
    favorited_at TEXT NOT NULL,
    UNIQUE(message_id)
);
CREATE INDEX IF NOT EXISTS idx_favorites_at ON favorites(favorited_at DESC);
)sql";

constexpr std::array<ColumnSpec, 8> kStep7Columns{{
    {"favorites", "name", "TEXT"},
    {"favorites", "use_count", "INTEGER NOT NULL DEFAULT 0"},
    {"favorites", "last_used_at", "TEXT"},
    {"favorites", "is_pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"favorites", "tags", "TEXT"},
    {"favorites", "target_device_id", "TEXT"},
    {"favorites", "target_device_name", "TEXT"},
    {"favorites", "file_exists", "INTEGER NOT NULL DEFAULT 1"},
}};

constexpr std::array<ColumnSpec, 3> kStep9Columns{{
    {"devices", "is_pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "is_muted", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "is_hidden", "INTEGER NOT NULL DEFAULT 0"},
}};

// One canonical session per peer: the one with the newest last message
// (sessions without one last), the smallest id on a tie. It takes the newest
// preview among the peer's sessions, its own on a tie. Sessions without a
// peer id take no part.
constexpr const char* kStep11 = R"sql(
DROP TABLE IF EXISTS temp.__session_canonical;
CREATE TEMP TABLE __session_canonical AS
SELECT s.id AS old_id,
       (SELECT c.id FROM sessions c
         WHERE c.peer_device_id = s.peer_device_id
         ORDER BY CASE WHEN c.last_message_at IS NULL THEN 1 ELSE 0 END,
                  c.last_message_at DESC, c.id ASC
         LIMIT 1) AS new_id
  FROM sessions s
 WHERE s.peer_device_id IS NOT NULL AND s.peer_device_id != '';
UPDATE sessions
   SET last_message_at = (SELECT MAX(o.last_message_at) FROM sessions o
                           WHERE o.peer_device_id = sessions.peer_device_id),
       last_message_preview = (SELECT o.last_message_preview FROM sessions o
                                WHERE o.peer_device_id = sessions.peer_device_id
                                  AND o.last_message_at = (SELECT MAX(p.last_message_at) FROM sessions p
                                                            WHERE p.peer_device_id = sessions.peer_device_id)
                                ORDER BY o.id ASC
                                LIMIT 1)
 WHERE id IN (SELECT new_id FROM __session_canonical);
UPDATE messages
   SET session_id = (SELECT new_id FROM __session_canonical WHERE old_id = messages.session_id)
 WHERE session_id IN (SELECT old_id FROM __session_canonical WHERE old_id != new_id);
DELETE FROM sessions WHERE id IN (SELECT old_id FROM __session_canonical WHERE old_id != new_id);
DROP TABLE IF EXISTS temp.__session_canonical;
)sql";

constexpr const char* kStep13 = R"sql(
CREATE TABLE IF NOT EXISTS transfer_intents (
    task_id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    source_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    is_folder INTEGER NOT NULL,
    meta_json TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transfer_intents_message_id ON transfer_intents(message_id);
)sql";

constexpr std::array<ColumnSpec, 2> kIntentSourceColumns{{
    {"transfer_intents", "source_mtime_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"transfer_intents", "source_size_bytes", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr const char* kStep15 = R"sql(
CREATE TABLE IF NOT EXISTS transfer_pause_metadata (
    message_id TEXT PRIMARY KEY,
    paused_at INTEGER NOT NULL,
    pause_reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at);
)sql";

// Rebuilds the pause table with a cascading foreign key to its message; rows
// of vanished messages are dropped.
constexpr const char* kStep16 = R"sql(
CREATE TABLE transfer_pause_metadata_new (
    message_id TEXT PRIMARY KEY,
    paused_at INTEGER NOT NULL,
    pause_reason TEXT NOT NULL,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
INSERT INTO transfer_pause_metadata_new (message_id, paused_at, pause_reason)
SELECT message_id, paused_at, pause_reason FROM transfer_pause_metadata
 WHERE message_id IN (SELECT id FROM messages);
DROP TABLE transfer_pause_metadata;
ALTER TABLE transfer_pause_metadata_new RENAME TO transfer_pause_metadata;
CREATE INDEX IF NOT EXISTS idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at);
)sql";

constexpr const char* kStep17 =
    "-- No DDL: messages.status is a free-form TEXT column.\n"
    "-- This migration exists for version bookkeeping only.\n";

// Sessions from before the read mark existed count as read up to their
// newest message. "Newest" is by instant: message times carry different
// offsets, so their text order is not their time order.
constexpr const char* kStep18Backfill = R"sql(
UPDATE sessions
   SET last_read_at = (SELECT m.created_at FROM messages m
                        WHERE m.session_id = sessions.id
                        ORDER BY julianday(m.created_at) DESC, m.created_at DESC
                        LIMIT 1)
 WHERE last_read_at IS NULL;
)sql";

constexpr ColumnSpec kSessionsLastReadAt{"sessions", "last_read_at", "TEXT"};

// The task a message carries, copied out of its payload so that a task can
// be found without decrypting every payload. Payloads are encrypted, so SQL
// cannot fill the column for existing rows: the step leaves a mark, in its
// own transaction, that the database handle acts on when it opens the file
// (see `Database::backfill_message_task_ids`).
constexpr ColumnSpec kMessagesTaskId{"messages", "task_id", "TEXT"};
constexpr const char* kStep19 = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_task ON messages(task_id, session_id, created_at);
INSERT OR REPLACE INTO settings (key, value)
SELECT 'message_task_id_backfill_pending', '1' WHERE EXISTS (SELECT 1 FROM messages);
)sql";

// Unread counts kept in `sessions.unread_count` by triggers, so that no
// query counts a conversation's messages: whoever writes `messages` or
// `sessions` (this build, an older one on a newer file, a hand-written
// statement) moves the counters with the rows. The rule is the one the count
// used to apply to every row: a message is unread when it is incoming and its
// session has no read mark, or the message is later than the mark, compared
// as instants (times carry different offsets), as text when either side is no
// time SQLite can read. The text "now" (in any ASCII case, as lower() folds
// it), which SQLite reads as the clock, is compared as text: a stored time
// that moved on its own would make the index below non-deterministic (an
// insert into it fails) and the counters stale. No COLLATE in the instant
// expression: it would give the index column a collation that keeps range
// lookups off it.
//
// A moved read mark, a new session row (messages may arrive before it) or a
// changed session id recount that one session; the partial index over the
// incoming messages' instants lets the recount touch only the rows after the
// mark, so marking a conversation read while it receives stays cheap.
#define VARROWICK_INSTANT(x) "(CASE WHEN lower(" x ") = 'now' THEN NULL ELSE julianday(" x ") END)"
#define VARROWICK_LATER_THAN_MARK(at)                                                 \
  "(last_read_at IS NULL OR COALESCE(" VARROWICK_INSTANT(at) " > " VARROWICK_INSTANT( \
      "last_read_at") ", " at " > last_read_at))"
#define VARROWICK_INCOMING_OF(sid) "SELECT COUNT(*) FROM messages WHERE session_id = " sid " AND direction = 'incoming'"
#define VARROWICK_RECOUNT(row) \
  "UPDATE sessions SET unread_count = CASE "                                                                    \
  "WHEN " row ".last_read_at IS NULL THEN (" VARROWICK_INCOMING_OF(row ".id") ") "                              \
  "WHEN " VARROWICK_INSTANT(row ".last_read_at") " IS NULL THEN "                                               \
  "(" VARROWICK_INCOMING_OF(row ".id") " AND created_at > " row ".last_read_at) "                               \
  "ELSE (" VARROWICK_INCOMING_OF(row ".id") " AND " VARROWICK_INSTANT("created_at") " > "                       \
  VARROWICK_INSTANT(row ".last_read_at") ") + (" VARROWICK_INCOMING_OF(row ".id") " AND "                       \
  VARROWICK_INSTANT("created_at") " IS NULL AND created_at > " row ".last_read_at) END WHERE id = " row ".id;"

constexpr ColumnSpec kSessionsUnreadCount{"sessions", "unread_count", "INTEGER NOT NULL DEFAULT 0"};
constexpr const char* kStep20 =
    "CREATE INDEX IF NOT EXISTS idx_messages_unread ON messages(session_id, " VARROWICK_INSTANT("created_at")
    ", created_at) WHERE direction = 'incoming';"
    "DROP TRIGGER IF EXISTS messages_unread_insert;"
    "CREATE TRIGGER messages_unread_insert AFTER INSERT ON messages WHEN new.direction = 'incoming' BEGIN "
    "UPDATE sessions SET unread_count = unread_count + 1 "
    "WHERE id = new.session_id AND " VARROWICK_LATER_THAN_MARK("new.created_at") "; END;"
    "DROP TRIGGER IF EXISTS messages_unread_delete;"
    "CREATE TRIGGER messages_unread_delete AFTER DELETE ON messages WHEN old.direction = 'incoming' BEGIN "
    "UPDATE sessions SET unread_count = unread_count - 1 "
    "WHERE id = old.session_id AND " VARROWICK_LATER_THAN_MARK("old.created_at") "; END;"
    "DROP TRIGGER IF EXISTS messages_unread_update;"
    "CREATE TRIGGER messages_unread_update AFTER UPDATE OF session_id, direction, created_at ON messages BEGIN "
    "UPDATE sessions SET unread_count = unread_count - 1 "
    "WHERE old.direction = 'incoming' AND id = old.session_id AND " VARROWICK_LATER_THAN_MARK("old.created_at") ";"
    "UPDATE sessions SET unread_count = unread_count + 1 "
    "WHERE new.direction = 'incoming' AND id = new.session_id AND " VARROWICK_LATER_THAN_MARK("new.created_at") ";"
    " END;"
    "DROP TRIGGER IF EXISTS sessions_unread_insert;"
    "CREATE TRIGGER sessions_unread_insert AFTER INSERT ON sessions BEGIN " VARROWICK_RECOUNT("new") " END;"
    "DROP TRIGGER IF EXISTS sessions_unread_mark;"
    "CREATE TRIGGER sessions_unread_mark AFTER UPDATE OF id, last_read_at ON sessions BEGIN " VARROWICK_RECOUNT("new")
    " END;"
    // Every session's count from its rows, as a moved mark recounts it.
    VARROWICK_RECOUNT("sessions");

#undef VARROWICK_RECOUNT
#undef VARROWICK_INCOMING_OF
#undef VARROWICK_LATER_THAN_MARK
#undef VARROWICK_INSTANT

constexpr const char* kFolderTables = R"sql(
CREATE TABLE IF NOT EXISTS folder_manifests (
    task_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    encrypted_manifest TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_folder_manifests_session ON folder_manifests(session_id);
CREATE TABLE IF NOT EXISTS folder_child_index (
    child_task_id TEXT PRIMARY KEY,
    parent_task_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_folder_child_parent ON folder_child_index(parent_task_id);
CREATE TABLE IF NOT EXISTS folder_roots (
    task_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    root_path TEXT NOT NULL,
    root_device INTEGER NOT NULL,
    root_inode INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_folder_roots_session ON folder_roots(session_id);
)sql";

// An older build that rebuilt the pause table without a transaction may have
// stopped after dropping the old table and before renaming the new one: the
// new table then holds the rows, so it is finished rather than dropped.
Result<void> finish_interrupted_pause_rebuild(Connection& conn) {
  auto has_new = table_exists(conn, "transfer_pause_metadata_new");
  if (!has_new) return tl::unexpected(std::move(has_new).error());
  if (!*has_new) return {};
  auto has_old = table_exists(conn, "transfer_pause_metadata");
  if (!has_old) return tl::unexpected(std::move(has_old).error());
  if (*has_old) return conn.exec_batch("DROP TABLE transfer_pause_metadata_new");
  return conn.exec_batch("ALTER TABLE transfer_pause_metadata_new RENAME TO transfer_pause_metadata");
}

Result<void> step1(Connection& c) { return c.exec_batch(kStep1); }
Result<void> step2(Connection& c) { return c.exec_batch(kStep2); }
Result<void> step3(Connection& c) {
  VARROWICK_DB_TRY(add_column_if_missing(c, {"messages", "direction", "TEXT NOT NULL DEFAULT 'outgoing'"}));
  return c.exec_batch("UPDATE messages SET direction = 'incoming' WHERE status = 'received';");
}
Result<void> step4(Connection& c) { return add_column_if_missing(c, {"favorites", "file_path", "TEXT"}); }
Result<void> step5(Connection& c) {
  VARROWICK_DB_TRY(add_column_if_missing(c, {"devices", "nickname", "TEXT"}));
  return add_column_if_missing(c, {"devices", "avatar", "TEXT"});
}
Result<void> step6(Connection& c) { return add_column_if_missing(c, {"favorites", "peer_device_name", "TEXT"}); }
Result<void> step7(Connection& c) { return add_columns_if_missing(c, kStep7Columns); }
Result<void> step8(Connection& c) { return add_column_if_missing(c, {"devices", "remark", "TEXT"}); }
Result<void> step9(Connection& c) { return add_columns_if_missing(c, kStep9Columns); }
Result<void> step10(Connection& c) { return c.exec_batch("DROP TABLE IF EXISTS transfer_tasks;"); }
Result<void> step11(Connection& c) { return c.exec_batch(kStep11); }
Result<void> step12(Connection& c) { return add_column_if_missing(c, {"devices", "preferred_bind_ip", "TEXT"}); }
Result<void> step13(Connection& c) { return c.exec_batch(kStep13); }
Result<void> step14(Connection& c) { return add_columns_if_missing(c, kIntentSourceColumns); }
Result<void> step15(Connection& c) {
  VARROWICK_DB_TRY(finish_interrupted_pause_rebuild(c));
  return c.exec_batch(kStep15);
}
Result<void> step16(Connection& c) {
  VARROWICK_DB_TRY(finish_interrupted_pause_rebuild(c));
  return c.exec_batch(kStep16);
}
Result<void> step17(Connection& c) { return c.exec_batch(kStep17); }
Result<void> step18(Connection& c) {
  VARROWICK_DB_TRY(if_table_exists(c, "sessions", [&] { return ensure_column(c, kSessionsLastReadAt); }));
  return c.exec_batch(kStep18Backfill);
}

Result<void> step19(Connection& c) {
  VARROWICK_DB_TRY(add_column_if_missing(c, kMessagesTaskId));
  return c.exec_batch(kStep19);
}

Result<void> step20(Connection& c) {
  VARROWICK_DB_TRY(add_column_if_missing(c, kSessionsUnreadCount));
  return c.exec_batch(kStep20);
}

using StepFn = Result<void> (*)(Connection&);
constexpr std::array<StepFn, kSchemaVersion> kSteps{step1,  step2,  step3,  step4,  step5,  step6,  step7,
                                                    step8,  step9,  step10, step11, step12, step13, step14,
                                                    step15, step16, step17, step18, step19, step20};

// --- the repair block ----------------------------------------------------------

constexpr std::array<ColumnSpec, 7> kDeviceRepairColumns{{
    {"devices", "preferred_bind_ip", "TEXT"},
    {"devices", "remark", "TEXT"},
    {"devices", "is_pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "is_muted", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "is_hidden", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "nickname", "TEXT"},
    {"devices", "avatar", "TEXT"},
}};

Result<void> repair(Connection& conn) {
  VARROWICK_DB_TRY(ensure_columns(conn, kDeviceRepairColumns));
  VARROWICK_DB_TRY(if_table_exists(conn, "sessions", [&] { return ensure_column(conn, kSessionsLastReadAt); }));
  VARROWICK_DB_TRY(
      if_table_exists(conn, "transfer_intents", [&] { return ensure_columns(conn, kIntentSourceColumns); }));
  VARROWICK_DB_TRY(conn.exec_batch(kStep15));
  VARROWICK_DB_TRY(conn.exec_batch(kFolderTables));
  VARROWICK_DB_TRY(if_table_exists(conn, "sessions", [&] {
    return conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_sessions_peer_device ON sessions(peer_device_id);");
  }));
  return if_table_exists(conn, "favorites", [&] {
    return conn.exec_batch("CREATE INDEX IF NOT EXISTS idx_favorites_message_id ON favorites(message_id);");
  });
}

}  // namespace

Result<void> migrate_schema(Connection& conn) {
  auto version = user_version(conn);
  if (!version) return tl::unexpected(std::move(version).error());
  // A negative version runs every step; one above ours runs none and stays.
  int at = *version;
  if (at < kSchemaVersion) db_logger()->info("migrating database schema from version {} to {}", at, kSchemaVersion);
  for (int step = (at < 0 ? 0 : at) + 1; step <= kSchemaVersion; ++step) {
    auto outcome = in_transaction(conn, [&]() -> Result<void> {
      VARROWICK_DB_TRY(kSteps[static_cast<std::size_t>(step - 1)](conn));
      return set_user_version(conn, step);
    });
    if (!outcome) {
      db_logger()->warn("schema step {} failed; the file stays at version {}", step, at);
      return outcome;
    }
    at = step;
  }
  return in_transaction(conn, [&] { return repair(conn); });
}

}  // namespace varrowick::db
