// The sender's decision after an attempt at a chunk that did not end in a
// positive ack: what went wrong in, what to do out.
#include "core/parallel_transfer/chunk_policy.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/parallel_transfer/chunk_decisions.hpp"

namespace varrowick::parallel_transfer {
namespace {

using namespace std::chrono_literals;

using test::describe;

// Feeds a table of setbacks for chunk 7 of task_1 to the policy and compares each decision as one
// line of text, so verdict, delay, reason and error are checked together.
TEST(ChunkPolicy, DecidesEverySetback) {
  // The attempt number picks the delay: attempt 0 waits 1ms, attempt 2 waits 4ms, and attempt 3 is
  // past the end, so a failed read then gives up.
  const std::array<async::Duration, 3> backoff{1ms, 2ms, 4ms};
  // The policy tells these two errors apart by itself. On attempt 0 with nothing written, EISDIR
  // leads to "retry after 1ms" and ECONNRESET to SlotDeath.
  const VarrowickError not_a_dir = VarrowickError::io_from_errno(EISDIR, "read source file");
  const VarrowickError reset = VarrowickError::io_from_errno(ECONNRESET, "write");
  const VarrowickError ack_timeout = error::ChunkAckTimeout{"task_1", 7};
  const std::string verify = "give up PeerNacked: " + VarrowickError(error::ChunkVerifyFailed{"task_1", 7}).display();
  const std::string watchdog = VarrowickError(error::RecvWatchdogInterrupted{"task_1", 7}).display();
  // Expected for a data write that timed out and also for a failed drain. The drain's own error
  // has an empty task id and the label ChunkAckDrain, so the policy has to report a new error with
  // the real task rather than pass that one on.
  const std::string data_timeout = VarrowickError(error::FrameIoTimeout{"task_1", "ChunkData"}).display();
  struct Case {
    const char* name;
    ChunkSetback setback;
    // Counted from zero, so 3 is the fourth try.
    std::size_t attempt;
    std::string expected;
  };
  // The flag in ChunkAttemptFailed tells whether bytes of the chunk reached the stream. It decides
  // whether a failed read may be retried: EISDIR on attempt 0 is retried with false and ends as
  // StreamTouched with true, since a second copy after a partial frame would break the framing.
  const Case cases[] = {
      // The receiver's refusals are final: the chunk is not written again here.
      {"nack without a reason", ChunkNacked{std::nullopt}, 0, verify},
      {"nack for the data", ChunkNacked{ChunkNackReason::ChunkHashMismatch}, 0, verify},
      {"nack of a receiver whose watchdog gave up", ChunkNacked{ChunkNackReason::RecvWatchdogInterrupted}, 0,
       "give up WatchdogNacked: " + watchdog},
      // The whole chunk went out and its ack is late: one more read, never a second copy.
      {"ack time-out", ChunkAttemptFailed{ack_timeout, true}, 0, "drain"},
      {"ack time-out on the last attempt", ChunkAttemptFailed{ack_timeout, true}, 3, "drain"},
      {"late ack", ChunkAckDrained{DrainOutcome{DrainKind::Acked}}, 0, "delivered"},
      {"late nack", ChunkAckDrained{DrainOutcome{DrainKind::Nacked, ChunkNackReason::ChunkHashMismatch}}, 0,
       "give up DrainNacked: " + VarrowickError(error::ChunkVerifyFailed{"task_1", 7}).display()},
      {"late watchdog nack", ChunkAckDrained{DrainOutcome{DrainKind::Nacked, ChunkNackReason::RecvWatchdogInterrupted}},
       0, "give up DrainNacked: " + watchdog},
      {"an ack for another chunk, or none readable", ChunkAckDrained{DrainOutcome{DrainKind::Failed}}, 0,
       "give up DrainFailed: " + data_timeout},
      {"no ack within the drain", ChunkAckDrained{fail(error::FrameIoTimeout{"", "ChunkAckDrain"})}, 0,
       "give up DrainFailed: " + data_timeout},
      // A frame cut off mid-write can never be acknowledged.
      {"header write timed out", ChunkAttemptFailed{error::FrameIoTimeout{"task_1", "ChunkMeta"}, true}, 0,
       "give up WriteTimedOut: " + VarrowickError(error::FrameIoTimeout{"task_1", "ChunkMeta"}).display()},
      {"data write timed out", ChunkAttemptFailed{error::FrameIoTimeout{"task_1", "ChunkData"}, true}, 0,
       "give up WriteTimedOut: " + data_timeout},
      // A transient read failure before any byte went out is tried again, with back-off.
      {"first failed read", ChunkAttemptFailed{not_a_dir, false}, 0, "retry after 1ms"},
      {"second failed read", ChunkAttemptFailed{not_a_dir, false}, 1, "retry after 2ms"},
      {"third failed read", ChunkAttemptFailed{not_a_dir, false}, 2, "retry after 4ms"},
      {"fourth failed read", ChunkAttemptFailed{not_a_dir, false}, 3, "give up RetriesSpent: " + not_a_dir.display()},
      {"retriable, but bytes reached the stream", ChunkAttemptFailed{not_a_dir, true}, 0,
       "give up StreamTouched: " + not_a_dir.display()},
      // Everything else ends the slot at once.
      {"the stream died", ChunkAttemptFailed{reset, false}, 0, "give up SlotDeath: " + reset.display()},
      {"an unreadable ack", ChunkAttemptFailed{error::Protocol{"ack too short"}, true}, 0,
       "give up SlotDeath: Protocol error: ack too short"},
      {"cancelled inside a frame", ChunkAttemptFailed{error::Cancelled{}, true}, 0,
       "give up SlotDeath: " + VarrowickError(error::Cancelled{}).display()},
  };
  for (const Case& c : cases) {
    // The task id and chunk number given here must come back in the error texts, because a nack or
    // a drain outcome carries neither.
    EXPECT_EQ(describe(decide_chunk_setback(c.setback, ChunkAttempt{"task_1", 7, c.attempt}, backoff)), c.expected)
        << c.name;
  }
}

// There is no separate retry limit: a list of n delays allows n retries, so changing the list
// changes both the waiting time and the number of tries.
TEST(ChunkPolicy, TheBackOffListSetsTheNumberOfRetries) {
  const VarrowickError not_a_dir = VarrowickError::io_from_errno(EISDIR, "read source file");
  const ChunkSetback failed = ChunkAttemptFailed{not_a_dir, false};
  // With an empty list the very first failure is final, and no delay may be looked up.
  EXPECT_EQ(decide_chunk_setback(failed, {"task_1", 0, 0}, {}).why, GiveUpWhy::RetriesSpent);
  const std::array<async::Duration, 1> one{5ms};
  // One entry covers attempt 0; attempt 1 in the next check finds no delay left.
  EXPECT_EQ(decide_chunk_setback(failed, {"task_1", 0, 0}, one).verdict, ChunkVerdict::RetryAfter);
  EXPECT_EQ(decide_chunk_setback(failed, {"task_1", 0, 1}, one).why, GiveUpWhy::RetriesSpent);
}

}  // namespace
}  // namespace varrowick::parallel_transfer
