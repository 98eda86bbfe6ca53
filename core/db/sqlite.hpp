#pragma once
// A thin RAII layer over the SQLite C API, used by every method of the
// history database.
//
// - `Connection` owns one `sqlite3*`. It is not thread-safe (connections are
//   opened without SQLite's own mutex): one caller at a time, which the pool
//   guarantees by handing each connection to one caller.
// - `Statement` owns one prepared statement. Values only ever reach SQL as
//   bound parameters ?1, ?2, ...; `Connection::exec_batch` runs fixed SQL text
//   of this module (schema steps) and never text built from values.
// - `Row` reads the columns of the current result row. Required reads record
//   the first failure and return a default, so a row mapper reads every field
//   in one go and the caller checks `Row::status()` once. Lenient reads never
//   fail.
// - `Transaction` is a guard for BEGIN DEFERRED ... COMMIT that rolls back
//   when it is left without a commit.
//
// Every SQLite failure becomes `error::Database{extended result code,
// sqlite3_errmsg}`; a column that cannot be read as asked becomes
// `error::Database{SQLITE_MISMATCH or SQLITE_RANGE, description}`.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace varrowick::db {

// The error SQLite reports for the last failed call on `db`.
[[nodiscard]] VarrowickError sqlite_error(sqlite3* db);
// An error of this layer that is not a failed SQLite call.
[[nodiscard]] VarrowickError sqlite_error(int code, std::string message);

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // Required reads: a NULL or a value of another type records an error.
  [[nodiscard]] std::string text(int column);
  [[nodiscard]] std::int64_t int64(int column);
  [[nodiscard]] std::int32_t int32(int column);
  [[nodiscard]] std::uint32_t uint32(int column);
  [[nodiscard]] std::uint64_t uint64(int column);
  // Integer read as 32-bit signed, non-zero is true.
  [[nodiscard]] bool flag(int column);
  // NULL is none; any other type than the one asked for records an error.
  [[nodiscard]] std::optional<std::string> optional_text(int column);
  [[nodiscard]] std::optional<std::int32_t> optional_int32(int column);

  // Lenient reads: a missing column, NULL or a value of the wrong type gives
  // the fallback and records nothing (columns that later schema steps added).
  [[nodiscard]] std::optional<std::string> lenient_text(int column) const;
  [[nodiscard]] std::int32_t lenient_int32(int column, std::int32_t fallback) const;
  [[nodiscard]] bool lenient_flag(int column, bool fallback) const;

  // The first failed required read, if any.
  [[nodiscard]] Result<void> status() const;

 private:
  [[nodiscard]] bool has_column(int column) const;
  [[nodiscard]] std::optional<std::int64_t> integer_in(int column, std::int64_t low, std::int64_t high,
                                                       bool null_allowed);
  void record_type_error(int column, std::string_view expected);
  void record(VarrowickError error);

  sqlite3_stmt* stmt_;
  std::optional<VarrowickError> error_;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and binds `args` to ?1, ?2, ... in order. Accepted:
  // text (anything that converts to std::string_view), integers, bool (1/0),
  // std::nullopt / nullptr (NULL) and std::optional of those.
  template <class... Args>
  [[nodiscard]] Result<void> bind_all(const Args&... args);
  // The same for a list of texts whose length is only known at run time.
  [[nodiscard]] Result<void> bind_texts(std::span<const std::string> values);

  // Advances to the next row: true when a row is ready, false when done.
  [[nodiscard]] Result<bool> step();
  // Steps to the end, ignoring rows, then resets so that the statement can be
  // bound and run again. Returns the number of rows changed.
  [[nodiscard]] Result<int> run();

  [[nodiscard]] Row row() const { return Row(stmt_); }

  // The first row mapped by `map(Row&) -> T`, or none.
  template <class Map>
  [[nodiscard]] auto first(Map&& map) -> Result<std::optional<std::invoke_result_t<Map&, Row&>>>;
  // Every row mapped by `map`; the first row that fails to read fails all.
  template <class Map>
  [[nodiscard]] auto all(Map&& map) -> Result<std::vector<std::invoke_result_t<Map&, Row&>>>;

 private:
  template <class T>
  [[nodiscard]] Result<void> bind(int index, const T& value);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_uint64(int index, std::uint64_t value);
  [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void> bind_null(int index);
  void reset_and_clear();

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens `path` with `flags` (SQLITE_OPEN_*) and extended result codes on.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, int flags);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] sqlite3* handle() const { return db_; }

  // Runs fixed SQL text of this module, possibly several statements.
  [[nodiscard]] Result<void> exec_batch(const char* sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs one statement; returns the rows changed.
  template <class... Args>
  [[nodiscard]] Result<int> execute(std::string_view sql, const Args&... args);
  // The same when the number of rows changed does not matter.
  template <class... Args>
  [[nodiscard]] Result<void> run(std::string_view sql, const Args&... args);
  // Prepares and binds one query and maps its first row, or none.
  template <class Map, class... Args>
  [[nodiscard]] auto query_optional(std::string_view sql, Map&& map, const Args&... args)
      -> Result<std::optional<std::invoke_result_t<Map&, Row&>>>;
  // Prepares and binds one query and maps every row.
  template <class Map, class... Args>
  [[nodiscard]] auto query_all(std::string_view sql, Map&& map, const Args&... args)
      -> Result<std::vector<std::invoke_result_t<Map&, Row&>>>;
  // True when the query yields at least one row.
  template <class... Args>
  [[nodiscard]] Result<bool> exists(std::string_view sql, const Args&... args);

  // True while a transaction is open on this connection.
  [[nodiscard]] bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN IMMEDIATE on creation (the write lock from the start, waited for
// like any write); ROLLBACK when destroyed before a successful
// commit (issued only while a transaction is open; its own failure ignored).
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // COMMIT; on failure the transaction is rolled back and the error returned.
  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  void rollback();
  Connection* conn_;
};

// Runs `body()` (returning Result<T>) inside one transaction: committed when
// the body succeeds, rolled back when the body or the commit fails.
template <class Body>
[[nodiscard]] auto in_transaction(Connection& conn, Body&& body) -> std::invoke_result_t<Body&>;

// Returns the error of a failed Result<...> from the enclosing function, which
// must return some Result<...>. For the short sequences of statements in the
// database methods; values are taken out by hand.
#define VARROWICK_DB_TRY(expr)                                           \
  do {                                                                   \
    if (auto varrowick_db_try_result = (expr); !varrowick_db_try_result) \
      return tl::unexpected(std::move(varrowick_db_try_result).error()); \
  } while (false)

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Result<void> Statement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) {
    return bind_uint64(index, value);
  } else if constexpr (std::is_integral_v<T>) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported parameter type");
    return bind_text(index, std::string_view(value));
  }
}

