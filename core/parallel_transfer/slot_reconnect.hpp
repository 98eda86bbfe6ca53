#pragma once
// Slot reconnection: the redial of one worker slot that the slot supervisor
// set to Reconnecting (without a stream) after its file failed on it.
//
//   attempt n = 0..3:  SlotReconnecting{n}; wait backoff[n] ± 20 %;
//                      pool cancelled?            -> SlotReconnectFailed, slot left as is
//                      slot no longer Reconnecting -> SlotReconnectFailed
//                      dial (marked as a replacement for the slot)
//                        ok:   slot still Reconnecting -> fresh stream, Idle,
//                              SlotReconnected; otherwise the fresh stream is
//                              closed, SlotReconnectFailed
//                        fail: next attempt
//   all failed: a slot still Reconnecting becomes Dead, SlotReconnectFailed
//   and whichever way it ended: the pool's `note_slot_change`
//
// A redialled slot only serves later claims; the file that failed is not
// resumed on it. The slot's state is re-checked under its lock after every
// wait and every dial, so a slot that someone else changed meanwhile (pruned,
// marked Dead) is never overwritten. The lock is never held across a wait or
// a dial, and the session events are emitted after it is released.
//
// The dial itself is the session layer's (`SlotDialFn`, bound by the owner
// of the pool to the session manager's slot dialler); the events go out
// through the session manager's `emit_event`. One redial is one task in the
// engine's task group; it outlives the file that caused it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include <boost/asio/awaitable.hpp>

#include "core/async/timeout.hpp"
#include "core/error.hpp"
#include "core/session/frame.hpp"
#include "core/session/session_manager.hpp"
#include "core/worker_pool/worker_pool.hpp"

namespace varrowick::parallel_transfer {

// Dials one worker slot of the pool's session to its peer and performs the
// worker handshake; `reconnect_for_slot` marks the connection as the
// replacement of that slot (a redial passes the slot's own index), none for
// a fresh slot.
using SlotDialFn = std::function<boost::asio::awaitable<Result<TlsStream>>(
    std::uint8_t slot_index, std::optional<std::uint8_t> reconnect_for_slot)>;

inline constexpr std::uint32_t RECONNECT_MAX_ATTEMPTS = 4;
inline constexpr std::uint64_t RECONNECT_JITTER_PERCENT = 20;

// Wait before each attempt; tests shorten it.
struct ReconnectSchedule {
  std::array<std::chrono::milliseconds, RECONNECT_MAX_ATTEMPTS> backoff{
      std::chrono::milliseconds(250), std::chrono::milliseconds(1000), std::chrono::milliseconds(4000),
      std::chrono::milliseconds(10000)};
};

// `base` spread uniformly over base ± 20 % (whole milliseconds, both ends
// included); a base too short for a whole millisecond of spread is kept.
[[nodiscard]] std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, std::mt19937_64& random);

struct SlotRedial {
  std::shared_ptr<SessionManager> manager;  // emits the slot events
  worker_pool::SharedPool pool;             // its session id and cancellation
  worker_pool::SlotHandle slot;
  std::uint8_t slot_index = 0;
  SlotDialFn dial;
  ReconnectSchedule schedule;
};

[[nodiscard]] boost::asio::awaitable<void> try_reconnect_slot(SlotRedial redial);

}  // namespace varrowick::parallel_transfer
