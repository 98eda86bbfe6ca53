// Message rows: storing (with a folder offer's manifest), status and payload
// updates, deletion, and the one-time fill of the task id column.

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/db/db_log.hpp"
#include "core/db/message_row.hpp"

namespace varrowick {

namespace db {

namespace {

// The string member `key` of a JSON object text, or none.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  // Malformed JSON also ends here: with exceptions off, the parser hands back a discarded value,
  // which is no object, so the result is none and nothing is thrown.
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  // The type is checked before get, which would throw on a non-string: {"task_id": 7} gives none,
  // {"task_id": "t1"} gives "t1".
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Expects the plain JSON text, so a stored payload has to go through decrypt_payload first.
std::optional<std::string> payload_task_id(std::string_view payload) {
  return string_member(nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false), "task_id");
}

std::optional<std::string> folder_offer_task_id(std::string_view payload) {
  const auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto is_folder = value.find("is_folder");
  // Only a real JSON true counts. A 1 or the string "true" makes the payload no folder offer, and
  // the boolean check keeps get from throwing on them.
  if (is_folder == value.end() || !is_folder->is_boolean() || !is_folder->get<bool>()) return std::nullopt;
  return string_member(value, "task_id");
}

}  // namespace db

namespace {

// Must stay equal to the settings key that schema step 19 writes; with a different text the
// backfill would find no mark and leave old rows without a task id.
constexpr const char* kTaskIdBackfillMark = "message_task_id_backfill_pending";

}  // namespace

Result<void> Database::insert_message(const MessageRecord& message) const {
  const auto split = db::split_folder_payload_and_manifest(message.payload_json);
  // Taken from the plain payload, because SQL cannot look inside the encrypted column later.
  const auto task_id = db::payload_task_id(message.payload_json);
  return with_conn([&](db::Connection& c) {
    return db::in_transaction(c, [&]() -> Result<void> {
      std::string_view payload = message.payload_json;
      if (split) {
        // Written before the message so that a refused manifest leaves the
        // file list in the payload instead of losing it; a failing message
        // insert rolls the manifest back with it.
        auto stored = write_folder_manifest(c, split->task_id, message.session_id, split->manifest);
        if (!stored) return tl::unexpected(std::move(stored).error());
        // Any other outcome keeps the full payload. The view points into message or split, and
        // both outlive the transaction.
        if (*stored == FolderManifestStore::Stored) payload = split->slim_payload;
      }
      // Encryption waits until the slim or full text has been chosen. An error here leaves the
      // transaction without inserting the message.
      auto encrypted = encrypt_payload(payload);
      if (!encrypted) return tl::unexpected(std::move(encrypted).error());
      return c.run(
          "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction, task_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          message.id, message.session_id, message.msg_type, *encrypted, message.status, message.created_at,
          message.direction, task_id);
    });
  });
}

// Status is not among the columns the unread update trigger watches, so this change leaves the
// session's unread count alone.
Result<void> Database::update_message_status(std::string_view message_id, std::string_view status) const {
  return with_conn(
      [&](db::Connection& c) { return c.run("UPDATE messages SET status = ?1 WHERE id = ?2", status, message_id); });
}

// The task id is derived again and written in the same statement as the payload, so the two cannot
// drift apart. Unlike insert_message, this splits off no manifest: the payload is stored whole, as
// given.
Result<void> Database::update_message_payload(std::string_view message_id, std::string_view payload) const {
  auto encrypted = encrypt_payload(payload);
  if (!encrypted) return tl::unexpected(std::move(encrypted).error());
  return with_conn([&](db::Connection& c) {
    return c.run("UPDATE messages SET payload_json = ?1, task_id = ?2 WHERE id = ?3", *encrypted,
                 db::payload_task_id(payload), message_id);
  });
}

// One statement sets both, so no reader sees the new payload with the old status.
Result<void> Database::update_message_payload_and_status(std::string_view message_id, std::string_view payload,
                                                         std::string_view status) const {
  auto encrypted = encrypt_payload(payload);
  if (!encrypted) return tl::unexpected(std::move(encrypted).error());
  return with_conn([&](db::Connection& c) {
    return c.run("UPDATE messages SET payload_json = ?1, status = ?2, task_id = ?3 WHERE id = ?4", *encrypted, status,
                 db::payload_task_id(payload), message_id);
  });
}

Result<void> Database::delete_message(std::string_view message_id) const {
  struct Stored {
    std::string session_id;
    std::string payload;
  };
  const auto read_text = [](db::Row& row) { return row.text(0); };
  return with_conn([&](db::Connection& c) {
    return db::in_transaction(c, [&]() -> Result<void> {
      auto stored = c.query_optional(
          "SELECT session_id, payload_json FROM messages WHERE id = ?1",
          [](db::Row& row) {
            return Stored{row.text(0), row.text(1)};
          },
          message_id);
      if (!stored) return tl::unexpected(std::move(stored).error());
      // An unknown id is a success that changes nothing, so deleting the same message twice is
      // harmless.
      if (!*stored) return {};
      const std::string& session_id = (*stored)->session_id;
      // The folder's task id exists only inside the encrypted payload, so it must be read before
      // the row is gone.
      if (auto folder = db::folder_offer_task_id(decrypt_payload((*stored)->payload))) {
        // The bookkeeping of a task id that another session owns is not this
        // message's to remove.
        auto owner = c.query_optional("SELECT session_id FROM folder_manifests WHERE task_id = ?1", read_text, *folder);
        if (!owner) return tl::unexpected(std::move(owner).error());
        // With a message in session s1, an owner s2 skips all three deletes, while s1 or no
        // manifest row at all runs them. The child index has no session column, so this check is
        // its only guard.
        if (!*owner || **owner == session_id) {
          VARROWICK_DB_TRY(c.run("DELETE FROM folder_child_index WHERE parent_task_id = ?1", *folder));
          VARROWICK_DB_TRY(c.run("DELETE FROM folder_manifests WHERE task_id = ?1", *folder));
          VARROWICK_DB_TRY(
              c.run("DELETE FROM folder_roots WHERE task_id = ?1 AND session_id = ?2", *folder, session_id));
        }
      }
      // The pause row goes with the message (cascading foreign key).
      VARROWICK_DB_TRY(c.run("DELETE FROM messages WHERE id = ?1", message_id));
      // Runs after the delete and in its transaction, so the preview reflects the remaining
      // messages. The unread count needs no step here: the delete trigger lowers it.
      return refresh_preview_on(c, session_id);
    });
  });
}

Result<void> Database::backfill_message_task_ids() const {
  struct Stored {
    std::string id;
    std::optional<std::string> payload;
  };
  return with_conn([&](db::Connection& c) -> Result<void> {
    // Checked before a transaction is opened, so a database with no mark costs one lookup.
    auto pending = c.exists("SELECT 1 FROM settings WHERE key = ?1", std::string_view(kTaskIdBackfillMark));
    if (!pending) return tl::unexpected(std::move(pending).error());
    if (!*pending) return {};
    // The mark goes in the same transaction as the rows it covers.
    auto filled = db::in_transaction(c, [&]() -> Result<std::size_t> {
      // Lenient: one damaged row must not keep the history from opening.
      auto rows = c.query_all("SELECT id, payload_json FROM messages WHERE task_id IS NULL", [](db::Row& row) {
        // The id is read strictly, the payload leniently: an unreadable payload becomes none and
        // is passed over in the loop.
        return Stored{row.text(0), row.lenient_text(1)};
      });
      if (!rows) return tl::unexpected(std::move(rows).error());
      // Prepared once and rebound for each row. The rows are already in memory, so the updates do
      // not disturb a running scan of the same table.
      auto update = c.prepare("UPDATE messages SET task_id = ?1 WHERE id = ?2");
      if (!update) return tl::unexpected(std::move(update).error());
      std::size_t count = 0;
      for (const Stored& row : *rows) {
        if (!row.payload) continue;
        auto task_id = db::payload_task_id(decrypt_payload(*row.payload));
        // Messages that carry no task keep a NULL task_id, which is their normal state.
        if (!task_id) continue;
        VARROWICK_DB_TRY(update->bind_all(*task_id, row.id));
        VARROWICK_DB_TRY(update->run());
        ++count;
      }
      // Removed even if some rows were skipped, so those are not tried again. An error in the loop
      // returns before this point, and the mark stays for another attempt.
      VARROWICK_DB_TRY(c.run("DELETE FROM settings WHERE key = ?1", std::string_view(kTaskIdBackfillMark)));
      return count;
    });
    if (!filled) return tl::unexpected(std::move(filled).error());
    // Counts the updated rows, not those read: of 10 rows with 1 unreadable payload and 3 without
    // a task id, it logs 6.
    db::db_logger()->info("backfill_message_task_ids: indexed {} message(s)", *filled);
    return {};
  });
}

}  // namespace varrowick
