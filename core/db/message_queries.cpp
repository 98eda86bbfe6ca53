// The read side of `messages` (pages, look-ups, search) and the sweeps that
// close file transfers left unfinished.

#include <initializer_list>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/db/db_log.hpp"
#include "core/db/message_row.hpp"
#include "core/db/text.hpp"
#include "core/message_status.hpp"

namespace varrowick {

namespace {

std::string select_messages(std::string_view rest) {
  return fmt::format("SELECT {} FROM messages {}", db::kMessageColumns, rest);
}

// How many rows the sweeps of `statements` changed, statement by statement;
// the first failure ends the sweep, the statements before it stay done.
template <class... Args>
Result<std::size_t> sweep(db::Connection& c, std::initializer_list<std::string_view> statements, const Args&... args) {
  std::size_t changed = 0;
  for (std::string_view sql : statements) {
    auto rows = c.execute(sql, args...);
    if (!rows) return tl::unexpected(std::move(rows).error());
    changed += static_cast<std::size_t>(*rows);
  }
  return changed;
}

// The stored state behind an empty conversation page, for the log. Each
// count that cannot be read is -1.
void log_empty_page_dump(db::Connection& c, std::string_view peer_device_id) {
  const auto count = [&](std::string_view sql, auto... args) -> std::int64_t {
    auto value = c.query_optional(
        sql, [](db::Row& row) { return row.int64(0); }, args...);
    return value && *value ? **value : -1;
  };
  const std::int64_t total_messages = count("SELECT COUNT(*) FROM messages");
  const std::int64_t total_sessions = count("SELECT COUNT(*) FROM sessions");
  const std::int64_t session_exists_for_peer =
      count("SELECT COUNT(*) FROM sessions WHERE peer_device_id = ?1", peer_device_id);
  auto known = c.query_all("SELECT DISTINCT peer_device_id FROM sessions", [](db::Row& row) { return row.text(0); });
  const std::int64_t orphan_messages_no_session =
      count("SELECT COUNT(*) FROM messages m LEFT JOIN sessions s ON m.session_id = s.id WHERE s.id IS NULL");
  const std::vector<std::string> known_peer_device_ids = known ? std::move(*known) : std::vector<std::string>{};
  db::db_logger()->warn(
      "list_messages_by_device returned empty — DB state dump diag_tag=EMPTY_CHAT_DIAG queried_peer_device_id={} "
      "total_messages={} total_sessions={} session_exists_for_peer={} orphan_messages_no_session={} "
      "known_peer_device_ids={}",
      peer_device_id, total_messages, total_sessions, session_exists_for_peer, orphan_messages_no_session,
      known_peer_device_ids);
}

// Every record handed out is read through this: payload decrypted.
auto decrypted_message(const Database& database) {
  return [&database](db::Row& row) {
    MessageRecord m = db::message_from_row(row);
    m.payload_json = database.decrypt_payload(m.payload_json);
    return m;
  };
}

// Unanswered file offers of every conversation; the sweeps add a session
// condition or another statement to these. The statuses in statements are
// written in from the status table: our own constants, never outside input.
const std::string kInterruptOutgoingOffers =
    fmt::format("UPDATE messages SET status = '{}' WHERE status = '{}' AND type = 'file' AND direction = 'outgoing'",
                wire_name(MessageStatus::Interrupted), wire_name(MessageStatus::PendingAccept));
const std::string kExpireIncomingOffers = fmt::format(
    "UPDATE messages SET status = '{}' WHERE status IN ('{}', '{}') AND type = 'file' AND direction = 'incoming'",
    wire_name(MessageStatus::Expired), wire_name(MessageStatus::Received), wire_name(MessageStatus::PendingAccept));

// Leaves out the messages of the tasks named by the JSON array of task ids
// bound as ?1; rows without a task id are never left out.
constexpr std::string_view kExceptKept1 = " AND (task_id IS NULL OR task_id NOT IN (SELECT value FROM json_each(?1)))";

// The incoming offers the sweeps look at, with their stored payloads.
const std::string kSelectIncomingOffers = fmt::format(
    "SELECT id, payload_json FROM messages WHERE status IN ('{}', '{}') AND type = 'file' AND direction = 'incoming'",
    wire_name(MessageStatus::Received), wire_name(MessageStatus::PendingAccept));

// Whether an offer's payload records this device's acceptance: an offer
// accepted automatically keeps reading "received" until its transfer begins.
bool records_acceptance(const std::string& payload_json) {
  const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return false;
  const auto accepted = payload.find("receiver_accepted");
  return accepted != payload.end() && accepted->is_boolean() && accepted->get<bool>();
}

// An incoming offer this device accepted whose transfer never began was
// broken off, not left unanswered: it reads `Interrupted`, as a row the user
// accepted by hand (`Sending`) does, and the sender's retry resumes it. The
// expiry that follows takes only the offers nobody answered. `condition`
// narrows the rows as the expiry does, over the same arguments.
template <typename... Args>
Result<std::size_t> interrupt_accepted_offers(const Database& database, db::Connection& c, std::string_view condition,
                                              const Args&... args) {
  const std::string select = fmt::format("{}{}", kSelectIncomingOffers, condition);
  auto rows = c.query_all(
      select, [](db::Row& row) { return std::pair(row.text(0), row.text(1)); }, args...);
  if (!rows) return tl::unexpected(std::move(rows).error());
  static const std::string interrupt =
      fmt::format("UPDATE messages SET status = '{}' WHERE id = ?1", wire_name(MessageStatus::Interrupted));
  std::size_t changed = 0;
  for (const auto& [id, stored] : *rows) {
    if (!records_acceptance(database.decrypt_payload(stored))) continue;
    auto updated = c.execute(interrupt, id);
    if (!updated) return tl::unexpected(std::move(updated).error());
    changed += static_cast<std::size_t>(*updated);
  }
  return changed;
}

}  // namespace

Result<std::vector<MessageRecord>> Database::list_messages(std::string_view session_id, std::uint32_t limit,
                                                           std::uint32_t offset) const {
  const std::string sql = fmt::format(
      "SELECT * FROM (SELECT {} FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at DESC LIMIT ?2 OFFSET ?3) sub ORDER BY created_at ASC",
      db::kMessageColumns);
  return with_conn(
      [&](db::Connection& c) { return c.query_all(sql, decrypted_message(*this), session_id, limit, offset); });
}

Result<std::vector<MessageRecord>> Database::list_messages_by_device(std::string_view peer_device_id,
                                                                     std::uint32_t limit, std::uint32_t offset) const {
  return with_conn([&](db::Connection& c) -> Result<std::vector<MessageRecord>> {
    auto page = c.query_all(
        "SELECT * FROM (SELECT m.id, m.session_id, m.type, m.payload_json, m.status, m.created_at, m.direction "
        "FROM messages m JOIN sessions s ON m.session_id = s.id WHERE s.peer_device_id = ?1 "
        "ORDER BY m.created_at DESC LIMIT ?2 OFFSET ?3) sub ORDER BY created_at ASC",
        decrypted_message(*this), peer_device_id, limit, offset);
    if (page && page->empty()) log_empty_page_dump(c, peer_device_id);
    return page;
  });
}

Result<std::vector<MessageRecord>> Database::get_messages_by_ids(const std::vector<std::string>& message_ids) const {
  if (message_ids.empty()) return std::vector<MessageRecord>{};
  std::string placeholders;
  for (std::size_t i = 1; i <= message_ids.size(); ++i) {
    if (i > 1) placeholders += ',';
    placeholders += fmt::format("?{}", i);
  }
  const std::string sql = select_messages(fmt::format("WHERE id IN ({})", placeholders));
  return with_conn([&](db::Connection& c) -> Result<std::vector<MessageRecord>> {
    auto stmt = c.prepare(sql);
    if (!stmt) return tl::unexpected(std::move(stmt).error());
    VARROWICK_DB_TRY(stmt->bind_texts(message_ids));
    auto rows = stmt->all(decrypted_message(*this));
    if (!rows) return tl::unexpected(std::move(rows).error());
    std::map<std::string, MessageRecord, std::less<>> by_id;
    for (MessageRecord& m : *rows) by_id.emplace(m.id, std::move(m));
    std::vector<MessageRecord> ordered;
    ordered.reserve(by_id.size());
    for (const std::string& id : message_ids) {
      if (auto it = by_id.find(id); it != by_id.end()) {
        ordered.push_back(std::move(it->second));
        by_id.erase(it);
      }
    }
    return ordered;
  });
}

Result<std::vector<MessageRecord>> Database::search_messages(std::string_view query, std::uint32_t limit) const {
  const std::string needle = db::utf8_to_lower(query);
  return with_conn([&](db::Connection& c) -> Result<std::vector<MessageRecord>> {
    auto stmt = c.prepare(select_messages("ORDER BY created_at DESC"));
    if (!stmt) return tl::unexpected(std::move(stmt).error());
    std::vector<MessageRecord> found;
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return tl::unexpected(std::move(has_row).error());
      if (!*has_row) return found;
      db::Row row = stmt->row();
      MessageRecord m = db::message_from_row(row);
      VARROWICK_DB_TRY(row.status());
      m.payload_json = decrypt_payload(m.payload_json);
      if (db::utf8_to_lower(m.payload_json).find(needle) == std::string::npos) continue;
      found.push_back(std::move(m));
      // Compared only after a match is added, so a limit of 0 acts as 1.
      if (found.size() >= limit) return found;
    }
  });
}

