/*
 * Runs the background redial of one worker slot: a bounded loop of wait, check, dial and install,
 * with the wrapper waking the pool's waiters at the end. The pool and the slot are shared with
 * other tasks, so the slot's state is read afresh under its mutex on both sides of a dial. A
 * dialled stream enters the slot only while the state is still Reconnecting. Streams to be closed
 * are moved to locals that outlive the lock.
 */
#include "core/parallel_transfer/slot_reconnect.hpp"

#include <string>
#include <utility>

#include "core/log_text.hpp"
#include "core/parallel_transfer/transfer_log.hpp"
#include "core/time.hpp"

namespace varrowick::parallel_transfer {

namespace {

using worker_pool::slot_state_name;
using worker_pool::SlotState;

using detail::logger;

}  // namespace

// A base of 250 ms gives a spread of 50 and a draw from 0 to 100, so the result lies between 200
// and 300 ms. A base of 4 ms gives 4 * 20 / 100 = 0 and comes back unchanged; a negative base
// counts as 0.
std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, std::mt19937_64& random) {
  const auto base_ms = static_cast<std::uint64_t>(base.count() < 0 ? 0 : base.count());
  const std::uint64_t spread = base_ms * RECONNECT_JITTER_PERCENT / 100;
  if (spread == 0) return std::chrono::milliseconds(base_ms);
  std::uniform_int_distribution<std::uint64_t> draw(0, 2 * spread);
  return std::chrono::milliseconds(base_ms - spread + draw(random));
}

namespace {

boost::asio::awaitable<void> redial_slot(SlotRedial& redial) {
  const std::string& session_id = redial.pool->session_id();
  const std::uint8_t index = redial.slot_index;
  const auto failed = [&] { redial.manager->emit_event({SessionEvent::SlotReconnectFailed{session_id, index}}); };
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> last_error;

  for (std::uint32_t attempt = 0; attempt < RECONNECT_MAX_ATTEMPTS; ++attempt) {
    redial.manager->emit_event({SessionEvent::SlotReconnecting{session_id, index, static_cast<std::uint8_t>(attempt)}});
    // The wait precedes the first dial too: with the default schedule the four waits come to about
    // 15 s before jitter, dial times not included. The pool's token does not cut a wait short; it
    // is looked at once the wait is over.
    co_await async::sleep_for(jittered_delay(redial.schedule.backoff[attempt], detail::thread_random()));
    if (redial.pool->cancel_token().is_cancelled()) {
      logger()->info("Pool slot {} reconnect aborted: pool cancelled (session {})", index, session_id);
      failed();
      co_return;
    }
    {
      // The inner block ends the guard's life before the dial, so other tasks can take the slot
      // meanwhile.
      auto guard = co_await redial.slot->mutex.lock();
      const SlotState state = redial.slot->slot.state;
      if (state != SlotState::Reconnecting) {
        guard.unlock();
        logger()->info("Pool slot {} reconnect aborted: state changed to {} (session {})", index,
                       slot_state_name(state), session_id);
        failed();
        co_return;
      }
    }

    auto dialled = co_await redial.dial(index, index);
    if (dialled) {
      // Closed after the slot's lock is released, when the slot moved on.
      std::optional<TlsStream> discarded;
      auto guard = co_await redial.slot->mutex.lock();
      auto& slot = redial.slot->slot;
      if (slot.state == SlotState::Reconnecting) {
        // Stream, connect time and Idle are set under one lock, so no other lock holder sees an
        // Idle slot without its new stream.
        discarded = std::exchange(slot.stream, std::move(*dialled));
        slot.connected_at_ms = now_ms();
        slot.state = SlotState::Idle;
        guard.unlock();
        logger()->info("Pool slot {} reconnected on attempt {} for session {}", index, attempt + 1, session_id);
        redial.manager->emit_event({SessionEvent::SlotReconnected{session_id, index}});
        co_return;
      }
      const SlotState state = slot.state;
      discarded = std::move(*dialled);
      guard.unlock();
      logger()->info(
          "Pool slot {} reconnect succeeded but slot transitioned to {}; discarding fresh stream (session {})", index,
          slot_state_name(state), session_id);
      failed();
      co_return;
    }
    last_error = dialled.error().display();
    logger()->warn("Pool slot {} reconnect attempt {} failed for session {}: {}", index, attempt + 1, session_id,
                   log::escape(*last_error));
  }

  std::optional<TlsStream> dropped;
  auto guard = co_await redial.slot->mutex.lock();
  auto& slot = redial.slot->slot;
  // Someone else changed the slot during the last dial: its state stands, and this path emits no
  // event.
  if (slot.state != SlotState::Reconnecting) co_return;
  slot.state = SlotState::Dead;
  dropped = std::exchange(slot.stream, std::nullopt);
  guard.unlock();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger()->warn(
      "Pool slot {} reconnect budget exhausted for session {}; marking Dead. attempts={}, total_elapsed_ms={}, "
      "last_error=\"{}\"",
      index, session_id, RECONNECT_MAX_ATTEMPTS, elapsed, log::escape(last_error.value_or("<none>")));
  failed();
}

}  // namespace

// Taken by value: the coroutine frame owns the handles that `redial_slot` uses by reference across
// its suspensions.
boost::asio::awaitable<void> try_reconnect_slot(SlotRedial redial) {
  // However the redial ends (its outcome, a slot that moved on, the task
  // group's close), the pool's waiters look at its slots again. A frame
  // destroyed with its context wakes nobody: its waiters go with it.
  try {
    co_await redial_slot(redial);
  } catch (...) {
    redial.pool->note_slot_change();
    throw;
  }
  redial.pool->note_slot_change();
}

}  // namespace varrowick::parallel_transfer
