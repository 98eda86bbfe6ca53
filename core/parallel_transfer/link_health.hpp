#pragma once
// Link health of one pooled send: a watcher beside `send_file_via_pool` that
// every interval (5 s) measures the bytes of acknowledged chunks and which
// slots acknowledged anything since the previous tick, and logs a tick record
// or, when the link looks stalled or is losing slots, a warning. It only
// reports: it changes no slot and no transfer.
//
// The judgement is plain code (`LinkHealthTracker`); the monitor is the
// timer loop around it. The monitor reads the counters the slot tasks update
// (atomics, no lock) and takes the slot mask with one exchange, so no bit set
// between the read and the reset is lost. It runs as its own task until its
// stop token fires (the send ended, or the transfer was cancelled).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/timeout.hpp"
#include "core/parallel_transfer/slot_sender.hpp"

namespace varrowick::parallel_transfer {

inline constexpr std::chrono::seconds LINK_HEALTH_INTERVAL{5};

// The verdict for one tick.
struct LinkHealthTick {
  std::uint64_t tick = 0;   // 1 for the first evaluation
  std::uint64_t bytes = 0;  // acknowledged bytes since the previous tick
  std::uint32_t mask = 0;   // slots (below 32) that acknowledged a chunk
  std::string_view reason;  // empty: healthy
};

inline constexpr std::string_view LINK_STALLED = "bytes_stalled_with_active_slots";
inline constexpr std::string_view LINK_SLOTS_DROPPED = "slot_mask_dropped_2plus";

// The monitor's memory between ticks. Not thread-safe: one monitor owns it.
class LinkHealthTracker {
 public:
  // `total` is the byte counter now, `mask` the slot mask taken (and reset)
  // now; only its low 32 bits are watched. Stalled: no bytes although some
  // slot was marked. Dropped: at least two slots fewer marked than last tick.
  [[nodiscard]] LinkHealthTick evaluate(std::uint64_t total, std::uint64_t mask);

 private:
  std::uint64_t tick_ = 0;
  std::uint64_t previous_total_ = 0;
  std::uint32_t previous_mask_ = 0;
};

struct LinkHealthWatch {
  std::string task_id;
  std::string session_id;
  std::string peer_addr;  // "ip:port"
  async::CancellationToken stop;
  std::shared_ptr<LinkCounters> counters;
  async::Duration interval = LINK_HEALTH_INTERVAL;
};

// Evaluates every `interval`, the first time one interval after the start;
// ticks missed while the task did not run are delivered late, one after the
// other. Ends when `stop` fires.
[[nodiscard]] boost::asio::awaitable<void> link_health_monitor(LinkHealthWatch watch);

}  // namespace varrowick::parallel_transfer
