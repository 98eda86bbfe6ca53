// The workers of one folder send: a child with its retries, the two
// progress forwarders and the folder's stall watchdog.

#include <chrono>

#include <fmt/format.h>

#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "service/app/api_log.hpp"
#include "service/send/folder/tasks.hpp"
#include "service/send/tasks.hpp"
#include "service/transfers/status.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

// Sends a folder's child through the session's pool until it succeeds, gives up or is cancelled,
// while separate coroutines turn its progress into folder totals and watch them for a stall. The
// workers share one FolderChildContext: its token stops them together, and its FolderRun holds the
// flags and byte counters through which they and the monitor see each other's results. Bytes on
// the monitor's channel count towards the folder's total; a retry reports on a channel of its own,
// whose bytes count as activity for the watchdog. A transient failure is checked against the
// folder's pause state before it may use up an attempt.
inline constexpr std::chrono::milliseconds FOLDER_PROGRESS_INTERVAL{50};

// The manager is held weakly up to this call and strongly while the dial runs, so it cannot go
// away in the middle of one. If it is already gone, the dial fails with SessionNotReady.
asio::awaitable<Result<TlsStream>> dial_child_slot(std::weak_ptr<SessionManager> manager, std::string session_id,
                                                   DeviceInfo peer, std::uint8_t slot,
                                                   std::optional<std::uint8_t> reconnect_for) {
  const std::shared_ptr<SessionManager> alive = manager.lock();
  if (!alive) co_return fail(error::SessionNotReady{});
  co_return co_await alive->dial_pool_slot_inner(std::move(session_id), std::move(peer), slot, reconnect_for);
}

asio::awaitable<Result<void>> send_child_once(const FolderChildContext& folder, const SendChildEntry& child,
                                              worker_pool::SharedPool pool,
                                              async::WatchSender<TransferProgress> progress) {
  const std::weak_ptr<SessionManager> manager = folder.manager;
  // A plain lambda that copies its captures into the coroutine's by-value parameters, so a dial
  // under way depends neither on the lambda object nor on this frame.
  parallel_transfer::SlotDialFn dial = [manager, session_id = folder.session_id, peer = folder.peer](
                                           std::uint8_t slot, std::optional<std::uint8_t> reconnect_for) {
    return dial_child_slot(manager, session_id, peer, slot, reconnect_for);
  };
  parallel_transfer::PoolSendEnv env{folder.manager,      std::move(pool), folder.peer,  std::move(dial),
                                     folder.engine_tasks, folder.blocking, folder.timing};
  parallel_transfer::PoolFile file{child.task_id, folder.root / child.relative_path, child.size, folder.chunk_size,
                                   parallel_transfer::SourceVerification{child.mtime_ms, child.size}};
  co_return co_await parallel_transfer::send_file_via_pool(std::move(env), std::move(file), folder.token,
                                                           std::move(progress));
}

// After a transient failure of a child's send: the pool's redials are
// waited for first (they may find the network unstable and pause the
// folder); a failure that says the link went away asks for that pause
// itself while the folder runs. A paused folder is then waited out.
asio::awaitable<ChildFailure::Pause> wait_for_link(const FolderChildContext& folder, const SendChildEntry& child,
                                                   worker_pool::WorkerPool& pool, const VarrowickError& error) {
  using Pause = ChildFailure::Pause;
  // With no folder context there is no pause to wait for, so the failure is judged by its attempt
  // number alone.
  if (!folder.context) co_return Pause::None;
  const Transfer& context = *folder.context;
  co_await wait_out_redials(context, pool);
  // The state is read after the redials, which may have paused the folder themselves. A folder
  // that is already paused or ended is not asked to pause again.
  if (folder.link_lost && lost_the_link(error) && !folder.token.is_cancelled() &&
      context.state.load().kind == State::Kind::Active) {
    send_logger()->info(
        "Folder child {} lost its link ({}); pausing the session's transfers for an unstable network "
        "folder_task_id={}",
        log::escape(child.task_id), error.display(), log::escape(folder.folder_task_id));
    co_await folder.link_lost(folder.session_id);
  }
  if (!context.state.load().is_paused()) co_return Pause::None;
  send_logger()->info("Folder child {} waits for its folder to run again task_id={} state={} ({})",
                      log::escape(child.task_id), log::escape(folder.folder_task_id), context.state.load().debug_text(),
                      error.display());
  // Ended makes next_after_failure give up even when attempts are left.
  if (!co_await wait_while_paused(context)) co_return Pause::Ended;
  // Slots still being redialled are waited for, so the next send finds them.
  co_await wait_out_redials(context, pool);
  co_return Pause::WaitedOut;
}

