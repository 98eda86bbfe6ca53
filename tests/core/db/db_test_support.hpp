#pragma once
// Helpers shared by the database tests: unwrapping results, raw access to a
// database file beside the handle, and a description of a schema that can be
// compared between files.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/db/sqlite.hpp"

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
void insert_raw_message(db::Connection& conn, std::string_view id, std::string_view session_id,
                        std::string_view type, std::string_view payload, std::string_view status,
                        std::string_view created_at, std::string_view direction);

// Tables with their columns, foreign keys and indexes, one line each, sorted,
// read through SQLite's pragmas so that it does not depend on how the SQL
// text of a table was written. Names of automatic indexes are left out.
[[nodiscard]] std::string describe_schema(db::Connection& conn);

}  // namespace varrowick::test