Result<std::vector<MessageRecord>> Database::find_messages_by_task_id(std::string_view task_id,
                                                                      std::optional<std::string_view> session_id,
                                                                      std::uint32_t limit) const {
  return with_conn([&](db::Connection& c) {
    if (session_id) {
      return c.query_all(select_messages("WHERE task_id = ?1 AND session_id = ?2 ORDER BY created_at DESC LIMIT ?3"),
                         decrypted_message(*this), task_id, *session_id, limit);
    }
    return c.query_all(select_messages("WHERE task_id = ?1 ORDER BY created_at DESC LIMIT ?2"),
                       decrypted_message(*this), task_id, limit);
  });
}

Result<std::optional<MessageRecord>> Database::find_incoming_file_by_task_id(std::string_view session_id,
                                                                             std::string_view task_id) const {
  return with_conn([&](db::Connection& c) -> Result<std::optional<MessageRecord>> {
    auto rows = c.query_all(select_messages("WHERE session_id = ?1 AND direction = 'incoming' AND type = 'file' "
                                            "ORDER BY created_at DESC LIMIT 100"),
                            decrypted_message(*this), session_id);
    if (!rows) return tl::unexpected(std::move(rows).error());
    for (MessageRecord& m : *rows) {
      // Parsed rather than matched on the column: the payload is what the
      // offer says, and rows that do not parse are passed over.
      if (db::payload_task_id(m.payload_json) == task_id) return std::optional(std::move(m));
    }
    return std::nullopt;
  });
}