// The counters and the removal of the child's entry change under one lock, so a reader holding it
// does not see a child both in progress and settled.
void settle_child_accounting(const FolderChildContext& folder, const SendChildEntry& child, bool succeeded) {
  if (!folder.live) return;
  SendFolderLive& live = *folder.live;
  live.child_progress.with_lock([&](auto& children) {
    if (!succeeded) {
      live.failed_files.fetch_add(1);
    } else {
      std::uint64_t bytes = child.size;
      // Recorded progress is capped at the file's size, and the size stands in when there is none.
      // For a size of 1000, a record of 400 adds 400, a record of 1200 adds 1000, and a missing or
      // zero record adds 1000.
      if (const auto found = children.find(child.task_id); found != children.end() && found->second.bytes_sent != 0) {
        bytes = std::min(found->second.bytes_sent, child.size);
      }
      live.succeeded_files.fetch_add(1);
      live.bytes_succeeded.fetch_add(bytes);
    }
    children.erase(child.task_id);
  });
}

}  // namespace

// First value of the monitor's channel and of each retry's, so both start at 0 bytes sent of the
// child's size.
TransferProgress child_initial_progress(const SendChildEntry& child) {
  return TransferProgress{child.task_id, 0, 1, 0, child.size};
}

// The order of the checks is the rule: a fatal, cancelled or lasting failure ends the child
// whatever the pause says, and a pause that was waited out allows another send even on the last
// attempt. Without a pause, a failure of attempt FOLDER_CHILD_ATTEMPTS gives up.
ChildNext next_after_failure(const ChildFailure& failure) {
  if (failure.fatal || failure.cancelled || !failure.transient) return ChildNext::GiveUp;
  if (failure.pause == ChildFailure::Pause::WaitedOut) return ChildNext::SendAgain;
  if (failure.pause == ChildFailure::Pause::Ended) return ChildNext::GiveUp;
  return failure.attempt < FOLDER_CHILD_ATTEMPTS ? ChildNext::Retry : ChildNext::GiveUp;
}

