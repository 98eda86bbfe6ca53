#pragma once
// Helpers shared by the database tests: unwrapping results, raw access to a
// database file beside the handle, and a description of a schema that can be
// compared between files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/db/sqlite.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {

inline constexpr Database::Key kTestKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline constexpr Database::Key kOtherKey = {99, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The value of a result; a failure fails the test and ends it.
template <class T>
T must(Result<T> result, std::string_view what = "call") {
  if (!result) {
    ADD_FAILURE() << what << " failed: " << result.error().debug();
    throw std::runtime_error("unexpected failure");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A plain connection to `path`, without the pool's set-up.
[[nodiscard]] std::unique_ptr<db::Connection> raw_connection(const std::filesystem::path& path);

// Runs `sql` (fixed test SQL, possibly several statements) or fails the test.
void exec(db::Connection& conn, const std::string& sql);

[[nodiscard]] int user_version(db::Connection& conn);

// One text per row of `sql`'s single text column (NULL as "<null>").
[[nodiscard]] std::vector<std::string> texts(db::Connection& conn, std::string_view sql);

// Inserts a message row as stored, `payload` unchanged.
void insert_raw_message(db::Connection& conn, std::string_view id, std::string_view session_id, std::string_view type,
                        std::string_view payload, std::string_view status, std::string_view created_at,
                        std::string_view direction);

// Unread incoming messages per peer counted row by row: a message is unread
// when its session has no read mark or the message is later than the mark, as
// instants, as text when either is no time SQLite reads. What the kept counts
// must always equal; peers without any are absent.
[[nodiscard]] std::map<std::string, std::uint32_t> unread_counted_row_by_row(db::Connection& conn);

// Tables with their columns, foreign keys and indexes, one line each, sorted,
// read through SQLite's pragmas so that it does not depend on how the SQL
// text of a table was written, and the triggers by name and table. Names of
// automatic indexes are left out; an expression key reads as <expr>.
[[nodiscard]] std::string describe_schema(db::Connection& conn);

// An encrypted history database in a fresh directory, with short ways to
// store messages and look at the raw rows.
class HistoryTest : public ::testing::Test {
 protected:
  // A message record; the defaults make an outgoing file message.
  static MessageRecord message(std::string id, std::string session_id, std::string payload,
                               std::string created_at = "2025-01-01T00:00:00+00:00", std::string direction = "outgoing",
                               std::string type = "file", std::string status = "sending");
  void insert(const MessageRecord& record) { must(db_->insert_message(record), "insert_message " + record.id); }
  // The single text column of `sql` over a pooled connection.
  [[nodiscard]] std::vector<std::string> rows(std::string_view sql) const;
  // Runs fixed test SQL over a pooled connection.
  void run_sql(const std::string& sql) const;
  // The ids of `records`, in order.
  [[nodiscard]] static std::vector<std::string> ids(const std::vector<MessageRecord>& records);

  TempDir dir_;
  std::shared_ptr<Database> db_ = must(Database::open_encrypted(dir_ / "varrowick.db", kTestKey), "open");
};

}  // namespace varrowick::test
