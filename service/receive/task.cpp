// Receive task set-up: the first BeginFile of a task finds its accepted
// offer, chooses the names on disk, resumes or creates the chunk manifest
// and registers the receive-file context; later BeginFiles get views of it.

#include "service/receive/task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/async/mutex.hpp"
#include "core/beneath.hpp"
#include "core/fd_guard.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/message_status.hpp"
#include "core/parallel_transfer/records.hpp"
#include "core/storage.hpp"
#include "core/time.hpp"
#include "service/receive/folder.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

auto logger() { return log::get("varrowick_service::api"); }

constexpr std::uint32_t OFFER_SEARCH_ROWS = 50;
constexpr std::uint32_t NAME_ATTEMPTS = 9999;
constexpr std::string_view DOWNLOADING = ".downloading";
constexpr std::string_view MANIFEST_SUFFIX = ".downloading.manifest";

// A partial file's name has exactly one ".downloading" and its manifest one
// ".manifest" more; a saved name never ends in either (see
// single_file_saved_name), so stripping one suffix gives the saved name back.
std::string strip_one(std::string text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

// The offer a task's slots may fill.
struct FoundOffer {
  std::string file_name;
  std::uint64_t size = 0;
  std::string message_id;
  std::string session_id;
  std::optional<std::string> parent_task_id;
  std::optional<fs::path> folder_root;  // a folder child: the folder's root on disk
  // A folder child whose folder went on in an earlier root and that has
  // not settled yet: a finished file of its own found there is taken as
  // received.
  bool finished_counts = false;
  std::shared_ptr<Receiver::FolderSetupCache> folder_setup;  // a folder child: what its siblings learnt
  // A folder child seen for the first time in a root its folder's own
  // acceptance made: not settled, no ended receive of it in the live map.
  // Nothing of it can be on disk yet, so its set-up makes its files
  // exclusively instead of looking for them first.
  bool fresh_child = false;
};

// Single-file offers of the task that this device accepted, newest first.
Result<std::vector<FoundOffer>> accepted_single_offers(const Database& db, const std::string& task_id) {
  auto rows = db.find_messages_by_task_id(task_id, std::nullopt, OFFER_SEARCH_ROWS);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  std::vector<FoundOffer> found;
  for (const MessageRecord& row : *rows) {
    if (row.msg_type != "file" || row.direction != "incoming" || refuses_chunks(row.status)) continue;
    const auto payload = nlohmann::json::parse(row.payload_json, nullptr, false);
    if (!payload.is_object()) continue;
    const auto task = payload.find("task_id");
    if (task == payload.end() || !task->is_string() || task->get<std::string>() != task_id) continue;
    if (const auto folder = payload.find("is_folder"); folder != payload.end() && *folder == true) continue;
    const auto accepted = payload.find(std::string(RECV_ACCEPTED_KEY));
    if (accepted == payload.end() || *accepted != true) continue;
    const auto name = payload.find("file_name");
    const auto size = payload.find("file_size");
    if (name == payload.end() || !name->is_string()) continue;
    const std::string file_name = name->get<std::string>();
    if (auto valid = storage::validate_relative_path(file_name); !valid) {
      logger()->warn("Rejecting single-file offer with unsafe file_name=\"{}\": {}", log::escape(file_name),
                     valid.error().display());
      continue;
    }
    if (size == payload.end() || !size->is_number_unsigned()) continue;
    found.push_back(
        FoundOffer{file_name, size->get<std::uint64_t>(), row.id, row.session_id, std::nullopt, {}, false, nullptr});
  }
  return found;
}

struct FolderChild {
  std::string parent;
  std::string path;
  std::uint64_t size = 0;
  std::string session_id;
};

}  // namespace

// A folder manifest's "files" entries by child task id: for each id the
// first entry whose "path" is text and whose "size" is an unsigned integer.
struct Receiver::FolderChildIndex {
  struct Entry {
    std::string path;
    std::uint64_t size = 0;
  };
  std::unordered_map<std::string, Entry> by_task;

  // `error::FileWriteFailed` when a child, or all of them together, declare
  // more than `folder_size` bytes.
  [[nodiscard]] Result<void> check_within(std::uint64_t folder_size) const {
    api::ChildSizeBound bound(folder_size);
    for (const auto& [id, entry] : by_task) {
      if (auto within = bound.add(entry.path, entry.size); !within) return within;
    }
    return {};
  }

