#pragma once
// The two tasks of one accepted single-file send and what each owns
// (internal to the sending side). Both run in the sender's send task group,
// each on a strand of the service's I/O executor; they hold shared handles (database, session
// manager, live map handle, event sender), never the service itself, except the
// watchdog's weak handle for taking leftover admission requests out.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/task_group.hpp"
#include "core/async/watch.hpp"
#include "core/db/database.hpp"
#include "core/error.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/app_event.hpp"
#include "service/send/send.hpp"
#include "service/transfers/live_map.hpp"

namespace varrowick {

class Control;
class TransferRegistry;
struct Transfer;

struct SingleFileSend {
  std::shared_ptr<Transfer> context;
  DeviceInfo peer;
  parallel_transfer::PoolFile file;
  worker_pool::PoolConfig config;
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<Database> db;
  std::optional<async::BroadcastSender<AppEvent>> events;
  async::BlockingExecutor blocking;
  std::shared_ptr<async::TaskGroup> engine_tasks;
  parallel_transfer::PoolSendTiming timing;
  // Told when the engine call ended because the link stopped carrying (a
  // slot's frame, ack or ping timed out) while the context ran:
  // the session's transfers then pause for an unstable network, and the
  // send waits for their resume instead of failing.
  std::function<boost::asio::awaitable<void>(std::string session_id)> link_lost = {};
};

struct SingleFileWatchdog {
  std::shared_ptr<Transfer> context;
  std::optional<async::WatchReceiver<TransferProgress>> progress;
  SendStallLimits limits;
  LiveTransfers transfers;
  std::shared_ptr<Database> db;
  std::optional<async::BroadcastSender<AppEvent>> events;
  async::BlockingExecutor blocking;
  std::weak_ptr<TransferRegistry> registry;  // for the queued acceptances of the task
};

// Runs the engine call and maps its error onto the message status and the
// peer; never changes the context's state. While the context is paused the
// slots stop between chunks; the call that stopped (or broke) during a
// pause is no failure: once the context is Active again the file goes on
// with another call (and one more should the first after a resume fail on
// a connection that died during the pause). A failure while Active waits
// for the pool's redials first, since they may find the link unstable and
// pause the context.
[[nodiscard]] boost::asio::awaitable<void> run_single_file_send(SingleFileSend send,
                                                                async::WatchSender<TransferProgress> progress);
// An engine failure that says the peer could no longer be heard: a slot's
// frame, ack or ping timed out. A link that went away looks exactly like
// this; a closed stream or a refused dial means the peer was there to
// close or refuse it. Such a failure while the session lives is waited
// out (the session's transfers pause for an unstable network), both by a
// single file and by a folder's children.
[[nodiscard]] bool lost_the_link(const VarrowickError& error);
// That pause, asked of the control component while it lives.
[[nodiscard]] boost::asio::awaitable<void> pause_for_unstable_link(std::weak_ptr<Control> control,
                                                                   std::string session_id);
// That wait: returns once no slot of `pool` is being redialled, or once the
// context is no longer Active or its token fired. It is woken by the pool's
// slot changes and the context's state changes, with no poll period.
[[nodiscard]] boost::asio::awaitable<void> wait_out_redials(const Transfer& context, worker_pool::WorkerPool& pool);
// Forwards progress, detects stalls and settles the end of the send.
[[nodiscard]] boost::asio::awaitable<void> run_single_file_watchdog(SingleFileWatchdog watchdog);

// Stores "bytes_succeeded" in the message's payload (blocking; failures are
// logged).
void persist_bytes_succeeded(const Database& db, std::string_view message_id, std::uint64_t bytes);

}  // namespace varrowick
