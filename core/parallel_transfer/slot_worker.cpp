#include "core/parallel_transfer/slot_worker.hpp"

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/envelope.hpp"
#include "core/parallel_transfer/transfer_log.hpp"

namespace varrowick::parallel_transfer {

namespace {

using worker_pool::SlotHandle;
using worker_pool::SlotState;

using detail::logger;

std::uint64_t fresh_nonce() { return detail::thread_random()(); }

VarrowickError ping_protocol(std::string message) { return error::PoolPingProtocol{std::move(message)}; }

void mark_dead_locked(worker_pool::PoolSlot& slot) {
  slot.stream.reset();
  slot.state = SlotState::Dead;
  slot.inflight.reset();
}

asio::awaitable<void> mark_dead_later(SlotHandle slot) {
  auto guard = co_await slot->mutex.lock();
  mark_dead_locked(slot->slot);
}

// Marks the slot Dead: at once when its lock is free, else once the holder
// lets go. A wait cut short by a cancel leaves the slot to the pool's close.
asio::awaitable<void> mark_dead_now(SlotHandle slot) {
  if (auto guard = slot->mutex.try_lock()) {
    mark_dead_locked(slot->slot);
    co_return;
  }
  try {
    co_await mark_dead_later(slot);
  } catch (const std::exception& e) {
    logger()->warn("slot not marked Dead, its lock wait ended: {}", e.what());
  }
}

}  // namespace

asio::awaitable<Result<void>> pre_send_ping(TlsStream& stream, Duration timeout) {
  const std::uint64_t nonce = fresh_nonce();
  const auto ping = envelope::build_pool_ping(nonce);
  // The write is timed as the answer is: a ping that cannot even be written
  // in that time is a slot that is gone.
  auto written = co_await async::with_timeout(stream.write_frame(std::span<const std::uint8_t>(ping)), timeout);
  if (!written) co_return fail(error::PoolPingTimeout{});
  if (!*written) co_return std::move(*written);
  auto answer = co_await async::with_timeout(stream.read_frame(SLOT_REPLY_FRAME_CAP), timeout);
  if (!answer) co_return fail(error::PoolPingTimeout{});
  if (!*answer) co_return tl::unexpected(ping_protocol("read error: " + answer->error().display()));
  auto tagged = envelope::split_tag(**answer);
  if (!tagged) co_return tl::unexpected(ping_protocol("split_tag: " + tagged.error().display()));
  if (tagged->tag != envelope::TAG_POOL_PONG) {
    co_return tl::unexpected(ping_protocol(
        fmt::format("expected POOL_PONG (0x{:02X}) but got 0x{:02X}", envelope::TAG_POOL_PONG, tagged->tag)));
  }
  auto echoed = envelope::decode_pool_ping_pong(tagged->rest);
  if (!echoed) co_return tl::unexpected(ping_protocol("decode nonce: " + echoed.error().display()));
  if (*echoed != nonce) {
    co_return tl::unexpected(
        ping_protocol(fmt::format("nonce mismatch: sent 0x{:016X}, got 0x{:016X}", nonce, *echoed)));
  }
  co_return Result<void>{};
}

asio::awaitable<std::pair<TlsStream, Result<void>>> slot_send_task(TlsStream stream, SlotFile file, SlotSendEnv env) {
  auto pinged = co_await pre_send_ping(stream, env.config.pre_send_ping_timeout);
  if (!pinged) {
    logger()->warn(
        "send_file_via_pool: pre-send ping failed on slot {} for task {}: {}; aborting this worker — slot's TLS "
        "stream was kept across a session-level reconnect and its underlying TCP socket is dead "
        "diag_tag=STALE_TLS_AFTER_RECONNECT slot_index={} task_id={} error={}",
        file.slot_index.value_or(255), file.task_id, pinged.error().display(), file.slot_index.value_or(255),
        file.task_id, pinged.error().display());
    co_return std::pair{std::move(stream), std::move(pinged)};
  }
  auto sent = co_await send_one_file_through_slot(stream, file, env);
  co_return std::pair{std::move(stream), std::move(sent)};
}

namespace {

// The slot's work; an escaping exception (a fault, or the task's abort)
// comes back as its text.
asio::awaitable<std::pair<std::optional<std::pair<TlsStream, Result<void>>>, std::string>> run_guarded(
    TlsStream stream, const SlotFile& file, const SlotSendEnv& env) {
  try {
    co_return std::pair{std::optional(co_await slot_send_task(std::move(stream), file, env)), std::string()};
  } catch (const std::exception& e) {
    co_return std::pair{std::optional<std::pair<TlsStream, Result<void>>>(), std::string(e.what())};
  }
}

// Stores the slot's next state; returns whether a redial is wanted. Throws
// only when the task is aborted while it waits for the slot's lock.
asio::awaitable<bool> settle_slot(const SlotHandle& slot, TlsStream& stream, bool keep_stream) {
  // Dropped after the lock is released, so the old stream closes outside it.
  std::optional<TlsStream> closing;
  auto guard = co_await slot->mutex.lock();
  auto& state = slot->slot;
  closing = std::exchange(state.stream, std::nullopt);
  state.inflight.reset();
  if (keep_stream) {
    state.stream.emplace(std::move(stream));
    state.state = SlotState::Idle;
    co_return false;
  }
  state.state = SlotState::Reconnecting;
  co_return true;
}

}  // namespace

asio::awaitable<SlotOutcome> supervise_slot_send(SlotDispatch dispatch) {
  const std::uint8_t index = dispatch.slot_index;
  const SlotHandle slot = dispatch.slot;
  auto [finished, failure] = co_await run_guarded(std::move(dispatch.stream), dispatch.file, dispatch.env);

  bool redial = false;
  if (finished) {
    const Result<void>& result = finished->second;
    // A file stopped between chunks (cancelled or held) left the stream in
    // step; a Cancelled error cut a frame off. A stream that died, or whose
    // pre-send ping went unanswered or was answered out of step, is never
    // kept, whatever stopped the file meanwhile (a send cancelled just after
    // its slot's write broke would otherwise leave that stream Idle for the
    // next file); a held slot whose stream died is redialled like a running
    // one, so the resume finds it alive.
    const SlotSendEnv& env = dispatch.env;
    const ErrorKind kind = result.has_value() ? ErrorKind::Cancelled : result.error().kind();
    const bool dead = !result.has_value() && (result.error().is_stream_dead() || kind == ErrorKind::PoolPingTimeout ||
                                              kind == ErrorKind::PoolPingProtocol);
    const bool held = env.hold && env.hold() && !(result.has_value() || dead);
    const bool stopped = env.cancel.is_cancelled() || held;
    const bool keep_stream = result.has_value() || (result.error().kind() != ErrorKind::Cancelled && !dead && stopped);
    bool settled = false;
    try {
      redial = co_await settle_slot(slot, finished->first, keep_stream);
      settled = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!settled) finished.reset();
  }

  if (!finished) {
    // The task group closing (a quit, or the send torn down) cancels this
    // supervisor together with its work: nothing broke, so the slot, whose
    // stream went with the work, is given up without an alarm. A cancelled
    // coroutine can await nothing more: a held lock leaves the slot to the
    // pool's close.
    const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    if (own.cancelled() != asio::cancellation_type::none) {
      logger()->debug("send_file_via_pool: slot {} task {} stopped with its task group: {}", index,
                      dispatch.file.task_id, failure);
      if (auto guard = slot->mutex.try_lock()) mark_dead_locked(slot->slot);
      VarrowickError stopped = error::Cancelled{};
      co_return SlotOutcome{index, tl::unexpected(std::move(stopped))};
    }
    logger()->error(
        "send_file_via_pool: per-file task panicked or aborted on slot {} task {}; marking slot Dead. JoinError: {}",
        index, dispatch.file.task_id, failure);
    co_await mark_dead_now(slot);
    VarrowickError panic = error::FileWriteFailed{fmt::format("send slot panic on slot {}: {}", index, failure)};
    co_return SlotOutcome{index, tl::unexpected(std::move(panic))};
  }
  if (redial && dispatch.on_redial) dispatch.on_redial(slot, index);
  co_return SlotOutcome{index, std::move(finished->second)};
}

}  // namespace varrowick::parallel_transfer