// The permit is held through all attempts, delays and pauses, so a child waiting to retry still
// takes up its place among the running ones.
asio::awaitable<void> run_folder_child(std::shared_ptr<const FolderChildContext> folder, SendChildEntry child,
                                       std::size_t index, async::Semaphore::Permit permit,
                                       async::WatchSender<TransferProgress> progress) {
  FolderRun& run = *folder->run;
  std::optional<VarrowickError> failure;
  bool succeeded = false;
  int attempt = 1;
  // The attempt's progress: the monitor's channel for the first, a new one
  // for each later attempt. A send again after a pause keeps its attempt's.
  async::WatchSender<TransferProgress> attempt_progress = progress;
  for (;;) {
    if (folder->token.is_cancelled()) {
      // A cancel after a failed attempt keeps that attempt's error, so the code read after the
      // loop still tells what went wrong.
      if (!failure) {
        failure = VarrowickError(error::DeviceUnreachable{fmt::format("cancelled before attempt {}", attempt - 1)});
      }
      break;
    }
    // Asked for on each pass, so a send after a delay or a pause uses the pool the session has by
    // then.
    worker_pool::SharedPool pool =
        co_await folder->manager->ensure_pool(folder->session_id, folder->peer, folder->config);
    Result<void> sent = co_await send_child_once(*folder, child, pool, attempt_progress);
    if (sent) {
      if (attempt > 1) {
        send_logger()->info("Folder child {} succeeded on retry attempt {}/{}", log::escape(child.task_id), attempt,
                            FOLDER_CHILD_ATTEMPTS);
      }
      succeeded = true;
      break;
    }
    const VarrowickError& error = sent.error();
    const std::string code(api::error_io_code(error));
    ChildFailure facts{.attempt = attempt,
                       .fatal = api::is_fatal_local_io_code(code),
                       .cancelled = folder->token.is_cancelled(),
                       .transient = api::is_transient_io_code(code)};
    // Copied because `error` refers into this pass's `sent`, while the failure is read after the
    // loop.
    failure = error;
    if (!facts.fatal && !facts.cancelled && facts.transient) {
      facts.pause = co_await wait_for_link(*folder, child, *pool, error);
      // Read again because the wait may have been long; a cancel during it must lead to giving up,
      // not to another send.
      facts.cancelled = folder->token.is_cancelled();
    }
    const ChildNext next = next_after_failure(facts);
    if (next == ChildNext::SendAgain) {
      // Attempt and channel stay as they are: if attempt 2 fails and a pause is waited out, the
      // next send is attempt 2 again, so pauses use up no retries.
      send_logger()->info("Folder child {} sends again after its folder's pause (attempt {}/{} failed with {}): {}",
                          log::escape(child.task_id), attempt, FOLDER_CHILD_ATTEMPTS, code, error.display());
      continue;
    }
    if (next == ChildNext::Retry) {
      // The delay doubles with each failed attempt: with a base of 500 ms it is 500 ms after
      // attempt 1 and 1000 ms after attempt 2.
      const std::chrono::milliseconds wait = folder->limits.child_retry_base * (1 << (attempt - 1));
      send_logger()->info("Folder child {} attempt {}/{} failed (code={}): {}; retrying in {}ms",
                          log::escape(child.task_id), attempt, FOLDER_CHILD_ATTEMPTS, code, error.display(),
                          wait.count());
      auto waited = co_await async::with_cancel(folder->token, async::sleep_for(wait));
      (void)waited;  // a cancel during the wait is seen before the next attempt
      ++attempt;
      auto [tx, rx] = async::watch_channel(child_initial_progress(child));
      // Replaces the sender of the attempt before. The monitor's channel stays open through the
      // `progress` parameter, so its forwarder lives until this coroutine ends.
      attempt_progress = std::move(tx);
      if (folder->live) folder->folder_tasks->spawn(forward_retry_progress(folder, child, std::move(rx)));
      continue;
    }
    send_logger()->warn("Folder child {} attempt {}/{} failed (code={}, fatal={}, external_cancel={}): {}",
                        log::escape(child.task_id), attempt, FOLDER_CHILD_ATTEMPTS, code, facts.fatal, facts.cancelled,
                        error.display());
    break;
  }

  if (succeeded) {
    // A further round after a pause skips the children marked here.
    run.succeeded[index].store(true);
  } else {
    // Set on each way out of the loop without success: by the cancel branch or by the failed send.
    const VarrowickError& error = *failure;
    send_logger()->error("Folder child {} failed after retries: {}", log::escape(child.task_id), error.display());
    // Stops the monitor from starting more children and from waiting for the receiver's
    // completion. The monitor clears it when a resumed folder runs another round, which sends this
    // child again.
    run.child_failed.store(true);
    const std::string code(api::error_io_code(error));
    if (api::is_fatal_local_io_code(code)) {
      // Set before the cancel, because the monitor tests this flag ahead of the token; the folder
      // then ends as Failed and not as cancelled locally.
      run.fatal_local.store(true);
      send_logger()->info(
          "cancel fired (caller=folder fan-out child fatal-local IO cascades to siblings) diag_tag=CANCEL_FIRED "
          "reason=folder_child_fatal_cascade task_id={}",
          log::escape(child.task_id));
      folder->token.cancel();
    }
    if (code == "SOURCE_FILE_CHANGED") {
      // Takes parameters instead of captures: the spawned coroutine outlives this lambda object,
      // and captures would be gone with it.
      auto tell = [](std::shared_ptr<SessionManager> manager, std::string session_id,
                     std::string task_id) -> asio::awaitable<void> {
        json::Value extra = {{"reason", "source_file_changed"}, {"code", "SOURCE_FILE_CHANGED"}};
        (void)co_await manager->send_system_message(std::move(session_id), wire_text(ControlAction::FileError),
                                                    std::move(task_id), std::move(extra));
      };
      folder->folder_tasks->spawn(tell(folder->manager, folder->session_id, child.task_id));
    }
  }
  settle_child_accounting(*folder, child, succeeded);
  // Released last, so a child waiting for this permit finds child_failed and the token already set
  // when it checks them again.
  permit.release();
}

asio::awaitable<void> forward_child_progress(std::shared_ptr<const FolderChildContext> folder, SendChildEntry child,
                                             async::WatchReceiver<TransferProgress> progress) {
  FolderRun& run = *folder->run;
  // Counted against the highest value seen: a send again after a pause
  // publishes on the same channel from what the receiver holds, which may
  // lie below what was counted already, and only what goes past it is new.
  std::uint64_t highest = 0;
  // One second back, so the first bytes send an event without waiting for the interval.
  auto last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (co_await progress.changed()) {
    const std::uint64_t bytes = progress.borrow().bytes_sent;
    // With 300 counted, a send again that reports 250 adds 0 and a later 350 adds 50. Without the
    // comparison the unsigned subtraction would wrap.
    const std::uint64_t delta = bytes > highest ? bytes - highest : 0;
    if (delta == 0) continue;
    highest = bytes;
    // fetch_add returns the value before the addition, so adding delta gives the total as of this
    // update, even while other children add theirs.
    const std::uint64_t folder_bytes = run.folder_bytes.fetch_add(delta) + delta;
    if (folder->live) {
      folder->live->bytes_transferred.store(folder_bytes);
      folder->live->child_progress.with_lock([&](auto& children) {
        children[child.task_id] = SendChildProgress{child.relative_path, bytes, child.size};
      });
    }
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total overrides the interval, so the last step is not held back when it comes,
    // say, 10 ms after the event before it.
    if (now - last_event >= FOLDER_PROGRESS_INTERVAL || folder_bytes >= folder->folder_total) {
      AppEvent event{AppEvent::TransferProgress{TransferProgress{
          folder->folder_task_id, folder_bytes, folder->folder_total, folder_bytes, folder->folder_total}}};
      folder->events.send(std::move(event));
      last_event = now;
    }
  }
}

