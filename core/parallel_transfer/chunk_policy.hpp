#pragma once
// What the sending end of a worker slot does when one attempt at a chunk did
// not end in a positive ack, as plain code (slot_sender.cpp's chunk step
// performs the decision: it waits, reads, logs and counts).
//
//   setback                                         decision
//   nack, reason RecvWatchdogInterrupted            GiveUp WatchdogNacked: RecvWatchdogInterrupted
//   nack, any other reason or none                  GiveUp PeerNacked: ChunkVerifyFailed
//   ChunkAckTimeout (the whole chunk went out)      DrainAck: one more read for the ack; a second
//                                                     copy would put the two ends out of step
//   drained: a positive ack for the chunk           Delivered
//   drained: a nack for the chunk                   GiveUp DrainNacked: as for a nack
//   drained: nothing, a foreign or unreadable ack   GiveUp DrainFailed: FrameIoTimeout "ChunkData"
//   FrameIoTimeout writing the header or the data   GiveUp WriteTimedOut (a cut-off frame: no drain)
//   other retriable error, a byte reached the stream GiveUp StreamTouched
//   other retriable error, attempts left            RetryAfter: the back-off step of this attempt
//   other retriable error, no attempts left         GiveUp RetriesSpent
//   any other error                                 GiveUp SlotDeath (reported as a slot death)
//
// Retriable: a frame time-out, an ack time-out, an I/O error whose stream is
// not dead (`VarrowickError::is_retriable_chunk_error`). Every GiveUp sends
// the error back to the slot worker, which has the slot redialled. Pure;
// callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/timeout.hpp"
#include "core/error.hpp"
#include "core/parallel_transfer/records.hpp"

namespace varrowick::parallel_transfer {

// The outcome of the one more read for a late ack.
enum class DrainKind { Acked, Nacked, Failed };
struct DrainOutcome {
  DrainKind kind = DrainKind::Failed;
  ChunkNackReason reason = ChunkNackReason::ChunkHashMismatch;  // for Nacked
};

// The receiver refused the chunk.
struct ChunkNacked {
  std::optional<ChunkNackReason> reason;
};
// The attempt failed; `touched_stream` once a byte of it may have reached
// the stream.
struct ChunkAttemptFailed {
  VarrowickError error;
  bool touched_stream = false;
};
// What the read for a late ack gave.
struct ChunkAckDrained {
  Result<DrainOutcome> drained;
};
using ChunkSetback = std::variant<ChunkNacked, ChunkAttemptFailed, ChunkAckDrained>;

// Where the chunk stands: its task, its index and the attempt that failed
// (0 for the first).
struct ChunkAttempt {
  std::string task_id;
  std::uint64_t chunk_index = 0;
  std::size_t attempt = 0;
};

enum class ChunkVerdict : std::uint8_t { RetryAfter, DrainAck, Delivered, GiveUp };
enum class GiveUpWhy : std::uint8_t {
  PeerNacked,
  WatchdogNacked,
  DrainNacked,
  DrainFailed,
  WriteTimedOut,
  StreamTouched,
  RetriesSpent,
  SlotDeath,
};

struct ChunkDecision {
  ChunkVerdict verdict = ChunkVerdict::GiveUp;
  async::Duration delay{};               // RetryAfter
  GiveUpWhy why = GiveUpWhy::SlotDeath;  // GiveUp
  std::optional<VarrowickError> error;   // GiveUp: what the file fails with on this slot
};

// The decision after `setback` at `attempt`; `backoff` holds the wait before
// each further attempt, so its length is the number of retries.
[[nodiscard]] ChunkDecision decide_chunk_setback(const ChunkSetback& setback, const ChunkAttempt& attempt,
                                                 std::span<const async::Duration> backoff);

}  // namespace varrowick::parallel_transfer
