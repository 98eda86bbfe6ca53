// Received folders: the roll-up of the children's outcomes, the folder
// statistics in the message payload, the teardown of a folder's children and
// the creation of a folder's root.

#include "service/receive/folder.hpp"
#include "core/session/control_action.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/async/timeout.hpp"
#include "core/beneath.hpp"
#include "core/freed_memory.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/manifest.hpp"
#include "service/receive/disk_names.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

auto folder_logger() { return log::get("varrowick_service::api"); }

// Candidates tried for one folder root before giving up.
constexpr std::uint32_t FOLDER_NAME_ATTEMPTS = 10'000;

// How often a folder that settled while paused looks whether it runs again.

}  // namespace

nlohmann::ordered_json FolderTransferStats::to_json() const {
  nlohmann::ordered_json out;
  out["task_id"] = task_id;
  out["direction"] = direction;
  out["status"] = status;
  out["total_files"] = total_files;
  out["total_folders"] = total_folders;
  out["succeeded_files"] = succeeded_files;
  out["failed_files"] = failed_files;
  out["succeeded_folders"] = succeeded_folders;
  out["failed_folders"] = failed_folders;
  out["total_bytes"] = total_bytes;
  out["bytes_succeeded"] = bytes_succeeded;
  out["bytes_transferred"] = bytes_transferred;
  out["started_at_ms"] = started_at_ms;
  out["finished_at_ms"] = finished_at_ms;
  return out;
}

nlohmann::ordered_json WorkerSnapshot::to_json() const {
  nlohmann::ordered_json out;
  out["task_id"] = task_id;
  out["child_task_id"] = child_task_id;
  out["worker_id"] = worker_id;
  out["current_file_name"] = current_file_name;
  out["bytes_sent"] = bytes_sent;
  out["total_bytes"] = total_bytes;
  out["bytes_per_sec"] = bytes_per_sec;
  return out;
}

