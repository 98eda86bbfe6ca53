/*
 * Wraps the SQLite C API so that failures come back as Result values. A Connection prepares a
 * Statement, whose bind calls fill its parameters and whose step() or run() executes it, and a Row
 * reads the columns of the current result row. The strict Row getters return a default for bad
 * data and remember the first error, so status() must be checked after reading. A Transaction
 * rolls back when destroyed unless commit() succeeded.
 */
#include "core/db/sqlite.hpp"

#include <limits>

#include <fmt/format.h>

namespace varrowick::db {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

// Call this before anything else uses the connection, since SQLite keeps only its latest error
// there. A null handle is reported as out of memory.
VarrowickError sqlite_error(sqlite3* db) {
  if (db == nullptr) return error::Database{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
  return error::Database{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

VarrowickError sqlite_error(int code, std::string message) { return error::Database{code, std::move(message)}; }

// --- Row -------------------------------------------------------------------

bool Row::has_column(int column) const { return column >= 0 && column < sqlite3_column_count(stmt_); }

// Later errors are dropped, so status() reports the first column that failed.
void Row::record(VarrowickError error) {
  if (!error_) error_ = std::move(error);
}

void Row::record_type_error(int column, std::string_view expected) {
  if (!has_column(column)) {
    record(sqlite_error(SQLITE_RANGE, fmt::format("column index {} out of range", column)));
    return;
  }
  const char* name = sqlite3_column_name(stmt_, column);
  record(sqlite_error(SQLITE_MISMATCH, fmt::format("invalid column type {} at index {} ({}), expected {}",
                                                   type_name(sqlite3_column_type(stmt_, column)), column,
                                                   name != nullptr ? name : "?", expected)));
}

std::string Row::text(int column) {
  // The type is tested first because sqlite3_column_text() would convert a number to text instead
  // of failing.
  if (!has_column(column) || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    record_type_error(column, "TEXT");
    return {};
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asking for the length after the text gives its size in UTF-8 bytes, and an embedded NUL is
  // kept.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Only a stored NULL gives nullopt. A wrong type or a bad index goes on to text(), which records
// an error and returns an empty string.
std::optional<std::string> Row::optional_text(int column) {
  if (has_column(column) && sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

// Shared by the strict integer getters. nullopt means either an allowed NULL or a failure, and
// only the recorded error tells them apart.
std::optional<std::int64_t> Row::integer_in(int column, std::int64_t low, std::int64_t high, bool null_allowed) {
  if (!has_column(column)) {
    record_type_error(column, "INTEGER");
    return std::nullopt;
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL && null_allowed) return std::nullopt;
  if (type != SQLITE_INTEGER) {
    record_type_error(column, "INTEGER");
    return std::nullopt;
  }
  const std::int64_t value = sqlite3_column_int64(stmt_, column);
  // Compared in 64 bits, before the callers narrow the value: 4294967296 cast to int32 would
  // quietly become 0.
  if (value < low || value > high) {
    const char* name = sqlite3_column_name(stmt_, column);
    record(sqlite_error(SQLITE_RANGE, fmt::format("integer {} out of range at index {} ({})", value, column,
                                                  name != nullptr ? name : "?")));
    return std::nullopt;
  }
  return value;
}

std::int64_t Row::int64(int column) {
  return integer_in(column, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), false)
      .value_or(0);
}

std::int32_t Row::int32(int column) {
  return static_cast<std::int32_t>(
      integer_in(column, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), false)
          .value_or(0));
}

std::uint32_t Row::uint32(int column) {
  return static_cast<std::uint32_t>(
      integer_in(column, 0, std::numeric_limits<std::uint32_t>::max(), false).value_or(0));
}

// The upper bound is 2^63 - 1, the same limit bind_uint64() sets on writing. A negative value
// records an error and gives 0.
std::uint64_t Row::uint64(int column) {
  return static_cast<std::uint64_t>(integer_in(column, 0, std::numeric_limits<std::int64_t>::max(), false).value_or(0));
}

// 2 and -1 read as true, while a value outside 32 bits records an error and gives false.
bool Row::flag(int column) { return int32(column) != 0; }

std::optional<std::int32_t> Row::optional_int32(int column) {
  auto value =
      integer_in(column, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), true);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Records nothing, like the other lenient getters, so an unreadable column does not make status()
// fail.
std::optional<std::string> Row::lenient_text(int column) const {
  if (!has_column(column) || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int32_t Row::lenient_int32(int column, std::int32_t fallback) const {
  if (!has_column(column) || sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fallback;
  const std::int64_t value = sqlite3_column_int64(stmt_, column);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return fallback;
  return static_cast<std::int32_t>(value);
}

// Keeps the 32-bit range of flag(): 4294967296 gives the fallback, not true.
bool Row::lenient_flag(int column, bool fallback) const {
  if (!has_column(column) || sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fallback;
  const std::int64_t value = sqlite3_column_int64(stmt_, column);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return fallback;
  return value != 0;
}

Result<void> Row::status() const {
  if (error_) return tl::unexpected(*error_);
  return {};
}

// --- Statement -------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Leaves null in the source, so the handle is finalized once.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::reset_and_clear() {
  // The outcome of the previous step was already reported by step().
  sqlite3_reset(stmt_);
  // A reset keeps the old bindings; without this call a parameter left unbound would reuse its
  // previous value.
  sqlite3_clear_bindings(stmt_);
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return tl::unexpected(sqlite_error(db_));
  return {};
}

Result<void> Statement::bind_uint64(int index, std::uint64_t value) {
  // 2^63 is the first value refused; the cast below would turn it negative.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::unexpected(
        sqlite_error(SQLITE_RANGE, fmt::format("parameter ?{}: {} does not fit an SQLite integer", index, value)));
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the text, so temporaries may be bound.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return tl::unexpected(sqlite_error(db_));
  return {};
}

Result<void> Statement::bind_texts(std::span<const std::string> values) {
  reset_and_clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1 in an int, so this keeps i + 1 from overflowing.
    if (i >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return tl::unexpected(sqlite_error(SQLITE_RANGE, "too many parameters"));
    VARROWICK_DB_TRY(bind_text(static_cast<int>(i) + 1, values[i]));
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return tl::unexpected(sqlite_error(db_));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(sqlite_error(db_));
}

// Steps to the end and discards any rows. The reset on both paths lets the statement run again and
// release its locks. The count belongs to the last INSERT, UPDATE or DELETE completed on the
// connection, so after another kind of statement it is an earlier one's.
Result<int> Statement::run() {
  for (;;) {
    auto has_row = step();
    if (!has_row) {
      sqlite3_reset(stmt_);
      return tl::unexpected(std::move(has_row).error());
    }
    if (!*has_row) break;
  }
  sqlite3_reset(stmt_);
  return sqlite3_changes(db_);
}

// --- Connection ------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message must be copied before the close,
    // and the close is needed to free it.
    VarrowickError failure = db != nullptr ? sqlite_error(db) : sqlite_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(failure));
  }
  // From here on codes carry detail above the low byte, so a test for SQLITE_BUSY has to mask with
  // 0xff first.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

// Closing is put off while statements are still unfinalized, rather than refused.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<void> Connection::exec_batch(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return tl::unexpected(sqlite_error(db_));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminating NUL. Only its first statement is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(sqlite_error(db_));
  }
  // Empty or comment-only text compiles without an error but yields no statement, and a null
  // handle must not get into a Statement.
  if (stmt == nullptr) return tl::unexpected(sqlite_error(SQLITE_MISUSE, "empty statement"));
  return Statement(db_, stmt);
}

// --- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  // Every transaction here reads and then writes. A deferred one would take
  // the write lock only at its first write and, when another connection
  // has committed since its read, fail at once with SQLITE_BUSY (no busy
  // wait can help a stale snapshot); taken at the start, the lock waits
  // out the busy time-out like any other write.
  VARROWICK_DB_TRY(conn.exec_batch("BEGIN IMMEDIATE"));
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  // SQLite may already have ended the transaction itself, for example on a full disk, and ROLLBACK
  // would then fail. Clearing conn_ makes a second call do nothing.
  if (conn_ != nullptr && conn_->in_transaction()) {
    // A failed rollback leaves nothing better to do; SQLite has already
    // undone what it could.
    (void)conn_->exec_batch("ROLLBACK");
  }
  conn_ = nullptr;
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return tl::unexpected(sqlite_error(SQLITE_MISUSE, "transaction already finished"));
  auto outcome = conn_->exec_batch("COMMIT");
  // A COMMIT that fails as busy leaves the transaction open. Without the rollback the connection
  // would stay in it, and the pool's healthy() would turn it down. The caller gets the error of
  // the COMMIT.
  if (!outcome) {
    rollback();
    return outcome;
  }
  // Tells the destructor that nothing is left to undo, and makes a second commit() fail with
  // SQLITE_MISUSE.
  conn_ = nullptr;
  return {};
}

}  // namespace varrowick::db
