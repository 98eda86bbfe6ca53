#include "service/receive/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/beneath.hpp"
#include "core/fd_guard.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/manifest.hpp"
#include "core/storage.hpp"
#include "service/receive/disk_names.hpp"
#include "service/receive/setup_plan.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

auto setup_logger() { return log::get("varrowick_service::api"); }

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

// The name rules of the volume a folder child lands on: learnt once by the
// first of its siblings that needs them, or looked up for it. Blocking.
storage::NameRules folder_rules(const ServiceParts& service, const FoundOffer& offer) {
  FolderSetupCache* const learnt = offer.folder_setup.get();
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
  return *known_rules;
}

// A single file's names: those of its manifest found in its directory
// (`resumed`), else a free name claimed with its empty partial file. On the
// way the manifests the plan drops go, each with its partial file.
Result<api::RecvFileNames> single_file_names(const api::RecvSetupPlan& plan, int dir_fd,
                                             const std::set<fs::path>& live_manifests, bool& resumed) {
  const std::string& task_id = plan.task_id;
  const fs::path& dir = plan.dir;
  api::RecvFileNames names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!api::is_manifest_name(name)) continue;
    auto header = ChunkManifest::inspect(dir_fd, name);
    const api::ListedManifestVerdict verdict =
        api::judge_listed_manifest(plan, name, header, live_manifests.contains(it->path()));
    using Kind = api::ListedManifestVerdict::Kind;
    switch (verdict.kind) {
      case Kind::Skip:
        continue;
      case Kind::Fail:
        setup_logger()->warn(
            "Task {} cannot tell whether {} is its manifest: {}; this attempt fails and the files stay",
            log::escape(task_id), log::escape(name), header.error().error.display());
        return tl::unexpected(std::move(header.error().error));
      case Kind::DropDamaged:
        setup_logger()->warn("Removing damaged manifest {} and its partial file before task {} starts over: {}",
                             log::escape(name), log::escape(task_id), header.error().error.display());
        ::unlinkat(dir_fd, verdict.partial_name.c_str(), 0);
        (void)ChunkManifest::remove(dir_fd, name);
        continue;
      case Kind::DropOtherSize:
        setup_logger()->warn("Discarding manifest {} of task {}: size {} differs from the offer's {}",
                             log::escape(name), log::escape(task_id), header->file_size, plan.size);
        ::unlinkat(dir_fd, verdict.partial_name.c_str(), 0);
        (void)ChunkManifest::remove(dir_fd, name);
        continue;
      case Kind::Resume:
        break;
    }
    names.manifest_path = it->path();
    names.partial_path = dir / verdict.partial_name;
    names.saved_name = verdict.saved_name;
    resumed = true;
    break;
  }
  // A directory that cannot be listed may hold this task's manifest.
  if (ec) {
    setup_logger()->warn("Task {} cannot look for its manifest in {}: {}; this attempt fails", log::escape(task_id),
                         log::escape(dir.string()), ec.message());
    return tl::unexpected(VarrowickError::io(ec, "list " + dir.string()));
  }
  if (!resumed) {
    auto claimed = api::downloading_file_path_in(dir, plan.wanted_name);
    names.partial_path = std::move(claimed.partial_path);
    names.saved_name = std::move(claimed.saved_name);
    names.manifest_path = StorageManager::manifest_path_for(names.partial_path);
  }
  names.final_path = dir / names.saved_name;
  return names;
}

}  // namespace

