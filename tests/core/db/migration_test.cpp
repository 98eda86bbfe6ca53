// Schema migration: a fresh file, files left by earlier builds at each
// version, files whose migration was interrupted, and the repair block.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::exec;
using test::must;
using test::raw_connection;
using test::texts;
using test::user_version;

// The current schema, written in its final form from the table definitions:
// what a file must hold after opening, however it got there.
constexpr const char* kFinalSchema = R"sql(
CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, platform TEXT NOT NULL, last_ip TEXT,
  port INTEGER, fingerprint TEXT, is_favorite INTEGER NOT NULL DEFAULT 0, last_seen_at TEXT, nickname TEXT,
  avatar TEXT, remark TEXT, is_pinned INTEGER NOT NULL DEFAULT 0, is_muted INTEGER NOT NULL DEFAULT 0,
  is_hidden INTEGER NOT NULL DEFAULT 0, preferred_bind_ip TEXT);
CREATE TABLE trusted_devices (device_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, trusted_at TEXT NOT NULL);
CREATE TABLE sessions (id TEXT PRIMARY KEY, peer_device_id TEXT NOT NULL, last_message_at TEXT,
  last_message_preview TEXT, is_pinned INTEGER NOT NULL DEFAULT 0, last_read_at TEXT,
  unread_count INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_sessions_peer_device ON sessions(peer_device_id);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL,
  payload_json TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT 'outgoing', task_id TEXT);
CREATE INDEX idx_messages_session ON messages(session_id, created_at);
CREATE INDEX idx_messages_task ON messages(task_id, session_id, created_at);
CREATE INDEX idx_messages_unread ON messages(session_id,
  (CASE WHEN lower(created_at) = 'now' THEN NULL ELSE julianday(created_at) END), created_at)
  WHERE direction = 'incoming';
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE diagnostic_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, level TEXT NOT NULL, message TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE favorites (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,
  peer_device_id TEXT NOT NULL, msg_type TEXT NOT NULL, content_preview TEXT, favorited_at TEXT NOT NULL,
  file_path TEXT, peer_device_name TEXT, name TEXT, use_count INTEGER NOT NULL DEFAULT 0, last_used_at TEXT,
  is_pinned INTEGER NOT NULL DEFAULT 0, tags TEXT, target_device_id TEXT, target_device_name TEXT,
  file_exists INTEGER NOT NULL DEFAULT 1, UNIQUE(message_id));
CREATE INDEX idx_favorites_at ON favorites(favorited_at DESC);
CREATE INDEX idx_favorites_message_id ON favorites(message_id);
CREATE TABLE transfer_intents (task_id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,
  source_path TEXT NOT NULL, file_name TEXT NOT NULL, file_size INTEGER NOT NULL, is_folder INTEGER NOT NULL,
  meta_json TEXT, created_at TEXT NOT NULL, source_mtime_ms INTEGER NOT NULL DEFAULT 0,
  source_size_bytes INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_transfer_intents_message_id ON transfer_intents(message_id);
CREATE TABLE transfer_pause_metadata (message_id TEXT PRIMARY KEY, paused_at INTEGER NOT NULL,
  pause_reason TEXT NOT NULL, FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE);
CREATE INDEX idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at);
CREATE TABLE folder_manifests (task_id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
  encrypted_manifest TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX idx_folder_manifests_session ON folder_manifests(session_id);
CREATE TABLE folder_child_index (child_task_id TEXT PRIMARY KEY, parent_task_id TEXT NOT NULL);
CREATE INDEX idx_folder_child_parent ON folder_child_index(parent_task_id);
CREATE TABLE folder_roots (task_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, root_path TEXT NOT NULL,
  root_device INTEGER NOT NULL, root_inode INTEGER NOT NULL);
CREATE INDEX idx_folder_roots_session ON folder_roots(session_id);
)sql";