// Retried bytes stay out of folder_bytes, since the first attempt may have counted the same part
// of the file already; they go to retry_bytes, which the watchdog reads.
asio::awaitable<void> forward_retry_progress(std::shared_ptr<const FolderChildContext> folder, SendChildEntry child,
                                             async::WatchReceiver<TransferProgress> progress) {
  std::uint64_t last = 0;
  while (co_await progress.changed()) {
    const TransferProgress value = progress.borrow();
    if (value.bytes_sent > last) folder->run->retry_bytes.fetch_add(value.bytes_sent - last);
    // Follows a fall as well, so values of 300, 200 and 250 add 300, 0 and 50. Counting a part
    // twice does no harm to a number that just shows activity.
    last = value.bytes_sent;
    if (!folder->live) continue;
    folder->live->child_progress.with_lock([&](auto& children) {
      children[child.task_id] = SendChildProgress{child.relative_path, value.bytes_sent, value.total_bytes};
    });
  }
}

// The monitor starts one for each round and closes it once the children have ended, so the stall
// clock starts afresh with every round.
asio::awaitable<void> run_stall_watchdog(std::shared_ptr<const FolderChildContext> folder) {
  FolderRun& run = *folder->run;
  const FolderSendLimits& limits = folder->limits;
  // Bytes of retried attempts count as activity too, so a folder whose
  // children are all being retried is not cancelled as stalled.
  auto activity = [&run] { return run.folder_bytes.load() + run.retry_bytes.load(); };
  std::uint64_t last = activity();
  auto since = std::chrono::steady_clock::now();
  bool warned = false;
  for (;;) {
    // A folder of total 0 would meet this comparison at once, so it is left out and stays watched.
    if (folder->folder_total != 0 && run.folder_bytes.load() >= folder->folder_total) co_return;
    auto ticked = co_await async::with_cancel(folder->token, async::sleep_for(limits.stall_tick()));
    if (!ticked) co_return;  // the folder was cancelled
    const std::uint64_t now_bytes = activity();
    // Time the folder spends paused is no stall: its children wait for the
    // resume (a network-unstable pause lasts until the link carries again).
    const bool paused = folder->context && folder->context->state.load().is_paused();
    // A pause restarts the clock on each tick, so after the resume the folder has the full limits
    // again, and a new stall can warn again.
    if (now_bytes > last || paused) {
      last = now_bytes;
      since = std::chrono::steady_clock::now();
      warned = false;
      continue;
    }
    // Measured at ticks, so a limit is noticed at the first tick past it: with ticks of 4000 ms, a
    // limit of 10000 ms takes effect at about 12000 ms.
    const auto stalled_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
    if (stalled_ms >= limits.stall_hard_ms) {
      send_logger()->warn("Transfer {} stalled {}ms with no byte progress; auto-cancelling (interrupted)",
                          log::escape(folder->folder_task_id), stalled_ms);
      send_logger()->info(
          "cancel fired (caller=run_stall_watchdog hard timeout) diag_tag=CANCEL_FIRED reason=send_watchdog_stall "
          "task_id={}",
          log::escape(folder->folder_task_id));
      // Set before the cancel: the monitor tests it first and ends the folder as interrupted with
      // STALL_TIMEOUT, where the token alone would read as a local cancel.
      run.stalled.store(true);
      folder->token.cancel();
      co_return;
    }
    // One warning for each stall; the flag is cleared when bytes move or the folder is paused.
    if (!warned && stalled_ms >= limits.stall_soft_ms) {
      warned = true;
      send_logger()->info("Transfer {} stalled {}ms; emitting TransferStalled warning",
                          log::escape(folder->folder_task_id), stalled_ms);
      // The event carries whole seconds, rounded down: 12999 ms becomes 12.
      AppEvent event{AppEvent::TransferStalled{folder->folder_task_id, stalled_ms / 1000}};
      folder->events.send(std::move(event));
    }
  }
}

}  // namespace varrowick
