// The folder offer: the walk, the three payloads of a folder card, the
// manifest message with its retries, and the offer's background task.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/async/timeout.hpp"
#include "core/db/text.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "service/app/api_log.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/send/folder/folder.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/sender.hpp"
#include "service/send/tasks.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Turns a local folder into an offer the peer can accept, in two stages. `send_folder_offer`
// checks the session, stores a placeholder row and a live context, spawns `run_folder_offer` and
// returns the ids. That task walks the folder, stores the result, replaces the context, and only
// then writes the offer and the manifest. Child ids are drawn once, after the walk, and tie the
// manifest, the stored intent and the new context together. A cancel during the walk reaches the
// task through the placeholder context's token. `ManifestAppliedInner` pairs a peer's
// acknowledgement with its waiter, whichever comes first, under one mutex.
std::uint64_t mtime_ms_of(const struct stat& info) {
  // Both parts are added before converting, so the fraction of a second survives: 10 s and
  // 250,000,000 ns give 10250 ms. The explicit cast is needed because the system clock's own
  // duration may be coarser than nanoseconds.
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return system_time_to_unix_ms(SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)));
}

// The code arrives by value, so the allocations made here for the path text cannot disturb the
// errno being reported.
VarrowickError errno_error(int code, const fs::path& path) {
  return VarrowickError::io(std::error_code(code, std::generic_category()), utf8::lossy(path.native()));
}

// The path below the root, "/"-separated (the full path when not below it).
std::string relative_text(const fs::path& root, const fs::path& path) {
  // Purely lexical, without touching the disk: a file reached through a linked directory keeps the
  // path it was found under, not the link's target. With root /a/photos, /a/photos/x/1.jpg becomes
  // "x/1.jpg".
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return utf8::lossy(path.generic_string());
  return utf8::lossy(relative.generic_string());
}

}  // namespace

// Recurses depth first and appends to the shared `walk`. The result tells the parent whether a
// file was found below, which decides if the parent itself counts as empty. The first directory
// that cannot be read ends the whole walk with its error.
Result<bool> FolderSender::walk_dir(const fs::path& root, const fs::path& dir, FolderWalk& walk) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(VarrowickError::io(ec, utf8::lossy(dir.native())));
  bool holds_file = false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return tl::unexpected(VarrowickError::io(ec, utf8::lossy(dir.native())));
    const fs::path path = it->path();
    struct stat info {};
    // `stat`, unlike `lstat`, follows links, so the type, size and identity below are those of the
    // target. An entry that cannot be examined is left out without failing the walk.
    if (::stat(path.c_str(), &info) != 0) continue;  // a link that leads nowhere
    if (S_ISREG(info.st_mode)) {
      walk.total += static_cast<std::uint64_t>(info.st_size);
      walk.files.push_back(
          WalkedFile{relative_text(root, path), static_cast<std::uint64_t>(info.st_size), mtime_ms_of(info)});
      holds_file = true;
    } else if (S_ISDIR(info.st_mode)) {
      const std::pair<std::uint64_t, std::uint64_t> id{static_cast<std::uint64_t>(info.st_dev),
                                                       static_cast<std::uint64_t>(info.st_ino)};
      // The set holds every directory entered so far, not just the ancestors of this one. Two
      // links to the same directory therefore yield its files once, under the path listed first.
      if (walk.entered.contains(id)) {
        send_logger()->warn("folder walk: skipping {} (a link back into a directory already walked)",
                            utf8::debug_quoted(relative_text(root, path)));
        continue;
      }
      // Recorded before descending; otherwise a link inside `path` that points back to it would
      // recurse without end.
      walk.entered.insert(id);
      Result<bool> below = walk_dir(root, path, walk);
      if (!below) return below;
      // `walk_dir` has already run at this point, so the short circuit only merges results and
      // never skips a subdirectory.
      holds_file = holds_file || *below;
    }
    // sockets, devices, fifos: skipped
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check at its top can run. Without this second check a listing cut short would pass for a
  // complete one.
  if (ec) return tl::unexpected(VarrowickError::io(ec, utf8::lossy(dir.native())));
  // Runs after the children, which gives the innermost-first order: for a/b without files, "a/b"
  // is added, then "a". A directory holding only empty directories or skipped entries counts as
  // empty too. The root is compared in normal form so that a different spelling of it is still
  // left out.
  if (!holds_file && dir.lexically_normal() != root.lexically_normal()) {
    walk.empty_dirs.push_back(relative_text(root, dir));
  }
  return holds_file;
}