Result<std::vector<std::pair<std::string, std::string>>> Database::list_active_message_ids_for_peer(
    std::string_view peer_device_id) const {
  return with_conn([&](db::Connection& c) {
    static const std::string sql = fmt::format(
        "SELECT m.id, m.session_id FROM messages m JOIN sessions s ON m.session_id = s.id "
        "WHERE s.peer_device_id = ?1 AND m.status IN ('{}', '{}', '{}')",
        wire_name(MessageStatus::Sending), wire_name(MessageStatus::Accepted), wire_name(MessageStatus::PendingAccept));
    return c.query_all(
        sql, [](db::Row& row) { return std::pair(row.text(0), row.text(1)); }, peer_device_id);
  });
}

Result<std::size_t> Database::mark_stale_sending_as_interrupted(const std::vector<std::string>& keep_task_ids) const {
  const std::string sending =
      fmt::format("UPDATE messages SET status = '{}' WHERE status IN ('{}', '{}') AND type = 'file'{}",
                  wire_name(MessageStatus::Interrupted), wire_name(MessageStatus::Sending),
                  wire_name(MessageStatus::Transferring), kExceptKept1);
  const std::string outgoing = fmt::format("{}{}", kInterruptOutgoingOffers, kExceptKept1);
  const std::string incoming = fmt::format("{}{}", kExpireIncomingOffers, kExceptKept1);
  const std::string keep = nlohmann::json(keep_task_ids).dump();
  return with_conn([&](db::Connection& c) -> Result<std::size_t> {
    auto accepted = interrupt_accepted_offers(*this, c, kExceptKept1, keep);
    if (!accepted) return accepted;
    auto swept = sweep(c, {sending, outgoing, incoming}, keep);
    if (!swept) return swept;
    return *accepted + *swept;
  });
}

Result<std::size_t> Database::expire_pending_files(std::optional<std::string_view> session_id,
                                                   const std::vector<std::string>& keep_task_ids) const {
  const std::string keep = nlohmann::json(keep_task_ids).dump();
  return with_conn([&](db::Connection& c) -> Result<std::size_t> {
    if (!session_id) {
      const std::string outgoing = fmt::format("{}{}", kInterruptOutgoingOffers, kExceptKept1);
      const std::string incoming = fmt::format("{}{}", kExpireIncomingOffers, kExceptKept1);
      auto accepted = interrupt_accepted_offers(*this, c, kExceptKept1, keep);
      if (!accepted) return accepted;
      auto swept = sweep(c, {outgoing, incoming}, keep);
      if (!swept) return swept;
      return *accepted + *swept;
    }
    const std::string in_session = fmt::format(" AND session_id = ?2{}", kExceptKept1);
    const std::string outgoing = fmt::format("{}{}", kInterruptOutgoingOffers, in_session);
    const std::string incoming = fmt::format("{}{}", kExpireIncomingOffers, in_session);
    auto accepted = interrupt_accepted_offers(*this, c, in_session, keep, *session_id);
    if (!accepted) return accepted;
    auto swept = sweep(c, {outgoing, incoming}, keep, *session_id);
    if (!swept) return swept;
    return *accepted + *swept;
  });
}

}  // namespace varrowick