// The triggers that keep the unread counts, by name and table only: what they
// do is the sessions tests' business.
constexpr const char* kUnreadTriggers = R"sql(
CREATE TRIGGER messages_unread_insert AFTER INSERT ON messages BEGIN SELECT 1; END;
CREATE TRIGGER messages_unread_delete AFTER DELETE ON messages BEGIN SELECT 1; END;
CREATE TRIGGER messages_unread_update AFTER UPDATE ON messages BEGIN SELECT 1; END;
CREATE TRIGGER sessions_unread_insert AFTER INSERT ON sessions BEGIN SELECT 1; END;
CREATE TRIGGER sessions_unread_mark AFTER UPDATE ON sessions BEGIN SELECT 1; END;
)sql";

// The schema changes of each earlier version as those builds made them, for
// building fixture files. Steps that only move data (merging sessions,
// filling read marks) change no schema and are empty here: fixtures are
// built empty and filled afterwards.
const std::array<const char*, 21> kLegacySchema = {
    "",
    // 1
    "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, platform TEXT NOT NULL, last_ip TEXT, "
    "port INTEGER, fingerprint TEXT, is_favorite INTEGER NOT NULL DEFAULT 0, last_seen_at TEXT);"
    "CREATE TABLE trusted_devices (device_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, trusted_at TEXT NOT NULL);"
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, peer_device_id TEXT NOT NULL, last_message_at TEXT, "
    "last_message_preview TEXT, is_pinned INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL, "
    "payload_json TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL);"
    "CREATE INDEX idx_messages_session ON messages(session_id, created_at);"
    "CREATE TABLE transfer_tasks (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, file_name TEXT NOT NULL, "
    "file_size INTEGER NOT NULL, total_chunks INTEGER NOT NULL, completed_chunks_json TEXT NOT NULL DEFAULT '[]', "
    "status TEXT NOT NULL, error_code TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE INDEX idx_transfer_session ON transfer_tasks(session_id);"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE diagnostic_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, level TEXT NOT NULL, "
    "message TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));",
    // 2
    "CREATE TABLE favorites (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, "
    "peer_device_id TEXT NOT NULL, msg_type TEXT NOT NULL, content_preview TEXT, favorited_at TEXT NOT NULL, "
    "UNIQUE(message_id));"
    "CREATE INDEX idx_favorites_at ON favorites(favorited_at DESC);",
    // 3
    "ALTER TABLE messages ADD COLUMN direction TEXT NOT NULL DEFAULT 'outgoing';",
    // 4
    "ALTER TABLE favorites ADD COLUMN file_path TEXT;",
    // 5
    "ALTER TABLE devices ADD COLUMN nickname TEXT; ALTER TABLE devices ADD COLUMN avatar TEXT;",
    // 6
    "ALTER TABLE favorites ADD COLUMN peer_device_name TEXT;",
    // 7
    "ALTER TABLE favorites ADD COLUMN name TEXT;"
    "ALTER TABLE favorites ADD COLUMN use_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE favorites ADD COLUMN last_used_at TEXT;"
    "ALTER TABLE favorites ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE favorites ADD COLUMN tags TEXT;"
    "ALTER TABLE favorites ADD COLUMN target_device_id TEXT;"
    "ALTER TABLE favorites ADD COLUMN target_device_name TEXT;"
    "ALTER TABLE favorites ADD COLUMN file_exists INTEGER NOT NULL DEFAULT 1;",
    // 8
    "ALTER TABLE devices ADD COLUMN remark TEXT;",
    // 9
    "ALTER TABLE devices ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE devices ADD COLUMN is_muted INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE devices ADD COLUMN is_hidden INTEGER NOT NULL DEFAULT 0;",
    // 10
    "DROP TABLE transfer_tasks;",
    // 11
    "",
    // 12
    "ALTER TABLE devices ADD COLUMN preferred_bind_ip TEXT;",
    // 13
    "CREATE TABLE transfer_intents (task_id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL, "
    "source_path TEXT NOT NULL, file_name TEXT NOT NULL, file_size INTEGER NOT NULL, is_folder INTEGER NOT NULL, "
    "meta_json TEXT, created_at TEXT NOT NULL);"
    "CREATE INDEX idx_transfer_intents_message_id ON transfer_intents(message_id);",
    // 14
    "ALTER TABLE transfer_intents ADD COLUMN source_mtime_ms INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE transfer_intents ADD COLUMN source_size_bytes INTEGER NOT NULL DEFAULT 0;",
    // 15
    "CREATE TABLE transfer_pause_metadata (message_id TEXT PRIMARY KEY, paused_at INTEGER NOT NULL, "
    "pause_reason TEXT NOT NULL);"
    "CREATE INDEX idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at);",
    // 16
    "DROP TABLE transfer_pause_metadata;"
    "CREATE TABLE transfer_pause_metadata (message_id TEXT PRIMARY KEY, paused_at INTEGER NOT NULL, "
    "pause_reason TEXT NOT NULL, FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE);"
    "CREATE INDEX idx_pause_metadata_paused_at ON transfer_pause_metadata(paused_at);",
    // 17
    "",
    // 18
    "ALTER TABLE sessions ADD COLUMN last_read_at TEXT;",
    // 19
    "ALTER TABLE messages ADD COLUMN task_id TEXT;"
    "CREATE INDEX idx_messages_task ON messages(task_id, session_id, created_at);",
    // 20 (its triggers as stand-ins, see kUnreadTriggers)
    "ALTER TABLE sessions ADD COLUMN unread_count INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX idx_messages_unread ON messages(session_id, "
    "(CASE WHEN lower(created_at) = 'now' THEN NULL ELSE julianday(created_at) END), created_at) "
    "WHERE direction = 'incoming';",
};

