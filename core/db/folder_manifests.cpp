// Folder manifests and the index from child tasks to their folder.
//
// A manifest row belongs to the session that first stored it. Task ids of
// incoming folders are chosen by the peer, so a write for a task id that
// another conversation already uses must neither replace that manifest nor
// re-point its children: either would let one peer redirect another
// conversation's folder.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/db/db_log.hpp"
#include "core/message_status.hpp"

namespace varrowick {

namespace {

std::string read_text(db::Row& row) { return row.text(0); }

}  // namespace

// Works on the caller's connection and expects the caller's transaction, so that the manifest row
// and the child index built from it are committed together or not at all. `store_folder_manifest`
// is the wrapper that opens one.
Result<FolderManifestStore> Database::write_folder_manifest(db::Connection& c, std::string_view task_id,
                                                            std::string_view session_id,
                                                            std::string_view manifest) const {
  // Encryption comes before the first statement, so a failure here has written nothing.
  auto encrypted = encrypt_payload(manifest);
  if (!encrypted) return tl::unexpected(std::move(encrypted).error());
  // The WHERE of the upsert is the ownership check, made in the same statement as the write. A new
  // task id inserts (1 change), the same session updates (1 change), and another session's row
  // fails the condition (0 changes). `session_id` is not in the SET list, so an update never moves
  // a manifest to another session.
  auto changed = c.execute(
      "INSERT INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) "
      "VALUES (?1, ?2, ?3, datetime('now')) "
      "ON CONFLICT(task_id) DO UPDATE SET encrypted_manifest = excluded.encrypted_manifest, "
      "created_at = excluded.created_at "
      "WHERE folder_manifests.session_id = excluded.session_id",
      task_id, session_id, *encrypted);
  if (!changed) return tl::unexpected(std::move(changed).error());
  // A refusal is a normal result, not an error, and it returns before the children are indexed, so
  // neither table changes.
  if (*changed == 0) {
    db::db_logger()->warn("folder manifest refused: task_id={} belongs to another session (writer session_id={})",
                          task_id, session_id);
    return FolderManifestStore::OwnedByOtherSession;
  }
  // Parsed from the plain text, not from the encrypted copy. Text that is not JSON gives a
  // discarded value, which `index_folder_children` answers with 0: the manifest stays stored,
  // without children in the index.
  const auto parsed = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  auto kept = db::index_folder_children(c, parsed, task_id, session_id);
  if (!kept) return tl::unexpected(std::move(kept).error());
  // Children that kept another parent do not undo the store: the manifest and the remaining
  // children are written and the result is still `Stored`.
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

namespace {

// The manifest stored with a folder's offer lists no file: the real one is
// still on its way, or held.
bool lists_no_file(const nlohmann::json& manifest) {
  // A manifest that is not an object answers false, so `get_folder_manifest` hands it back as it
  // is and does not look for a held one.
  if (!manifest.is_object()) return false;
  const auto files = manifest.find("files");
  return files == manifest.end() || !files->is_array() || files->empty();
}

}  // namespace

// The database row comes first, and the held manifest is asked only when that row lists no file.
// Without a row the result is none, even if a manifest is held for the task. The stored row is not
// changed here; that is the work of `promote_held_folder_manifest`.
Result<std::optional<nlohmann::json>> Database::get_folder_manifest(std::string_view task_id) const {
  struct Stored {
    std::string manifest;
    std::string session_id;
  };
  auto stored = with_conn([&](db::Connection& c) {
    return c.query_optional(
        "SELECT encrypted_manifest, session_id FROM folder_manifests WHERE task_id = ?1",
        [](db::Row& row) {
          return Stored{row.text(0), row.text(1)};
        },
        task_id);
  });
  if (!stored) return tl::unexpected(std::move(stored).error());
  if (!*stored) return std::nullopt;
  auto value = nlohmann::json::parse(decrypt_payload((*stored)->manifest), nullptr, /*allow_exceptions=*/false);
  // Text that does not parse, and a plain JSON null, count as no manifest; only a failed query or
  // a failed held read is an error.
  if (value.is_discarded() || value.is_null()) return std::nullopt;
  if (lists_no_file(value)) {
    // The session comes from the stored row, so a manifest that another conversation holds under
    // the same task id is not returned. The call stands outside `with_conn` on purpose of order:
    // the held store calls the database while it has its own lock, and asking it from inside
    // `with_conn` would nest the two the other way round.
    auto held = held_->read({std::string(task_id), (*stored)->session_id});
    if (!held) return tl::unexpected(std::move(held).error());
    if (*held) {
      auto manifest = nlohmann::json::parse(decrypt_payload(**held), nullptr, /*allow_exceptions=*/false);
      // A held text that does not parse falls through, and the caller gets the stored manifest
      // without files.
      if (!manifest.is_discarded() && !manifest.is_null()) return std::optional(std::move(manifest));
    }
  }
  return std::optional(std::move(value));
}

Result<db::HoldOutcome> Database::hold_folder_manifest(std::string_view task_id, std::string_view session_id,
                                                       std::string_view manifest) const {
  // The held store receives encrypted text and writes it as given, so each reader of a held
  // manifest has to call `decrypt_payload` itself.
  auto encrypted = encrypt_payload(manifest);
  if (!encrypted) return tl::unexpected(std::move(encrypted).error());
  return held_->hold({std::string(task_id), std::string(session_id)}, *encrypted,
                     [this](const db::HeldManifestKey& key, const db::HeldManifests::ReadStored& read) {
                       // Called when room is needed, while the held store's lock is taken. That is
                       // why `let_held_manifest_go` gets the content through `read` and does not
                       // use `held_`.
                       return let_held_manifest_go(key, read);
                     });
}

// Moves a held manifest into the database. False has two meanings: nothing was held for this task
// and session, or the task id belongs to another session and the store was refused.
Result<bool> Database::promote_held_folder_manifest(std::string_view task_id, std::string_view session_id) const {
  auto held = held_->read({std::string(task_id), std::string(session_id)});
  if (!held) return tl::unexpected(std::move(held).error());
  if (!*held) return false;
  const std::string manifest = decrypt_payload(**held);
  auto stored = store_folder_manifest(task_id, session_id, manifest);
  if (!stored) return tl::unexpected(std::move(stored).error());
  // Dropped only after the store call has returned without an error, so a failed write leaves the
  // held copy for another try. A refused manifest is dropped too.
  held_->drop({std::string(task_id), std::string(session_id)});
  return *stored == FolderManifestStore::Stored;
}

bool Database::drop_held_folder_manifest(std::string_view task_id, std::string_view session_id) const {
  return held_->drop({std::string(task_id), std::string(session_id)});
}

std::size_t Database::sweep_held_folder_manifests() const {
  return held_->sweep([this](const db::HeldManifestKey& key, const db::HeldManifests::ReadStored& read) {
    return let_held_manifest_go(key, read);
  });
}

db::HeldManifests::Totals Database::held_manifest_totals() const { return held_->totals(); }

db::HeldManifests::Totals Database::held_manifest_totals_of(std::string_view session_id) const {
  return held_->totals_of(session_id);
}

bool Database::let_held_manifest_go(const db::HeldManifestKey& key, const db::HeldManifests::ReadStored& read) const {
  // The exact look by task id: an offer among many older ones is found too.
  auto rows = find_messages_by_task_id(key.task_id, key.session_id, 4);
  // A failed look proves nothing: the manifest stays.
  if (!rows) return false;
  // The first incoming file message among at most four rows of this task and session is taken as
  // the offer; its status alone decides what follows.
  const auto offer = std::find_if(rows->begin(), rows->end(), [](const MessageRecord& row) {
    return row.direction == "incoming" && row.msg_type == "file";
  });
  // Without an offer nothing refers to the manifest any more, so it may go.
  if (offer == rows->end()) return true;
  const std::string& status = offer->status;
  // An open offer keeps its manifest, a final one releases it. A status that is neither goes on to
  // the store below.
  if (waits_for_answer(status)) return false;
  if (is_final(status)) return true;
  // Accepted meanwhile: the folder needs its manifest in the history.
  // An unreadable file holds nothing to store: it goes.
  const std::optional<std::string> stored = read();
  if (!stored) return true;
  auto written = store_folder_manifest(key.task_id, key.session_id, decrypt_payload(*stored));
  // True for a refused store as well as for a written one, since both are values. Only an error,
  // after which a later sweep can try again, keeps the manifest held.
  return written.has_value();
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

// Ownership works as for manifests, but is judged by the session stored in `folder_roots` itself.
// A refused write is logged and still returns success, so the caller cannot tell it from a
// recorded root.
Result<void> Database::record_folder_root(std::string_view task_id, std::string_view session_id,
                                          const FolderRootRecord& root) const {
  return with_conn([&](db::Connection& c) -> Result<void> {
    auto changed = c.execute(
        "INSERT INTO folder_roots (task_id, session_id, root_path, root_device, root_inode) "
        "VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(task_id) DO UPDATE SET root_path = excluded.root_path, root_device = excluded.root_device, "
        "root_inode = excluded.root_inode WHERE folder_roots.session_id = excluded.session_id",
        task_id, session_id, root.root_path, root.device, root.inode);
    if (!changed) return tl::unexpected(std::move(changed).error());
    if (*changed == 0) {
      db::db_logger()->warn("folder root not recorded: task_id={} belongs to another session (writer session_id={})",
                            task_id, session_id);
    }
    return {};
  });
}

// Task and session must both match: a root recorded by another conversation reads as none, just
// like one never recorded.
Result<std::optional<FolderRootRecord>> Database::find_folder_root(std::string_view task_id,
                                                                   std::string_view session_id) const {
  return with_conn([&](db::Connection& c) {
    return c.query_optional(
        "SELECT root_path, root_device, root_inode FROM folder_roots WHERE task_id = ?1 AND session_id = ?2",
        [](db::Row& row) {
          return FolderRootRecord{row.text(0), row.uint64(1), row.uint64(2)};
        },
        task_id, session_id);
  });
}

}  // namespace varrowick
