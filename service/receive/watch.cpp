// The progress watcher and the stall watchdog of one receive task (see
// service/receive/watch.hpp).

#include "service/receive/watch.hpp"

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/time.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

auto watch_logger() { return log::get("varrowick_service::api"); }

}  // namespace

// Compares pointers, not times: a view carries the very counter object of the context it was made
// from. A later context registered under the same task id with a counter of its own therefore does
// not match, and a watchdog started for the earlier receive leaves it alone.
bool is_recv_context_of(const Transfer& ctx, const RecvTaskState& task) {
  return ctx.kind.clone_last_byte_advance_at() == task.last_byte_advance_ms;
}

std::shared_ptr<RecvWatchClock> system_recv_watch_clock() { return async::system_watch_clock(); }

// The last emission is set one second back, so with a throttle of up to a second the first
// unfinished value passes at once.
RecvFileProgressThrottle::RecvFileProgressThrottle(SteadyClock::time_point start, std::chrono::milliseconds throttle)
    : throttle_(throttle), last_emit_(start - std::chrono::seconds(1)) {}

// A value that reaches a nonzero total is held back. Below that, a newly completed chunk passes
// whatever the throttle says, while mere byte growth waits for it. With a throttle of 200 ms,
// going from 3 to 4 chunks after 10 ms is emitted; more bytes at 4 chunks then wait another 200
// ms. Held-back values leave the state untouched, so they do not push the next emission further
// away.
bool RecvFileProgressThrottle::should_emit(const TransferProgress& value, SteadyClock::time_point now) {
  if (value.total_bytes != 0 && value.bytes_sent >= value.total_bytes) return false;
  if (value.completed_chunks <= last_completed_ && now - last_emit_ < throttle_) return false;
  last_emit_ = now;
  last_completed_ = value.completed_chunks;
  return true;
}

// Returns the milliseconds without progress once they reach the timeout. Time before a resume does
// not count: with a timeout of 60000, a last advance at 10000 and a resume noticed at 100000, a
// check at 130000 sees 30000 and reports nothing, and one at 160000 reports 60000.
std::optional<std::uint64_t> RecvStallCheck::check(std::uint64_t now_ms, std::uint64_t last_advance_ms, bool paused) {
  if (paused) {
    was_paused_ = true;
    return std::nullopt;
  }
  // The resume is dated by the first unpaused check, and recorded before the zero test below so
  // that it is kept even when no byte has arrived yet.
  if (was_paused_) {
    was_paused_ = false;
    resumed_at_ms_ = now_ms;
  }
  if (last_advance_ms == 0) return std::nullopt;
  const std::uint64_t since = std::max(last_advance_ms, resumed_at_ms_);
  // The wall clock may step back; without the clamp the unsigned subtraction would wrap to a huge
  // stall.
  const std::uint64_t elapsed = now_ms > since ? now_ms - since : 0;
  if (elapsed < timeout_ms_) return std::nullopt;
  return elapsed;
}

std::optional<TransferProgress> add_folder_child_progress(Transfer& folder, std::uint64_t delta,
                                                          SteadyClock::time_point now,
                                                          std::chrono::milliseconds throttle) {
  TransferKind::RecvFolder* data = folder.kind.recv_folder();
  if (data == nullptr) return std::nullopt;
  // Each delta is counted even when no event is due; fetch_add returns the old value, so the delta
  // is added again to get this call's total.
  const std::uint64_t total = data->bytes_transferred.fetch_add(delta) + delta;
  // Testing and setting the time under one lock lets only one of several children reporting
  // together emit within a throttle period.
  const bool due = data->last_progress_emit.with_lock([&](SteadyClock::time_point& last) {
    if (total >= data->total_bytes || now - last < throttle) return false;
    last = now;
    return true;
  });
  if (!due) return std::nullopt;
  return TransferProgress{folder.task_id, total, data->total_bytes, total, data->total_bytes};
}

