/*
 * Keeps, for folders being received, a child index built once from the manifest, with side data
 * that later child set-ups reuse. store_index creates a folder's entry; until then cached_index,
 * setup_cache and defer_dir_sync find nothing. Entries hold the folder context weakly, and
 * look-ups given a context compare it with the locked pointer, so a new context under the same
 * task id does not inherit old data. take_deferred_dirs has to run before forget_folder, which
 * erases the entry with its recorded directories.
 */
#include "service/receive/folder_tables.hpp"

#include <algorithm>
#include <utility>

#include "service/receive/folder.hpp"

namespace varrowick {

// The map yields children in no fixed order, so the child at which this fails may vary, but not
// the outcome: with a folder size of 100 and children of 60 and 50, whichever is added second is
// refused.
Result<void> FolderChildIndex::check_within(std::uint64_t folder_size) const {
  api::ChildSizeBound bound(folder_size);
  for (const auto& [id, entry] : by_task) {
    if (auto within = bound.add(entry.path, entry.size); !within) return within;
  }
  return {};
}

// Malformed entries are skipped, and a manifest without a "files" array gives an empty index. A
// skipped entry does not claim its id: a later well-formed one with the same id is still taken.
FolderChildIndex FolderChildIndex::of(const nlohmann::json& manifest) {
  FolderChildIndex index;
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) return index;
  index.by_task.reserve(manifest["files"].size());
  for (const auto& entry : manifest["files"]) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("task_id");
    const auto path = entry.find("path");
    const auto size = entry.find("size");
    if (id == entry.end() || !id->is_string()) continue;
    if (path == entry.end() || !path->is_string() || size == entry.end() || !size->is_number_unsigned()) continue;
    index.by_task.try_emplace(id->get<std::string>(), Entry{path->get<std::string>(), size->get<std::uint64_t>()});
  }
  return index;
}

std::shared_ptr<const FolderChildIndex> FolderReceiveTables::cached_index(const std::string& parent_task_id,
                                                                          const std::shared_ptr<Transfer>& parent) {
  // An expired entry locks to null, so a null parent would match it below and get a dead context's
  // index.
  if (!parent) return nullptr;
  std::lock_guard lock(mutex_);
  const auto found = indexes_.find(parent_task_id);
  if (found == indexes_.end() || found->second.parent.lock() != parent) return nullptr;
  return found->second.index;
}

std::optional<FolderReceiveTables::KnownChild> FolderReceiveTables::known_child(const std::string& child_task_id) {
  std::lock_guard lock(mutex_);
  for (const auto& [parent_task_id, entry] : indexes_) {
    if (!entry.index || !entry.index->by_task.contains(child_task_id)) continue;
    if (std::shared_ptr<Transfer> parent = entry.parent.lock()) return KnownChild{parent_task_id, std::move(parent)};
  }
  return std::nullopt;
}

std::shared_ptr<FolderSetupCache> FolderReceiveTables::setup_cache(const std::string& parent_task_id,
                                                                   const std::shared_ptr<Transfer>& parent) {
  std::lock_guard lock(mutex_);
  const auto found = indexes_.find(parent_task_id);
  if (found == indexes_.end() || found->second.parent.lock() != parent) return nullptr;
  return found->second.setup;
}

void FolderReceiveTables::store_index(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                      std::shared_ptr<const FolderChildIndex> index) {
  std::lock_guard lock(mutex_);
  // Swept before the slot is made: a new slot's weak pointer is empty and counts as expired, so a
  // later sweep would erase it and leave the reference dangling.
  std::erase_if(indexes_, [](const auto& entry) { return entry.second.parent.expired(); });
  IndexEntry& entry = indexes_[parent_task_id];
  // Two first children may both have built one; the first stays, with the
  // directories already recorded for it.
  if (entry.index && entry.parent.lock() == parent) return;
  // Reached for a new slot or for one of another context under this id, whose recorded directories
  // are dropped with it.
  entry = IndexEntry{parent, std::move(index), {}, std::make_shared<FolderSetupCache>()};
}

bool FolderReceiveTables::defer_dir_sync(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                         const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  const auto found = indexes_.find(parent_task_id);
  if (found == indexes_.end() || found->second.parent.lock() != parent) return false;
  found->second.dirs_to_sync.insert(dir);
  return true;
}

std::set<std::filesystem::path> FolderReceiveTables::take_deferred_dirs(const std::string& parent_task_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = indexes_.find(parent_task_id); found != indexes_.end()) {
    // The entry stays, with an empty set, so directories deferred afterwards go to the next call.
    return std::exchange(found->second.dirs_to_sync, {});
  }
  return {};
}

void FolderReceiveTables::note_root(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                    bool resumed) {
  std::lock_guard lock(mutex_);
  std::erase_if(resumed_roots_, [](const auto& entry) { return entry.second.expired(); });
  if (resumed) {
    resumed_roots_[parent_task_id] = parent;
  } else {
    resumed_roots_.erase(parent_task_id);
  }
}

bool FolderReceiveTables::root_resumed(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent) {
  std::lock_guard lock(mutex_);
  const auto found = resumed_roots_.find(parent_task_id);
  return found != resumed_roots_.end() && found->second.lock() == parent;
}

// Index and note are checked separately against the context, so a late call for an old one leaves
// a newer one's entries.
void FolderReceiveTables::forget_folder(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent) {
  std::lock_guard lock(mutex_);
  if (const auto found = indexes_.find(parent_task_id);
      found != indexes_.end() && found->second.parent.lock() == parent) {
    indexes_.erase(found);
  }
  if (const auto found = resumed_roots_.find(parent_task_id);
      found != resumed_roots_.end() && found->second.lock() == parent) {
    resumed_roots_.erase(found);
  }
}

// The map holds the gate weakly, so callers must keep the returned pointer while they use it.
// Look-up and creation share one lock, so two simultaneous callers get the same gate.
std::shared_ptr<async::AsyncMutex> FolderReceiveTables::setup_gate_for(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  std::weak_ptr<async::AsyncMutex>& slot = setup_gates_[task_id];
  std::shared_ptr<async::AsyncMutex> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<async::AsyncMutex>();
    slot = gate;
  }
  return gate;
}

void FolderReceiveTables::forget_setup_gate(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  // A caller's own pointer keeps the gate from expiring, so it must be released first. Erasing a
  // live gate would let the next set-up make a second one and run beside the first.
  if (const auto found = setup_gates_.find(task_id); found != setup_gates_.end() && found->second.expired()) {
    setup_gates_.erase(found);
  }
}

FolderReceiveTables::Sizes FolderReceiveTables::sizes() {
  std::lock_guard lock(mutex_);
  return Sizes{indexes_.size(), setup_gates_.size(), resumed_roots_.size()};
}

}  // namespace varrowick
