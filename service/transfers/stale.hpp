#pragma once
// Clean-up of what receives of an earlier run left in the receive directory:
// partial files (".downloading") with their chunk manifests
// (".downloading.manifest") whose task no message refers to any more, and
// folder trees that hold nothing else.
//
// What may go, and what never does:
// - A manifest belongs to a task when a message carries its task id, or when
//   the task is a child of a folder whose message is stored; the id is looked
//   up exactly, never as a text search over payloads. A manifest whose task
//   is running in this process (`LiveTasks`) stays whatever the database
//   says, and a manifest whose task id fills its whole header field (it may
//   have been cut) is taken as belonging to a task.
// - A folder tree goes only when it holds nothing but directories, partial
//   files and manifests that belong to no task. Its files and directories
//   are removed one by one, so anything that appears meanwhile stops the
//   removal instead of being swept away.
// - Symbolic links are never followed and never removed: a tree that holds
//   one stays, and a link at the top of the receive directory is left alone.
// - While any transfer runs, nothing that cannot be tied to a task is
//   touched (unreadable manifests, directories, which may be the folder a
//   running receive just created): a later run cleans them up.
//
// Plain blocking file-system and database calls on the calling thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/db/database.hpp"
#include "core/error.hpp"

namespace varrowick {

inline constexpr std::string_view PARTIAL_SUFFIX = ".downloading";
inline constexpr std::string_view MANIFEST_SUFFIX = ".downloading.manifest";

// Task ids of the transfers running in this process.
using LiveTasks = std::unordered_set<std::string>;

// True when a message carries `task_id`, or `task_id` is a folder child and
// the folder's message is stored, and that message (the newest, when there
// are several) can still resume the task: one that ended for good
// (`Completed`, `Cancelled`, `CancelledByPeer`, `Rejected`, `Recalled`)
// leaves the task's partial files to no one.
[[nodiscard]] Result<bool> task_has_message(const Database& db, std::string_view task_id);

// Removes the orphan partial files, manifests and folder trees directly in
// `receive_dir` (see above) and returns how many it removed: one per
// manifest with its partial file, one per folder tree; empty directories are
// removed without being counted. A directory that cannot be listed is
// skipped.
[[nodiscard]] std::uint64_t remove_orphan_partials(const Database& db, const std::filesystem::path& receive_dir,
                                                   const LiveTasks& live);

}  // namespace varrowick
