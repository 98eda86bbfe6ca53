// Opening the database, the connection pool and the settings table.

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::must;
using test::texts;

DatabaseOptions quick_checkout(std::size_t connections = 8) {
  DatabaseOptions options;
  options.pool.max_connections = connections;
  options.pool.checkout_timeout = std::chrono::milliseconds(100);
  return options;
}

TEST(DatabaseOpen, CreatesMissingDirectoriesAndTheFile) {
  test::TempDir dir;
  const auto path = dir / "a/b/c/varrowick.db";
  auto database = must(Database::open_encrypted(path, test::kTestKey));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(DatabaseOpen, FailuresNameTheirCause) {
  test::TempDir dir;
  {
    std::ofstream(dir / "file") << "x";
    auto under_a_file = Database::open_with_key(dir / "file/varrowick.db", std::nullopt);
    ASSERT_FALSE(under_a_file);
    EXPECT_EQ(under_a_file.error().kind(), ErrorKind::Io);
  }
  {
    std::ofstream(dir / "garbage.db") << std::string(4096, 'g');
    // Fails at once with SQLite's own error instead of retrying a file that
    // can never open.
    auto not_a_database = Database::open_with_key(dir / "garbage.db", std::nullopt);
    ASSERT_FALSE(not_a_database);
    const auto* db_error = not_a_database.error().as<error::Database>();
    ASSERT_NE(db_error, nullptr);
    EXPECT_EQ(db_error->code, SQLITE_NOTADB);
    EXPECT_EQ(not_a_database.error().display(), "Database error: file is not a database");
  }
}

TEST(DatabaseOpen, EveryPooledConnectionRunsTheSetUp) {
  test::TempDir dir;
  auto database = must(Database::open_with_key(dir / "varrowick.db", std::nullopt));
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(must(database->conn()));
  for (auto& conn : held) {
    EXPECT_EQ(texts(*conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(must(conn->query_optional("PRAGMA foreign_keys", [](db::Row& r) { return r.int32(0); })), 1);
    EXPECT_EQ(must(conn->query_optional("PRAGMA busy_timeout", [](db::Row& r) { return r.int32(0); })), 5000);
    EXPECT_EQ(must(conn->query_optional("PRAGMA synchronous", [](db::Row& r) { return r.int32(0); })), 1);
  }
  // Foreign keys are enforced on each of them.
  for (auto& conn : held) {
    auto orphan = conn->run("INSERT INTO transfer_pause_metadata VALUES ('no such message', 1, 'screen_locked')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().as<error::Database>()->code, SQLITE_CONSTRAINT_FOREIGNKEY);
  }
}

TEST(DatabasePool, ACheckoutBeyondTheLimitTimesOut) {
  test::TempDir dir;
  auto database = must(Database::open_with_key(dir / "varrowick.db", std::nullopt, quick_checkout()));
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(must(database->conn()));
  auto ninth = database->conn();
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().display(), "Database error: timed out waiting for connection");
  EXPECT_EQ(ninth.error().as<error::Database>()->code, SQLITE_ERROR);
  // Methods fail the same way, having written nothing.
  EXPECT_FALSE(database->set_setting("k", "v"));
  held.pop_back();
  must(database->set_setting("k", "v"));
}

TEST(DatabasePool, AWaitingCheckoutGetsTheConnectionGivenBack) {
  test::TempDir dir;
  db::PoolSettings settings;
  settings.max_connections = 1;
  settings.checkout_timeout = std::chrono::seconds(20);
  const auto path = dir / "varrowick.db";
  auto pool = must(db::ConnectionPool::create(
      [&] { return db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX); },
      settings));
  std::optional<db::PooledConnection> held(must(pool->checkout()));
  sqlite3* const given_back = (*held)->handle();
  sqlite3* got = nullptr;
  std::thread waiter([&] {
    auto conn = pool->checkout();
    ASSERT_TRUE(conn) << conn.error().display();
    got = (*conn)->handle();
  });
  EXPECT_TRUE(EVENTUALLY(pool->waiting() == 1));
  held.reset();
  waiter.join();
  EXPECT_EQ(got, given_back);
}

TEST(DatabasePool, ConnectionsAreTestedAndRecycled) {
  test::TempDir dir;
  // A temporary table exists only on the connection that made it, which shows
  // whether a checkout got the same connection again.
  const auto same_connection_again = [](Database& database) {
    {
      auto conn = must(database.conn());
      must(conn->exec_batch("CREATE TEMP TABLE IF NOT EXISTS marker (x)"));
    }
    auto conn = must(database.conn());
    return !texts(*conn, "SELECT name FROM sqlite_temp_master WHERE name = 'marker'").empty();
  };
  auto kept = must(Database::open_with_key(dir / "kept.db", std::nullopt, quick_checkout(1)));
  EXPECT_TRUE(same_connection_again(*kept));

  DatabaseOptions short_lived = quick_checkout(1);
  short_lived.pool.max_lifetime = std::chrono::seconds(0);
  auto recycled = must(Database::open_with_key(dir / "recycled.db", std::nullopt, short_lived));
  EXPECT_FALSE(same_connection_again(*recycled));

  // A connection given back inside an open transaction is not handed out.
  {
    auto conn = must(kept->conn());
    must(conn->exec_batch("BEGIN; CREATE TEMP TABLE IF NOT EXISTS marker (x);"));
  }
  auto conn = must(kept->conn());
  EXPECT_FALSE(conn->in_transaction());
}

// The file removed, or another put in its place, under a handle in use: no
// connection makes the file again or writes into the other one, whether the
// pool hands out a connection it kept or opens a new one (a lifetime of 0
// makes every checkout open one). Every call fails with the one error, the
// log says so once, and the handle stays lost when the file comes back.
TEST(DatabaseFile, AFileRemovedOrReplacedWhileInUseIsNeverRecreatedNorWritten) {
  struct Case {
    const char* name;
    bool replace;
    bool new_connections;
  };
  const Case cases[] = {
      {"removed, kept connection", false, false},
      {"removed, new connection", false, true},
      {"replaced, kept connection", true, false},
      {"replaced, new connection", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "varrowick.db";
    DatabaseOptions options = quick_checkout(2);
    if (c.new_connections) options.pool.max_lifetime = std::chrono::seconds(0);
    auto database = must(Database::open_with_key(path, std::nullopt, options));
    must(database->set_setting("pin", "before"));
    must(database->verify_file());

    const auto other = dir / "other.db";
    if (c.replace) {
      auto stranger = must(Database::open_with_key(other, std::nullopt));
      must(stranger->set_setting("pin", "stranger"));
    }
    test::LogCapture log;
    std::filesystem::remove(path);
    std::string replacement;
    if (c.replace) {
      std::filesystem::rename(other, path);
      replacement = test::read_file(path);
    }

    auto write = database->set_setting("pin", "after");
    ASSERT_FALSE(write);
    const auto* error = write.error().as<error::Database>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, SQLITE_READONLY_DBMOVED);
    EXPECT_EQ(write.error().display(), "Database error: history database " + path.string() +
                                           " was removed or replaced while running; nothing more is read or stored "
                                           "until the program restarts");
    for (int i = 0; i < 3; ++i) {
      auto read = database->get_setting("pin");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), write.error().display());
    }
    EXPECT_FALSE(database->conn());
    EXPECT_FALSE(database->verify_file());
    EXPECT_EQ(log.count("was removed or replaced while running"), 1u);
    EXPECT_TRUE(
        log.contains(c.replace ? "the path now names another file" : "the path now names no file", spdlog::level::err));

    if (c.replace) {
      // The file in its place is byte for byte as its own handle left it.
      EXPECT_EQ(test::read_file(path), replacement);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(DatabaseSettings, RoundTrips) {
  test::TempDir dir;
  auto database = must(Database::open_with_key(dir / "varrowick.db", std::nullopt));
  EXPECT_EQ(must(database->get_setting("never_written")), std::nullopt);
  struct Case {
    std::string key;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"nickname", {"Ada"}},       {"theme", {"light", "dark"}},
      {"avatar_value", {"x", ""}}, {"transfer.chunk_size_mb", {"4"}},
      {"名字", {"值 ✓"}},
  };
  for (const auto& c : cases) {
    for (const auto& value : c.writes) must(database->set_setting(c.key, value));
    EXPECT_EQ(must(database->get_setting(c.key)), c.writes.back()) << c.key;
  }
  auto conn = must(database->conn());
  EXPECT_EQ(texts(*conn, "SELECT COUNT(*) || '' FROM settings WHERE key = 'theme'"), std::vector<std::string>{"1"});
}

TEST(DatabaseSettings, ConcurrentWritersAllLand) {
  test::TempDir dir;
  auto database = must(Database::open_with_key(dir / "varrowick.db", std::nullopt));
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(database->set_setting(key, key));
        EXPECT_TRUE(database->get_setting(key));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto conn = must(database->conn());
  EXPECT_EQ(texts(*conn, "SELECT COUNT(*) || '' FROM settings"),
            std::vector<std::string>{std::to_string(kThreads * kWrites)});
}

TEST(DatabaseTransactions, AReadThenWriteKeepsItsTurnAgainstAnotherConnectionsWrite) {
  test::TempDir dir;
  auto database = must(Database::open_with_key(dir / "varrowick.db", std::nullopt));
  ASSERT_TRUE(database->set_setting("k", "0"));
  auto reader = must(database->conn());
  auto other = must(database->conn());
  ASSERT_TRUE(other->exec_batch("PRAGMA busy_timeout = 0"));
  const auto outcome = db::in_transaction(*reader, [&]() -> Result<void> {
    EXPECT_EQ(texts(*reader, "SELECT value FROM settings WHERE key = 'k'"), std::vector<std::string>{"0"});
    // The transaction holds the write lock from its start: another writer
    // waits for it (here it gives up at once) instead of committing under
    // the read, which would fail the write below with SQLITE_BUSY.
    EXPECT_FALSE(other->exec_batch("UPDATE settings SET value = '1' WHERE key = 'k'"));
    return reader->run("UPDATE settings SET value = '2' WHERE key = 'k'");
  });
  EXPECT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(other->exec_batch("PRAGMA busy_timeout = 5000"));
  EXPECT_EQ(texts(*other, "SELECT value FROM settings WHERE key = 'k'"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace varrowick
