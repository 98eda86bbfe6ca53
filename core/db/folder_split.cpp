/*
 * Cuts the file list out of folder payloads and converts the folder records that travel as JSON.
 * Reading goes through small field helpers that return an error naming the record and the key, and
 * the first error ends the whole parse. The split itself is pure text work: it yields a slim
 * payload and a manifest, and leaves encrypting and storing to its callers. The backfill joins
 * these steps for messages already stored: decrypt, split, store and index the manifest, then
 * write the slim payload back. It runs in one transaction with a mark in `settings`, so that later
 * calls return early.
 */
#include "core/db/folder_split.hpp"

#include <fmt/format.h>

#include "core/db/database.hpp"
#include "core/db/db_log.hpp"
#include "core/json.hpp"

namespace varrowick {

namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

// A key that holds null is present but no string, so it gives the second error. The text names its
// place, for example "FolderChildIntent: missing field `task_id`".
Result<std::string> required_string(const Json& object, const char* key, const char* record) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(error::Json{fmt::format("{}: missing field `{}`", record, key)});
  if (!it->is_string()) return fail(error::Json{fmt::format("{}: `{}` must be a string", record, key)});
  return it->get<std::string>();
}

// A non-negative integer that fits 64 bits; none when the key is missing.
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, const char* key, const char* record) {
  // The parser stores a whole number from 0 up to the 64-bit limit as unsigned. So 5 passes, while
  // -5, 5.0, null and a number too large for 64 bits are refused and not rounded or wrapped.
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_unsigned())
    return fail(error::Json{fmt::format("{}: `{}` must be a non-negative integer", record, key)});
  return it->get<std::uint64_t>();
}

Result<FolderChildIntent> child_from_json(const Json& value) {
  constexpr const char* kRecord = "FolderChildIntent";
  if (!value.is_object()) return fail(error::Json{"FolderChildIntent: expected an object"});
  FolderChildIntent child;
  auto task_id = required_string(value, "task_id", kRecord);
  if (!task_id) return tl::unexpected(std::move(task_id).error());
  auto relative_path = required_string(value, "relative_path", kRecord);
  if (!relative_path) return tl::unexpected(std::move(relative_path).error());
  auto size = optional_u64(value, "size", kRecord);
  if (!size) return tl::unexpected(std::move(size).error());
  // `size` is read with the optional helper but is required: the outer check above caught a wrong
  // type, and this inner one catches a missing key. `mtime_ms` stays optional and becomes 0.
  if (!*size) return fail(error::Json{"FolderChildIntent: missing field `size`"});
  auto mtime_ms = optional_u64(value, "mtime_ms", kRecord);
  if (!mtime_ms) return tl::unexpected(std::move(mtime_ms).error());
  child.task_id = std::move(*task_id);
  child.relative_path = std::move(*relative_path);
  child.size = **size;
  child.mtime_ms = mtime_ms->value_or(0);
  return child;
}

// `ordered_json` writes keys in the order they were first assigned, so the order of these lines is
// the order in the text. A plain `Json` would sort them.
ordered_json child_to_json(const FolderChildIntent& child) {
  ordered_json out = ordered_json::object();
  out["task_id"] = child.task_id;
  out["relative_path"] = child.relative_path;
  out["size"] = child.size;
  out["mtime_ms"] = child.mtime_ms;
  return out;
}

// The value under `key`, or none when the key is missing or null.
const Json* present(const Json& object, const char* key) {
  // The pointer leads into `object` and is valid only while that value lives unchanged; the
  // callers use it at once.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Removes `key` from `object` and returns its value; an empty array when the
// key was missing.
Json take_or_empty_array(Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Json::array();
  // The value is moved out before the erase, which ends the iterator. What stood there is returned
  // as it was, even if it is no array; the readers of a manifest check its type for themselves.
  Json value = std::move(*it);
  object.erase(it);
  return value;
}

}  // namespace

std::string to_json(const FolderChildIntent& child) { return child_to_json(child).dump(); }

// An unset list and an empty one differ: unset leaves the key out, empty writes `[]`.
// `intent_meta_from_json` restores the same difference.
std::string to_json(const IntentMeta& meta) {
  ordered_json out = ordered_json::object();
  if (meta.folder_files) {
    ordered_json files = ordered_json::array();
    for (const auto& child : *meta.folder_files) files.push_back(child_to_json(child));
    out["folder_files"] = std::move(files);
  }
  if (meta.folder_empty_dirs) out["folder_empty_dirs"] = *meta.folder_empty_dirs;
  if (meta.thumbnail_path) out["thumbnail_path"] = *meta.thumbnail_path;
  return out.dump();
}