template <class... Args>
Result<void> Statement::bind_all(const Args&... args) {
  reset_and_clear();
  Result<void> outcome;
  [[maybe_unused]] int index = 0;
  // Stops at the first failure: later parameters are not bound.
  ((outcome ? (outcome = bind(++index, args), 0) : 0), ...);
  return outcome;
}

template <class Map>
auto Statement::first(Map&& map) -> Result<std::optional<std::invoke_result_t<Map&, Row&>>> {
  auto has_row = step();
  if (!has_row) return tl::unexpected(std::move(has_row).error());
  if (!*has_row) return std::nullopt;
  Row r = row();
  auto value = map(r);
  VARROWICK_DB_TRY(r.status());
  return std::optional(std::move(value));
}

template <class Map>
auto Statement::all(Map&& map) -> Result<std::vector<std::invoke_result_t<Map&, Row&>>> {
  std::vector<std::invoke_result_t<Map&, Row&>> values;
  for (;;) {
    auto has_row = step();
    if (!has_row) return tl::unexpected(std::move(has_row).error());
    if (!*has_row) return values;
    Row r = row();
    auto value = map(r);
    VARROWICK_DB_TRY(r.status());
    values.push_back(std::move(value));
  }
}

template <class... Args>
Result<int> Connection::execute(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt).error());
  VARROWICK_DB_TRY(stmt->bind_all(args...));
  return stmt->run();
}

template <class... Args>
Result<void> Connection::run(std::string_view sql, const Args&... args) {
  VARROWICK_DB_TRY(execute(sql, args...));
  return {};
}

template <class Map, class... Args>
auto Connection::query_optional(std::string_view sql, Map&& map, const Args&... args)
    -> Result<std::optional<std::invoke_result_t<Map&, Row&>>> {
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt).error());
  VARROWICK_DB_TRY(stmt->bind_all(args...));
  return stmt->first(map);
}

template <class Map, class... Args>
auto Connection::query_all(std::string_view sql, Map&& map, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<Map&, Row&>>> {
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt).error());
  VARROWICK_DB_TRY(stmt->bind_all(args...));
  return stmt->all(map);
}

template <class... Args>
Result<bool> Connection::exists(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(std::move(stmt).error());
  VARROWICK_DB_TRY(stmt->bind_all(args...));
  return stmt->step();
}

template <class Body>
auto in_transaction(Connection& conn, Body&& body) -> std::invoke_result_t<Body&> {
  auto tx = Transaction::begin(conn);
  if (!tx) return tl::unexpected(std::move(tx).error());
  auto outcome = body();
  if (!outcome) return outcome;  // the guard rolls back
  VARROWICK_DB_TRY(tx->commit());
  return outcome;
}

}  // namespace varrowick::db