  static FolderChildIndex of(const nlohmann::json& manifest) {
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
};

std::shared_ptr<const Receiver::FolderChildIndex> Receiver::cached_folder_child_index(
    const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent) {
  if (!parent) return nullptr;
  std::lock_guard lock(folder_setup_mutex_);
  const auto found = folder_child_indexes_.find(parent_task_id);
  if (found == folder_child_indexes_.end() || found->second.parent.lock() != parent) return nullptr;
  return found->second.index;
}

// Learnt by the first child set-up that needs it and read by the others:
// the name rules of the folder's volume. Guarded by its own mutex (set-ups
// run on the blocking pool, several at once).
struct Receiver::FolderSetupCache {
  std::mutex mutex;
  std::optional<storage::NameRules> rules;  // guarded by mutex
};

std::optional<Receiver::KnownFolderChild> Receiver::known_folder_child(const std::string& child_task_id) {
  std::lock_guard lock(folder_setup_mutex_);
  for (const auto& [parent_task_id, entry] : folder_child_indexes_) {
    if (!entry.index || !entry.index->by_task.contains(child_task_id)) continue;
    if (std::shared_ptr<Transfer> parent = entry.parent.lock())
      return KnownFolderChild{parent_task_id, std::move(parent)};
  }
  return std::nullopt;
}

std::shared_ptr<Receiver::FolderSetupCache> Receiver::folder_setup_cache(const std::string& parent_task_id,
                                                                         const std::shared_ptr<Transfer>& parent) {
  std::lock_guard lock(folder_setup_mutex_);
  const auto found = folder_child_indexes_.find(parent_task_id);
  if (found == folder_child_indexes_.end() || found->second.parent.lock() != parent) return nullptr;
  return found->second.setup;
}

void Receiver::store_folder_child_index(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                        std::shared_ptr<const FolderChildIndex> index) {
  std::lock_guard lock(folder_setup_mutex_);
  std::erase_if(folder_child_indexes_, [](const auto& entry) { return entry.second.parent.expired(); });
  FolderChildIndexEntry& entry = folder_child_indexes_[parent_task_id];
  // Two first children may both have built one; the first stays, with the
  // directories already recorded for it.
  if (entry.index && entry.parent.lock() == parent) return;
  entry = FolderChildIndexEntry{parent, std::move(index), {}, std::make_shared<FolderSetupCache>()};
}

void Receiver::forget_folder(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent) {
  std::lock_guard lock(folder_setup_mutex_);
  if (const auto found = folder_child_indexes_.find(parent_task_id);
      found != folder_child_indexes_.end() && found->second.parent.lock() == parent) {
    folder_child_indexes_.erase(found);
  }
  if (const auto found = resumed_folder_roots_.find(parent_task_id);
      found != resumed_folder_roots_.end() && found->second.lock() == parent) {
    resumed_folder_roots_.erase(found);
  }
}

Receiver::TableSizes Receiver::table_sizes() {
  TableSizes sizes;
  {
    std::lock_guard lock(recv_mutex_);
    sizes.slot_deaths = slot_deaths_.size();
  }
  std::lock_guard lock(folder_setup_mutex_);
  sizes.folder_indexes = folder_child_indexes_.size();
  sizes.setup_gates = recv_setup_gates_.size();
  sizes.resumed_roots = resumed_folder_roots_.size();
  return sizes;
}

void Receiver::note_folder_root(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                bool resumed) {
  std::lock_guard lock(folder_setup_mutex_);
  std::erase_if(resumed_folder_roots_, [](const auto& entry) { return entry.second.expired(); });
  if (resumed) {
    resumed_folder_roots_[parent_task_id] = parent;
  } else {
    resumed_folder_roots_.erase(parent_task_id);
  }
}

bool Receiver::folder_root_resumed(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent) {
  std::lock_guard lock(folder_setup_mutex_);
  const auto found = resumed_folder_roots_.find(parent_task_id);
  return found != resumed_folder_roots_.end() && found->second.lock() == parent;
}

std::shared_ptr<async::AsyncMutex> Receiver::recv_setup_gate_for(const std::string& task_id) {
  std::lock_guard lock(folder_setup_mutex_);
  std::weak_ptr<async::AsyncMutex>& slot = recv_setup_gates_[task_id];
  std::shared_ptr<async::AsyncMutex> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<async::AsyncMutex>();
    slot = gate;
  }
  return gate;
}

void Receiver::forget_recv_setup_gate(const std::string& task_id) {
  std::lock_guard lock(folder_setup_mutex_);
  if (const auto found = recv_setup_gates_.find(task_id); found != recv_setup_gates_.end() && found->second.expired()) {
    recv_setup_gates_.erase(found);
  }
}