// A file as an earlier build left it: the schema of `version`, and
// `recorded` as its user_version (an interrupted build recorded nothing).
void build_legacy(const std::filesystem::path& path, int version, int recorded) {
  auto conn = raw_connection(path);
  for (int v = 1; v <= version; ++v) exec(*conn, kLegacySchema[static_cast<std::size_t>(v)]);
  if (version >= 20) exec(*conn, kUnreadTriggers);
  exec(*conn, "PRAGMA user_version = " + std::to_string(recorded));
}

void build_legacy(const std::filesystem::path& path, int version) { build_legacy(path, version, version); }

// A file at `version` holding the rows that `rows_sql` inserts.
void build_legacy_with(const std::filesystem::path& path, int version, const std::string& rows_sql) {
  build_legacy(path, version);
  exec(*raw_connection(path), rows_sql);
}

std::shared_ptr<Database> open(const std::filesystem::path& path) {
  return must(Database::open_with_key(path, std::nullopt), "open");
}

std::string expected_schema() {
  auto conn = raw_connection(":memory:");
  exec(*conn, kFinalSchema);
  exec(*conn, kUnreadTriggers);
  return test::describe_schema(*conn);
}

std::string schema_of(const std::filesystem::path& path) { return test::describe_schema(*raw_connection(path)); }

TEST(DatabaseMigration, FreshFileGetsExactlyTheCurrentSchema) {
  test::TempDir dir;
  const auto path = dir / "varrowick.db";
  open(path);
  auto conn = raw_connection(path);
  EXPECT_EQ(test::describe_schema(*conn), expected_schema());
  EXPECT_EQ(user_version(*conn), db::kSchemaVersion);
  EXPECT_TRUE(texts(*conn,
                    "SELECT name FROM sqlite_master WHERE name IN "
                    "('transfer_tasks', 'transfer_pause_metadata_new', '__session_canonical')")
                  .empty());
}