Result<FolderChildIntent> folder_child_intent_from_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return tl::unexpected(std::move(value).error());
  return child_from_json(*value);
}

Result<IntentMeta> intent_meta_from_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return tl::unexpected(std::move(value).error());
  if (!value->is_object()) return fail(error::Json{"IntentMeta: expected an object"});
  IntentMeta meta;
  if (const Json* files = present(*value, "folder_files")) {
    if (!files->is_array()) return fail(error::Json{"IntentMeta: `folder_files` must be an array"});
    // Created before the loop, so that an empty array gives a set but empty list and not an unset
    // one.
    meta.folder_files.emplace();
    for (const Json& entry : *files) {
      auto child = child_from_json(entry);
      // One bad entry fails the whole record; a shortened list is never returned.
      if (!child) return tl::unexpected(std::move(child).error());
      meta.folder_files->push_back(std::move(*child));
    }
  }
  if (const Json* dirs = present(*value, "folder_empty_dirs")) {
    if (!dirs->is_array()) return fail(error::Json{"IntentMeta: `folder_empty_dirs` must be an array"});
    meta.folder_empty_dirs.emplace();
    for (const Json& entry : *dirs) {
      if (!entry.is_string()) return fail(error::Json{"IntentMeta: `folder_empty_dirs` holds a non-string"});
      meta.folder_empty_dirs->push_back(entry.get<std::string>());
    }
  }
  if (const Json* thumbnail = present(*value, "thumbnail_path")) {
    if (!thumbnail->is_string()) return fail(error::Json{"IntentMeta: `thumbnail_path` must be a string"});
    meta.thumbnail_path = thumbnail->get<std::string>();
  }
  return meta;
}

namespace db {

// None means only that the text is no folder payload to split, whether it is broken JSON, a single
// file or lacks a task id. Example: `{"files":[a,b],"is_folder":true,"task_id":"t"}` gives the
// slim payload `{"file_count":2,"is_folder":true,"task_id":"t"}` and the manifest
// `{"empty_dirs":[],"files":[a,b]}`.
std::optional<FolderSplit> split_folder_payload_and_manifest(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& value = *parsed;
  const auto is_folder = value.find("is_folder");
  if (is_folder == value.end() || !is_folder->is_boolean() || !is_folder->get<bool>()) return std::nullopt;
  const auto task_id = value.find("task_id");
  if (task_id == value.end() || !task_id->is_string()) return std::nullopt;
  FolderSplit split;
  split.task_id = task_id->get<std::string>();

  // Has to run before `files` is taken out below, since the count comes from it. A count already
  // in the payload is kept, so splitting a slim payload again does not set it to 0.
  if (!value.contains("file_count")) {
    const auto files = value.find("files");
    if (files != value.end() && files->is_array()) value["file_count"] = files->size();
  }
  Json manifest = Json::object();
  manifest["files"] = take_or_empty_array(value, "files");
  manifest["empty_dirs"] = take_or_empty_array(value, "empty_dirs");
  // nlohmann::json keeps object keys sorted, so both come out in ascending
  // key order.
  split.slim_payload = value.dump();
  split.manifest = manifest.dump();
  return split;
}

Result<std::size_t> index_folder_children(Connection& conn, const nlohmann::json& manifest,
                                          std::string_view parent_task_id, std::string_view session_id) {
  // Also covers the discarded value of a failed parse, so callers may pass a parse result without
  // checking it.
  if (!manifest.is_object()) return 0;
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return 0;
  // The subquery looks at the parent the child has now, not at the new one. A new child is
  // inserted; a known child moves if its present parent has no manifest, or one of this session;
  // otherwise the statement changes 0 rows.
  auto stmt = conn.prepare(
      "INSERT INTO folder_child_index (child_task_id, parent_task_id) VALUES (?1, ?2) "
      "ON CONFLICT(child_task_id) DO UPDATE SET parent_task_id = excluded.parent_task_id "
      "WHERE NOT EXISTS (SELECT 1 FROM folder_manifests fm "
      "WHERE fm.task_id = folder_child_index.parent_task_id AND fm.session_id <> ?3)");
  if (!stmt) return tl::unexpected(std::move(stmt).error());
  std::size_t kept = 0;
  for (const Json& entry : *files) {
    if (!entry.is_object()) continue;
    const auto child = entry.find("task_id");
    if (child == entry.end() || !child->is_string()) continue;
    VARROWICK_DB_TRY(stmt->bind_all(child->get_ref<const std::string&>(), parent_task_id, session_id));
    auto changed = stmt->run();
    if (!changed) return tl::unexpected(std::move(changed).error());
    // No change means that the condition held the child back. A child listed twice in one manifest
    // is not counted: its second pass updates the row to the same parent, which is still a change.
    if (*changed == 0) ++kept;
  }
  return kept;
}

}  // namespace db

