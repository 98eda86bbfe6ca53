// The folder monitor: hand-off of an accepted folder, the wait for the
// receiver's manifest, the scheduling of the children, the wait for the
// receiver's completion and the one final status of the folder.

#include <chrono>

#include "core/async/blocking.hpp"
#include "core/async/timeout.hpp"
#include "core/freed_memory.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "service/app/api_log.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/folder/tasks.hpp"
#include "service/send/sender.hpp"
#include "service/send/tasks.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;
using CompletionOutcome = FolderSender::FolderCompletionOutcome;

namespace {

struct FolderFanout {
  std::shared_ptr<FolderChildContext> folder;  // shared with every worker
  std::shared_ptr<Transfer> context;           // the folder's own context
  std::string message_id;
  std::vector<SendChildEntry> children;
  async::OneshotReceiver<CompletionOutcome> completion;
  std::shared_ptr<ManifestAppliedInner> manifest_applied;
  std::shared_ptr<Database> db;
  LiveTransfers transfers;
  std::shared_ptr<FolderSender::FolderWaiters> waiters;
};

asio::awaitable<std::shared_ptr<Transfer>> live_context(const LiveTransfers& map, const std::string& id) {
  co_return co_await map.find(id);
}

asio::awaitable<void> drop_completion_waiter(FolderSender::FolderWaiters& waiters, const std::string& task_id) {
  std::optional<async::OneshotSender<CompletionOutcome>> dropped;  // destroyed after the lock
  auto guard = co_await waiters.lock.lock();
  if (auto found = waiters.by_task.find(task_id); found != waiters.by_task.end()) {
    dropped.emplace(std::move(found->second));
    waiters.by_task.erase(found);
  }
}

asio::awaitable<void> wait_for_manifest(const FolderFanout& fan) {
  const std::string& task_id = fan.folder->folder_task_id;
  std::optional<async::OneshotReceiver<ManifestAppliedInner::Applied>> waiter =
      fan.manifest_applied->consume_or_wait(task_id);
  if (!waiter) co_return;
  auto got = co_await async::with_timeout(waiter->receive(), fan.folder->limits.manifest_wait);
  if (got && *got) {
    send_logger()->info("Folder fan-out: receiver MANIFEST_APPLIED signal received for {}", log::escape(task_id));
    co_return;
  }
  fan.manifest_applied->drop_waiter(task_id);
  send_logger()->warn(
      "Folder fan-out: MANIFEST_APPLIED wait timed out for {}; proceeding (peer may run an older build)",
      log::escape(task_id));
}

// Starts every child not yet delivered, one at a time in list order, each
// once it holds its permit; returns when all of them ended.
asio::awaitable<void> run_children_round(const FolderFanout& fan) {
  const std::shared_ptr<const FolderChildContext> folder = fan.folder;
  FolderRun& run = *folder->run;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::TaskGroup watchdog(executor, "folder-watchdog");
  watchdog.spawn(run_stall_watchdog(folder));
  async::TaskGroup children(executor, "folder-children");
  for (std::size_t index = 0; index < fan.children.size(); ++index) {
    if (folder->token.is_cancelled() || run.child_failed.load()) break;
    if (run.succeeded[index].load()) continue;
    const SendChildEntry& child = fan.children[index];
    async::Semaphore& permits = child.size >= FOLDER_LARGE_CHILD_BYTES ? run.large_permits : run.small_permits;
    async::Semaphore::Permit permit = co_await permits.acquire();
    // A cancel or failure that came while this child waited stops it too.
    if (folder->token.is_cancelled() || run.child_failed.load()) break;
    auto [progress_tx, progress_rx] = async::watch_channel(child_initial_progress(child));
    if (folder->live) {
      folder->live->child_progress.with_lock([&](auto& map) {
        map[child.task_id] = SendChildProgress{child.relative_path, 0, child.size};
      });
    }
    // Ends when the child drops its progress sender, so `children.wait()`
    // covers it too.
    children.spawn(forward_child_progress(folder, child, std::move(progress_rx)));
    children.spawn(run_folder_child(folder, child, index, std::move(permit), std::move(progress_tx)));
  }
  co_await children.wait();
  co_await watchdog.close();
  co_await children.close();
}

// None: no outcome (skipped, closed or timed out).
asio::awaitable<std::optional<CompletionOutcome>> wait_for_completion(FolderFanout& fan) {
  const FolderChildContext& folder = *fan.folder;
  // An answer already in: the receiver holds the whole folder, also when a
  // child here gave up on a file that had arrived (its last ack lost).
  std::optional<CompletionOutcome> outcome = fan.completion.try_receive();
  while (!outcome && !folder.token.is_cancelled() && !folder.run->child_failed.load()) {
    auto got = co_await async::with_timeout(fan.completion.receive(), folder.limits.completion_wait);
    if (got) {
      outcome = *got;
      // Woken with nothing: the entry was taken out or replaced (by a
      // retried send's waiter), so none of ours is left to drop.
      if (!outcome) co_return outcome;
      break;
    }
    // The receiver ends its side of a paused folder only once it runs
    // again, so the wait keeps its waiter while the folder is paused: an
    // answer right after the resume must find it.
    if (fan.context->state.load().is_paused()) {
      send_logger()->info("Folder {} still paused; the wait for the receiver's ACK goes on",
                          log::escape(folder.folder_task_id));
      continue;
    }
    send_logger()->warn("Folder {} timed out waiting for receiver ACK; marking failed",
                        log::escape(folder.folder_task_id));
    break;
  }
  co_await drop_completion_waiter(*fan.waiters, folder.folder_task_id);
  co_return outcome;
}

// Waits while the context is paused. True when it came back Active with
// children still to send: the monitor then runs another round.
asio::awaitable<bool> wait_out_pause(FolderFanout& fan, bool have_outcome) {
  const FolderChildContext& folder = *fan.folder;
  std::shared_ptr<Transfer> context = co_await live_context(fan.transfers, folder.folder_task_id);
  if (!context || context != fan.context || !context->state.load().is_paused()) co_return false;
  send_logger()->info("folder send-loop monitor waiting — ctx paused, continues on resume task_id={}",
                      log::escape(folder.folder_task_id));
  // Woken by the context's state changes; a context taken out of the map
  // (replaced by a retry) has ended, which is a change too.
  async::WatchReceiver<std::uint64_t> changes = context->state.changes();
  while (context->state.load().is_paused()) {
    auto changed = co_await async::with_cancel(folder.token, changes.changed());
    if (!changed || !*changed) co_return false;
    context = co_await live_context(fan.transfers, folder.folder_task_id);
    if (!context || context != fan.context) co_return false;
  }
  if (context->state.load().kind != State::Kind::Active || folder.token.is_cancelled() || have_outcome) co_return false;
  FolderRun& run = *folder.run;
  bool all_sent = true;
  for (const auto& flag : run.succeeded) all_sent = all_sent && flag.load();
  run.child_failed.store(false);
  // A fresh completion waiter: the earlier one was given up.
  auto [tx, rx] = async::oneshot<CompletionOutcome>();
  {
    auto guard = co_await fan.waiters->lock.lock();
    fan.waiters->by_task.insert_or_assign(folder.folder_task_id, std::move(tx));
  }
  fan.completion = std::move(rx);
  send_logger()->info("folder send resumed task_id={} (children left: {})", log::escape(folder.folder_task_id),
                      all_sent ? "none" : "some");
  co_return true;
}

struct FinalStatus {
  MessageStatus status = MessageStatus::Completed;
  std::optional<std::string> code;
  // The monitor ended the folder itself (its context was not ended by a
  // cancel, the peer's word or a dropped session before).
  bool decided_here = false;
};

FinalStatus decide_final_status(const std::shared_ptr<Transfer>& context, const FolderChildContext& folder,
                                std::optional<CompletionOutcome> outcome) {
  const FolderRun& run = *folder.run;
  MessageStatus status = MessageStatus::Completed;
  bool decided_here = false;
  if (context && context->state.load().is_terminal()) {
    status = terminal_status(context->state.load().terminal);
  } else {
    TerminalReason reason = TerminalReason::Completed;
    if (run.stalled.load()) {
      reason = TerminalReason::SessionDropped;
    } else if (run.fatal_local.load()) {
      reason = TerminalReason::Failed;
    } else if (folder.token.is_cancelled()) {
      reason = TerminalReason::CancelledByLocal;
    } else if (!outcome) {
      // A child that gave up, or no answer from the receiver.
      reason = TerminalReason::SessionDropped;
    } else if (*outcome == CompletionOutcome::CancelledByPeer) {
      reason = TerminalReason::CancelledByPeer;
    }
    status = terminal_status(reason);
    decided_here = !context || end_transfer(*context, reason, "folder fan-out settled", {.keep_token = true});
  }
  FinalStatus out{status, std::nullopt, decided_here};
  if (status == MessageStatus::Failed && run.fatal_local.load()) out.code = "FOLDER_CHILD_FAILED";
  if (status == MessageStatus::Interrupted) out.code = run.stalled.load() ? "STALL_TIMEOUT" : "DEVICE_UNREACHABLE";
  if (status == MessageStatus::Cancelled) out.code = "USER_CANCELLED";
  if (status == MessageStatus::CancelledByPeer) out.code = "REMOTE_CANCELLED";
  return out;
}

asio::awaitable<void> run_folder_fanout(FolderFanout fan) {
  const std::shared_ptr<FolderChildContext> folder = fan.folder;
  FolderRun& run = *folder->run;
  const std::string& task_id = folder->folder_task_id;
  co_await wait_for_manifest(fan);

  std::optional<CompletionOutcome> outcome;
  for (;;) {
    co_await run_children_round(fan);
    outcome = co_await wait_for_completion(fan);
    if (!co_await wait_out_pause(fan, outcome.has_value())) break;
  }

  const std::shared_ptr<Transfer> context = co_await live_context(fan.transfers, task_id);
  if (context && context != fan.context) {
    send_logger()->info("Folder transfer {} ended: context replaced by a retry, leaving its row alone",
                        log::escape(task_id));
    co_return;
  }
  const FinalStatus final_status = decide_final_status(context, *folder, outcome);
  const MessageStatus status = final_status.status;
  auto settle = [&] {
    if (folder->live) {
      SendFolderLive& live = *folder->live;
      const std::uint64_t now = transfer_ctx::now_unix_ms();
      live.succeeded_folders.store(live.total_folders);
      live.finished_at_ms.store(now);
      api::persist_folder_stats(*fan.db, fan.message_id, live.succeeded_files.load(), live.failed_files.load(),
                                live.succeeded_folders.load(), live.failed_folders.load(), live.bytes_succeeded.load(),
                                live.started_at_ms, now);
    }
    std::optional<std::string_view> code;
    if (final_status.code) code = *final_status.code;
    TransferRegistry::write_terminal_status(
        *fan.db, folder->events, {.message_id = fan.message_id, .session_id = folder->session_id, .status = status},
        code);
    if (drops_send_intent(status)) {
      if (auto deleted = fan.db->delete_transfer_intent(task_id); !deleted) {
        send_logger()->warn("folder send: sender intent not deleted task_id={}: {}", log::escape(task_id),
                            deleted.error().display());
      }
    }
  };
  co_await async::run_blocking(folder->blocking, settle);
  const std::uint64_t bytes = status == MessageStatus::Completed ? folder->folder_total : run.folder_bytes.load();
  AppEvent progress{
      AppEvent::TransferProgress{TransferProgress{task_id, bytes, folder->folder_total, bytes, folder->folder_total}}};
  folder->events.send(std::move(progress));
  // The receiver is told at once of an end that is this side's own: a
  // child that failed on this device's fault, a stall, or a folder given up
  // as interrupted (a child that could not get through, no answer from the
  // receiver); it would otherwise wait for its own stall watch. An
  // interruption travels as "STALL_TIMEOUT", which the receiver ends as
  // its own stall, keeping what it holds for a retry. A folder that ended
  // Failed otherwise was failed by the receiver's "file_error" (its disk,
  // say): it knows, and an answer would put this side's code on its card
  // over its own cause; so does a folder the receiver interrupted or
  // cancelled, or whose session dropped.
  const bool interrupted_here =
      status == MessageStatus::Interrupted && (run.stalled.load() || final_status.decided_here);
  const bool sender_failed = (status == MessageStatus::Failed && run.fatal_local.load()) || interrupted_here;
  bool expected = false;
  if (sender_failed && run.error_sent.compare_exchange_strong(expected, true)) {
    json::Value extra = {{"code", interrupted_here ? "STALL_TIMEOUT" : "SENDER_FAILED"}};
    (void)co_await folder->manager->send_system_message(folder->session_id, wire_text(ControlAction::FileError),
                                                        task_id, std::move(extra));
  }
  (void)co_await fan.transfers.remove_if_same(fan.context);
  // A MANIFEST_APPLIED that came after the wait would otherwise stay forever.
  fan.manifest_applied->forget(task_id);
  send_logger()->info("Folder transfer {} finished with status={}", log::escape(task_id), wire_name(status));
}

// The monitor, then the return of what the folder held: its children list,
// the offer's manifest, the live record and the children's progress are
// freed once the monitor has ended (its frame holds the list), and without
// the return the pages would stay with the process, the peak of its largest
// folders held at rest.
asio::awaitable<void> run_folder_send(FolderFanout fan, async::BlockingExecutor blocking) {
  co_await run_folder_fanout(std::move(fan));
  co_await async::run_blocking(blocking, [] { return_freed_memory(); });
}

}  // namespace

