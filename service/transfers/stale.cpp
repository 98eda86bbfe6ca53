#include "service/transfers/stale.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/manifest.hpp"
#include "core/utf8.hpp"
#include "service/transfers/registry.hpp"

namespace varrowick {

namespace fs = std::filesystem;

namespace {

auto stale_logger() {
  static const auto instance = log::get("varrowick_service::transfers");
  return instance;
}

// How long the clean-up waits for its turn at the live map. Its holders keep
// it for one map operation, so only a holder that cannot go on (a runtime
// that stopped) lets this pass.
constexpr std::chrono::seconds LIVE_MAP_WAIT{1};

// A name that is nothing but the suffix (".manifest") belongs to no file of
// ours, so it never counts as one.
bool has_suffix_after_stem(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

bool is_utf8(const std::string& name) { return utf8::lossy(name) == name; }

std::string shown(const fs::path& path) { return log::escape(path.string()); }

enum class ManifestVerdict {
  Orphan,      // readable, and its task is neither live nor mentioned
  Unreadable,  // no valid header
  Kept,        // its task is live or mentioned, or the look-up failed
};

struct ManifestLook {
  ManifestVerdict verdict;
  std::string task_id;  // when readable
  std::string error;    // when unreadable
};

ManifestLook look_at_manifest(const Database& db, const fs::path& path, const LiveTasks& live) {
  auto header = ChunkManifest::read_header(path);
  if (!header) return {ManifestVerdict::Unreadable, {}, header.error().display()};
  std::string task_id = std::move(header->task_id);
  // A task id as long as its field may have been cut when it was written,
  // so no exact look-up can clear it.
  if (live.contains(task_id) || task_id.size() >= ManifestHeader::TASK_ID_LEN) {
    return {ManifestVerdict::Kept, std::move(task_id), {}};
  }
  const auto mentioned = task_has_message(db, task_id);
  if (!mentioned || *mentioned) return {ManifestVerdict::Kept, std::move(task_id), {}};
  return {ManifestVerdict::Orphan, std::move(task_id), {}};
}

// Removes `path` when it is a regular file (a link of that name stays);
// failures are ignored.
void remove_regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
}

// Everything an orphan tree holds: its files, and its directories with each
// parent before its children (the root first).
struct OrphanTree {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
};

// The tree under `root` when it is an orphan; walked with a list rather than
// by recursion, so a deep tree cannot exhaust the stack.
std::optional<OrphanTree> collect_orphan_tree(const Database& db, const fs::path& root, const LiveTasks& live) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return std::nullopt;
  OrphanTree tree;
  tree.dirs.push_back(root);
  for (std::size_t next = 0; next < tree.dirs.size(); ++next) {
    const fs::path dir = tree.dirs[next];  // a copy: the list grows below
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      std::error_code status_error;
      const fs::file_status status = it->symlink_status(status_error);
      if (status_error) return std::nullopt;
      if (fs::is_directory(status)) {
        tree.dirs.push_back(path);
        continue;
      }
      const std::string name = path.filename().string();
      if (name.empty() || !is_utf8(name) || !fs::is_regular_file(status)) return std::nullopt;
      if (has_suffix_after_stem(name, MANIFEST_SUFFIX)) {
        if (look_at_manifest(db, path, live).verdict == ManifestVerdict::Kept) return std::nullopt;
      } else if (!has_suffix_after_stem(name, PARTIAL_SUFFIX)) {
        return std::nullopt;
      }
      tree.files.push_back(path);
    }
    if (ec) return std::nullopt;
  }
  return tree;
}

// Removes exactly what the walk found, deepest directories first; anything
// added since makes a directory removal fail, and that ends it.
Result<void> remove_tree(const OrphanTree& tree) {
  std::error_code ec;
  for (const fs::path& file : tree.files) {
    fs::remove(file, ec);
    if (ec) return tl::unexpected(VarrowickError::io(ec, shown(file)));
  }
  for (auto dir = tree.dirs.rbegin(); dir != tree.dirs.rend(); ++dir) {
    fs::remove(*dir, ec);
    if (ec) return tl::unexpected(VarrowickError::io(ec, shown(*dir)));
  }
  return {};
}

