// Finishing a received file: durable data, the final name (never over an
// existing file), the outcome on the offer's row, the context dropped.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/beneath.hpp"
#include "core/db/payload_crypto.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/utf8.hpp"
#include "service/receive/disk_names.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

auto finish_logger() { return log::get("varrowick_service::api"); }

constexpr std::uint32_t CLASH_ATTEMPTS = 9999;
// A file whose manifest reads complete while its partial file is shorter.
constexpr std::string_view FILE_INCOMPLETE = "FILE_INCOMPLETE";

void full_sync(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

void full_sync_fd(int fd) {
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
}

// Moves `from` to `to`, both in the directory open at `dir`, unless `to`
// exists: 0, or the errno of the failure (EEXIST for a clash, EXDEV across
// volumes).
int move_no_replace(int dir, const fs::path& from, const fs::path& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link refuses an existing target.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

// Copies across volumes into a file created exclusively, both in the
// directory open at `dir`; 0 or an errno.
int copy_exclusive(int dir, const fs::path& from, const fs::path& to) {
  const int in = ::openat(dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  std::vector<char> buffer(1 << 20);
  int err = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        err = errno;
        break;
      }
      done += put;
    }
    if (err != 0) break;
  }
  ::close(in);
  if (err == 0) full_sync_fd(out);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) ::unlinkat(dir, to.c_str(), 0);
  return err;
}

// The directory that holds a received file's partial file, manifest and
// final name, reached from the file's root without following a link.
Result<FdGuard> open_file_dir(const RecvTaskState& task) {
  const fs::path dir = task.final_path.parent_path();
  const fs::path root = task.commits && !task.commits->root().empty() ? task.commits->root() : dir;
  return storage::open_dir_beneath(root, dir, false);
}

struct Placed {
  bool ok = false;
  std::string saved_name;
  fs::path final_path;
  std::string error;
  int err = 0;  // the errno of a failure, when it had one
};

// Gives the partial file its final name, in the directory open at `dir`;
// on a clash the next free "name (n).ext" is taken. The data needs no sync
// of its own here: every chunk's was synced before the manifest called it
// acked, and a file is placed only once all of them are. The directory is
// synced unless `dir_synced_later` (a folder child: its folder syncs each
// directory once). Blocking.
Placed place_file(const RecvTaskState& task, int dir, bool dir_synced_later) {
  Placed placed{false, task.saved_name, task.final_path, {}};
  const fs::path parent = task.final_path.parent_path();
  const fs::path partial_name = task.partial_path.filename();
  for (std::uint32_t attempt = 0; attempt <= CLASH_ATTEMPTS; ++attempt) {
    if (attempt > 0) {
      placed.saved_name = api::numbered_name(task.saved_name, attempt);
      placed.final_path = parent / placed.saved_name;
    }
    const fs::path final_name = placed.final_path.filename();
    int err = move_no_replace(dir, partial_name, final_name);
    if (err == EEXIST) continue;
    if (err == 0) {
      finish_logger()->debug("Pool recv {} complete: {}", log::escape(task.task_id),
                             log::escape(placed.final_path.string()));
      if (!dir_synced_later) full_sync_fd(dir);
      placed.ok = true;
      return placed;
    }
    if (err != EXDEV) {
      placed.err = err;
      placed.error = std::error_code(err, std::generic_category()).message();
      finish_logger()->error("Pool recv finalize rename failed for {}: {}", log::escape(task.task_id), placed.error);
      return placed;
    }
    err = copy_exclusive(dir, partial_name, final_name);
    if (err == EEXIST) continue;
    if (err == 0 && ::unlinkat(dir, partial_name.c_str(), 0) != 0) err = errno;
    if (err != 0) {
      placed.err = err;
      placed.error = std::error_code(err, std::generic_category()).message();
      finish_logger()->error("Pool recv {} cross-device copy fallback failed: {}", log::escape(task.task_id),
                             placed.error);
      return placed;
    }
    if (!dir_synced_later) full_sync_fd(dir);
    finish_logger()->info("Pool recv {} cross-device fallback succeeded: {}", log::escape(task.task_id),
                          log::escape(placed.final_path.string()));
    placed.ok = true;
    return placed;
  }
  placed.error = "no free name";
  finish_logger()->error("Pool recv finalize rename failed for {}: {}", log::escape(task.task_id), placed.error);
  return placed;
}

}  // namespace