TEST(DatabaseMigration, EveryEarlierVersionReachesTheCurrentSchema) {
  test::TempDir dir;
  const std::string expected = expected_schema();
  for (int version = 1; version <= db::kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    const auto path = dir / ("v" + std::to_string(version) + ".db");
    build_legacy(path, version);
    open(path);
    EXPECT_EQ(schema_of(path), expected);
    EXPECT_EQ(user_version(*raw_connection(path)), db::kSchemaVersion);
  }
}

TEST(DatabaseMigration, VersionTwoMarksReceivedMessagesIncoming) {
  test::TempDir dir;
  const auto path = dir / "v2.db";
  build_legacy_with(path, 2,
                    "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
                    "('m1', 's', 'text', '{}', 'received', 't1'), ('m2', 's', 'text', '{}', 'completed', 't2')");
  open(path);
  EXPECT_EQ(texts(*raw_connection(path), "SELECT id || ':' || direction FROM messages ORDER BY id"),
            (std::vector<std::string>{"m1:incoming", "m2:outgoing"}));
}

TEST(DatabaseMigration, VersionTenMergesTheSessionsOfOnePeer) {
  test::TempDir dir;
  const auto path = dir / "v10.db";
  build_legacy_with(path, 10,
                    "INSERT INTO sessions (id, peer_device_id, last_message_at, last_message_preview) VALUES "
                    // peer p: the one with a last message survives
                    "('s_a', 'p', NULL, NULL), ('s_b', 'p', '2025-01-02T10:00:00+00:00', 'newest'),"
                    // peer q: equal times, the smaller id survives
                    "('s_d', 'q', '2025-01-01T00:00:00+00:00', 'd'), ('s_c', 'q', '2025-01-01T00:00:00+00:00', 'c'),"
                    // peer r: no last message at all, the smaller id survives with NULLs
                    "('s_f', 'r', NULL, NULL), ('s_e', 'r', NULL, NULL),"
                    // no peer id: left alone
                    "('s_x', '', NULL, NULL), ('s_y', '', NULL, NULL);"
                    "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
                    "('m1', 's_a', 'text', '{}', 'received', 't'), ('m2', 's_d', 'text', '{}', 'received', 't'),"
                    "('m3', 's_f', 'text', '{}', 'received', 't');");
  open(path);
  auto conn = raw_connection(path);
  EXPECT_EQ(texts(*conn,
                  "SELECT id || ' ' || peer_device_id || ' ' || IFNULL(last_message_at, '-') || ' ' || "
                  "IFNULL(last_message_preview, '-') FROM sessions ORDER BY id"),
            (std::vector<std::string>{"s_b p 2025-01-02T10:00:00+00:00 newest", "s_c q 2025-01-01T00:00:00+00:00 c",
                                      "s_e r - -", "s_x  - -", "s_y  - -"}));
  EXPECT_EQ(texts(*conn, "SELECT id || ':' || session_id FROM messages ORDER BY id"),
            (std::vector<std::string>{"m1:s_b", "m2:s_c", "m3:s_e"}));
}

TEST(DatabaseMigration, VersionFifteenRebuildsPauseRowsWithCascade) {
  test::TempDir dir;
  const auto path = dir / "v15.db";
  build_legacy_with(
      path, 15,
      "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
      "('m1', 's', 'file', '{}', 'paused_local', 't');"
      "INSERT INTO transfer_pause_metadata VALUES ('m1', 5, 'screen_locked'), ('gone', 6, 'system_sleep');");
  auto database = open(path);
  auto conn = must(database->conn());
  EXPECT_EQ(texts(*conn, "SELECT message_id FROM transfer_pause_metadata"), std::vector<std::string>{"m1"});
  exec(*conn, "DELETE FROM messages WHERE id = 'm1'");
  EXPECT_TRUE(texts(*conn, "SELECT message_id FROM transfer_pause_metadata").empty());
}