// A manifest at the top of the receive directory, with the partial file of
// the same name beside it; 1 when both went.
std::uint64_t settle_manifest(const Database& db, const fs::path& path, const LiveTasks& live) {
  const std::string name = path.filename().string();
  const fs::path partial = path.parent_path() / name.substr(0, name.size() - std::string_view(".manifest").size());
  const ManifestLook look = look_at_manifest(db, path, live);
  switch (look.verdict) {
    case ManifestVerdict::Kept:
      return 0;
    case ManifestVerdict::Unreadable:
      // It may be the manifest a running receive is writing right now.
      if (!live.empty()) return 0;
      stale_logger()->warn("Removing unreadable manifest {}: {}", shown(path), look.error);
      remove_regular_file(path);
      remove_regular_file(partial);
      return 1;
    case ManifestVerdict::Orphan:
      remove_regular_file(path);
      remove_regular_file(partial);
      stale_logger()->info("Removed orphan partial: {} (task_id {} not in DB)", shown(path), log::escape(look.task_id));
      return 1;
  }
  return 0;
}

// A directory at the top of the receive directory; 1 when its orphan tree
// went (an empty directory is not counted).
std::uint64_t settle_directory(const Database& db, const fs::path& path, const LiveTasks& live) {
  std::error_code ec;
  if (fs::directory_iterator(path, ec) == fs::directory_iterator() && !ec) {
    fs::remove(path, ec);
    stale_logger()->info("Removed empty orphan dir {}", shown(path));
    return 0;
  }
  const auto tree = collect_orphan_tree(db, path, live);
  if (!tree) return 0;
  if (auto removed = remove_tree(*tree); !removed) {
    stale_logger()->warn("Failed to remove orphan folder {}: {}", shown(path), removed.error().display());
    return 0;
  }
  stale_logger()->info("Removed orphan folder subtree {} (no manifest references in DB)", shown(path));
  return 1;
}

}  // namespace

Result<bool> task_has_message(const Database& db, std::string_view task_id) {
  auto own = db.find_messages_by_task_id(task_id, std::nullopt, 1);
  if (!own) return tl::unexpected(std::move(own).error());
  if (!own->empty()) return !rules_out_retry(own->front().status);
  auto folder = db.find_folder_parent(task_id);
  if (!folder) return tl::unexpected(std::move(folder).error());
  if (!*folder) return false;
  auto of_folder = db.find_messages_by_task_id(**folder, std::nullopt, 1);
  if (!of_folder) return tl::unexpected(std::move(of_folder).error());
  return !of_folder->empty() && !rules_out_retry(of_folder->front().status);
}

std::uint64_t remove_orphan_partials(const Database& db, const fs::path& receive_dir, const LiveTasks& live) {
  std::uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(receive_dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name.empty() || !is_utf8(name)) continue;
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_regular_file(status) && has_suffix_after_stem(name, MANIFEST_SUFFIX)) {
      removed += settle_manifest(db, path, live);
    } else if (fs::is_directory(status) && live.empty()) {
      removed += settle_directory(db, path, live);
    }
  }
  return removed;
}

// --- the clean-up of what an earlier run left -------------------------------------------

Result<std::vector<std::string>> TransferRegistry::live_task_ids() const {
  auto ids = transfers_->blocking_task_ids(LIVE_MAP_WAIT);
  if (!ids) {
    return fail(error::Io{std::make_error_code(std::errc::resource_unavailable_try_again), "live transfer map busy"});
  }
  return std::move(*ids);
}

Result<std::uint64_t> TransferRegistry::fix_stale_transfers() const {
  auto live = live_task_ids();
  if (!live) return tl::unexpected(std::move(live).error());
  auto interrupted = parts_.db->mark_stale_sending_as_interrupted(*live);
  if (!interrupted) return tl::unexpected(std::move(interrupted).error());
  auto expired = parts_.db->expire_pending_files(std::nullopt, *live);
  if (!expired) return tl::unexpected(std::move(expired).error());
  const LiveTasks live_set(live->begin(), live->end());
  const std::uint64_t removed = remove_orphan_partials(*parts_.db, parts_.storage->receive_dir(), live_set);
  return static_cast<std::uint64_t>(*interrupted) + static_cast<std::uint64_t>(*expired) + removed;
}

}  // namespace varrowick