Result<FolderWalk> walk_folder(const fs::path& root) {
  FolderWalk walk;
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return tl::unexpected(errno_error(errno, root));
  // The root is entered by hand because `walk_dir` records only the directories it descends into.
  // Without this, a link to the root from inside would walk everything a second time.
  walk.entered.insert({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
  Result<bool> walked = FolderSender::walk_dir(root, root, walk);
  if (!walked) return tl::unexpected(std::move(walked.error()));
  return walk;
}

std::string folder_display_name(const fs::path& folder) {
  fs::path trimmed = folder;
  // A trailing slash leaves the path without a last component: "/tmp/photos/" is first cut to
  // "/tmp/photos" and gives "photos". "/" stays without a name and ends up as "folder".
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  const std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == ".." || !db::is_valid_utf8(name)) return "folder";
  return name;
}

// Each call draws new ids, so the result has to be kept and shared; calling it again for the same
// walk would give ids that match nothing already stored or sent.
std::vector<FolderFileEntry> assign_child_task_ids(const std::vector<WalkedFile>& files) {
  std::vector<FolderFileEntry> entries;
  entries.reserve(files.size());
  for (const WalkedFile& file : files) {
    entries.push_back(
        FolderFileEntry{"task_" + Uuid::new_v4().to_string(), file.relative_path, file.size, file.mtime_ms});
  }
  return entries;
}

json::Value folder_manifest_json(const std::vector<FolderFileEntry>& entries,
                                 const std::vector<std::string>& empty_dirs) {
  // Created as arrays and objects explicitly, so a list without entries is written as [] and not
  // as null.
  json::Value files = json::Value::array();
  for (const FolderFileEntry& entry : entries) {
    files.push_back({{"task_id", entry.task_id}, {"path", entry.relative_path}, {"size", entry.size}});
  }
  json::Value manifest = json::Value::object();
  manifest["files"] = std::move(files);
  manifest["empty_dirs"] = empty_dirs;
  return manifest;
}

// The forms differ in a few fields. The placeholder has zero size and count since nothing has been
// walked yet. The local source path stays in the two stored forms and is not sent to the peer,
// while the count of empty directories goes only on the wire. "manifest_ready" is true in the
// stored form alone.
json::Value folder_offer_payload(FolderPayloadForm form, const FolderOfferFacts& facts) {
  const bool placeholder = form == FolderPayloadForm::Placeholder;
  json::Value payload = json::Value::object();
  payload["folder_name"] = facts.folder_name;
  payload["file_name"] = facts.folder_name;
  payload["file_size"] = placeholder ? 0 : facts.total;
  payload["file_count"] = placeholder ? 0 : facts.file_count;
  if (form == FolderPayloadForm::Wire) payload["empty_dir_count"] = facts.empty_dir_count;
  payload["task_id"] = facts.task_id;
  payload["is_folder"] = true;
  if (form != FolderPayloadForm::Wire) payload["source_path"] = facts.source_path;
  payload["manifest_ready"] = form == FolderPayloadForm::Stored;
  return payload;
}

// --- the manifest message --------------------------------------------------------------------

asio::awaitable<Result<void>> send_manifest_attempts(ManifestSendFn send, RetrySleepFn sleep, std::string task_id,
                                                     std::string tag, json::Value manifest) {
  // A starting value only; as long as the wait table has entries, the first attempt overwrites it.
  Result<void> last = fail(error::SessionNotReady{});
  for (std::size_t n = 1; n <= MANIFEST_RETRY_WAITS.size(); ++n) {
    // Attempts count from 1 and the table from 0: attempt 1 goes at once, attempt 2 after 2000 ms,
    // attempt 3 after another 5000 ms. That makes 7 s of waiting, plus the sends themselves,
    // before the last error is returned.
    const std::chrono::milliseconds wait = MANIFEST_RETRY_WAITS[n - 1];
    if (wait.count() != 0) co_await sleep(wait);
    // Each attempt gives its body away, so the original is kept for the next one.
    json::Value copy = manifest;
    last = co_await send(std::move(copy));
    if (last) {
      if (n > 1) {
        send_logger()->info("send_folder_manifest_with_retry[{}]: succeeded on attempt {} for task={}",
                            log::escape(tag), n, log::escape(task_id));
      }
      co_return last;
    }
    send_logger()->warn("send_folder_manifest_with_retry[{}]: attempt {} failed for task={}: {}", log::escape(tag), n,
                        log::escape(task_id), last.error().display());
  }
  co_return last;
}

asio::awaitable<Result<void>> send_folder_manifest_with_retry(std::shared_ptr<SessionManager> manager,
                                                              std::string session_id, std::string task_id,
                                                              std::string tag, json::Value manifest) {
  // This lambda is a coroutine, and its captures live in the function object, not in the coroutine
  // frame. It works because `send_manifest_attempts` holds the object by value until each awaited
  // send is done. The captures are copies, so nothing refers back to this frame.
  ManifestSendFn send = [manager, session_id, task_id](json::Value body) -> asio::awaitable<Result<void>> {
    co_return co_await manager->send_system_message(session_id, wire_text(ControlAction::FolderManifest), task_id,
                                                    std::move(body));
  };
  RetrySleepFn sleep = [](std::chrono::milliseconds wait) -> asio::awaitable<void> { co_await async::sleep_for(wait); };
  co_return co_await send_manifest_attempts(std::move(send), std::move(sleep), std::move(task_id), std::move(tag),
                                            std::move(manifest));
}

// --- the offer ---------------------------------------------------------------------------------

namespace {

// Everything the background task needs, held by value, since `send_folder_offer` has returned long
// before the task ends. `token` is empty when the placeholder context was no longer in the map at
// the start.
struct FolderOfferTask {
  std::optional<async::CancellationToken> token;
  std::string folder_name;
  fs::path folder_path;
  std::string message_id;
  std::string session_id;
  std::string task_id;
  std::shared_ptr<Database> db;
  LiveTransfers transfers;
  async::BroadcastSender<AppEvent> events;
  std::shared_ptr<SessionManager> manager;
  async::BlockingExecutor blocking;
};

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Looks the context up anew on each call, so it yields the token of whichever context is
// registered under the task id at that moment, or none.
asio::awaitable<std::optional<async::CancellationToken>> placeholder_token(const LiveTransfers& map,
                                                                           const std::string& task_id) {
  const std::shared_ptr<Transfer> found = co_await map.find(task_id);
  if (!found) co_return std::nullopt;
  co_return found->cancel;
}

// Takes the task by value so that it lives in the coroutine frame. The lambdas below refer to that
// frame from the blocking pool, which holds only because each is awaited before the coroutine goes
// on. Failures of the walk or of a send set the row to Failed; errors while storing are logged and
// the offer continues.
asio::awaitable<void> run_folder_offer(FolderOfferTask task) {
  const auto started = Clock::now();
  const std::string prefix = "send_folder_offer[" + log::escape(task.folder_name);
  auto write_failed = [&task] {
    TransferRegistry::update_status_and_emit(
        *task.db, task.events,
        {.message_id = task.message_id, .session_id = task.session_id, .status = MessageStatus::Failed});
  };
  // Neither this exit nor the one after the walk writes a status, so a cancelled offer leaves the
  // row as it finds it.
  if (task.token && task.token->is_cancelled()) {
    send_logger()->info("{}]: cancelled before walk started", prefix);
    co_return;
  }

  // An exception out of the walk (memory, a library fault) is a failure
  // that produced no result, told apart from an error the walk returned.
  std::string panic;
  auto walk_job = [path = task.folder_path, &panic]() -> Result<FolderWalk> {
    try {
      return walk_folder(path);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    return fail(error::Protocol{"walk task panicked"});
  };
  Result<FolderWalk> walked = co_await async::run_blocking(task.blocking, walk_job);
  // An exception whose text is empty leaves `panic` empty and falls to the next branch, which also
  // ends in Failed; only the log line differs.
  if (!walked && !panic.empty()) {
    send_logger()->error("{}]: walk task panicked: {}", prefix, panic);
    co_await async::run_blocking(task.blocking, write_failed);
    co_return;
  }
  if (!walked) {
    send_logger()->error("{}]: walk failed: {}", prefix, walked.error().display());
    co_await async::run_blocking(task.blocking, write_failed);
    co_return;
  }
  const std::uint64_t walk_ms = ms_since(started);
  // Decided by files alone: a folder made up only of empty directories fails here, even though the
  // walk listed them.
  if (walked->files.empty()) {
    send_logger()->warn("{}]: folder is empty after walk", prefix);
    co_await async::run_blocking(task.blocking, write_failed);
    co_return;
  }
  if (task.token && task.token->is_cancelled()) {
    send_logger()->info("{}]: cancelled after walk", prefix);
    co_return;
  }

  const std::vector<FolderFileEntry> entries = assign_child_task_ids(walked->files);
  const json::Value manifest = folder_manifest_json(entries, walked->empty_dirs);
  const FolderOfferFacts facts{task.folder_name, task.task_id,   utf8::lossy(task.folder_path.native()),
                               walked->total,    entries.size(), walked->empty_dirs.size()};
  const json::Value stored = folder_offer_payload(FolderPayloadForm::Stored, facts);
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw out of the coroutine. The same text is stored in the row and later sent in the
  // event, so both agree.
  const std::string stored_text = stored.dump(-1, ' ', false, json::Value::error_handler_t::replace);

  // Awaited before the offer is written, so the attempt to store the manifest, the status and the
  // intent is over by the time the peer can answer. Each step logs its own failure and the next
  // still runs.
  auto persist = [&] {
    const std::string manifest_text = manifest.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    if (auto done = task.db->store_folder_manifest(task.task_id, task.session_id, manifest_text); !done) {
      send_logger()->warn("{}]: manifest not stored: {}", prefix, done.error().display());
    }
    if (auto done = TransferRegistry::store_status_and_payload_without_event(*task.db, task.message_id,
                                                                             MessageStatus::PendingAccept, stored_text);
        !done) {
      send_logger()->warn("{}]: offer payload not stored: {}", prefix, done.error().display());
    }
    SenderIntent intent;
    intent.message_id = task.message_id;
    intent.session_id = task.session_id;
    intent.task_id = task.task_id;
    intent.source_path = facts.source_path;
    intent.file_name = task.folder_name;
    intent.status = wire_text(MessageStatus::PendingAccept);
    std::vector<FolderChildIntent> children;
    children.reserve(entries.size());
    for (const FolderFileEntry& entry : entries) {
      children.push_back(FolderChildIntent{entry.task_id, entry.relative_path, entry.size, entry.mtime_ms});
    }
    intent.meta.folder_files = std::move(children);
    intent.meta.folder_empty_dirs = walked->empty_dirs;
    intent.file_size = walked->total;
    intent.is_folder = true;
    if (auto done = task.db->upsert_transfer_intent(intent); !done) {
      send_logger()->warn("{}]: sender intent not stored: {}", prefix, done.error().display());
    }
  };
  co_await async::run_blocking(task.blocking, persist);

  // The same ids, paths, sizes and times as in the stored intent, now for the live context.
  SendFolderMeta meta;
  meta.folder_name = task.folder_name;
  meta.children.reserve(entries.size());
  for (const FolderFileEntry& entry : entries) {
    meta.children.push_back(SendChildEntry{entry.task_id, entry.relative_path, entry.size, entry.mtime_ms});
  }
  meta.live = SendFolderLive::create(static_cast<std::uint32_t>(walked->empty_dirs.size()));
  std::shared_ptr<Transfer> full = Transfer::new_send(task.task_id, task.message_id, task.session_id, task.folder_path,
                                                      task.folder_name, walked->total, std::move(meta));
  // Read again because `full` starts with a token of its own. A cancel that hit the placeholder
  // after the last check would otherwise be lost once `full` takes its place under the same task
  // id.
  const std::optional<async::CancellationToken> latest = co_await placeholder_token(task.transfers, task.task_id);
  if (latest && latest->is_cancelled()) {
    send_logger()->info(
        "cancel fired (caller=folder fan-out: propagate pre-walk cancel to new ctx) diag_tag=CANCEL_FIRED "
        "reason=folder_walk_placeholder_already_cancelled task_id={}",
        log::escape(task.task_id));
    full->cancel.cancel();
  }
  (void)co_await task.transfers.insert(full);

  // Fetched afresh, as the session checked before the walk may have ended in the meantime.
  const std::shared_ptr<Session> session = co_await task.manager->get_session(task.session_id);
  if (!session) {
    send_logger()->warn("{}]: session gone before wire send", prefix);
    co_await async::run_blocking(task.blocking, write_failed);
    co_return;
  }
  json::Value wire = folder_offer_payload(FolderPayloadForm::Wire, facts);
  MessageEnvelope envelope{task.message_id, task.session_id, MessageType::File, api::now_iso(), std::move(wire)};
  std::size_t wire_bytes = 0;
  // Serialized here only to measure the size for the log, and before the envelope is moved into
  // the send. A failure counts as 0 bytes and does not stop the offer.
  try {
    wire_bytes = envelope.serialize().size();
  } catch (const std::exception&) {
    wire_bytes = 0;
  }
  const auto send_started = Clock::now();
  Result<void> written = co_await session->send_message(std::move(envelope));
  const std::uint64_t send_ms = ms_since(send_started);
  if (!written) {
    send_logger()->error("{}]: wire send failed: {}", prefix, written.error().display());
    // Unlike the failures of the walk, this one also records a code and a reason with the row.
    const api::ErrorReason reason = api::extract_error_reason(written.error());
    auto write = [&] {
      TransferRegistry::update_status_with_error_and_emit(
          *task.db, task.events,
          {.message_id = task.message_id, .session_id = task.session_id, .status = MessageStatus::Failed},
          {.code = reason.code, .reason = reason.message});
    };
    co_await async::run_blocking(task.blocking, write);
    co_return;
  }

  // The message id goes into a copy for the wire; the manifest text stored earlier does not carry
  // it.
  json::Value message = manifest;
  message["message_id"] = task.message_id;
  const auto manifest_started = Clock::now();
  Result<void> sent =
      co_await send_folder_manifest_with_retry(task.manager, task.session_id, task.task_id, task.folder_name, message);
  const std::uint64_t manifest_ms = ms_since(manifest_started);
  if (!sent) {
    send_logger()->error("{}]: folder_manifest system send failed after retries: {}", prefix, sent.error().display());
    // The offer has already been written at this point, so the peer is told that its file list
    // will not follow. If that notice fails too, it is only logged, and the local row still
    // becomes Failed.
    json::Value extra = {{"reason", "manifest_send_failed"}, {"code", "MANIFEST_SEND_FAILED"}};
    Result<void> told = co_await task.manager->send_system_message(task.session_id, wire_text(ControlAction::FileError),
                                                                   task.task_id, std::move(extra));
    if (!told) {
      send_logger()->warn("{}]: also failed to notify peer of manifest failure: {}", prefix, told.error().display());
    }
    auto write = [&] {
      TransferRegistry::update_status_with_error_and_emit(
          *task.db, task.events,
          {.message_id = task.message_id, .session_id = task.session_id, .status = MessageStatus::Failed},
          {.code = "MANIFEST_SEND_FAILED", .reason = "文件夹清单发送失败"});
    };
    co_await async::run_blocking(task.blocking, write);
    co_return;
  }
  send_logger()->info(
      "{}]: background done: files={} empty_dirs={} total={}B wire_bytes={}B walk_ms={} send_ms={} "
      "manifest_send_ms={} total_ms={}",
      prefix, entries.size(), walked->empty_dirs.size(), walked->total, wire_bytes, walk_ms, send_ms, manifest_ms,
      ms_since(started));
  // Sent last, once the offer and the manifest are both out; a send that failed has returned
  // earlier with Failed instead. The payload is the stored form, with the real totals in place of
  // the placeholder's zeros.
  AppEvent updated{
      AppEvent::MessageUpdated{task.message_id, task.session_id, wire_text(MessageStatus::PendingAccept), stored_text}};
  task.events.send(std::move(updated));
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, std::string>>> FolderSender::send_folder_offer(std::string session_id,
                                                                                             fs::path folder_path) {
  const auto started = Clock::now();
  // Checked before anything is stored, so a missing session leaves no row behind. The session
  // itself is not handed to the task, which looks it up again.
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  if (!session) co_return fail(error::SessionNotReady{});

  const std::string folder_name = folder_display_name(folder_path);
  const std::string task_id = "task_" + Uuid::new_v4().to_string();
  const std::string message_id = "msg_" + Uuid::new_v4().to_string();
  const std::string created_at = api::now_iso();
  const FolderOfferFacts facts{folder_name, task_id, utf8::lossy(folder_path.native()), 0, 0, 0};
  const std::string placeholder = folder_offer_payload(FolderPayloadForm::Placeholder, facts)
                                      .dump(-1, ' ', false, json::Value::error_handler_t::replace);

  MessageRecord record{message_id, session_id, "file", placeholder, wire_text(MessageStatus::Sending),
                       created_at, "outgoing"};
  const std::shared_ptr<Database> db = parts_.db;
  // Only the insert decides the result. The session preview, "[photos]" for a folder named photos,
  // is a courtesy whose error is dropped. If the insert fails, no context is registered and no
  // task starts.
  auto store = [&]() -> Result<void> {
    if (auto done = db->insert_message(record); !done) return done;
    SessionRecord preview;
    preview.id = session_id;
    preview.last_message_at = created_at;
    preview.last_message_preview = "[" + folder_name + "]";
    (void)db->upsert_session(preview);
    return {};
  };
  Result<void> stored = co_await async::run_blocking(parts_.executors.blocking, store);
  if (!stored) co_return tl::unexpected(std::move(stored.error()));

  // Size 0 and no folder details: this context exists so that the task can be found and cancelled
  // during the walk, until the full one replaces it.
  std::shared_ptr<Transfer> context =
      Transfer::new_send(task_id, message_id, session_id, folder_path, folder_name, 0, std::nullopt);
  (void)co_await registry_->insert_transfer(std::move(context));
  send_logger()->info("send_folder_offer[{}]: spawning background walk, returning ({}, {}) after {}ms",
                      log::escape(folder_name), log::escape(message_id), log::escape(task_id), ms_since(started));

  LiveTransfers live = registry_->live_transfers();
  // Has to follow the insert, since the token is read back through the map, and precede the
  // building of `task`, which moves `live` away.
  std::optional<async::CancellationToken> token = co_await placeholder_token(live, task_id);
  FolderOfferTask task{
      .token = std::move(token),
      .folder_name = folder_name,
      .folder_path = folder_path,
      .message_id = message_id,
      .session_id = session_id,
      .task_id = task_id,
      .db = parts_.db,
      .transfers = std::move(live),
      .events = parts_.events,
      .manager = parts_.sessions,
      .blocking = parts_.executors.blocking,
  };
  // Nobody awaits the task, so a later failure cannot reach this caller; the ids returned below
  // are its link to the outcome.
  folder_tasks_->spawn(run_folder_offer(std::move(task)));
  co_return std::pair<std::string, std::string>(message_id, task_id);
}

// --- the acknowledgement registry --------------------------------------------------------------

void ManifestAppliedInner::mark_applied(std::string_view task_id) {
  // The sender is moved out under the lock and used after it, so whatever the send wakes does not
  // run while `mutex_` is held.
  std::optional<async::OneshotSender<Applied>> waiter;
  {
    std::lock_guard lock(mutex_);
    const auto found = waiters_.find(std::string(task_id));
    // A mark is left only when no waiter exists, and a waiter is registered only when no mark
    // exists, so a task never has both. Repeated acknowledgements without a waiter collapse into
    // one mark.
    if (found == waiters_.end()) {
      applied_.emplace(task_id);
      return;
    }
    waiter.emplace(std::move(found->second));
    waiters_.erase(found);
  }
  (void)waiter->send(Applied{});
}

// Looking for the mark and registering the waiter happen under one lock; an acknowledgement
// arriving between two separate steps would leave a mark while the new waiter slept on. An empty
// result means already applied, not failure.
std::optional<async::OneshotReceiver<ManifestAppliedInner::Applied>> ManifestAppliedInner::consume_or_wait(
    std::string_view task_id) {
  std::lock_guard lock(mutex_);
  if (applied_.erase(std::string(task_id)) != 0) return std::nullopt;
  auto [tx, rx] = async::oneshot<Applied>();
  // An older waiter of the same task is dropped here, which wakes it.
  waiters_.insert_or_assign(std::string(task_id), std::move(tx));
  // The move must be spelled out: a structured binding is not moved implicitly on return.
  return std::move(rx);
}

// After this, an acknowledgement finds no waiter and leaves a mark instead, which stays until
// `forget` or a later `consume_or_wait` removes it.
void ManifestAppliedInner::drop_waiter(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::string(task_id));
}

// Touches marks only; a registered waiter stays in place.
void ManifestAppliedInner::forget(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  applied_.erase(std::string(task_id));
}

// Does not consume the mark. The answer may be out of date once the lock is released, so
// `consume_or_wait` is the call to act on.
bool ManifestAppliedInner::has_mark(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  return applied_.contains(std::string(task_id));
}

void FolderSender::notify_manifest_applied(std::string_view task_id) { manifest_applied_->mark_applied(task_id); }

}  // namespace varrowick