Result<RecvSetup> set_up_recv_task(const ServiceParts& service, const std::string& task_id, const FoundOffer& offer,
                                   std::optional<fs::path> save_as, const RecvTaskRequest& request,
                                   const std::set<fs::path>& live_manifests) {
  api::RecvSetupFacts facts;
  facts.task_id = task_id;
  facts.file_name = offer.file_name;
  facts.size = offer.size;
  if (offer.folder_root) {
    facts.folder_root = offer.folder_root;
    facts.child_settled = offer.child_settled;
    facts.root_resumed = offer.root_resumed;
    facts.ended_context = offer.ended_context;
    facts.rules = folder_rules(service, offer);
  } else {
    facts.landing_dir = save_as ? *save_as : service.storage->receive_dir();
    facts.rules = service.storage->name_rules_at(facts.landing_dir);
  }
  facts.workers = request.workers ? *request.workers : service.tuning.parallel_workers();
  facts.chunk_size = api::is_sane_chunk_size(request.chunk_size)
                         ? request.chunk_size
                         : std::max<std::uint64_t>(1, service.tuning.parallel_chunk_size());
  auto planned = api::plan_recv_setup(facts);
  if (!planned) {
    if (offer.folder_root) {
      setup_logger()->warn("Rejecting folder child with unsafe relative_path=\"{}\": {}", log::escape(offer.file_name),
                           planned.error().display());
    } else {
      setup_logger()->warn("Rejecting single-file offer with unsafe file_name=\"{}\": {}", log::escape(offer.file_name),
                           planned.error().display());
    }
    return tl::unexpected(std::move(planned.error()));
  }
  const api::RecvSetupPlan& plan = *planned;
  using Start = api::RecvSetupPlan::Start;

  bool resumed = false;
  api::RecvFileNames names;
  FdGuard dir_fd;
  if (plan.folder_child()) {
    names = *plan.names;
    auto dir = storage::open_dir_beneath(plan.root, plan.dir, true);
    if (!dir) {
      const auto* refusal = dir.error().as<error::FileWriteFailed>();
      const std::string why = refusal != nullptr ? refusal->message : dir.error().display();
      setup_logger()->warn("Refusing folder child {}: {}", log::escape(task_id), why);
      return fail(error::FileWriteFailed{fmt::format("Failed to create folder child dir: {}", why)});
    }
    dir_fd = std::move(*dir);
  } else {
    auto opened = storage::open_dir_beneath(plan.root, plan.dir, true);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    dir_fd = std::move(*opened);
    auto found = single_file_names(plan, dir_fd.get(), live_manifests, resumed);
    if (!found) return tl::unexpected(std::move(found.error()));
    names = std::move(*found);
  }
  const std::string& saved_name = names.saved_name;
  const fs::path& partial_path = names.partial_path;
  const int at = dir_fd.get();
  const fs::path partial_name = partial_path.filename();
  const fs::path final_name = names.final_path.filename();
  const fs::path manifest_name = names.manifest_path.filename();

  // A child that finished before its folder broke off: its file is taken
  // back as a partial file whose chunks are all held, so the sender's
  // retry of it has nothing to send and the child settles as received.
  bool finished_before = false;
  const bool take_back = plan.start == Start::TakeBackFinished;
  if (take_back && !present_at(at, partial_name) && present_at(at, manifest_name) &&
      finish_was_cut_after_rename(at, manifest_name, task_id, offer.size)) {
    // The file was put in place but its manifest outlived it (the process
    // ended between the two): what the manifest speaks for is the final file.
    setup_logger()->info("Folder child {} was put in place before its manifest was removed; the manifest goes",
                         log::escape(task_id));
    (void)ChunkManifest::remove(at, manifest_name);
  }
  if (take_back && !present_at(at, partial_name) && !present_at(at, manifest_name)) {
    struct stat st {};
    if (::fstatat(at, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == offer.size &&
        ::renameat(at, final_name.c_str(), at, partial_name.c_str()) == 0) {
      finished_before = true;
      setup_logger()->info("Folder child {} was received before its folder broke off; it is not sent again",
                           log::escape(task_id));
    }
  }
  // A child that is new to a root of its folder's own cannot have a file
  // there yet: its probe waits until its manifest turns out to exist.
  const auto already_finalized = [&] {
    return fail(error::TaskNotFound{fmt::format("task {} already finalized", task_id)});
  };
  if (plan.start != Start::MakeExclusively && present_at(at, final_name)) return already_finalized();

  auto create = [&]() -> Result<ChunkManifest> {
    if (auto fit = plan.fits(); !fit) return tl::unexpected(std::move(fit.error()));
    return ChunkManifest::create(at, manifest_name, task_id, saved_name, offer.size, plan.chunk_size, plan.num_workers);
  };
  FdGuard partial_fd;  // held until the receive's committer takes it
  Result<ChunkManifest> manifest = fail(error::Protocol{"no manifest"});
  bool made_new = false;  // a new child's manifest and partial file, made exclusively here
  if (plan.start == Start::MakeExclusively) {
    // The manifest first: made, it is this receive's own; there already, the
    // child has been here before and is looked at as any other.
    if (auto fit = plan.fits(); !fit) return tl::unexpected(std::move(fit.error()));
    auto made = ChunkManifest::create_new(at, manifest_name, task_id, saved_name, offer.size, plan.chunk_size,
                                          plan.num_workers);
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
  if (!made_new) {
    api::ManifestAtName found = api::ManifestAtName::Absent;
    if (present_at(at, manifest_name)) {
      auto opened = ChunkManifest::open_existing(at, manifest_name);
      if (opened) {
        found = api::manifest_at_name(plan, opened->header());
        manifest = std::move(*opened);
      } else if (opened.error().damaged) {
        found = api::ManifestAtName::Damaged;
        setup_logger()->warn("Task {} starts over: its manifest {} is damaged: {}", log::escape(task_id),
                             log::escape(manifest_name.string()), opened.error().error.display());
      } else {
        found = api::ManifestAtName::Unreadable;
        setup_logger()->warn("Task {} cannot open its manifest {}: {}; this attempt fails and the files stay",
                             log::escape(task_id), log::escape(manifest_name.string()), opened.error().error.display());
        manifest = tl::unexpected(std::move(opened.error().error));
      }
    }
    const api::ManifestUse use = api::use_of_manifest(plan, found, resumed, finished_before);
    if (use.kind == api::ManifestUse::Kind::Fail) return tl::unexpected(std::move(manifest.error()));
    if (use.kind == api::ManifestUse::Kind::Resume) {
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
          setup_logger()->warn("Task {} cannot open its partial file {}: {}; this attempt fails and the files stay",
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
        setup_logger()->warn("Task {} cannot check its manifest {}: {}; this attempt fails and the files stay",
                             log::escape(task_id), log::escape(manifest_name.string()), back.error().display());
        return tl::unexpected(std::move(back.error()));
      }
      if (*back > 0) {
        setup_logger()->warn("Task {} resumes with {} acked chunks asked for again: its partial file holds {} bytes",
                             log::escape(task_id), *back, length);
      }
    } else {
      // A manifest there that does not serve is closed before a new one is
      // made in its place.
      manifest = fail(error::Protocol{"foreign manifest"});
      if (use.drop_partial) ::unlinkat(at, partial_name.c_str(), 0);
      if (use.claim_partial) {
        auto claimed = claim_partial_file(at, partial_path);
        if (!claimed) return tl::unexpected(std::move(claimed.error()));
        partial_fd.reset(*claimed);
      }
      manifest = create();
      if (!manifest && use.claim_partial) ::unlinkat(at, partial_name.c_str(), 0);
      if (!manifest && finished_before) ::renameat(at, partial_name.c_str(), at, final_name.c_str());
      if (manifest && finished_before) {
        std::vector<std::uint64_t> all(manifest->total_chunks());
        for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
        auto held = manifest->set_states(all, ChunkManifest::ACKED);
        if (held) held = manifest->sync_data();
        if (!held) manifest = tl::unexpected(std::move(held.error()));
      }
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
  auto ctx =
      Transfer::new_recv_file(task_id, offer.message_id, offer.session_id, offer.parent_task_id, offer.file_name,
                              saved_name, std::move(shared), partial_path, names.final_path, names.manifest_path,
                              std::move(progress_tx), async::CancellationToken(), partial_fd.release(), plan.root);
  return RecvSetup{std::move(ctx), std::move(initial), std::move(progress_rx), made_new, std::nullopt};
}

}  // namespace varrowick
