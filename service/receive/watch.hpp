#pragma once
// Receive progress and stall watch. Every receive-file context that the
// receive set-up registers gets two companion tasks, started through the
// `Receiver::set_recv_watch_start` seam (the service installs
// `Receiver::start_recv_watch` there by default):
//
// - the progress watcher turns rises of the task's progress value into
//   AppEvent::TransferProgress, throttled; a folder child's bytes are summed
//   into its folder's progress instead, with one throttle per folder;
// - the stall watchdog interrupts the task (`Interrupted`, "STALL_TIMEOUT")
//   once no chunk has been written for two minutes of active time. Time in
//   which the context is paused is not counted and the end of a pause counts
//   as progress, so a paused receive keeps its watchdog and is never
//   interrupted by it while it waits.
//
// Every receive-folder context that an acceptance registers gets a stall
// watchdog of its own (`Receiver::start_recv_folder_watch`): a child that
// never comes (the sender gave it up, or its every BeginFile is refused
// here) has no context and no watchdog, and would keep its folder
// "sending" for ever. The folder's progress is what its children received
// and how many of them settled; once some has been seen, two minutes of
// active time without more interrupt the folder
// (`Receiver::interrupt_stalled_recv_folder`). A folder none of whose
// children began is left alone, as a file without a chunk is.
//
// The rules themselves are plain values over time points
// (`RecvFileProgressThrottle`, `RecvStallCheck`, `add_folder_child_progress`);
// the two coroutines around them only wait, look the context up and emit.
// Time comes from a `RecvWatchClock`, so tests drive both tasks with a fake
// clock instead of waiting.
//
// Ownership: both tasks run in the service's receive-watch task group and
// hold the service weakly, so neither keeps it alive; the watchdog holds its
// task's view (and with it a progress sender) until it ends, the watcher
// ends once every progress sender is gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/broadcast.hpp"
#include "core/async/clock.hpp"
#include "core/async/watch.hpp"
#include "core/transfer/progress.hpp"
#include "service/app/app_event.hpp"
#include "service/receive/task.hpp"

namespace varrowick {

class Receiver;
class TransferRegistry;
struct Transfer;

// No chunk written for this long (active time, Unix ms): the receive is
// interrupted.
inline constexpr std::uint64_t RECV_FILE_STALL_TIMEOUT_MS = 120'000;

struct RecvWatchLimits {
  std::uint64_t stall_timeout_ms = RECV_FILE_STALL_TIMEOUT_MS;
  // The watchdog looks once per period, the first time one period after it
  // started.
  std::chrono::milliseconds check_period{5000};
  // The shortest gap between two progress events of one file or folder,
  // apart from a newly completed chunk of a single file.
  std::chrono::milliseconds progress_throttle{50};
};

// The time source of the watch tasks: a monotonic instant for the
// throttles, Unix milliseconds to compare with the task's last byte advance
// (which the slot receiver stamps in Unix ms), and the watchdog's wait.
using RecvWatchClock = async::WatchClock;

// The system's clock (`async::system_watch_clock`).
[[nodiscard]] std::shared_ptr<RecvWatchClock> system_recv_watch_clock();

struct RecvWatchOptions {
  std::shared_ptr<RecvWatchClock> clock;  // null: the system clock
  RecvWatchLimits limits;
};

// When a single file's progress value is worth an event: never at 100 %
// (the finishing step reports completion), at once when more chunks are
// complete than at the last event, otherwise once the throttle has passed
// since the last event. The first value after the start passes the throttle.
class RecvFileProgressThrottle {
 public:
  RecvFileProgressThrottle(std::chrono::steady_clock::time_point start, std::chrono::milliseconds throttle);
  // True when `value` is to be emitted at `now`; the emit is then recorded.
  [[nodiscard]] bool should_emit(const TransferProgress& value, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds throttle_;
  std::chrono::steady_clock::time_point last_emit_;
  std::uint64_t last_completed_ = 0;
};

// The stall rule of one receive task, fed once per watchdog period.
class RecvStallCheck {
 public:
  explicit RecvStallCheck(std::uint64_t timeout_ms) : timeout_ms_(timeout_ms) {}
  // One look at `now_ms` (Unix ms). `last_advance_ms` is the task's last
  // byte advance (0: no chunk written yet, never a stall). Returns the
  // active time since the last progress when it reached the limit. A paused
  // look counts nothing; the first look after a pause counts as progress.
  // Pauses are seen only at the looks: one that begins and ends between two
  // looks counts as active time (at most one period).
  [[nodiscard]] std::optional<std::uint64_t> check(std::uint64_t now_ms, std::uint64_t last_advance_ms, bool paused);

 private:
  std::uint64_t timeout_ms_;
  std::uint64_t resumed_at_ms_ = 0;
  bool was_paused_ = false;
};

// The bytes a folder child added since its watcher last looked; 0 when its
// bytes did not grow.
class FolderChildBytes {
 public:
  [[nodiscard]] std::uint64_t advance(std::uint64_t bytes_sent) {
    const std::uint64_t delta = bytes_sent > last_ ? bytes_sent - last_ : 0;
    last_ = bytes_sent;
    return delta;
  }

 private:
  std::uint64_t last_ = 0;
};

// Adds a child's `delta` to its folder's received bytes and returns the
// folder's progress event when one is due: below the folder's total and at
// least `throttle` after the folder's last one (a throttle shared by all its
// children). Folder progress counts bytes in both pairs of fields. None for
// a context that is not a receive folder.
[[nodiscard]] std::optional<TransferProgress> add_folder_child_progress(Transfer& folder, std::uint64_t delta,
                                                                        std::chrono::steady_clock::time_point now,
                                                                        std::chrono::milliseconds throttle);

// True while `ctx` is the live context the view `task` was made from; a
// context registered anew for the same task id has counters of its own.
// Whoever ends or removes a context through a view checks this first.
[[nodiscard]] bool is_recv_context_of(const Transfer& ctx, const RecvTaskState& task);

// What both watch tasks share. The receiver and the registry are held
// weakly: a task whose receiver has gone ends at its next look.
struct RecvWatchEnv {
  std::weak_ptr<Receiver> receiver;
  std::weak_ptr<TransferRegistry> registry;
  async::BroadcastSender<AppEvent> events;
  std::shared_ptr<RecvWatchClock> clock;
  RecvWatchLimits limits;
};
// What a receive folder's stall watchdog counts as its progress: the bytes
// its children received plus the children that settled (both only rise).
[[nodiscard]] std::uint64_t recv_folder_progress(const Transfer& folder);

// `start_recv_watch` spawns these two. The watcher holds no progress sender
// of its own, so it ends once the context and every view of the task are
// gone; the watchdog ends when its context is gone, Terminal or replaced,
// or once it has interrupted the task.
[[nodiscard]] boost::asio::awaitable<void> run_recv_progress_watcher(RecvWatchEnv env, std::string task_id,
                                                                     std::optional<std::string> parent_task_id,
                                                                     async::WatchReceiver<TransferProgress> progress);
[[nodiscard]] boost::asio::awaitable<void> run_recv_stall_watchdog(RecvWatchEnv env,
                                                                   std::shared_ptr<RecvTaskState> task);
// The stall watchdog of a receive folder (`start_recv_folder_watch` spawns
// it); it ends when its context is gone, Terminal or replaced, or once it
// has interrupted the folder.
[[nodiscard]] boost::asio::awaitable<void> run_recv_folder_stall_watchdog(RecvWatchEnv env,
                                                                          std::shared_ptr<Transfer> folder);

}  // namespace varrowick
