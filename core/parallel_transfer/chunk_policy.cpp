/*
 * Turns one setback of a chunk into a decision by testing cases in a fixed order, the first match
 * winning. Nacks and drain results are settled outright; a failed attempt passes from the specific
 * errors to the general ones, and only what is left at the end may be retried. No state is kept,
 * so the caller must count the attempts itself and pass the result of a drain back in as a new
 * setback.
 */
#include "core/parallel_transfer/chunk_policy.hpp"

#include <utility>

namespace varrowick::parallel_transfer {

namespace {

// `why` is only a filler here; it has meaning with GiveUp alone.
ChunkDecision go_on(ChunkVerdict verdict, async::Duration delay = {}) {
  return ChunkDecision{verdict, delay, GiveUpWhy::SlotDeath, std::nullopt};
}

ChunkDecision give_up(GiveUpWhy why, VarrowickError error) {
  return ChunkDecision{ChunkVerdict::GiveUp, {}, why, std::move(error)};
}

VarrowickError nack_error(const ChunkAttempt& at, ChunkNackReason reason) {
  if (reason == ChunkNackReason::RecvWatchdogInterrupted) {
    return error::RecvWatchdogInterrupted{at.task_id, at.chunk_index};
  }
  return error::ChunkVerifyFailed{at.task_id, at.chunk_index};
}

// A FrameIoTimeout of any other frame kind falls through to the general retriable test.
bool is_write_timeout(const VarrowickError& e) {
  const auto* timeout = e.as<error::FrameIoTimeout>();
  return timeout && (timeout->frame_kind == "ChunkMeta" || timeout->frame_kind == "ChunkData");
}

}  // namespace

ChunkDecision decide_chunk_setback(const ChunkSetback& setback, const ChunkAttempt& at,
                                   std::span<const async::Duration> backoff) {
  if (const auto* nack = std::get_if<ChunkNacked>(&setback)) {
    const ChunkNackReason reason = nack->reason.value_or(ChunkNackReason::ChunkHashMismatch);
    const bool watchdog = reason == ChunkNackReason::RecvWatchdogInterrupted;
    return give_up(watchdog ? GiveUpWhy::WatchdogNacked : GiveUpWhy::PeerNacked, nack_error(at, reason));
  }
  if (const auto* drained = std::get_if<ChunkAckDrained>(&setback)) {
    if (drained->drained && drained->drained->kind == DrainKind::Acked) return go_on(ChunkVerdict::Delivered);
    if (drained->drained && drained->drained->kind == DrainKind::Nacked) {
      return give_up(GiveUpWhy::DrainNacked, nack_error(at, drained->drained->reason));
    }
    return give_up(GiveUpWhy::DrainFailed, error::FrameIoTimeout{at.task_id, "ChunkData"});
  }
  const auto& failed = std::get<ChunkAttemptFailed>(setback);
  const VarrowickError& e = failed.error;
  // Must come before the retriable test, which accepts ack time-outs too and would let the chunk
  // be sent twice.
  if (e.kind() == ErrorKind::ChunkAckTimeout) return go_on(ChunkVerdict::DrainAck);
  if (is_write_timeout(e)) return give_up(GiveUpWhy::WriteTimedOut, e);
  if (!e.is_retriable_chunk_error()) return give_up(GiveUpWhy::SlotDeath, e);
  if (failed.touched_stream) return give_up(GiveUpWhy::StreamTouched, e);
  // With three back-off steps, attempts 0, 1 and 2 wait for steps 0, 1 and 2, and attempt 3 gives
  // up; an empty `backoff` allows no retry.
  if (at.attempt < backoff.size()) return go_on(ChunkVerdict::RetryAfter, backoff[at.attempt]);
  return give_up(GiveUpWhy::RetriesSpent, e);
}

}  // namespace varrowick::parallel_transfer