// Runs until changed() yields false. A single file's values go out under its own throttle; a
// child's are turned into byte deltas and added to its folder, whose throttle is shared by all its
// children.
asio::awaitable<void> run_recv_progress_watcher(RecvWatchEnv env, std::string task_id,
                                                std::optional<std::string> parent_task_id,
                                                async::WatchReceiver<TransferProgress> progress) {
  RecvFileProgressThrottle throttle(env.clock->now(), env.limits.progress_throttle);
  FolderChildBytes child_bytes;
  while (co_await progress.changed()) {
    const TransferProgress value = progress.borrow();
    if (!parent_task_id) {
      if (throttle.should_emit(value, env.clock->now())) {
        AppEvent event{AppEvent::TransferProgress{value}};
        (void)env.events.send(std::move(event));
      }
      continue;
    }
    const std::uint64_t delta = child_bytes.advance(value.bytes_sent);
    if (delta == 0) continue;
    std::shared_ptr<Transfer> folder;
    if (const std::shared_ptr<TransferRegistry> registry = env.registry.lock()) {
      folder = co_await registry->find_transfer(*parent_task_id);
    }
    if (!folder) continue;
    if (auto folder_progress =
            add_folder_child_progress(*folder, delta, env.clock->now(), env.limits.progress_throttle)) {
      AppEvent event{AppEvent::TransferProgress{std::move(*folder_progress)}};
      (void)env.events.send(std::move(event));
    }
  }
  watch_logger()->debug("recv progress watcher exited for task {}", log::escape(task_id));
}

// Looks at the receive once per check period and ends when the context is gone, replaced or
// terminal, or after an interruption that did not find it paused.
asio::awaitable<void> run_recv_stall_watchdog(RecvWatchEnv env, std::shared_ptr<RecvTaskState> task) {
  RecvStallCheck stall(env.limits.stall_timeout_ms);
  for (;;) {
    co_await env.clock->sleep(env.limits.check_period);
    // Locked anew after each sleep and released at the end of the round, so a sleeping watchdog
    // does not keep the receiver or registry alive.
    const std::shared_ptr<Receiver> receiver = env.receiver.lock();
    const std::shared_ptr<TransferRegistry> registry = env.registry.lock();
    if (!receiver || !registry) co_return;
    const std::shared_ptr<Transfer> ctx = co_await registry->find_transfer(task->task_id);
    if (!ctx || !is_recv_context_of(*ctx, *task)) co_return;
    const State state = ctx->state.load();
    if (state.is_terminal()) co_return;
    const auto elapsed = stall.check(env.clock->unix_ms(), task->last_byte_advance_ms->load(), state.is_paused());
    if (!elapsed) continue;

    watch_logger()->warn("RecvFile watchdog: task={} stalled {}ms \u2014 marking interrupted",
                         log::escape(task->task_id), *elapsed);
    // Raised before the interruption is awaited, so slots sharing this flag can already see the
    // cause while it runs.
    task->watchdog_interrupted->store(true);
    co_await receiver->mark_recv_task_interrupted_with_code(task, "STALL_TIMEOUT");
    // Paused in the meantime: the interruption left it alone, so it keeps
    // being watched (and its chunks are not refused as interrupted).
    const std::shared_ptr<Transfer> after = co_await registry->find_transfer(task->task_id);
    if (!after || after != ctx || !after->state.load().is_paused()) co_return;
    task->watchdog_interrupted->store(false);
  }
}

// Not a byte count, only a number that moves when either part does: 1000 bytes and 3 settled
// children give 1003, and an empty child settling makes it 1004 although no byte came.
std::uint64_t recv_folder_progress(const Transfer& folder) {
  const TransferKind::RecvFolder* data = folder.kind.recv_folder();
  return data == nullptr ? 0 : data->bytes_transferred.load() + data->settled.load();
}

