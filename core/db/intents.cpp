// Send intents (what an outgoing transfer needs to be offered again after a
// restart) and the pause rows of paused transfers.

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/message_status.hpp"
#include "core/time.hpp"

namespace varrowick {

namespace {

// Reads columns by position, so the order here must match the SELECT in `find_sender_intent`: a
// column added in the middle there shifts every index after it. The message id and status are not
// among the columns; that caller fills them in.
SenderIntent intent_from_row(db::Row& row) {
  SenderIntent intent;
  intent.task_id = row.text(0);
  intent.session_id = row.text(1);
  intent.source_path = row.text(2);
  intent.file_name = row.text(3);
  intent.file_size = row.uint64(4);
  intent.is_folder = row.flag(5);
  // Meta that does not parse loses its optional parts, not the intent.
  intent.meta = intent_meta_from_json(row.text(6)).value_or(IntentMeta{});
  intent.source_mtime_ms = row.uint64(7);
  intent.source_size_bytes = row.uint64(8);
  return intent;
}

// Null for a missing key and for anything that is not an object, including the discarded value a
// failed parse gives, so callers need no parse check of their own. The pointer leads into `object`
// and is good only while that lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string counts as present; only a missing key or a value of another type gives none.
std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Takes only what the parser stored as an unsigned integer: 12 gives 12, while -5, 12.0 and "12"
// all give 0, as a missing key does. A 0 may therefore mean unknown.
std::uint64_t u64_or_zero(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// A folder's children as a payload or a stored manifest lists them: entries
// with a string "task_id" and a string "path" (preferred) or
// "relative_path"; others are left out.
std::vector<FolderChildIntent> children_of(const nlohmann::json& files) {
  std::vector<FolderChildIntent> children;
  for (const nlohmann::json& entry : files) {
    auto task_id = string_at(entry, "task_id");
    auto path = string_at(entry, "path");
    // The fallback is tried only when "path" is missing or not a string; an empty "path" still
    // wins.
    if (!path) path = string_at(entry, "relative_path");
    if (!task_id || !path) continue;
    children.push_back(
        {std::move(*task_id), std::move(*path), u64_or_zero(entry, "size"), u64_or_zero(entry, "mtime_ms")});
  }
  return children;
}

std::vector<std::string> strings_of(const nlohmann::json& values) {
  std::vector<std::string> out;
  for (const nlohmann::json& value : values) {
    if (value.is_string()) out.push_back(value.get<std::string>());
  }
  return out;
}

// The two lists of a folder from `source` (a payload or a manifest); each
// already set is kept.
void take_folder_lists(const nlohmann::json& source, IntentMeta& meta) {
  // An array, even an empty one, sets its list, and a later source then cannot replace it. A value
  // of another type leaves the list unset, so a second call with another source can still fill it.
  const nlohmann::json* files = member(source, "files");
  if (!meta.folder_files && files != nullptr && files->is_array()) meta.folder_files = children_of(*files);
  const nlohmann::json* dirs = member(source, "empty_dirs");
  if (!meta.folder_empty_dirs && dirs != nullptr && dirs->is_array()) meta.folder_empty_dirs = strings_of(*dirs);
}

}  // namespace

Result<void> Database::upsert_transfer_intent(const SenderIntent& intent) const {
  std::string meta;
  try {
    meta = to_json(intent.meta);
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8 cannot be written as JSON.
    meta = "{}";
  }
  // Taken anew on each call, so writing an intent again also renews its creation time.
  const std::string created_at = rfc3339_utc_now();
  return with_conn([&](db::Connection& c) {
    // A row that collides on a unique key is replaced whole, not merged. The intent's status is
    // not stored here: `find_sender_intent` takes it from the message.
    return c.run(
        "INSERT OR REPLACE INTO transfer_intents (task_id, message_id, session_id, source_path, file_name, "
        "file_size, is_folder, meta_json, created_at, source_mtime_ms, source_size_bytes) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        intent.task_id, intent.message_id, intent.session_id, intent.source_path, intent.file_name, intent.file_size,
        intent.is_folder, meta, created_at, intent.source_mtime_ms, intent.source_size_bytes);
  });
}

// Deleting a row that does not exist succeeds too. Afterwards `find_sender_intent` can still
// rebuild an intent from the outgoing file message, if that is there.
Result<void> Database::delete_transfer_intent(std::string_view task_id) const {
  return with_conn(
      [&](db::Connection& c) { return c.run("DELETE FROM transfer_intents WHERE task_id = ?1", task_id); });
}

// Tries the stored intent first and the message's payload second. None means that neither gave a
// usable intent; database errors on the first route are returned, not taken as a missing row.
Result<std::optional<SenderIntent>> Database::find_sender_intent(std::string_view message_id) const {
  const auto read_text = [](db::Row& row) { return row.text(0); };
  return with_conn([&](db::Connection& c) -> Result<std::optional<SenderIntent>> {
    auto stored = c.query_optional(
        "SELECT task_id, session_id, source_path, file_name, file_size, is_folder, meta_json, source_mtime_ms, "
        "source_size_bytes FROM transfer_intents WHERE message_id = ?1 LIMIT 1",
        intent_from_row, message_id);
    if (!stored) return tl::unexpected(std::move(stored).error());
    if (*stored) {
      SenderIntent& intent = **stored;
      auto status = c.query_optional("SELECT status FROM messages WHERE id = ?1 LIMIT 1", read_text, message_id);
      if (!status) return tl::unexpected(std::move(status).error());
      intent.message_id = message_id;
      // The intent can outlast its message; without a message row it reads as interrupted.
      intent.status = status->value_or(wire_text(MessageStatus::Interrupted));
      return stored;
    }

    // No intent row: rebuild one from the outgoing file message. Past the
    // prepare nothing fails; what cannot be read gives none.
    struct Message {
      std::string session_id;
      std::string payload;
      std::string status;
    };
    // The direction and type conditions keep the id of an incoming or non-file message from
    // yielding an intent.
    auto query = c.prepare(
        "SELECT session_id, payload_json, status FROM messages "
        "WHERE id = ?1 AND direction = 'outgoing' AND type = 'file' LIMIT 1");
    if (!query) return tl::unexpected(std::move(query).error());
    if (!query->bind_all(message_id)) return std::nullopt;
    auto message = query->first([](db::Row& row) { return Message{row.text(0), row.text(1), row.text(2)}; });
    if (!message || !*message) return std::nullopt;
    // Parsing without exceptions gives a discarded value for bad text; the look-ups below then
    // find nothing and the function returns none.
    const nlohmann::json payload =
        nlohmann::json::parse(decrypt_payload((*message)->payload), nullptr, /*allow_exceptions=*/false);
    auto task_id = string_at(payload, "task_id");
    auto source_path = string_at(payload, "source_path");
    auto file_name = string_at(payload, "file_name");
    // These three are required. Sizes and times fall back to 0 instead, and the thumbnail stays
    // unset.
    if (!task_id || !source_path || !file_name) return std::nullopt;

    SenderIntent intent;
    intent.message_id = message_id;
    intent.session_id = std::move((*message)->session_id);
    intent.task_id = std::move(*task_id);
    intent.source_path = std::move(*source_path);
    intent.file_name = std::move(*file_name);
    intent.file_size = u64_or_zero(payload, "file_size");
    const nlohmann::json* is_folder = member(payload, "is_folder");
    // The type is tested before `get<bool>`, which throws on other types; a 1 or "true" here reads
    // as not a folder.
    intent.is_folder = is_folder != nullptr && is_folder->is_boolean() && is_folder->get<bool>();
    intent.status = std::move((*message)->status);
    intent.meta.thumbnail_path = string_at(payload, "thumbnail_path");
    intent.source_mtime_ms = u64_or_zero(payload, "source_mtime_ms");
    intent.source_size_bytes = u64_or_zero(payload, "source_size_bytes");
    if (intent.is_folder) {
      // The payload goes first because lists already set are kept: the manifest fills only what
      // the payload lacked.
      take_folder_lists(payload, intent.meta);
      // A stored folder offer is slim: its lists live in the manifest of the
      // same conversation.
      if (!intent.meta.folder_files) {
        auto manifest =
            c.query_optional("SELECT encrypted_manifest FROM folder_manifests WHERE task_id = ?1 AND session_id = ?2",
                             read_text, intent.task_id, intent.session_id);
        // A failed query and a missing manifest are treated alike: the intent is still returned,
        // without its file list.
        if (manifest && *manifest) {
          take_folder_lists(nlohmann::json::parse(decrypt_payload(**manifest), nullptr, /*allow_exceptions=*/false),
                            intent.meta);
        }
      }
    }
    return std::optional(std::move(intent));
  });
}

Result<void> Database::insert_pause_metadata(std::string_view message_id, std::int64_t paused_at_ms,
                                             std::string_view pause_reason) const {
  return with_conn([&](db::Connection& c) {
    return c.run(
        "INSERT OR REPLACE INTO transfer_pause_metadata (message_id, paused_at, pause_reason) VALUES (?1, ?2, ?3)",
        message_id, paused_at_ms, pause_reason);
  });
}

// Succeeds also when the message has no pause row.
Result<void> Database::delete_pause_metadata(std::string_view message_id) const {
  return with_conn([&](db::Connection& c) {
    return c.run("DELETE FROM transfer_pause_metadata WHERE message_id = ?1", message_id);
  });
}

Result<std::vector<PausedMessageRow>> Database::list_all_paused_messages() const {
  return with_conn([&](db::Connection& c) {
    // The inner join leaves out pause rows whose message is gone. The status is the message's
    // current one and is not filtered on, and without an ORDER BY callers cannot rely on any
    // order.
    return c.query_all(
        "SELECT m.id, m.session_id, pm.paused_at, pm.pause_reason, m.status "
        "FROM transfer_pause_metadata pm JOIN messages m ON pm.message_id = m.id",
        [](db::Row& row) {
          return PausedMessageRow{row.text(0), row.text(1), row.int64(2), row.text(3), row.text(4)};
        });
  });
}

}  // namespace varrowick