namespace api {

void persist_folder_stats(const Database& db, std::string_view message_id, std::uint32_t succeeded_files,
                          std::uint32_t failed_files, std::uint32_t succeeded_folders, std::uint32_t failed_folders,
                          std::uint64_t bytes_succeeded, std::uint64_t started_at_ms, std::uint64_t finished_at_ms) {
  const nlohmann::json stats = {{"succeeded_files", succeeded_files},     {"failed_files", failed_files},
                                {"succeeded_folders", succeeded_folders}, {"failed_folders", failed_folders},
                                {"bytes_succeeded", bytes_succeeded},     {"started_at_ms", started_at_ms},
                                {"finished_at_ms", finished_at_ms}};
  auto written = modify_message_payload(
      db, message_id, [&](nlohmann::json& payload) { payload[std::string(FOLDER_STATS_KEY)] = stats; });
  if (!written) folder_logger()->warn("persist_folder_stats: update failed: {}", written.error().display());
}

bool is_safe_folder_name(std::string_view name, storage::NameRules rules) {
  return storage::validate_file_name(name, rules).has_value();
}

Result<std::string> create_folder_root(const fs::path& base, std::string_view name, storage::NameRules rules) {
  if (auto valid = storage::validate_file_name(name, rules); !valid) {
    return fail(error::FileWriteFailed{fmt::format("unsafe folder name \"{}\" ({})", log::escape(name),
                                                   valid.error().as<error::FileWriteFailed>()->message)});
  }
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(error::FileWriteFailed{fmt::format("Failed to create folder dir: {}", ec.message())});
  for (std::uint32_t n = 0; n < FOLDER_NAME_ATTEMPTS; ++n) {
    std::string candidate = api::folder_root_name(name, n);
    const fs::path root = base / candidate;
    // A plain mkdir: it fails on anything already there, a symbolic link
    // included, so the root is always new and always directly under base.
    if (::mkdir(root.c_str(), 0777) == 0) return candidate;
    const int err = errno;
    if (err == EEXIST) continue;
    return fail(error::FileWriteFailed{
        fmt::format("Failed to create folder dir: {}", std::error_code(err, std::generic_category()).message())});
  }
  return fail(
      error::FileWriteFailed{fmt::format("Failed to create folder dir: no free name for \"{}\"", log::escape(name))});
}

namespace {

// Entries looked at under one candidate root before it is given up: a
// folder of this side's own is found by its first child's manifest.
constexpr std::size_t ROOT_WALK_LIMIT = 200000;

// Calls `visit` for the regular files under `root` (no link followed) until
// it returns true or `ROOT_WALK_LIMIT` entries were seen; true when it did.
template <class Visit>
bool walk_files(const fs::path& root, Visit visit) {
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++seen > ROOT_WALK_LIMIT) return false;
    std::error_code status_ec;
    if (it->is_symlink(status_ec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(status_ec) && visit(it->path())) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> find_folder_root_of(const fs::path& base, std::string_view name,
                                               const std::vector<std::string>& child_task_ids) {
  if (child_task_ids.empty()) return std::nullopt;
  const std::set<std::string_view> children(child_task_ids.begin(), child_task_ids.end());
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::error_code status_ec;
    if (!is_folder_root_name(entry, name) || !fs::is_directory(it->symlink_status(status_ec))) continue;
    const bool ours = walk_files(it->path(), [&](const fs::path& file) {
      const std::string file_name = file.filename().string();
      if (!is_manifest_name(file_name)) return false;
      auto header = ChunkManifest::read_header(file);
      return header && children.contains(header->task_id);
    });
    if (ours) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> recorded_folder_root_in(const fs::path& base, std::string_view name,
                                                   const FolderRootRecord& recorded) {
  const fs::path path(recorded.root_path);
  const std::string entry = path.filename().string();
  if (entry.empty() || !is_folder_root_name(entry, name)) return std::nullopt;
  std::error_code same_ec;
  if (!fs::equivalent(path.parent_path(), base, same_ec)) return std::nullopt;
  struct stat st {};
  const fs::path here = base / entry;
  if (::lstat(here.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_dev) != recorded.device ||
      static_cast<std::uint64_t>(st.st_ino) != recorded.inode) {
    return std::nullopt;
  }
  return entry;
}

std::optional<FolderRootRecord> folder_root_record_of(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderRootRecord{root.string(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::uint64_t bytes_under(const fs::path& root) {
  std::uint64_t total = 0;
  (void)walk_files(root, [&](const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    return false;
  });
  return total;
}

std::uint64_t remove_partials_under(const fs::path& root) {
  std::vector<fs::path> partials;
  (void)walk_files(root, [&](const fs::path& file) {
    const std::string file_name = file.filename().string();
    if (is_partial_name(file_name) || is_manifest_name(file_name)) partials.push_back(file);
    return false;
  });
  // Removed from the root's base down without following a link: a
  // directory replaced by one since the walk leads no removal elsewhere.
  std::uint64_t removed = 0;
  for (const fs::path& file : partials) {
    if (auto gone = storage::remove_beneath(root.parent_path(), file); gone && *gone) ++removed;
  }
  return removed;
}

}  // namespace api

Receiver::RecvFolderHooks Receiver::default_recv_folder_hooks() {
  RecvFolderHooks hooks;
  hooks.child_settled = [](Receiver& receiver, std::string parent_task_id, std::string child_task_id,
                           std::uint64_t bytes, bool succeeded) -> boost::asio::awaitable<void> {
    co_await receiver.settle_recv_folder_child(std::move(parent_task_id), std::move(child_task_id), bytes, succeeded);
  };
  hooks.tear_down_children = [](Receiver& receiver, std::vector<std::string> child_task_ids,
                                TerminalReason reason) -> boost::asio::awaitable<void> {
    co_await receiver.tear_down_folder_children(std::move(child_task_ids), reason);
  };
  return hooks;
}

boost::asio::awaitable<void> Receiver::settle_recv_folder_child(std::string parent_task_id, std::string child_task_id,
                                                                std::uint64_t bytes, bool succeeded) {
  const std::shared_ptr<Transfer> parent = co_await registry_->find_transfer(parent_task_id);
  if (!parent) co_return;
  TransferKind::RecvFolder* folder = parent->kind.recv_folder();
  if (folder == nullptr) co_return;
  const std::uint32_t total = folder->total_files;
  if (total == 0) {
    folder_logger()->error(
        "BUG: RecvFolder {} has total_children=0 but child {} is settling — manifest race slipped past "
        "Fix A (frontend manifest_ready gate) and Fix B (find_folder_offer guard). Refusing to finalize "
        "to avoid premature completion.",
        log::escape(parent_task_id), log::escape(child_task_id));
    co_return;
  }
  // Only the children the folder was accepted with count: a child of a
  // manifest that changed since must not complete the folder early.
  if (!folder->has_child(child_task_id)) {
    folder_logger()->warn("folder {} ignores the outcome of {}: not one of its children", log::escape(parent_task_id),
                          log::escape(child_task_id));
    co_return;
  }

  const ChildOutcome outcome = succeeded ? ChildOutcome::success(bytes) : ChildOutcome::failure();
  const std::optional<ChildOutcome> previous = folder->child_outcomes.with_lock(
      [&](std::unordered_map<std::string, ChildOutcome>& outcomes) -> std::optional<ChildOutcome> {
        auto [it, inserted] = outcomes.try_emplace(child_task_id, outcome);
        if (inserted) return std::nullopt;
        return std::exchange(it->second, outcome);
      });
  if (previous) {
    if (previous->succeeded) {
      folder->succeeded_files.fetch_sub(1);
      folder->bytes_succeeded.fetch_sub(previous->bytes);
    } else {
      folder->failed_files.fetch_sub(1);
    }
  }
  if (outcome.succeeded) {
    folder->succeeded_files.fetch_add(1);
    folder->bytes_succeeded.fetch_add(outcome.bytes);
  } else {
    folder->failed_files.fetch_add(1);
  }
  // A child settling again changes the counts only, never the settle count.
  if (previous) co_return;

  const std::uint32_t settled = folder->settled.fetch_add(1) + 1;
  if (settled < total) co_return;
  co_await roll_up_recv_folder(std::move(parent_task_id), parent);
}

boost::asio::awaitable<void> Receiver::roll_up_recv_folder(std::string parent_task_id,
                                                           std::shared_ptr<Transfer> parent) {
  TransferKind::RecvFolder* folder = parent->kind.recv_folder();
  if (folder == nullptr) co_return;
  // Every caller that saw the last settle gets here; the state admits one,
  // and none while the folder is paused.
  if (!end_transfer(*parent, TerminalReason::Completed, "roll_up_recv_folder", {.keep_token = true})) {
    // A pause stops no byte, so the last child can settle while the folder
    // is paused; no later settle would end it once it runs again.
    if (parent->state.load().is_paused()) roll_up_after_pause(std::move(parent_task_id), std::move(parent));
    co_return;
  }
  const std::uint32_t settled = folder->settled.load();
  const std::uint32_t total = folder->total_files;

  const std::uint64_t finished_at = transfer_ctx::now_unix_ms();
  folder->finished_at_ms.store(finished_at);
  const std::uint32_t succeeded_files = folder->succeeded_files.load();
  const std::uint32_t failed_files = folder->failed_files.load();
  const bool clean = failed_files == 0;
  const MessageStatus status = clean ? MessageStatus::Completed : MessageStatus::Interrupted;
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    // The children's renames are durable before the folder says so.
    sync_deferred_folder_dirs(parent_task_id);
    persist_folder_stats(parent->message_id, succeeded_files, failed_files, folder->succeeded_folders.load(),
                         folder->failed_folders.load(), folder->bytes_succeeded.load(), folder->started_at_ms,
                         finished_at);
    const std::optional<std::string_view> code =
        clean ? std::nullopt : std::optional<std::string_view>(FOLDER_CHILD_FAILED);
    // Without a row there is nothing to announce; the statistics above say
    // as much as can be said.
    (void)update_recv_message_payload(parent->message_id, parent->session_id, folder->folder_name, folder->folder_path,
                                      status, code);
  });

  TransferProgress last{parent_task_id, folder->total_bytes, folder->total_bytes, folder->total_bytes,
                        folder->total_bytes};
  AppEvent progress{AppEvent::TransferProgress{std::move(last)}};
  parts_.broadcast(std::move(progress));
  folder_logger()->info(
      "Folder transfer {} complete: {} ({} of {} children settled successfully or with preserved partials)",
      log::escape(parent_task_id), log::escape(folder->folder_path.string()), settled, total);

  // The sender's folder send waits for this; when it cannot be told, that
  // wait ends on its own time-out.
  auto told = co_await parts_.sessions->send_system_message(parent->session_id,
                                                            wire_text(ControlAction::FolderComplete), parent_task_id);
  (void)told;

  if (clean) {
    folder_logger()->info(
        "Folder rollup completed cleanly; pruning ctx from transfers map (no resume path expected) "
        "diag_tag=FOLDER_CTX_PRUNED_ON_COMPLETED parent_tid={} succeeded_files={} failed_files={} "
        "total_children={}",
        log::escape(parent_task_id), succeeded_files, failed_files, total);
    (void)co_await registry_->remove_transfer_if(parent);
    folder_tables_.forget_folder(parent_task_id, parent);
  } else {
    folder_logger()->info(
        "Folder rollup ended with failures; retaining ctx in transfers map so in-flight slot redials and "
        "`继续` retry can resume diag_tag=FOLDER_CTX_RETAINED_INTERRUPTED parent_tid={} final_status={} "
        "succeeded_files={} failed_files={} total_children={}",
        log::escape(parent_task_id), wire_name(status), succeeded_files, failed_files, total);
  }
  // What the folder's children held goes back to the system: a node at rest
  // would otherwise keep the peak of its largest folder. Their stall
  // watchdogs let go of it at their next look, at most one check period
  // after each child ended, so the pages are returned once the last of them
  // has looked.
  const std::shared_ptr<RecvWatchClock> clock =
      recv_watch_options_.clock ? recv_watch_options_.clock : system_recv_watch_clock();
  const std::chrono::milliseconds wait = recv_watch_options_.limits.check_period * 6 / 5;
  recv_tasks_.spawn([clock, wait, blocking = parts_.executors.blocking]() -> boost::asio::awaitable<void> {
    co_await clock->sleep(wait);
    co_await async::run_blocking(blocking, [] { return_freed_memory(); });
  });
}

void Receiver::roll_up_after_pause(std::string parent_task_id, std::shared_ptr<Transfer> parent) {
  folder_logger()->info("folder {} fully settled while paused; it ends once resumed", log::escape(parent_task_id));
  // Weak: the wait may last as long as the pause, and must not keep the
  // receiver alive (the group's close cancels it).
  std::weak_ptr<Receiver> weak = weak_from_this();
  auto wait = [weak, parent_task_id = std::move(parent_task_id),
               parent = std::move(parent)]() -> boost::asio::awaitable<void> {
    (void)co_await wait_while_paused(*parent);
    const std::shared_ptr<Receiver> self = weak.lock();
    if (!self) co_return;
    // Cancelled meanwhile, or replaced by a new acceptance: not ours to end.
    if (co_await self->registry_->find_transfer(parent_task_id) != parent) co_return;
    co_await self->roll_up_recv_folder(parent_task_id, parent);
  };
  recv_tasks_.spawn(std::move(wait));
}

boost::asio::awaitable<bool> Receiver::interrupt_stalled_recv_folder(std::shared_ptr<Transfer> parent) {
  TransferKind::RecvFolder* folder = parent->kind.recv_folder();
  if (folder == nullptr) co_return false;
  const std::shared_ptr<Transfer> held = co_await registry_->find_transfer(parent->task_id);
  if (held != parent) co_return false;
  // A paused folder keeps its pause: its watchdog goes on watching it.
  if (!end_transfer(*parent, TerminalReason::SessionDropped, "interrupt_stalled_recv_folder STALL_TIMEOUT")) {
    co_return false;
  }
  // Its children that began stop where they are: their partial files and
  // manifests stay, and a retry of the folder resumes them in this root.
  co_await registry_->interrupt_folder_children(folder->child_task_ids, "interrupt_stalled_recv_folder folder stalled");
  const std::uint64_t finished_at = transfer_ctx::now_unix_ms();
  folder->finished_at_ms.store(finished_at);
  const std::string_view code = "STALL_TIMEOUT";
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    persist_folder_stats(parent->message_id, folder->succeeded_files.load(), folder->failed_files.load(),
                         folder->succeeded_folders.load(), folder->failed_folders.load(),
                         folder->bytes_succeeded.load(), folder->started_at_ms, finished_at);
    (void)TransferRegistry::update_status_with_error_and_emit_if(
        *parts_.db, parts_.events,
        {.message_id = parent->message_id, .session_id = parent->session_id, .status = MessageStatus::Interrupted},
        {.code = code}, [](std::string_view now) { return !is_final(now); });
  });
  // The sender may still be sending (or retrying) a child: it stops too.
  json::Value extra = {{"code", std::string(code)}};
  auto told = co_await parts_.sessions->send_system_message(parent->session_id, wire_text(ControlAction::FileError),
                                                            parent->task_id, std::move(extra));
  if (!told) {
    folder_logger()->warn("Stall of folder {} not sent to the peer: {}", log::escape(parent->task_id),
                          told.error().display());
  }
  (void)co_await registry_->remove_transfer_if(parent);
  folder_tables_.forget_folder(parent->task_id, parent);
  registry_->notify_drain();
  co_return true;
}

boost::asio::awaitable<void> Receiver::tear_down_folder_children(std::vector<std::string> child_task_ids,
                                                                 TerminalReason reason) {
  const std::vector<std::shared_ptr<Transfer>> children = co_await registry_->find_transfers(child_task_ids);
  for (const std::shared_ptr<Transfer>& child : children) {
    // A paused child keeps its state; its token still fires.
    (void)end_transfer(*child, reason, "tear_down_folder_children sibling cascade", {.fire_anyway = true});
    if (const TransferKind::RecvFile* file = child->kind.recv_file()) {
      co_await async::run_blocking(parts_.executors.blocking, [file] { file->remove_partial_data(); });
    }
  }
  co_await registry_->remove_transfers(std::move(child_task_ids));
}

void Receiver::persist_folder_stats(std::string_view message_id, std::uint32_t succeeded_files,
                                    std::uint32_t failed_files, std::uint32_t succeeded_folders,
                                    std::uint32_t failed_folders, std::uint64_t bytes_succeeded,
                                    std::uint64_t started_at_ms, std::uint64_t finished_at_ms) const {
  api::persist_folder_stats(*parts_.db, message_id, succeeded_files, failed_files, succeeded_folders, failed_folders,
                            bytes_succeeded, started_at_ms, finished_at_ms);
}

boost::asio::awaitable<void> Receiver::run_folder_teardown_hook(std::vector<std::string> child_task_ids,
                                                                TerminalReason reason) {
  RecvFolderHooks hooks;
  {
    std::lock_guard lock(recv_mutex_);
    hooks = recv_folder_hooks_;
  }
  if (!hooks.tear_down_children) {
    folder_logger()->info("no folder roll-up installed; {} child task(s) not torn down", child_task_ids.size());
    co_return;
  }
  co_await hooks.tear_down_children(*this, std::move(child_task_ids), reason);
}

}  // namespace varrowick