// Can be called on each open: it returns early without a `messages` table, with the mark set, or
// without file messages.
Result<void> Database::backfill_folder_manifest_split() const {
  struct FileMessage {
    std::string id;
    std::string session_id;
    std::string payload;
  };
  return with_conn([&](db::Connection& c) -> Result<void> {
    // Asks the schema first, because a query on a missing table would be an error and not an empty
    // result.
    auto has_messages = c.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name='messages'");
    if (!has_messages) return tl::unexpected(std::move(has_messages).error());
    if (!*has_messages) return {};
    auto done = c.query_optional("SELECT value FROM settings WHERE key = 'folder_manifest_split_done'",
                                 [](db::Row& row) { return row.text(0); });
    if (!done) return tl::unexpected(std::move(done).error());
    // Compares an optional with text: a missing setting is unequal to "1" and so counts as not
    // done.
    if (*done == "1") return {};

    // All rows are read into memory before the first update, so the loop does not change a table
    // that is still being read. The type covers single files too; the split sorts those out.
    auto rows = c.query_all("SELECT id, session_id, payload_json FROM messages WHERE type = 'file'", [](db::Row& row) {
      return FileMessage{row.text(0), row.text(1), row.text(2)};
    });
    if (!rows) return tl::unexpected(std::move(rows).error());
    // Without any file message the mark is not written: the (empty) scan is
    // repeated on the next open.
    if (rows->empty()) return {};
    db::db_logger()->info("backfill_folder_manifest_split: scanning {} folder message(s)", rows->size());

    // The mark is written in the same transaction as the rows it covers, so
    // the backfill is done completely, with its mark, or not at all.
    auto migrated = db::in_transaction(c, [&]() -> Result<std::size_t> {
      std::size_t count = 0;
      for (const FileMessage& message : *rows) {
        auto split = db::split_folder_payload_and_manifest(decrypt_payload(message.payload));
        // Messages that are no folder offers keep their payload as it is and are not counted.
        if (!split) continue;
        auto manifest_present = c.exists("SELECT 1 FROM folder_manifests WHERE task_id = ?1", split->task_id);
        if (!manifest_present) return tl::unexpected(std::move(manifest_present).error());
        // An existing manifest wins. A payload that is already slim splits into empty lists, and
        // storing those would wipe out the real file list.
        if (!*manifest_present) {
          auto manifest = encrypt_payload(split->manifest);
          if (!manifest) return tl::unexpected(std::move(manifest).error());
          VARROWICK_DB_TRY(
              c.run("INSERT INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) "
                    "VALUES (?1, ?2, ?3, datetime('now'))",
                    split->task_id, message.session_id, *manifest));
          // Only a failure matters here; the number of children that kept another parent is not
          // used. The session is that of the message, so the ownership rule is the same as for a
          // live store.
          VARROWICK_DB_TRY(db::index_folder_children(c, Json::parse(split->manifest, nullptr, false), split->task_id,
                                                     message.session_id));
        }
        // Written back even when the manifest was already there, so a payload that still carries
        // its list becomes slim in either case.
        auto slim = encrypt_payload(split->slim_payload);
        if (!slim) return tl::unexpected(std::move(slim).error());
        VARROWICK_DB_TRY(c.run("UPDATE messages SET payload_json = ?1 WHERE id = ?2", *slim, message.id));
        ++count;
      }
      VARROWICK_DB_TRY(
          c.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('folder_manifest_split_done', '1')"));
      return count;
    });
    if (!migrated) return tl::unexpected(std::move(migrated).error());
    db::db_logger()->info("backfill_folder_manifest_split: migrated {} folder message(s)", *migrated);
    return {};
  });
}

}  // namespace varrowick
