// Conversations: session rows, their previews and unread counts.

#include <string>

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/db/text.hpp"
#include "core/message_status.hpp"
#include "core/time.hpp"

namespace varrowick {

namespace {

// Limit handed to utf8_prefix(); bracketed file names are not cut.
constexpr std::size_t kPreviewCharacters = 100;

// Reads by position, so the SELECT lists in get_session() and list_sessions() must keep this
// column order.
SessionRecord session_from_row(db::Row& row) {
  SessionRecord s;
  s.id = row.text(0);
  s.peer_device_id = row.text(1);
  s.last_message_at = row.optional_text(2);
  s.last_message_preview = row.optional_text(3);
  s.is_pinned = row.flag(4);
  return s;
}

}  // namespace

// Inserts a session or updates its last message. For an id already stored, a null field keeps the
// old value, and peer_device_id and is_pinned stay as they are, so the pin passed in counts only
// on insertion.
Result<void> Database::upsert_session(const SessionRecord& session) const {
  return with_conn([&](db::Connection& c) {
    return c.run(
        "INSERT INTO sessions (id, peer_device_id, last_message_at, last_message_preview, is_pinned) "
        "VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(id) DO UPDATE SET "
        "last_message_at = COALESCE(excluded.last_message_at, last_message_at), "
        "last_message_preview = COALESCE(excluded.last_message_preview, last_message_preview)",
        session.id, session.peer_device_id, session.last_message_at, session.last_message_preview, session.is_pinned);
  });
}

Result<std::optional<SessionRecord>> Database::get_session(std::string_view session_id) const {
  return with_conn([&](db::Connection& c) {
    return c.query_optional(
        "SELECT id, peer_device_id, last_message_at, last_message_preview, is_pinned FROM sessions WHERE id = ?1",
        session_from_row, session_id);
  });
}

// SQLite sorts NULL below other values, so descending order puts sessions without a message time
// last.
Result<std::vector<SessionRecord>> Database::list_sessions() const {
  return with_conn([&](db::Connection& c) {
    return c.query_all(
        "SELECT id, peer_device_id, last_message_at, last_message_preview, is_pinned FROM sessions "
        "ORDER BY last_message_at DESC",
        session_from_row);
  });
}

// Changes the peer of an existing session, which upsert_session() leaves alone.
Result<int> Database::update_session_peer_device_id(std::string_view session_id,
                                                    std::string_view peer_device_id) const {
  return with_conn([&](db::Connection& c) {
    return c.execute("UPDATE sessions SET peer_device_id = ?1 WHERE id = ?2", peer_device_id, session_id);
  });
}

// The CASE puts sessions without a message time last and the id settles ties: with a at NULL and b
// and c at the same time, the answer is b.
Result<std::optional<std::string>> Database::find_most_recent_session_by_peer(std::string_view peer_device_id) const {
  return with_conn([&](db::Connection& c) {
    return c.query_optional(
        "SELECT id FROM sessions WHERE peer_device_id = ?1 "
        "ORDER BY CASE WHEN last_message_at IS NULL THEN 1 ELSE 0 END, last_message_at DESC, id ASC "
        "LIMIT 1",
        [](db::Row& row) { return row.text(0); }, peer_device_id);
  });
}

// A session's unread count is kept in `sessions.unread_count` by the
// triggers of schema step 20 (core/db/migrations.cpp), which also say what
// counts as unread; these reads add up the sessions of a peer.
Result<std::map<std::string, std::uint32_t>> Database::unread_counts() const {
  // HAVING drops zero sums, so a peer with nothing unread is absent from the map.
  return with_conn([&](db::Connection& c) -> Result<std::map<std::string, std::uint32_t>> {
    auto rows =
        c.query_all("SELECT peer_device_id, SUM(unread_count) AS n FROM sessions GROUP BY peer_device_id HAVING n > 0",
                    [](db::Row& row) { return std::pair(row.text(0), row.uint32(1)); });
    if (!rows) return tl::unexpected(std::move(rows).error());
    return std::map<std::string, std::uint32_t>(rows->begin(), rows->end());
  });
}

// SUM over no rows is NULL, which Row::uint32() would record as a type error; COALESCE makes an
// unknown peer read as 0.
Result<std::uint32_t> Database::unread_for_device(std::string_view peer_device_id) const {
  return with_conn([&](db::Connection& c) -> Result<std::uint32_t> {
    auto count = c.query_optional(
        "SELECT COALESCE(SUM(unread_count), 0) FROM sessions WHERE peer_device_id = ?1",
        [](db::Row& row) { return row.uint32(0); }, peer_device_id);
    if (!count) return tl::unexpected(std::move(count).error());
    return count->value_or(0);
  });
}

// Goes by peer, not by session id: all sessions with that device get the same read time.
Result<void> Database::mark_session_read(std::string_view peer_device_id) const {
  const std::string now = rfc3339_local_now();
  return with_conn([&](db::Connection& c) {
    return c.run("UPDATE sessions SET last_read_at = ?2 WHERE peer_device_id = ?1", peer_device_id, now);
  });
}

Result<void> Database::refresh_session_preview(std::string_view session_id) const {
  return with_conn([&](db::Connection& c) { return refresh_preview_on(c, session_id); });
}

// Rebuilds both last-message columns from the newest message. It works on the connection it is
// given, so a caller that already holds one need not go through with_conn() again.
Result<void> Database::refresh_preview_on(db::Connection& c, std::string_view session_id) const {
  struct Newest {
    std::string created_at;
    std::string payload;
    std::string status;
    std::string direction;
  };
  auto newest = c.query_optional(
      "SELECT created_at, payload_json, status, direction FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at DESC LIMIT 1",
      [](db::Row& row) {
        return Newest{row.text(0), row.text(1), row.text(2), row.text(3)};
      },
      session_id);
  if (!newest) return tl::unexpected(std::move(newest).error());
  if (!*newest) {
    // No messages are left, so both columns are cleared, which the COALESCE in upsert_session()
    // cannot do.
    return c.run("UPDATE sessions SET last_message_at = NULL, last_message_preview = NULL WHERE id = ?1", session_id);
  }
  const Newest& m = **newest;
  std::string preview;
  // Tested before decrypting, so the content of a recalled message does not reach the preview. Any
  // direction other than "outgoing" gets the wording for the other side.
  if (m.status == MessageStatus::Recalled) {
    preview = m.direction == "outgoing" ? "你撤回了一条消息" : "对方撤回了一条消息";
  } else {
    preview = db::extract_preview(decrypt_payload(m.payload));
  }
  return c.run("UPDATE sessions SET last_message_at = ?1, last_message_preview = ?2 WHERE id = ?3", m.created_at,
               preview, session_id);
}

namespace db {

// Tries the corrupted flag, then `text`, then `file_name`, then the raw payload. {"text":"hi"}
// gives hi, {"file_name":"a.pdf"} gives [a.pdf], and an object with both shows the text. Invalid
// JSON parses to a discarded value that is not an object, so it ends at the raw payload, as arrays
// and numbers do.
std::string extract_preview(std::string_view payload) {
  const auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_object()) {
    const auto corrupted = value.find("__corrupted__");
    if (corrupted != value.end() && corrupted->is_boolean() && corrupted->get<bool>()) return "[消息已损坏]";
    const auto text = value.find("text");
    // The type test must come first, because get_ref() throws when the value is not a string.
    if (text != value.end() && text->is_string())
      return utf8_prefix(text->get_ref<const std::string&>(), kPreviewCharacters);
    const auto file_name = value.find("file_name");
    if (file_name != value.end() && file_name->is_string()) return "[" + file_name->get<std::string>() + "]";
  }
  return utf8_prefix(payload, kPreviewCharacters);
}

}  // namespace db

}  // namespace varrowick
