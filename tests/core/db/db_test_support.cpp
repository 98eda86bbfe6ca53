/*
 * Gives the database tests their raw view of a SQLite file: opening it directly, running SQL,
 * reading a text column, counting unread messages and turning a schema into comparable text. The
 * free functions work on a connection the caller holds and pass results through must, so a failed
 * query records a test failure and throws. The HistoryTest methods take a connection from db_ for
 * one call and hand it to texts or exec. Values come back as copies, so they stay valid once that
 * connection is gone.
 */
#include "tests/core/db/db_test_support.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace varrowick::test {

// The create flag lets a test start from a path where no file exists yet; without it SQLite
// refuses to open a missing file.
std::unique_ptr<db::Connection> raw_connection(const std::filesystem::path& path) {
  return must(db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "raw open");
}

// The SQL text doubles as the failure label, so a broken statement shows up in the test output.
void exec(db::Connection& conn, const std::string& sql) { must(conn.exec_batch(sql.c_str()), sql); }

int user_version(db::Connection& conn) {
  return must(conn.query_optional("PRAGMA user_version", [](db::Row& row) { return row.int32(0); })).value_or(0);
}

std::vector<std::string> texts(db::Connection& conn, std::string_view sql) {
  return must(conn.query_all(sql, [](db::Row& row) { return row.optional_text(0).value_or("<null>"); }), sql);
}

void insert_raw_message(db::Connection& conn, std::string_view id, std::string_view session_id, std::string_view type,
                        std::string_view payload, std::string_view status, std::string_view created_at,
                        std::string_view direction) {
  must(conn.run("INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                id, session_id, type, payload, status, created_at, direction),
       "insert message");
}

// julianday yields NULL for text it can't read, which makes the first comparison NULL and lets
// COALESCE fall back to comparing the raw text. Comparing instants matters when offsets differ: a
// message at 2025-01-01T08:00:00+08:00 against a mark at 2025-01-01T00:30:00+00:00 is midnight
// UTC, so it is read, though as text it would sort later and count as unread.
std::map<std::string, std::uint32_t> unread_counted_row_by_row(db::Connection& conn) {
  auto rows = must(
      conn.query_all("SELECT s.peer_device_id, COUNT(m.id) FROM sessions s JOIN messages m ON m.session_id = s.id "
                     "WHERE m.direction = 'incoming' AND (s.last_read_at IS NULL OR "
                     "COALESCE(julianday(m.created_at) > julianday(s.last_read_at), m.created_at > s.last_read_at)) "
                     "GROUP BY s.peer_device_id",
                     [](db::Row& row) { return std::pair(row.text(0), row.uint32(1)); }));
  return std::map<std::string, std::uint32_t>(rows.begin(), rows.end());
}

// Each line starts with its kind or its table's name, so it still says where it belongs after the
// final sort.
std::string describe_schema(db::Connection& conn) {
  std::vector<std::string> lines;
  const auto tables = texts(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  for (const std::string& table : tables) {
    lines.push_back("table " + table);
    // Identifiers come from sqlite_master of a test file.
    for (auto& column : must(conn.query_all(
             fmt::format("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')", table),
             [](db::Row& row) {
               return fmt::format("#{:02} {} {} notnull={} default={} pk={}", row.int32(0), row.text(1), row.text(2),
                                  row.int32(3), row.optional_text(4).value_or("none"), row.int32(5));
             }))) {
      lines.push_back(table + " column " + column);
    }
    for (auto& fk : must(conn.query_all(
             fmt::format("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('{}')",
                         table),
             [](db::Row& row) {
               return fmt::format(" {} -> {}({}) on update {} on delete {}", row.text(1), row.text(0),
                                  row.optional_text(2).value_or("<pk>"), row.text(3), row.text(4));
             }))) {
      lines.push_back(table + " foreign key" + fk);
    }
    struct Index {
      std::string name;
      int unique;
      std::string origin;
      int partial;
    };
    for (const Index& index : must(
             conn.query_all(fmt::format("SELECT name, \"unique\", origin, partial FROM pragma_index_list('{}')", table),
                            [](db::Row& row) {
                              return Index{row.text(0), row.int32(1), row.text(2), row.int32(3)};
                            }))) {
      std::string keys;
      for (auto& key : must(conn.query_all(
               fmt::format("SELECT name, \"desc\" FROM pragma_index_xinfo('{}') WHERE key = 1 ORDER BY seqno",
                           index.name),
               [](db::Row& row) {
                 return row.optional_text(0).value_or("<expr>") + (row.int32(1) != 0 ? " DESC" : "");
               }))) {
        keys += keys.empty() ? key : ", " + key;
      }
      // Automatic names end in a running number, so equal constraints declared in another order
      // would otherwise differ.
      const bool automatic = index.name.starts_with("sqlite_autoindex_");
      lines.push_back(fmt::format("{} index {} unique={} origin={} partial={} ({})", table,
                                  automatic ? "<auto>" : index.name, index.unique, index.origin, index.partial, keys));
    }
  }
  for (const std::string& trigger :
       texts(conn, "SELECT tbl_name || ' trigger ' || name FROM sqlite_master WHERE type = 'trigger'")) {
    lines.push_back(trigger);
  }
  // Sorting removes the order in which indexes and triggers were created or reported, leaving
  // differences in content.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The record's fields are in a different order from the parameters: type comes third and status
// fifth. All are strings, so a mix-up here would still compile.
MessageRecord HistoryTest::message(std::string id, std::string session_id, std::string payload, std::string created_at,
                                   std::string direction, std::string type, std::string status) {
  return MessageRecord{std::move(id),     std::move(session_id), std::move(type),     std::move(payload),
                       std::move(status), std::move(created_at), std::move(direction)};
}

std::vector<std::string> HistoryTest::rows(std::string_view sql) const {
  auto conn = must(db_->conn());
  return texts(*conn, sql);
}

void HistoryTest::run_sql(const std::string& sql) const {
  auto conn = must(db_->conn());
  exec(*conn, sql);
}

std::vector<std::string> HistoryTest::ids(const std::vector<MessageRecord>& records) {
  std::vector<std::string> out;
  for (const MessageRecord& record : records) out.push_back(record.id);
  return out;
}

}  // namespace varrowick::test