void Receiver::sync_deferred_folder_dirs(const std::string& parent_task_id) {
  const std::set<fs::path> dirs = folder_tables_.take_deferred_dirs(parent_task_id);
  for (const fs::path& dir : dirs) full_sync(dir, O_RDONLY | O_DIRECTORY);
}

void Receiver::finish_once_resumed(std::shared_ptr<RecvTaskState> task, std::shared_ptr<Transfer> ctx) {
  auto self = shared_from_this();
  auto finish = [self, task = std::move(task), ctx = std::move(ctx)]() -> boost::asio::awaitable<void> {
    if (co_await wait_while_paused(*ctx)) co_await self->finalize_recv_file_if_complete(task);
  };
  (void)recv_tasks_.spawn(std::move(finish));
}

void Receiver::set_recv_folder_hooks(RecvFolderHooks hooks) {
  std::lock_guard lock(recv_mutex_);
  recv_folder_hooks_ = std::move(hooks);
}

boost::asio::awaitable<void> Receiver::notify_recv_folder_child_settled(std::string parent_task_id,
                                                                        std::string child_task_id, std::uint64_t bytes,
                                                                        bool succeeded) {
  RecvFolderHooks hooks;
  {
    std::lock_guard lock(recv_mutex_);
    hooks = recv_folder_hooks_;
  }
  if (!hooks.child_settled) {
    finish_logger()->info("folder child {} of {} settled ({}); no folder roll-up installed", log::escape(child_task_id),
                          log::escape(parent_task_id), succeeded ? "ok" : "failed");
    co_return;
  }
  co_await hooks.child_settled(*this, std::move(parent_task_id), std::move(child_task_id), bytes, succeeded);
}

bool Receiver::update_recv_message_payload(std::string_view message_id, std::string_view session_id,
                                           std::string_view saved_name, const fs::path& saved_path,
                                           MessageStatus status, std::optional<std::string_view> code) const {
  // Under the message's payload lock, as every read-modify-write of a
  // payload: a writer between the read and the write would otherwise lose
  // these keys or its own.
  std::optional<api::MessagePayloadGuard> guard(api::lock_message_payload(message_id));
  auto rows = parts_.db->get_messages_by_ids({std::string(message_id)});
  if (!rows || rows->empty()) return false;
  // A payload that cannot be decrypted keeps its stored bytes.
  if (rows->front().payload_json == db::kCorruptedMarker) return false;
  auto payload = nlohmann::json::parse(rows->front().payload_json, nullptr, false);
  if (payload.is_discarded()) payload = nlohmann::json::object();
  if (!payload.is_object()) return false;
  payload["saved_name"] = std::string(saved_name);
  payload["saved_path"] = utf8::lossy(saved_path.string());
  if (status == MessageStatus::Completed) {
    // The cause of an earlier stop (an interruption the retry came through)
    // is no longer the row's.
    payload.erase("error_reason");
    if (auto it = payload.find("pending_thumbnail_path"); it != payload.end()) {
      nlohmann::json thumbnail = std::move(*it);
      payload.erase("pending_thumbnail_path");
      payload["thumbnail_path"] = std::move(thumbnail);
    }
  }
  if (code && ends_unsuccessfully(status)) {
    payload["error_reason"] = {{"code", std::string(*code)}, {"message", std::string(*code)}};
  }
  if (ends_transfer(status) && !payload.contains("finished_at_ms")) {
    payload["finished_at_ms"] = transfer_ctx::now_unix_ms();
  }
  const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!TransferRegistry::store_status_and_payload_without_event(*parts_.db, message_id, status, text)) return false;
  guard.reset();
  AppEvent event{AppEvent::MessageUpdated{.message_id = std::string(message_id),
                                          .session_id = std::string(session_id),
                                          .status = wire_text(status),
                                          .payload = text}};
  parts_.broadcast(std::move(event));
  return true;
}

