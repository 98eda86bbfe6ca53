#pragma once
// Sending one file over a session's worker pool: the sender's entry point,
// called once per accepted file (a single file, or each file of a folder).
//
//   1. workers wanted: PoolConfig::classify (1 for a small file)
//   2. audit (slot snapshot) and prune of Dead slots
//   3. gather up to that many slots, in this order:
//        idle slots of the pool (claimed Busy)
//        new slots dialled now, one at a time, within the pool's maximum;
//          the first failed dial ends dialling
//        slots the peer is asked to dial back, only when the pool has no
//          live slot at all (never more than the pool's maximum; one
//          request per session at a time)
//        idle slots that free up later, while any slot is alive or another
//          send's reverse request may still bring some (woken by the pool's
//          slot changes; a report every 30 s)
//   4. take each gathered slot's stream out of it; a slot without one is set
//      Dead and left out. Only then are the worker count and the worker ids
//      fixed, contiguously over the slots that have a stream, so every
//      worker position the receiver assigns chunks to is served
//   5. one task per slot (ping, slot file protocol, slot settled by its
//      supervisor: Idle, Reconnecting with a redial, or Dead) and one
//      link-health monitor
//   6. all slot tasks are awaited; the first failure in worker order is the
//      file's error, later ones are logged. On success the progress is
//      raised to the whole file.
//
// Progress: the file's counters start from the progress channel's current
// value; publications only ever raise it, except once: when every slot has
// its assignment, the counters move to what the receiver holds (the file's
// size less every chunk assigned) plus what was sent since. So a resumed
// file goes on from the receiver's holdings, not from a stored count that
// took in chunks in flight, and never passes its size. A slot whose
// assignment is empty adds nothing, so the file reaches 100 % only when its
// last chunk is acknowledged or the send succeeded.
//
// Tasks and threads: the per-slot tasks, the monitor and the redials run in
// the engine's task group (`PoolSendEnv::tasks`), each on its own strand of
// the runtime, so the slots of one file run on different threads. File
// reads go to the blocking pool (direct I/O where the volume allows it),
// straight into the slot's reused buffer the data frame is written from. A
// caller that abandons the send leaves its
// slot tasks to finish on their own (their frame waits are bounded) and
// stops the monitor. The send itself runs on the caller's task; it holds no
// lock across a dial, a sleep, a channel wait or a join. Slots it claimed
// and reserved slot indexes are given back should it be abandoned before
// the slot tasks took them over.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/task_group.hpp"
#include "core/async/timeout.hpp"
#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"
#include "core/parallel_transfer/link_health.hpp"
#include "core/parallel_transfer/slot_reconnect.hpp"
#include "core/parallel_transfer/slot_sender.hpp"
#include "core/session/session_manager.hpp"
#include "core/transfer/progress.hpp"
#include "core/types.hpp"
#include "core/worker_pool/worker_pool.hpp"

namespace varrowick::parallel_transfer {

// The waits of a pooled send. Tests shorten them; the product uses the
// defaults.
struct PoolSendTiming {
  async::Duration link_health_interval = LINK_HEALTH_INTERVAL;
  async::Duration reverse_slot_wait = REVERSE_SLOT_WAIT;
  // How often a send that waits for an idle slot says so in the log.
  async::Duration idle_wait_report_every = std::chrono::seconds(30);
  ReconnectSchedule reconnect;
  SlotSendConfig slot;
};

// Everything a pooled send needs from its surroundings; the owner (the
// application service) builds it per session and file. Every member is
// required except `dial`: without it nothing is dialled and a failed slot is
// given up instead of redialled.
struct PoolSendEnv {
  // Asks for reverse slots (system message, reverse-slot waiters) and
  // emits the redials' slot events.
  std::shared_ptr<SessionManager> manager;
  // The session's outgoing pool; its session id names the session throughout.
  worker_pool::SharedPool pool;
  // The peer: its id names the device allowed to open reverse slots, its
  // ip and port form the address in the link-health records.
  DeviceInfo peer;
  // Dials a fresh slot (no reconnect mark) or a slot's replacement.
  SlotDialFn dial;
  // The engine's task group: slot tasks, link monitors and redials. Make it
  // on the runtime's executor (not a strand) so each task gets a strand of
  // its own; the owner closes it at shutdown.
  std::shared_ptr<async::TaskGroup> tasks;
  async::BlockingExecutor blocking;
  PoolSendTiming timing;
  // The owner's pause, handed to every slot (`SlotSendEnv::hold`): while it
  // reads true the slots stop before their next chunk and go back Idle with
  // their streams, and the call fails with the first slot's
  // `DeviceUnreachable`; a later call sends what the receiver still lacks.
  std::function<bool()> hold = {};
};

struct PoolFile {
  std::string task_id;
  std::filesystem::path file_path;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;  // this side's setting, announced in BeginFile
  std::optional<SourceVerification> verification;
};

// Sends one file. Success means every worker's share was sent, acknowledged
// and closed. Failures: `DeviceUnreachable` "no pool slots available for
// task {}" when no slot could be gathered (also when cancelled before one
// was), otherwise the first slot's error in worker order (a file-protocol
// error, a ping failure, `FileWriteFailed` "pool slot panic: {}" for a slot
// task that died). The progress sender is held for the call and released
// when it returns.
[[nodiscard]] boost::asio::awaitable<Result<void>> send_file_via_pool(PoolSendEnv env, PoolFile file,
                                                                      async::CancellationToken cancel,
                                                                      async::WatchSender<TransferProgress> progress);

}  // namespace varrowick::parallel_transfer