TEST(DatabaseMigration, VersionSeventeenFillsReadMarksWithTheNewestMessage) {
  test::TempDir dir;
  const auto path = dir / "v17.db";
  build_legacy_with(path, 17,
                    "INSERT INTO sessions (id, peer_device_id) VALUES ('s1', 'p'), ('s2', 'q');"
                    "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) VALUES "
                    // As text the local-time message looks newest; as an instant the UTC one is.
                    "('m1', 's1', 'text', '{}', 'received', '2025-03-01T21:00:00+08:00', 'incoming'),"
                    "('m2', 's1', 'text', '{}', 'received', '2025-03-01T14:00:00+00:00', 'incoming');");
  test::LogCapture logs;
  open(path);
  EXPECT_EQ(texts(*raw_connection(path), "SELECT IFNULL(last_read_at, '<null>') FROM sessions ORDER BY id"),
            (std::vector<std::string>{"2025-03-01T14:00:00+00:00", "<null>"}));
  int warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.text.find("backfilling missing column sessions.last_read_at") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST(DatabaseMigration, VersionNineteenCountsTheUnreadOfItsHistory) {
  test::TempDir dir;
  const auto path = dir / "v19.db";
  build_legacy_with(
      path, 19,
      "INSERT INTO sessions (id, peer_device_id, last_read_at) VALUES ('s1', 'p', '2025-03-01T22:00:00+08:00'),"
      "('s2', 'p', NULL), ('s3', 'q', 'not a time'), ('s4', 'r', '2025-03-01T10:00:00+00:00');"
      "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) VALUES "
      // s1: one later as an instant (earlier as text), one earlier, one outgoing
      "('m1', 's1', 'text', '{}', 'received', '2025-03-01T14:30:00+00:00', 'incoming'),"
      "('m2', 's1', 'text', '{}', 'received', '2025-03-01T13:00:00+00:00', 'incoming'),"
      "('m3', 's1', 'text', '{}', 'sent', '2025-03-02T00:00:00+00:00', 'outgoing'),"
      // s2: no read mark
      "('m4', 's2', 'text', '{}', 'received', '2020-01-01T00:00:00+00:00', 'incoming'),"
      // s3: a mark that is no time, compared as text
      "('m5', 's3', 'text', '{}', 'received', 'z later as text', 'incoming'),"
      "('m6', 's3', 'text', '{}', 'received', '2025-03-01T10:00:00+00:00', 'incoming'),"
      // s4: everything read; a message of no session
      "('m7', 's4', 'text', '{}', 'received', '2025-03-01T09:00:00+00:00', 'incoming'),"
      "('m8', 'gone', 'text', '{}', 'received', '2025-03-01T09:00:00+00:00', 'incoming');");
  auto database = open(path);
  const std::map<std::string, std::uint32_t> expected{{"p", 2}, {"q", 1}};
  EXPECT_EQ(test::unread_counted_row_by_row(*must(database->conn())), expected);
  EXPECT_EQ(must(database->unread_counts()), expected);
  EXPECT_EQ(must(database->unread_for_device("r")), 0u);
}

TEST(DatabaseMigration, RepairBlockRestoresALostColumn) {
  test::TempDir dir;
  const auto path = dir / "v18.db";
  build_legacy(path, 18);
  exec(*raw_connection(path), "ALTER TABLE devices DROP COLUMN remark");
  test::LogCapture logs;
  open(path);
  EXPECT_TRUE(logs.contains("ensure_column: backfilling missing column devices.remark (historical migration lost it)",
                            spdlog::level::warn));
  auto conn = raw_connection(path);
  EXPECT_EQ(user_version(*conn), db::kSchemaVersion);
  EXPECT_EQ(texts(*conn, "SELECT name FROM pragma_table_info('devices') WHERE name = 'remark'"),
            std::vector<std::string>{"remark"});
}

TEST(DatabaseMigration, VersionOutsideTheStepsRange) {
  test::TempDir dir;
  // Negative: every step runs again, on top of a complete schema.
  const auto negative = dir / "negative.db";
  build_legacy(negative, 18, -3);
  open(negative);
  EXPECT_EQ(user_version(*raw_connection(negative)), db::kSchemaVersion);
  EXPECT_EQ(schema_of(negative), expected_schema());
  // Newer than this build: no step runs and the version is kept.
  const auto newer = dir / "newer.db";
  build_legacy(newer, 18, 25);
  open(newer);
  EXPECT_EQ(user_version(*raw_connection(newer)), 25);
}

TEST(DatabaseMigration, FailedStepLeavesTheFileAtTheLastCompletedStep) {
  test::TempDir dir;
  const auto path = dir / "v12.db";
  build_legacy(path, 12);
  // A table holding the name of the index that step 13 creates makes that
  // step fail after it has created its table.
  exec(*raw_connection(path), "CREATE TABLE idx_transfer_intents_message_id (x)");
  auto failed = Database::open_with_key(path, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  {
    auto conn = raw_connection(path);
    EXPECT_EQ(user_version(*conn), 12);
    EXPECT_TRUE(texts(*conn, "SELECT name FROM sqlite_master WHERE name = 'transfer_intents'").empty());
    exec(*conn, "DROP TABLE idx_transfer_intents_message_id");
  }
  open(path);
  EXPECT_EQ(schema_of(path), expected_schema());
}

TEST(DatabaseMigration, StepsLeftHalfDoneByAnEarlierBuildRunAgain) {
  test::TempDir dir;
  const std::string expected = expected_schema();
  // An earlier build ran its steps without recording them: the file holds the
  // schema of step k while its user_version still says where it started.
  for (const int k : {3, 7, 9, 12, 14, 16, 18, 19, 20}) {
    SCOPED_TRACE("steps done up to " + std::to_string(k));
    const auto path = dir / ("partial" + std::to_string(k) + ".db");
    build_legacy(path, k, 0);
    open(path);
    EXPECT_EQ(schema_of(path), expected);
  }
}

TEST(DatabaseMigration, InterruptedPauseTableRebuildIsRecovered) {
  test::TempDir dir;
  constexpr const char* kNewTable =
      "CREATE TABLE transfer_pause_metadata_new (message_id TEXT PRIMARY KEY, paused_at INTEGER NOT NULL, "
      "pause_reason TEXT NOT NULL, FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE);";
  constexpr const char* kRows =
      "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES "
      "('m1', 's', 'file', '{}', 'paused_local', 't');";
  // Stopped after creating the new table: the half-copied table is dropped.
  const auto copied = dir / "copied.db";
  build_legacy(copied, 15);
  exec(*raw_connection(copied), std::string(kRows) + kNewTable +
                                    "INSERT INTO transfer_pause_metadata VALUES ('m1', 5, 'screen_locked');"
                                    "INSERT INTO transfer_pause_metadata_new VALUES ('m1', 1, 'partial');");
  open(copied);
  EXPECT_EQ(schema_of(copied), expected_schema());
  EXPECT_EQ(texts(*raw_connection(copied), "SELECT pause_reason FROM transfer_pause_metadata"),
            std::vector<std::string>{"screen_locked"});
  // Stopped after dropping the old table: the new one holds the rows and is kept.
  const auto dropped = dir / "dropped.db";
  build_legacy(dropped, 15);
  exec(*raw_connection(dropped), std::string(kRows) + kNewTable +
                                     "INSERT INTO transfer_pause_metadata_new VALUES ('m1', 5, 'screen_locked');"
                                     "DROP TABLE transfer_pause_metadata;");
  open(dropped);
  EXPECT_EQ(schema_of(dropped), expected_schema());
  EXPECT_EQ(texts(*raw_connection(dropped), "SELECT pause_reason FROM transfer_pause_metadata"),
            std::vector<std::string>{"screen_locked"});
}

}  // namespace
}  // namespace varrowick
