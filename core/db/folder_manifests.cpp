// Folder manifests and the index from child tasks to their folder.
//
// A manifest row belongs to the session that first stored it. Task ids of
// incoming folders are chosen by the peer, so a write for a task id that
// another conversation already uses must neither replace that manifest nor
// re-point its children: either would let one peer redirect another
// conversation's folder.

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/db/db_log.hpp"

namespace varrowick {

namespace {

std::string read_text(db::Row& row) { return row.text(0); }

}  // namespace

Result<FolderManifestStore> Database::write_folder_manifest(db::Connection& c, std::string_view task_id,
                                                            std::string_view session_id,
                                                            std::string_view manifest) const {
  auto encrypted = encrypt_payload(manifest);
  if (!encrypted) return tl::unexpected(std::move(encrypted).error());
  auto changed = c.execute(
      "INSERT INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) "
      "VALUES (?1, ?2, ?3, datetime('now')) "
      "ON CONFLICT(task_id) DO UPDATE SET encrypted_manifest = excluded.encrypted_manifest, "
      "created_at = excluded.created_at "
      "WHERE folder_manifests.session_id = excluded.session_id",
      task_id, session_id, *encrypted);
  if (!changed) return tl::unexpected(std::move(changed).error());
  if (*changed == 0) {
    db::db_logger()->warn("folder manifest refused: task_id={} belongs to another session (writer session_id={})",
                          task_id, session_id);
    return FolderManifestStore::OwnedByOtherSession;
  }
  const auto parsed = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  auto kept = db::index_folder_children(c, parsed, task_id, session_id);
  if (!kept) return tl::unexpected(std::move(kept).error());
  if (*kept > 0) {
    db::db_logger()->warn(
        "folder manifest: {} child task(s) of task_id={} already belong to another session's folder; not re-pointed",
        *kept, task_id);
  }
  return FolderManifestStore::Stored;
}

Result<FolderManifestStore> Database::store_folder_manifest(std::string_view task_id, std::string_view session_id,
                                                            std::string_view manifest) const {
  return with_conn([&](db::Connection& c) {
    return db::in_transaction(c, [&] { return write_folder_manifest(c, task_id, session_id, manifest); });
  });
}

Result<std::optional<nlohmann::json>> Database::get_folder_manifest(std::string_view task_id) const {
  return with_conn([&](db::Connection& c) -> Result<std::optional<nlohmann::json>> {
    auto stored =
        c.query_optional("SELECT encrypted_manifest FROM folder_manifests WHERE task_id = ?1", read_text, task_id);
    if (!stored) return tl::unexpected(std::move(stored).error());
    if (!*stored) return std::nullopt;
    auto value = nlohmann::json::parse(decrypt_payload(**stored), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || value.is_null()) return std::nullopt;
    return std::optional(std::move(value));
  });
}

Result<std::optional<std::string>> Database::find_folder_parent(std::string_view child_task_id) const {
  return with_conn([&](db::Connection& c) {
    return c.query_optional("SELECT parent_task_id FROM folder_child_index WHERE child_task_id = ?1", read_text,
                            child_task_id);
  });
}

Result<std::optional<std::string>> Database::find_folder_session_id(std::string_view task_id) const {
  return with_conn([&](db::Connection& c) {
    return c.query_optional("SELECT session_id FROM folder_manifests WHERE task_id = ?1", read_text, task_id);
  });
}

}  // namespace varrowick
