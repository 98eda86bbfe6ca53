#pragma once
// What the receive side remembers of the folders it is receiving, between
// the set-ups of their children and up to their roll-up, and the gates of
// the set-ups themselves. It owns, under one lock:
// - per folder context: the index of its manifest's children (so that a
//   child's set-up needs no database look-up), what the set-ups of its
//   children learn once for all of them, and the directories of renamed
//   children whose sync is left to the roll-up;
// - the folders that went on in the root an earlier acceptance made;
// - per task, the gate that lets one first set-up of it run at a time.
//
// Entries are keyed by task id and belong to one context: an entry whose
// context is gone, or another context of the same task, reads as none, and
// the entries of contexts that are gone are swept as new ones come. The
// lock is held for one map or copy operation, never across an await or
// file-system work, so the tables may be used from any thread (the set-ups
// run on the blocking pool, several at once).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/async/mutex.hpp"
#include "core/error.hpp"
#include "core/storage.hpp"

namespace varrowick {

struct Transfer;

// A folder manifest's "files" entries by child task id: for each id the
// first entry whose "path" is text and whose "size" is an unsigned integer.
struct FolderChildIndex {
  struct Entry {
    std::string path;
    std::uint64_t size = 0;
  };
  std::unordered_map<std::string, Entry> by_task;

  // `error::FileWriteFailed` when a child, or all of them together, declare
  // more than `folder_size` bytes.
  [[nodiscard]] Result<void> check_within(std::uint64_t folder_size) const;

  [[nodiscard]] static FolderChildIndex of(const nlohmann::json& manifest);
};

// Learnt by the first child set-up that needs it and read by the others:
// the name rules of the folder's volume. Guarded by its own mutex (set-ups
// run on the blocking pool, several at once).
struct FolderSetupCache {
  std::mutex mutex;
  std::optional<storage::NameRules> rules;  // guarded by mutex
};

class FolderReceiveTables {
 public:
  // The index cached for `parent` (the live context of `parent_task_id`), or
  // none.
  [[nodiscard]] std::shared_ptr<const FolderChildIndex> cached_index(const std::string& parent_task_id,
                                                                     const std::shared_ptr<Transfer>& parent);
  // The folder whose cached index lists `child_task_id`, while its context
  // lives: the set-up of a child then needs no database look-up.
  struct KnownChild {
    std::string parent_task_id;
    std::shared_ptr<Transfer> parent;
  };
  [[nodiscard]] std::optional<KnownChild> known_child(const std::string& child_task_id);
  // What the set-ups of `parent`'s children learnt; none without an index.
  [[nodiscard]] std::shared_ptr<FolderSetupCache> setup_cache(const std::string& parent_task_id,
                                                              const std::shared_ptr<Transfer>& parent);
  // Caches the index of `parent`, forgetting the entries of contexts that
  // are gone.
  void store_index(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                   std::shared_ptr<const FolderChildIndex> index);
  // Records `dir` for the roll-up of `parent`; false when the folder has no
  // entry (the caller then syncs the directory itself).
  [[nodiscard]] bool defer_dir_sync(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                    const std::filesystem::path& dir);
  // The directories recorded for the folder, taken out: each is synced once.
  [[nodiscard]] std::set<std::filesystem::path> take_deferred_dirs(const std::string& parent_task_id);
  // Whether the folder context `parent` of `parent_task_id` went on in the
  // root an earlier acceptance made: its children's finished files there
  // count as received.
  void note_root(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent, bool resumed);
  [[nodiscard]] bool root_resumed(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent);
  // Drops the index, set-up cache and root note of the folder context
  // `parent` once it completed: no child of it is set up again.
  void forget_folder(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent);
  // The set-up gate of one task, shared by the set-ups waiting for it.
  [[nodiscard]] std::shared_ptr<async::AsyncMutex> setup_gate_for(const std::string& task_id);
  // Drops the task's gate once no set-up holds it.
  void forget_setup_gate(const std::string& task_id);

  // Entries of the tables right now (for tests).
  struct Sizes {
    std::size_t folder_indexes = 0;
    std::size_t setup_gates = 0;
    std::size_t resumed_roots = 0;
  };
  [[nodiscard]] Sizes sizes();

 private:
  struct IndexEntry {
    std::weak_ptr<Transfer> parent;  // the context the index was built for
    std::shared_ptr<const FolderChildIndex> index;
    std::set<std::filesystem::path> dirs_to_sync;  // renamed children's directories, not yet synced
    std::shared_ptr<FolderSetupCache> setup;
  };

  std::mutex mutex_;  // guards the three maps below; held for map operations only
  std::unordered_map<std::string, IndexEntry> indexes_;
  std::unordered_map<std::string, std::weak_ptr<async::AsyncMutex>> setup_gates_;
  std::unordered_map<std::string, std::weak_ptr<Transfer>> resumed_roots_;
};

}  // namespace varrowick
