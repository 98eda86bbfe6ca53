#pragma once
// The tasks of one accepted folder send and what they share (internal to
// the sending side). The monitor owns a `FolderRun`; children, forwarders
// and the stall watchdog hold it by shared_ptr and report back only through
// its atomics and the live record. All run on strands of the I/O executor.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/task_group.hpp"
#include "core/async/watch.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/app_event.hpp"
#include "service/send/folder/folder.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

// Per-folder state shared by the monitor and its workers. Flags are only
// ever set during one round of children (the monitor clears `child_failed`
// when a paused folder resumes).
struct FolderRun {
  explicit FolderRun(std::size_t children) : succeeded(children) {}

  std::atomic<std::uint64_t> folder_bytes{0};  // bytes of first attempts: the folder's progress
  std::atomic<std::uint64_t> retry_bytes{0};   // bytes of later attempts: only keep the watchdog calm
  std::atomic<bool> child_failed{false};
  std::atomic<bool> stalled{false};
  std::atomic<bool> fatal_local{false};
  std::atomic<bool> error_sent{false};
  std::vector<std::atomic<bool>> succeeded;  // by child index
  async::Semaphore small_permits{FOLDER_SMALL_PERMITS};
  async::Semaphore large_permits{FOLDER_LARGE_PERMITS};
};

// Asks for the network-unstable pause of a session's transfers (the
// control component's, held weakly by whoever made the function).
using LinkLostFn = std::function<boost::asio::awaitable<void>(std::string session_id)>;

// What every child of one folder shares besides the run.
struct FolderChildContext {
  std::string folder_task_id{};
  // The folder's own context: a child whose send failed while it is paused
  // (or because the link went away, which pauses it) waits for it to run
  // again. None in tests of the workers alone.
  std::shared_ptr<Transfer> context{};
  LinkLostFn link_lost{};
  std::string session_id{};
  DeviceInfo peer{};
  std::filesystem::path root{};
  async::CancellationToken token{};  // the folder's own token, shared by all
  std::uint64_t folder_total = 0;
  std::uint32_t chunk_size = 0;
  worker_pool::PoolConfig config{};
  std::shared_ptr<SendFolderLive> live{};
  std::shared_ptr<FolderRun> run{};
  std::shared_ptr<SessionManager> manager{};
  async::BroadcastSender<AppEvent> events;
  async::BlockingExecutor blocking;
  std::shared_ptr<async::TaskGroup> engine_tasks{};
  std::shared_ptr<async::TaskGroup> folder_tasks{};  // the folder sender's, for the children's side tasks
  parallel_transfer::PoolSendTiming timing{};
  FolderSendLimits limits{};
};

// What a child does after one of its sends failed. A send that failed on
// a transient fault while the folder was paused, or while the link was
// gone (the child asks for the session's network-unstable pause then and
// waits for its resume), counts as no attempt: the child sends again once
// the folder runs, as a single file does. Other transient faults get the
// usual three attempts with their back-off.
struct ChildFailure {
  enum class Pause : std::uint8_t {
    None,       // the folder was not paused when the failure was looked at
    WaitedOut,  // it was (or was made so) and runs again
    Ended,      // it was, and ended meanwhile
  };
  int attempt = 1;         // the attempt that failed, from 1
  bool fatal = false;      // a fatal-local I/O code
  bool cancelled = false;  // the folder's token fired
  bool transient = false;  // the code is one a later attempt may not meet
  Pause pause = Pause::None;
};
enum class ChildNext : std::uint8_t { SendAgain, Retry, GiveUp };
inline constexpr int FOLDER_CHILD_ATTEMPTS = 3;
[[nodiscard]] ChildNext next_after_failure(const ChildFailure& failure);

// The child file's first progress value.
[[nodiscard]] TransferProgress child_initial_progress(const SendChildEntry& child);

// One child: up to three attempts (sends waited out by a pause not counted),
// accounting in the live record.
[[nodiscard]] boost::asio::awaitable<void> run_folder_child(std::shared_ptr<const FolderChildContext> folder,
                                                            SendChildEntry child, std::size_t index,
                                                            async::Semaphore::Permit permit,
                                                            async::WatchSender<TransferProgress> progress);
// Turns a child's first-attempt bytes into folder progress.
[[nodiscard]] boost::asio::awaitable<void> forward_child_progress(std::shared_ptr<const FolderChildContext> folder,
                                                                  SendChildEntry child,
                                                                  async::WatchReceiver<TransferProgress> progress);
// A later attempt's bytes: the live entry and the watchdog's activity only.
[[nodiscard]] boost::asio::awaitable<void> forward_retry_progress(std::shared_ptr<const FolderChildContext> folder,
                                                                  SendChildEntry child,
                                                                  async::WatchReceiver<TransferProgress> progress);
// Cancels the folder after a long stretch without bytes.
[[nodiscard]] boost::asio::awaitable<void> run_stall_watchdog(std::shared_ptr<const FolderChildContext> folder);

}  // namespace varrowick