namespace {

// The child's entry in its folder's manifest: from `index` when the folder
// already has one, else from the stored manifest (then `built` receives the
// index made of it, and the call blocks). `session` is the folder's session
// as read from the database with the child's parent.
Result<FolderChild> find_folder_child(const Database& db, const std::string& task_id, const std::string& parent_id,
                                      const Receiver::FolderChildIndex* index,
                                      const Result<std::optional<std::string>>& session,
                                      std::shared_ptr<const Receiver::FolderChildIndex>& built) {
  if (index == nullptr) {
    auto manifest = db.get_folder_manifest(parent_id);
    if (!manifest) return tl::unexpected(std::move(manifest.error()));
    if (!*manifest) return fail(error::TaskNotFound{fmt::format("folder_manifests missing for parent {}", parent_id)});
    built = std::make_shared<const Receiver::FolderChildIndex>(Receiver::FolderChildIndex::of(**manifest));
    index = built.get();
  }
  const auto entry = index->by_task.find(task_id);
  if (entry == index->by_task.end()) {
    return fail(error::TaskNotFound{fmt::format("child {} not in manifest of {}", task_id, parent_id)});
  }
  if (!session) return tl::unexpected(session.error());
  if (!*session) {
    // With a cached index, a missing row means the manifest itself is gone.
    if (!built) return fail(error::TaskNotFound{fmt::format("folder_manifests missing for parent {}", parent_id)});
    return fail(error::TaskNotFound{fmt::format("parent folder offer session missing for {}", task_id)});
  }
  return FolderChild{parent_id, entry->second.path, entry->second.size, **session};
}

struct Built {
  std::shared_ptr<Transfer> ctx;
  TransferProgress initial;
  async::WatchReceiver<TransferProgress> progress_rx;
  bool made_new = false;                              // its manifest and partial file were made here, exclusively
  std::optional<parallel_transfer::RecvShare> share;  // the asking slot's, prepared with the files
};

// The partial file of a new folder child, created exclusively in the
// directory open at `dir_fd`: an entry already there is no file of this
// receive, and is never written into. Its write descriptor, which the
// file's committer keeps to the rename.
Result<int> claim_partial_file(int dir_fd, const fs::path& partial) {
  const int fd =
      ::openat(dir_fd, partial.filename().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == EEXIST) {
    return fail(error::FileWriteFailed{
        fmt::format("partial file \"{}\" already exists and is not this receive's", log::escape(partial.string()))});
  }
  return tl::unexpected(VarrowickError::io_from_errno(err, "create partial file"));
}

// Whether the manifest `name` in the directory open at `dir_fd` is the one
// of a finished receive of `task_id` whose file of `size` bytes was renamed
// into place: every chunk acked, its own task and size. Blocking.
bool finish_was_cut_after_rename(int dir_fd, const fs::path& name, const std::string& task_id, std::uint64_t size) {
  auto manifest = ChunkManifest::open_existing(dir_fd, name);
  if (!manifest || manifest->header().task_id != task_id || manifest->header().file_size != size) return false;
  auto complete = manifest->is_complete();
  return complete && *complete;
}

// What lies at `name` in the directory open at `dir_fd`, as lstat sees it:
// none when nothing is there, the errno of any other failure.
tl::expected<std::optional<struct stat>, int> entry_at(int dir_fd, const fs::path& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return tl::unexpected(errno);
}

bool present_at(int dir_fd, const fs::path& name) {
  auto entry = entry_at(dir_fd, name);
  return !entry || entry->has_value();
}

// Names, manifest and context of a task whose offer is known. Blocking.
// `live_manifests`: the manifests of the receives running now, which a
// set-up never takes for damaged ones of its own.
//
// Every file of the task lies in one directory, reached from the directory
// the file lands in (a single file's) or its folder's base without
// following a link; every file operation is made relative to it. A failure
// to open or read (an errno) fails this attempt with its cause and leaves
// the partial file and the manifest as they are: only a manifest read whole
// and found malformed is replaced.
Result<Built> build_recv_context(const ServiceParts& service, const std::string& task_id, const FoundOffer& offer,
                                 std::optional<fs::path> save_as, const RecvTaskRequest& request,
                                 const std::set<fs::path>& live_manifests) {
  bool resumed = false;
  fs::path partial_path;
  fs::path final_path;
  fs::path manifest_path;
  fs::path root;
  std::string saved_name;
  FdGuard dir_fd;
  std::error_code ec;
  if (offer.folder_root) {
    Receiver::FolderSetupCache* const learnt = offer.folder_setup.get();
    std::optional<storage::NameRules> known_rules;
    if (learnt != nullptr) {
      std::lock_guard lock(learnt->mutex);
      known_rules = learnt->rules;
    }
    if (!known_rules) {
      known_rules = service.storage->name_rules_at(*offer.folder_root);
      if (learnt != nullptr) {
        std::lock_guard lock(learnt->mutex);
        learnt->rules = known_rules;
      }
    }
    const storage::NameRules rules = *known_rules;
    if (auto valid = storage::validate_relative_path(offer.file_name, rules); !valid) {
      logger()->warn("Rejecting folder child with unsafe relative_path=\"{}\": {}", log::escape(offer.file_name),
                     valid.error().display());
      return tl::unexpected(valid.error());
    }
    fs::path offered = *offer.folder_root / fs::path(offer.file_name);
    if (!offered.has_filename()) offered = offered.parent_path();
    // A child is named as a single file is: its saved name never ends like
    // a partial file or a manifest, so no child's partial file is the final
    // file of a sibling ("f" and "f.downloading").
    saved_name = api::single_file_saved_name(offered.filename().string());
    final_path = offered.parent_path() / saved_name;
    partial_path = offered.parent_path() / storage::partial_name_for(saved_name);
    manifest_path = StorageManager::manifest_path_for(partial_path);
    // The folder's root is one component of the path: a root replaced by a
    // link is refused as any directory inside it is.
    root = offer.folder_root->parent_path();
    auto dir = storage::open_dir_beneath(root, partial_path.parent_path(), true);
    if (!dir) {
      const auto* refusal = dir.error().as<error::FileWriteFailed>();
      const std::string why = refusal != nullptr ? refusal->message : dir.error().display();
      logger()->warn("Refusing folder child {}: {}", log::escape(task_id), why);
      return fail(error::FileWriteFailed{fmt::format("Failed to create folder child dir: {}", why)});
    }
    dir_fd = std::move(*dir);
  } else {
    const fs::path dir = save_as ? *save_as : service.storage->receive_dir();
    if (auto valid = storage::validate_relative_path(offer.file_name, service.storage->name_rules_at(dir)); !valid) {
      logger()->warn("Rejecting single-file offer with unsafe file_name=\"{}\": {}", log::escape(offer.file_name),
                     valid.error().display());
      return tl::unexpected(valid.error());
    }
    root = dir;
    auto opened = storage::open_dir_beneath(root, dir, true);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    dir_fd = std::move(*opened);
    // The manifest this offer's file has under its own name: found damaged,
    // it can serve no resume (it no longer says whose it is), and the file
    // starts over under that name rather than beside it. One that cannot
    // be read proves nothing: this attempt fails and both files stay.
    const std::string own_manifest =
        storage::partial_name_for(api::single_file_saved_name(offer.file_name)) + ".manifest";
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(MANIFEST_SUFFIX)) continue;
      auto header = ChunkManifest::inspect(dir_fd.get(), name);
      if (!header && name == own_manifest && !live_manifests.contains(it->path())) {
        if (!header.error().damaged) {
          logger()->warn("Task {} cannot tell whether {} is its manifest: {}; this attempt fails and the files stay",
                         log::escape(task_id), log::escape(name), header.error().error.display());
          return tl::unexpected(std::move(header.error().error));
        }
        logger()->warn("Removing damaged manifest {} and its partial file before task {} starts over: {}",
                       log::escape(name), log::escape(task_id), header.error().error.display());
        ::unlinkat(dir_fd.get(), strip_one(name, ".manifest").c_str(), 0);
        (void)ChunkManifest::remove(dir_fd.get(), name);
        continue;
      }
      if (!header || header->task_id != task_id) continue;
      const std::string partial_name = strip_one(name, ".manifest");
      if (header->file_size != offer.size) {
        // Left by another offer of the same task id: its chunks do not fit
        // this file, so it is dropped with its partial data.
        logger()->warn("Discarding manifest {} of task {}: size {} differs from the offer's {}", log::escape(name),
                       log::escape(task_id), header->file_size, offer.size);
        ::unlinkat(dir_fd.get(), partial_name.c_str(), 0);
        (void)ChunkManifest::remove(dir_fd.get(), name);
        continue;
      }
      manifest_path = it->path();
      partial_path = dir / partial_name;
      // A long name's partial file is a shortened one; the header keeps the
      // saved name whole.
      saved_name = storage::partial_name_for(header->file_name) == partial_name ? header->file_name
                                                                                : strip_one(partial_name, DOWNLOADING);
      resumed = true;
      break;
    }
    // A directory that cannot be listed may hold this task's manifest.
    if (ec) {
      logger()->warn("Task {} cannot look for its manifest in {}: {}; this attempt fails", log::escape(task_id),
                     log::escape(dir.string()), ec.message());
      return tl::unexpected(VarrowickError::io(ec, "list " + dir.string()));
    }
    if (!resumed) {
      auto claimed = Receiver::downloading_file_path_in(dir, api::single_file_saved_name(offer.file_name));
      partial_path = std::move(claimed.partial_path);
      saved_name = std::move(claimed.saved_name);
      manifest_path = StorageManager::manifest_path_for(partial_path);
    }
    final_path = dir / saved_name;
  }
  const int at = dir_fd.get();
  const fs::path partial_name = partial_path.filename();
  const fs::path final_name = final_path.filename();
  const fs::path manifest_name = manifest_path.filename();

  // A child that finished before its folder broke off: its file is taken
  // back as a partial file whose chunks are all held, so the sender's
  // retry of it has nothing to send and the child settles as received.
  bool finished_before = false;
  if (offer.finished_counts && !present_at(at, partial_name) && present_at(at, manifest_name) &&
      finish_was_cut_after_rename(at, manifest_name, task_id, offer.size)) {
    // The file was put in place but its manifest outlived it (the process
    // ended between the two): what the manifest speaks for is the final file.
    logger()->info("Folder child {} was put in place before its manifest was removed; the manifest goes",
                   log::escape(task_id));
    (void)ChunkManifest::remove(at, manifest_name);
  }
  if (offer.finished_counts && !present_at(at, partial_name) && !present_at(at, manifest_name)) {
    struct stat st {};
    if (::fstatat(at, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == offer.size &&
        ::renameat(at, final_name.c_str(), at, partial_name.c_str()) == 0) {
      finished_before = true;
      logger()->info("Folder child {} was received before its folder broke off; it is not sent again",
                     log::escape(task_id));
    }
  }
  // A child that is new to a root of its folder's own cannot have a file
  // there yet: its probe waits until its manifest turns out to exist.
  const auto already_finalized = [&] {
    return fail(error::TaskNotFound{fmt::format("task {} already finalized", task_id)});
  };
  if (!offer.fresh_child && present_at(at, final_name)) return already_finalized();

  const std::uint64_t workers = request.workers ? *request.workers : service.tuning.parallel_workers();
  const bool sane_chunk = request.chunk_size >= RECV_MIN_CHUNK_SIZE && request.chunk_size <= RECV_MAX_CHUNK_SIZE;
  const std::uint64_t chunk_size =
      sane_chunk ? request.chunk_size : std::max<std::uint64_t>(1, service.tuning.parallel_chunk_size());
  const std::uint64_t chunks = std::max<std::uint64_t>(1, offer.size / chunk_size + (offer.size % chunk_size != 0));
  const auto num_workers = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(chunks, workers)));
  // No worker may be assigned more chunks than an assignment carries, so a
  // larger file could never arrive; its manifest is not made.
  const auto fits = [&]() -> Result<void> {
    if (chunks / num_workers + (chunks % num_workers != 0) <= WorkerAssignment::MAX_CHUNKS) return {};
    return fail(error::FileWriteFailed{
        fmt::format("{} bytes in chunks of {} make {} chunks, more than {} workers can be assigned", offer.size,
                    chunk_size, chunks, num_workers)});
  };
  auto create = [&]() -> Result<ChunkManifest> {
    if (auto fit = fits(); !fit) return tl::unexpected(std::move(fit.error()));
    return ChunkManifest::create(at, manifest_name, task_id, saved_name, offer.size, chunk_size, num_workers);
  };
  FdGuard partial_fd;  // held until the receive's committer takes it
  Result<ChunkManifest> manifest = fail(error::Protocol{"no manifest"});
  bool made_new = false;  // a new child's manifest and partial file, made exclusively here
  if (offer.fresh_child) {
    // The manifest first: made, it is this receive's own; there already, the
    // child has been here before and is looked at as any other.
    if (auto fit = fits(); !fit) return tl::unexpected(std::move(fit.error()));
    auto made = ChunkManifest::create_new(at, manifest_name, task_id, saved_name, offer.size, chunk_size, num_workers);
    if (!made) return tl::unexpected(std::move(made.error()));
    if (*made) {
      auto claimed = claim_partial_file(at, partial_path);
      if (!claimed) {
        (void)ChunkManifest::remove(at, manifest_name);
        return tl::unexpected(std::move(claimed.error()));
      }
      partial_fd.reset(*claimed);
      manifest = std::move(**made);
      made_new = true;
    } else if (present_at(at, final_name)) {
      return already_finalized();
    }
  }
  bool own = false;      // the manifest there is this task's
  bool damaged = false;  // there is one, read whole and found malformed
  if (!made_new && present_at(at, manifest_name)) {
    auto opened = ChunkManifest::open_existing(at, manifest_name);
    if (!opened && !opened.error().damaged) {
      logger()->warn("Task {} cannot open its manifest {}: {}; this attempt fails and the files stay",
                     log::escape(task_id), log::escape(manifest_name.string()), opened.error().error.display());
      return tl::unexpected(std::move(opened.error().error));
    }
    if (!opened) {
      damaged = true;
      logger()->warn("Task {} starts over: its manifest {} is damaged: {}", log::escape(task_id),
                     log::escape(manifest_name.string()), opened.error().error.display());
      manifest = tl::unexpected(std::move(opened.error().error));
    } else {
      manifest = std::move(*opened);
    }
    own = manifest && manifest->header().task_id == task_id;
    if (manifest && (!own || manifest->header().file_size != offer.size)) {
      manifest = fail(error::Protocol{"foreign manifest"});
    }
  }
  if (manifest && !made_new) {
    // A chunk counts as held only while the partial file holds it: one the
    // file no longer reaches (cut short, or gone), or one that lies in a
    // hole of it, is asked for again. Bytes past the offered size belong to
    // no chunk.
    std::uint64_t length = 0;
    FdGuard held;
    auto entry = entry_at(at, partial_name);
    if (!entry) {
      return tl::unexpected(
          VarrowickError::io_from_errno(entry.error(), "look at partial file " + partial_path.string()));
    }
    if (*entry && S_ISREG((*entry)->st_mode)) {
      held.reset(::openat(at, partial_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (held.get() < 0) {
        const int err = errno;
        logger()->warn("Task {} cannot open its partial file {}: {}; this attempt fails and the files stay",
                       log::escape(task_id), log::escape(partial_name.string()),
                       std::error_code(err, std::generic_category()).message());
        return tl::unexpected(VarrowickError::io_from_errno(err, "open partial file " + partial_path.string()));
      }
      length = static_cast<std::uint64_t>((*entry)->st_size);
    }
    if (length > offer.size) {
      FdGuard cut(::openat(at, partial_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (cut.get() >= 0 && ::ftruncate(cut.get(), static_cast<off_t>(offer.size)) == 0) length = offer.size;
    }
    auto back = manifest->pend_acked_unheld(length, held.get());
    if (!back) {
      logger()->warn("Task {} cannot check its manifest {}: {}; this attempt fails and the files stay",
                     log::escape(task_id), log::escape(manifest_name.string()), back.error().display());
      return tl::unexpected(std::move(back.error()));
    }
    if (*back > 0) {
      logger()->warn("Task {} resumes with {} acked chunks asked for again: its partial file holds {} bytes",
                     log::escape(task_id), *back, length);
    }
  }
  if (!manifest) {
    // A single file's new partial file was claimed with its name; a folder
    // child that does not resume, and a single file whose resume failed,
    // claim theirs here, after dropping the one their own manifest (of
    // another size, or damaged) was made for.
    const bool claim = (offer.folder_root.has_value() || resumed) && !finished_before;
    if (claim && (own || damaged)) ::unlinkat(at, partial_name.c_str(), 0);
    if (claim) {
      auto claimed = claim_partial_file(at, partial_path);
      if (!claimed) return tl::unexpected(std::move(claimed.error()));
      partial_fd.reset(*claimed);
    }
    manifest = create();
    if (!manifest && claim) ::unlinkat(at, partial_name.c_str(), 0);
    if (!manifest && finished_before) ::renameat(at, partial_name.c_str(), at, final_name.c_str());
    if (manifest && finished_before) {
      std::vector<std::uint64_t> all(manifest->total_chunks());
      for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
      auto held = manifest->set_states(all, ChunkManifest::ACKED);
      if (held) held = manifest->sync_data();
      if (!held) manifest = tl::unexpected(std::move(held.error()));
    }
  }
  if (!manifest) return tl::unexpected(std::move(manifest.error()));
  auto shared = std::make_shared<ChunkManifest>(std::move(*manifest));

  TransferProgress initial;
  initial.task_id = task_id;
  initial.completed_chunks = shared->acked_count().value_or(0);
  initial.total_chunks = shared->total_chunks();
  initial.bytes_sent = shared->acked_bytes().value_or(0);
  initial.total_bytes = offer.size;
  auto [progress_tx, progress_rx] = async::watch_channel<TransferProgress>(initial);
  auto ctx = Transfer::new_recv_file(task_id, offer.message_id, offer.session_id, offer.parent_task_id, offer.file_name,
                                     saved_name, std::move(shared), partial_path, final_path, manifest_path,
                                     std::move(progress_tx), async::CancellationToken(), partial_fd.release(),
                                     std::move(root));
  return Built{std::move(ctx), std::move(initial), std::move(progress_rx), made_new, std::nullopt};
}

}  // namespace

namespace api {

std::optional<RecvTaskState> recv_task_state_from_transfer(const Transfer& ctx,
                                                           std::shared_ptr<SlotDeaths> slot_deaths) {
  if (ctx.state.load().is_terminal()) return std::nullopt;
  const TransferKind::RecvFile* file = ctx.kind.recv_file();
  if (file == nullptr) return std::nullopt;
  return RecvTaskState{ctx.task_id,
                       file->offered_name,
                       file->saved_name,
                       ctx.message_id,
                       ctx.session_id,
                       file->parent_task_id,
                       file->manifest,
                       file->partial_path,
                       file->final_path,
                       file->manifest_path,
                       ctx.cancel,
                       file->progress_tx,
                       file->inflight_bytes,
                       file->last_byte_advance_at_ms,
                       file->watchdog_interrupted,
                       slot_deaths ? std::move(slot_deaths) : std::make_shared<SlotDeaths>(),
                       file->commits};
}

std::string single_file_saved_name(std::string_view offered) {
  std::string name = fs::path(std::string(offered)).filename().string();
  if (name.empty() || name == "." || name == "..") name = "unknown";
  // A name that looks like this side's own partial or manifest files would
  // be taken for one on resume or by the clean-up of stale files.
  if (name.ends_with(DOWNLOADING) || name.ends_with(MANIFEST_SUFFIX)) name += "_";
  return name;
}

std::string numbered_name(std::string_view name, std::uint32_t n) {
  const fs::path path(name);
  std::string stem = path.stem().string();
  std::string ext = path.extension().string();
  if (stem.empty()) {
    stem = std::string(name);
    ext.clear();
  }
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::uint64_t bytes_held_for(const fs::path& dir, std::string_view task_id, std::uint64_t size) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(MANIFEST_SUFFIX)) continue;
    auto header = ChunkManifest::read_header(it->path());
    if (!header || header->task_id != task_id || header->file_size != size) continue;
    // The space its partial file takes already: the chunks still to come
    // are written over it or beside it.
    struct stat st {};
    if (::stat((dir / strip_one(name, ".manifest")).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return std::min<std::uint64_t>(size, static_cast<std::uint64_t>(st.st_blocks) * 512);
  }
  return 0;
}

}  // namespace api

Receiver::DownloadingPath Receiver::downloading_file_path_in(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto try_claim = [&](const std::string& candidate) {
    std::error_code exists_ec;
    if (fs::exists(dir / candidate, exists_ec) || exists_ec) return false;
    const fs::path partial = dir / storage::partial_name_for(candidate);
    const int fd = ::open(partial.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  const std::string first(name);
  if (try_claim(first)) return {dir / storage::partial_name_for(first), first};
  for (std::uint32_t n = 1; n <= NAME_ATTEMPTS; ++n) {
    std::string candidate = api::numbered_name(name, n);
    if (try_claim(candidate)) return {dir / storage::partial_name_for(candidate), std::move(candidate)};
  }
  return {dir / storage::partial_name_for(first), first};
}

boost::asio::awaitable<bool> Receiver::conversation_is_with(std::string session_id, std::string device_id) const {
  if (device_id.empty()) co_return false;
  const std::shared_ptr<Session> live = co_await parts_.sessions->get_session(session_id);
  if (live && live->peer().id == device_id) co_return true;
  auto stored =
      co_await async::run_blocking(parts_.executors.blocking, [&] { return parts_.db->get_session(session_id); });
  co_return stored&&* stored && (*stored)->peer_device_id == device_id;
}

std::shared_ptr<SlotDeaths> Receiver::slot_deaths_for(const std::shared_ptr<Transfer>& ctx) {
  std::lock_guard lock(recv_mutex_);
  // Entries of ended receives go in sweeps, each once the table holds twice
  // what the last one left (64 at least): it follows the receives running
  // now, never every file ever received (an entry's weak context keeps the
  // context's memory).
  if (slot_deaths_.size() >= slot_deaths_sweep_at_) {
    std::erase_if(slot_deaths_, [](const auto& entry) { return entry.second.ctx.expired(); });
    slot_deaths_sweep_at_ = std::max(SLOT_DEATHS_SWEEP_MIN, 2 * slot_deaths_.size());
  }
  SlotDeathEntry& entry = slot_deaths_[ctx->task_id];
  if (!entry.deaths || entry.ctx.lock() != ctx) {
    entry.ctx = ctx;
    entry.deaths = std::make_shared<SlotDeaths>();
  }
  return entry.deaths;
}

void Receiver::set_recv_watch_start(RecvWatchStart start) {
  std::lock_guard lock(recv_mutex_);
  recv_watch_start_ = std::move(start);
}

boost::asio::awaitable<Result<std::shared_ptr<RecvTaskState>>> Receiver::get_or_init_recv_task_with_workers(
    RecvTaskRequest request) {
  const std::string task_id = request.task_id;
  // Set when the map holds an ended context of the task (a receive that just
  // finished or failed): its files may be on disk.
  bool ended_context = false;
  // A live task: only for a slot of the device whose conversation it is.
  auto live_view = [&]() -> boost::asio::awaitable<std::optional<Result<std::shared_ptr<RecvTaskState>>>> {
    std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task_id);
    if (!ctx) co_return std::nullopt;
    std::optional<RecvTaskState> view = api::recv_task_state_from_transfer(*ctx, slot_deaths_for(ctx));
    if (!view) {
      ended_context = true;
      co_return std::nullopt;
    }
    if (!co_await conversation_is_with(ctx->session_id, request.peer_device_id)) {
      co_return Result<std::shared_ptr<RecvTaskState>>(fail(error::TaskNotFound{task_id}));
    }
    co_return std::make_shared<RecvTaskState>(std::move(*view));
  };
  if (auto found = co_await live_view()) co_return std::move(*found);

  // One first set-up at a time per task, so two slots of a new task never
  // create its manifest twice; set-ups of different tasks do not wait for
  // each other.
  struct GateRelease {
    Receiver& receiver;
    const std::string& task_id;
    std::shared_ptr<async::AsyncMutex> gate;
    std::optional<async::AsyncMutex::Guard> guard;
    ~GateRelease() {
      guard.reset();
      gate.reset();
      receiver.forget_recv_setup_gate(task_id);
    }
  } gate{*this, task_id, recv_setup_gate_for(task_id), std::nullopt};
  gate.guard.emplace(co_await gate.gate->lock());
  if (auto found = co_await live_view()) co_return std::move(*found);

  // One trip to the database for what the task can be: its single-file
  // offers and, when it has none, the folder it is a child of with that
  // folder's session (each read is judged below, in the order of use).
  struct Stored {
    Result<std::vector<FoundOffer>> singles;
    Result<std::optional<std::string>> parent{std::nullopt};
    Result<std::optional<std::string>> folder_session{std::nullopt};
  };
  // A child of a folder whose index is cached is known without that trip:
  // its folder's live context names the session.
  std::optional<KnownFolderChild> known = known_folder_child(task_id);
  if (known && co_await registry_->find_transfer(known->parent_task_id) != known->parent) known.reset();
  Stored stored;
  if (known) {
    stored.parent = known->parent_task_id;
    stored.folder_session = known->parent->session_id;
  } else {
    stored = co_await async::run_blocking(parts_.executors.blocking, [&] {
      Stored out{accepted_single_offers(*parts_.db, task_id)};
      if (out.singles && out.singles->empty()) {
        out.parent = parts_.db->find_folder_parent(task_id);
        if (out.parent && *out.parent) out.folder_session = parts_.db->find_folder_session_id(**out.parent);
      }
      return out;
    });
  }
  auto& singles = stored.singles;
  if (!singles) co_return tl::unexpected(std::move(singles.error()));
  std::optional<FoundOffer> offer;
  for (FoundOffer& candidate : *singles) {
    if (co_await conversation_is_with(candidate.session_id, request.peer_device_id)) {
      offer = std::move(candidate);
      break;
    }
  }
  if (!offer && !singles->empty()) {
    logger()->warn("Refusing slot for task {}: the offer belongs to another device's conversation",
                   log::escape(task_id));
    co_return fail(error::TaskNotFound{task_id});
  }
  if (!offer) {
    const auto& parent_id = stored.parent;
    if (!parent_id) co_return tl::unexpected(parent_id.error());
    if (!*parent_id) co_return fail(error::TaskNotFound{task_id});
    std::shared_ptr<Transfer> parent = co_await registry_->find_transfer(**parent_id);
    const std::shared_ptr<const FolderChildIndex> cached = cached_folder_child_index(**parent_id, parent);
    std::shared_ptr<const FolderChildIndex> built;
    auto lookup = [&] {
      return find_folder_child(*parts_.db, task_id, **parent_id, cached.get(), stored.folder_session, built);
    };
    // With the folder's index at hand the child is found without a hop.
    Result<FolderChild> child;
    if (cached) {
      child = lookup();
    } else {
      child = co_await async::run_blocking(parts_.executors.blocking, lookup);
    }
    if (!child) co_return tl::unexpected(std::move(child.error()));
    // The parent as it stands after the lookup.
    if (!cached) parent = co_await registry_->find_transfer(child->parent);
    if (!parent) co_return fail(error::TaskNotFound{fmt::format("folder parent {} not accepted", child->parent)});
    if (parent->state.load().is_terminal()) {
      co_return fail(error::TaskNotFound{
          fmt::format("folder parent {} already terminal \u2014 late worker rejected", child->parent)});
    }
    const TransferKind::RecvFolder* folder = parent->kind.recv_folder();
    if (folder == nullptr)
      co_return fail(error::TaskNotFound{fmt::format("ctx for {} is not RecvFolder", child->parent)});
    if (!co_await conversation_is_with(parent->session_id, request.peer_device_id)) {
      logger()->warn("Refusing slot for folder child {}: the folder belongs to another device's conversation",
                     log::escape(task_id));
      co_return fail(error::TaskNotFound{task_id});
    }
    if (built) {
      // A manifest read afresh may have changed since the folder was
      // accepted: its children must still fit the accepted size.
      if (auto within = built->check_within(folder->total_bytes); !within) {
        logger()->warn("Rejecting folder child {} of {}: {}", log::escape(task_id), log::escape(child->parent),
                       within.error().display());
        co_return tl::unexpected(std::move(within.error()));
      }
      store_folder_child_index(child->parent, parent, std::move(built));
    }
    const bool settled =
        folder->child_outcomes.with_lock([&](const auto& outcomes) { return outcomes.contains(task_id); });
    const bool resumed_root = folder_root_resumed(child->parent, parent);
    offer = FoundOffer{child->path,
                       child->size,
                       parent->message_id,
                       parent->session_id,
                       child->parent,
                       folder->folder_path,
                       !settled && resumed_root,
                       folder_setup_cache(child->parent, parent),
                       !settled && !resumed_root && !ended_context};
  }

  std::optional<fs::path> save_as;
  if (!offer->parent_task_id) {
    auto lock = co_await save_as_targets_->lock.lock();
    if (auto it = save_as_targets_->by_task.find(task_id); it != save_as_targets_->by_task.end()) {
      save_as = std::move(it->second);
      save_as_targets_->by_task.erase(it);
    }
  }
  // A single file's set-up looks at the other manifests of its directory.
  std::set<fs::path> live_manifests;
  if (!offer->parent_task_id) {
    for (const std::shared_ptr<Transfer>& live : co_await registry_->live_contexts()) {
      if (const TransferKind::RecvFile* file = live->kind.recv_file()) live_manifests.insert(file->manifest_path);
    }
  }
  auto built = co_await async::run_blocking(parts_.executors.blocking, [&] {
    auto made = build_recv_context(parts_, task_id, *offer, save_as, request, live_manifests);
    // Files made here exclusively are no other receive's: the asking slot's
    // share is prepared in the same trip (a failure is left to the slot,
    // which prepares it again and reports it).
    const TransferKind::RecvFile* file = made ? made->ctx->kind.recv_file() : nullptr;
    if (file != nullptr && made->made_new && request.workers && request.worker_id < *request.workers) {
      if (auto share = parallel_transfer::prepare_recv_share(*file->commits, *request.workers, request.worker_id)) {
        made->share = std::move(*share);
      }
    }
    return made;
  });
  if (!built) {
    const VarrowickError& error = built.error();
    // A task that is gone or done is only refused; anything else failed on
    // this device and ends the receive on its cause (the files stay).
    const bool refused_only = error.kind() == ErrorKind::TaskNotFound || error.kind() == ErrorKind::Cancelled;
    if (request.end_on_fault && !refused_only) {
      std::string code = api::local_fault_code(error).value_or("FILE_WRITE_FAILED");
      logger()->warn("Receive of task {} cannot be set up ({}): {}", log::escape(task_id), code, error.display());
      if (offer->parent_task_id && !api::is_fatal_local_io_code(code)) {
        // Something in the way of this child alone (a link, a file that is
        // not this receive's): the child fails, its siblings go on, and the
        // folder ends once they settle.
        co_await notify_recv_folder_child_settled(*offer->parent_task_id, task_id, 0, false);
      } else {
        LocalFault fault{task_id, offer->message_id, offer->session_id, offer->parent_task_id, std::move(code)};
        co_await fail_receive_on_local_fault(std::move(fault), false);
      }
    }
    co_return tl::unexpected(std::move(built.error()));
  }
  if (!offer->parent_task_id) {
    AppEvent event{AppEvent::TransferProgress{built->initial}};
    parts_.broadcast(std::move(event));
  }
  // A live receive of the task registered meanwhile (not by a set-up:
  // those are gated) is joined instead.
  std::function<bool(const Transfer&)> registered_meanwhile = [](const Transfer& held) {
    return held.kind.recv_file() != nullptr && !held.state.load().is_terminal();
  };
  // The peer may have cancelled since the offer was read above: its cancel,
  // finding no context, stores its status under the map's read side, so it
  // is either seen here, under the write side, or finds this context.
  std::function<boost::asio::awaitable<bool>()> still_offered;
  if (!offer->parent_task_id) {
    still_offered = [this, message_id = offer->message_id]() -> boost::asio::awaitable<bool> {
      co_return !co_await async::run_blocking(parts_.executors.blocking, [&] {
        auto rows = parts_.db->get_messages_by_ids({message_id});
        return rows && !rows->empty() && refuses_chunks(rows->front().status);
      });
    };
  }
  std::shared_ptr<Transfer> ctx =
      co_await registry_->insert_transfer_unless(built->ctx, std::move(registered_meanwhile), std::move(still_offered));
  const bool withdrawn = ctx == nullptr;
  if (withdrawn) {
    logger()->info("Refusing slot for task {}: the offer ended while its receive was being set up",
                   log::escape(task_id));
    const TransferKind::RecvFile* file = built->ctx->kind.recv_file();
    co_await async::run_blocking(parts_.executors.blocking, [file] { file->remove_partial_data(); });
    co_return fail(error::TaskNotFound{task_id});
  }
  std::optional<RecvTaskState> view = api::recv_task_state_from_transfer(*ctx, slot_deaths_for(ctx));
  if (!view) co_return fail(error::TaskNotFound{task_id});
  auto shared = std::make_shared<RecvTaskState>(std::move(*view));
  if (ctx == built->ctx) {
    // A file whose row ended (its receive was interrupted, or failed) is
    // moving again: its row says so from the first BeginFile on, not only
    // once the file is done.
    if (!offer->parent_task_id) {
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        auto rows = parts_.db->get_messages_by_ids({offer->message_id});
        if (!rows || rows->empty() || !is_final(rows->front().status)) return;
        TransferRegistry::update_status_and_emit(
            *parts_.db, parts_.events,
            {.message_id = offer->message_id, .session_id = offer->session_id, .status = MessageStatus::Transferring});
      });
    }
    shared->share = std::move(built->share);
    RecvWatchStart start;
    {
      std::lock_guard lock(recv_mutex_);
      start = recv_watch_start_;
    }
    if (start) start(shared_from_this(), shared, std::move(built->progress_rx));
  }
  co_return shared;
}

}  // namespace varrowick