asio::awaitable<void> run_recv_folder_stall_watchdog(RecvWatchEnv env, std::shared_ptr<Transfer> folder) {
  RecvStallCheck stall(env.limits.stall_timeout_ms);
  std::uint64_t seen = 0;         // the folder's progress at the last look
  std::uint64_t advanced_ms = 0;  // the look that saw it rise (Unix ms); 0 while none did
  for (;;) {
    co_await env.clock->sleep(env.limits.check_period);
    const std::shared_ptr<Receiver> receiver = env.receiver.lock();
    const std::shared_ptr<TransferRegistry> registry = env.registry.lock();
    if (!receiver || !registry) co_return;
    const std::shared_ptr<Transfer> ctx = co_await registry->find_transfer(folder->task_id);
    if (ctx != folder) co_return;
    const State state = folder->state.load();
    if (state.is_terminal()) co_return;
    const std::uint64_t now = env.clock->unix_ms();
    // Progress is dated by the look that notices it, so a stall can be reported up to about one
    // check period late. Until the first change advanced_ms stays 0, which the check takes as
    // nothing to time.
    if (const std::uint64_t progress = recv_folder_progress(*folder); progress != seen) {
      seen = progress;
      advanced_ms = now;
    }
    const auto elapsed = stall.check(now, advanced_ms, state.is_paused());
    if (!elapsed) continue;
    // Needs no null test: a context of another kind reads as progress 0, so advanced_ms stays 0
    // and no stall is reported.
    const TransferKind::RecvFolder& data = *folder->kind.recv_folder();
    watch_logger()->warn(
        "RecvFolder watchdog: task={} stalled {}ms with {} of {} children settled \u2014 marking interrupted",
        log::escape(folder->task_id), *elapsed, data.settled.load(), data.total_files);
    const bool interrupted = co_await receiver->interrupt_stalled_recv_folder(folder);
    if (interrupted) co_return;
    // Paused meanwhile, or ended by another path: watched on while it lives.
  }
}

void Receiver::start_recv_folder_watch(std::shared_ptr<Receiver> receiver, std::shared_ptr<Transfer> folder) {
  RecvWatchOptions options = receiver->recv_watch_options();
  RecvWatchEnv env{receiver, receiver->registry_, receiver->parts_.events,
                   options.clock ? std::move(options.clock) : system_recv_watch_clock(), options.limits};
  // The lambda is no coroutine itself; it hands its captures by value to one, which then does not
  // depend on the closure's lifetime.
  auto watchdog = [env, folder = std::move(folder)]() mutable {
    return run_recv_folder_stall_watchdog(env, std::move(folder));
  };
  receiver->recv_watch_tasks_.spawn(std::move(watchdog));
}

void Receiver::start_recv_watch(std::shared_ptr<Receiver> receiver, std::shared_ptr<RecvTaskState> task,
                                async::WatchReceiver<TransferProgress> progress) {
  RecvWatchOptions options = receiver->recv_watch_options();
  RecvWatchEnv env{receiver, receiver->registry_, receiver->parts_.events,
                   options.clock ? std::move(options.clock) : system_recv_watch_clock(), options.limits};
  // Copied before the view is moved into the watchdog below. The watcher gets only these strings,
  // not the view, which would make it hold a sender of the very channel it reads.
  std::string task_id = task->task_id;
  std::optional<std::string> parent_task_id = task->parent_task_id;
  auto watcher = [env, task_id = std::move(task_id), parent_task_id = std::move(parent_task_id),
                  progress = std::move(progress)]() mutable {
    return run_recv_progress_watcher(env, task_id, parent_task_id, std::move(progress));
  };
  auto watchdog = [env, task = std::move(task)]() mutable { return run_recv_stall_watchdog(env, std::move(task)); };
  receiver->recv_watch_tasks_.spawn(std::move(watcher));
  receiver->recv_watch_tasks_.spawn(std::move(watchdog));
}

}  // namespace varrowick