asio::awaitable<Result<FileAcceptOutcome>> FolderSender::start_folder_send(std::shared_ptr<Transfer> context) {
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(context->session_id);
  if (!session) co_return fail(error::SessionNotReady{});
  const TransferKind::Send& send = *context->kind.send();
  const SendFolderMeta& meta = *send.folder;

  std::uint64_t total = 0;
  for (const SendChildEntry& child : meta.children) total += child.size;
  auto chunk_size_of = [this] { return parts_.tuning.parallel_chunk_size(); };
  const std::uint32_t chunk_size = co_await async::run_blocking(parts_.executors.blocking, chunk_size_of);
  auto pool_config_of = [this] { return parts_.tuning.pool_config(); };
  const worker_pool::PoolConfig config = co_await async::run_blocking(parts_.executors.blocking, pool_config_of);

  auto [completion_tx, completion_rx] = async::oneshot<FolderCompletionOutcome>();
  {
    auto guard = co_await folder_waiters_->lock.lock();
    folder_waiters_->by_task.insert_or_assign(context->task_id, std::move(completion_tx));
  }
  AppEvent started{AppEvent::TransferProgress{TransferProgress{context->task_id, 0, total == 0 ? 1 : total, 0, total}}};
  parts_.broadcast(std::move(started));

  const parallel_transfer::PoolSendTiming timing = pool_send_timing_;
  auto folder = std::make_shared<FolderChildContext>(FolderChildContext{
      .folder_task_id = context->task_id,
      .context = context,
      .link_lost = [control = std::weak_ptr<Control>(control_)](
                       std::string session_id) { return pause_for_unstable_link(control, std::move(session_id)); },
      .session_id = context->session_id,
      .peer = session->peer(),
      .root = send.source_path,
      .token = context->cancel,
      .folder_total = total,
      .chunk_size = chunk_size,
      .config = config,
      .live = meta.live,
      .run = std::make_shared<FolderRun>(meta.children.size()),
      .manager = parts_.sessions,
      .events = parts_.events,
      .blocking = parts_.executors.blocking,
      .engine_tasks = engine_tasks_,
      .folder_tasks = folder_tasks_,
      .timing = timing,
      .limits = folder_send_limits_,
  });
  FolderFanout fan{
      .folder = std::move(folder),
      .context = context,
      .message_id = context->message_id,
      .children = meta.children,
      .completion = std::move(completion_rx),
      .manifest_applied = manifest_applied_,
      .db = parts_.db,
      .transfers = registry_->live_transfers(),
      .waiters = folder_waiters_,
  };
  folder_tasks_->spawn(run_folder_send(std::move(fan), parts_.executors.blocking));
  send_logger()->info("Folder fan-out started for task_id={}", log::escape(context->task_id));
  co_return FileAcceptOutcome::Started;
}

boost::asio::awaitable<bool> FolderSender::complete_folder_waiter(std::string task_id,
                                                                  FolderCompletionOutcome outcome) const {
  std::optional<async::OneshotSender<FolderCompletionOutcome>> waiter;
  {
    auto guard = co_await folder_waiters_->lock.lock();
    auto found = folder_waiters_->by_task.find(task_id);
    if (found != folder_waiters_->by_task.end()) {
      waiter.emplace(std::move(found->second));
      folder_waiters_->by_task.erase(found);
    }
  }
  if (!waiter) co_return false;
  waiter->send(outcome);
  co_return true;
}

}  // namespace varrowick