boost::asio::awaitable<void> Receiver::finalize_recv_file_if_complete(std::shared_ptr<RecvTaskState> task) {
  std::shared_ptr<Transfer> parent;
  if (task->parent_task_id) {
    parent = co_await registry_->find_transfer(*task->parent_task_id);
    if (!parent || parent->state.load().is_terminal()) {
      finish_logger()->info("finalize_recv_file_if_complete: parent {} already terminal; skipping child {} finalize",
                            log::escape(*task->parent_task_id), log::escape(task->task_id));
      co_return;
    }
  }
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task->task_id);
  if (!ctx) co_return;

  // One trip to the blocking pool: the check that every chunk is acked, the
  // context's one ending, the final name and the manifest's or the partial
  // data's removal.
  struct Finished {
    bool ended = false;   // complete, and this call ended the context
    bool paused = false;  // complete, but the context is paused: it ends once resumed
    Placed placed;
    // Set when every chunk reads acked but the partial file holds fewer
    // bytes than the file has: its length.
    std::optional<std::uint64_t> short_of_size;
  };
  const Finished finished = co_await async::run_blocking(parts_.executors.blocking, [&] {
    Finished out;
    const auto complete = task->manifest->is_complete();
    if (!complete || !*complete) return out;
    // The manifest vouches for the chunks only as far as the partial file
    // goes: a file cut short under the receive never completes. Its chunks
    // past the end go back to pending, so a retry asks for exactly them.
    // A directory that cannot be reached (a link put in its way, EMFILE)
    // proves nothing about the file: the receive ends failed, with every
    // file left as it is.
    const std::uint64_t size = task->manifest->header().file_size;
    auto dir = open_file_dir(*task);
    struct stat st {};
    const fs::path partial_name = task->partial_path.filename();
    int stat_err = 0;
    if (dir && ::fstatat(dir->get(), partial_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      stat_err = errno;
      st = {};
    }
    if (!dir || (stat_err != 0 && stat_err != ENOENT)) {
      const std::string why =
          dir ? std::error_code(stat_err, std::generic_category()).message() : dir.error().display();
      if (!end_transfer(*ctx, TerminalReason::Failed, "finalize_recv_file_if_complete unreachable",
                        {.keep_token = true})) {
        out.paused = ctx->state.load().is_paused();
        return out;
      }
      out.ended = true;
      out.placed.error = why;
      finish_logger()->error("Pool recv {} cannot reach its partial file {}: {}", log::escape(task->task_id),
                             log::escape(task->partial_path.string()), why);
      return out;
    }
    std::uint64_t length = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (length > size) {
      // Bytes past the file's end belong to no chunk.
      FdGuard cut(::openat(dir->get(), partial_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (cut.get() >= 0 && ::ftruncate(cut.get(), static_cast<off_t>(size)) == 0) length = size;
    }
    if (length != size) {
      if (!end_transfer(*ctx, TerminalReason::Failed, "finalize_recv_file_if_complete file cut short",
                        {.keep_token = true})) {
        out.paused = ctx->state.load().is_paused();
        return out;
      }
      out.ended = true;
      out.short_of_size = length;
      (void)task->manifest->pend_acked_beyond(length);
      return out;
    }
    if (!end_transfer(*ctx, TerminalReason::Completed, "finalize_recv_file_if_complete", {.keep_token = true})) {
      out.paused = ctx->state.load().is_paused();
      return out;
    }
    out.ended = true;
    // Recorded before the rename: a directory synced at the roll-up without
    // a rename in it costs one sync; a rename the roll-up missed would not
    // be durable when the folder reads `Completed`.
    const bool dir_synced_later =
        parent && folder_tables_.defer_dir_sync(*task->parent_task_id, parent, task->final_path.parent_path());
    out.placed = place_file(*task, dir->get(), dir_synced_later);
    // Every chunk is durable and the file has its name: its descriptor goes.
    task->commits->release_partial_file();
    // A file that could not take its name keeps its data and manifest: every
    // chunk is there, and a retry once the cause is gone (a read-only or
    // refused directory) finishes it without sending a chunk again.
    if (out.placed.ok) (void)ChunkManifest::remove(dir->get(), task->manifest_path.filename());
    return out;
  });
  if (!finished.ended) {
    // Every chunk arrived while the transfer was paused (the sender's last
    // chunks were on their way when the pause went out): nothing will come
    // on the slots any more, so the resume itself finishes the file.
    if (finished.paused) finish_once_resumed(std::move(task), ctx);
    co_return;
  }
  const Placed& placed = finished.placed;
  const ManifestHeader header = task->manifest->header();
  if (finished.short_of_size) {
    finish_logger()->error(
        "Pool recv {} not complete: its partial file holds {} of {} bytes; the missing chunks are kept "
        "pending for a retry",
        log::escape(task->task_id), *finished.short_of_size, header.file_size);
    if (!task->parent_task_id) {
      const std::string reason =
          fmt::format("received file holds {} of {} bytes", *finished.short_of_size, header.file_size);
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        TransferRegistry::update_status_with_error_and_emit(
            *parts_.db, parts_.events,
            {.message_id = task->message_id, .session_id = task->session_id, .status = MessageStatus::Failed},
            {.code = FILE_INCOMPLETE, .reason = reason});
      });
      AppEvent event{AppEvent::FileResponse{.task_id = task->task_id,
                                            .session_id = task->session_id,
                                            .accepted = std::nullopt,
                                            .cancelled = false,
                                            .failed = true,
                                            .code = std::string(FILE_INCOMPLETE)}};
      parts_.broadcast(std::move(event));
      json::Value extra = {{"code", std::string(FILE_INCOMPLETE)}};
      (void)co_await parts_.sessions->send_system_message(task->session_id, wire_text(ControlAction::FileError),
                                                          task->task_id, std::move(extra));
    } else {
      co_await notify_recv_folder_child_settled(*task->parent_task_id, task->task_id, 0, false);
    }
  } else if (placed.ok) {
    if (!task->parent_task_id) {
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        if (!update_recv_message_payload(task->message_id, task->session_id, placed.saved_name, placed.final_path,
                                         MessageStatus::Completed, std::nullopt)) {
          TransferRegistry::update_status_and_emit(
              *parts_.db, parts_.events,
              {.message_id = task->message_id, .session_id = task->session_id, .status = MessageStatus::Completed});
        }
      });
      TransferProgress last{task->task_id, header.total_chunks, header.total_chunks, header.file_size,
                            header.file_size};
      AppEvent event{AppEvent::TransferProgress{std::move(last)}};
      parts_.broadcast(std::move(event));
    } else {
      co_await notify_recv_folder_child_settled(*task->parent_task_id, task->task_id, header.file_size, true);
    }
  } else {
    if (!task->parent_task_id) {
      // The rename's own cause where it has a code (a read-only volume, a
      // refused directory); any other failure is a failed write.
      const std::string code(placed.err != 0 ? api::error_io_code(VarrowickError::io_from_errno(placed.err))
                                             : std::string_view("FILE_WRITE_FAILED"));
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        TransferRegistry::update_status_with_error_and_emit(
            *parts_.db, parts_.events,
            {.message_id = task->message_id, .session_id = task->session_id, .status = MessageStatus::Failed},
            {.code = code});
      });
      AppEvent event{AppEvent::FileResponse{.task_id = task->task_id,
                                            .session_id = task->session_id,
                                            .accepted = std::nullopt,
                                            .cancelled = false,
                                            .failed = true,
                                            .code = code}};
      parts_.broadcast(std::move(event));
      json::Value extra = {{"code", code}};
      auto sent = co_await parts_.sessions->send_system_message(task->session_id, wire_text(ControlAction::FileError),
                                                                task->task_id, std::move(extra));
      (void)sent;
    } else {
      co_await notify_recv_folder_child_settled(*task->parent_task_id, task->task_id, 0, false);
    }
  }
  (void)co_await registry_->remove_transfer_if(ctx);
  // A folder's child never counts for admission: its end frees no place, so
  // the drain loop is not woken for it.
  if (!task->parent_task_id) registry_->notify_drain();
}

}  // namespace varrowick
