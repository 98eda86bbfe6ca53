/*
 * Checks the life cycle of a transfer from the single state cell up to a coroutine waiting on it.
 * The cell tests compare each operation's return value with the state read back by load(), going
 * through a table of start states, the raw tag encoding and a race between threads. The later
 * tests build whole transfers through their factories, check which of them count for admission,
 * and then change the state under a suspended wait_while_paused. Cells begin Pending or Active and
 * are paused or ended only through AtomicState's own operations, so a change to its transition
 * rules shows up in several tests at once.
 */
#include "service/transfers/transfer.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/watch.hpp"
#include "core/time.hpp"

namespace varrowick {
namespace {

using Kind = State::Kind;

// A cell brought into `kind` through the real operations.
void bring_to(AtomicState& cell, Kind kind) {
  // The cell must be fresh, because every other kind is reached by way of Active. A Terminal cell
  // ends up with reason Completed, which the operation table below relies on.
  ASSERT_EQ(cell.load(), State::pending());
  if (kind == Kind::Pending) return;
  ASSERT_TRUE(cell.compare_exchange(State::pending(), State::active()));
  switch (kind) {
    case Kind::PausedLocal:
      ASSERT_TRUE(cell.try_enter_paused_local(PauseReason::ScreenLocked));
      break;
    case Kind::PausedPeer:
      ASSERT_TRUE(cell.try_enter_paused_peer(PauseReason::SystemSleep));
      break;
    case Kind::PausedNetworkUnstable:
      ASSERT_TRUE(cell.try_enter_paused_network_unstable(PauseReason::NetworkUnstable));
      break;
    case Kind::Terminal:
      ASSERT_TRUE(cell.enter_terminal(TerminalReason::Completed));
      break;
    // Active needs no further step, since the exchange above already put the cell there.
    default:
      break;
  }
}

TEST(TransferStateTest, EveryOperationFromEveryState) {
  struct Op {
    std::string name;
    // Returns whether the operation reports success, which must agree with whether `after` holds a
    // state for that start.
    std::function<bool(AtomicState&)> run;
    // Per starting state (Pending, Active, PausedLocal, PausedPeer,
    // PausedNetworkUnstable, Terminal(Completed)): the state afterwards, or
    // none when the operation must refuse and leave the state alone.
    std::array<std::optional<State>, 6> after;
  };
  // Both reasons differ from the Completed that bring_to leaves, so an operation that overwrote an
  // ended cell would be noticed.
  const auto failed = State::terminal_with(TerminalReason::Failed);
  const auto cancelled = State::terminal_with(TerminalReason::CancelledByLocal);
  // An empty {} in a row is a refusal. The last two rows differ only for paused cells: plain
  // enter_terminal refuses all three pauses, while the override ends them. No row leaves Terminal.
  const std::vector<Op> ops = {
      {"pending->active",
       [](AtomicState& c) { return c.compare_exchange(State::pending(), State::active()).has_value(); },
       {{State::active(), {}, {}, {}, {}, {}}}},
      {"pause local",
       [](AtomicState& c) { return c.try_enter_paused_local(PauseReason::SystemSleep); },
       {{{}, State{Kind::PausedLocal}, {}, {}, {}, {}}}},
      {"pause peer",
       [](AtomicState& c) { return c.try_enter_paused_peer(PauseReason::SystemSleep); },
       {{{}, State{Kind::PausedPeer}, {}, {}, {}, {}}}},
      {"pause network",
       [](AtomicState& c) { return c.try_enter_paused_network_unstable(PauseReason::NetworkUnstable); },
       {{{}, State{Kind::PausedNetworkUnstable}, {}, {}, {}, {}}}},
      {"resume",
       [](AtomicState& c) { return c.try_resume_to_active(); },
       {{{}, {}, State::active(), State::active(), State::active(), {}}}},
      {"enter_terminal",
       [](AtomicState& c) { return c.enter_terminal(TerminalReason::Failed); },
       {{failed, failed, {}, {}, {}, {}}}},
      {"override paused",
       [](AtomicState& c) { return c.enter_terminal_override_paused(TerminalReason::CancelledByLocal); },
       {{cancelled, cancelled, cancelled, cancelled, cancelled, {}}}},
  };
  // The order must match the columns of `after`, because one index is used for both.
  const std::array<Kind, 6> starts = {
      Kind::Pending, Kind::Active, Kind::PausedLocal, Kind::PausedPeer, Kind::PausedNetworkUnstable, Kind::Terminal};
  for (const auto& op : ops) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      SCOPED_TRACE(op.name + " from " + std::to_string(i));
      // A new cell for each pair, 7 operations by 6 starts, keeps one result from leaking into the
      // next.
      AtomicState cell;
      bring_to(cell, starts[i]);
      const State before = cell.load();
      // Taken after bring_to and just before the operation, so a start time left over from an
      // earlier moment can fall below the lower bound.
      const std::uint64_t earliest = now_ms();
      const bool done = op.run(cell);
      const State now = cell.load();
      EXPECT_EQ(done, op.after[i].has_value());
      if (!op.after[i]) {
        EXPECT_EQ(now, before);
      } else if (op.after[i]->is_paused()) {
        // A fresh pause carries its start time and reason.
        EXPECT_EQ(now.kind, op.after[i]->kind);
        EXPECT_GE(now.since_ms, earliest);
        EXPECT_LE(now.since_ms, now_ms());
        // The expected reason hangs on the row's name, so renaming "pause network" in the table
        // would break this check.
        EXPECT_EQ(now.reason, op.name == "pause network" ? PauseReason::NetworkUnstable : PauseReason::SystemSleep);
      } else {
        EXPECT_EQ(now, *op.after[i]);
        // Covers resume as well: leaving a pause must wipe the start time.
        EXPECT_EQ(cell.since_ms(), 0u);
      }
    }
  }
}

TEST(TransferStateTest, DecodesTagsStartTimesAndReasons) {
  struct Case {
    std::uint8_t tag;
    std::uint64_t since;
    std::uint8_t reason;
    std::optional<State> expected;
  };
  // The low three bits of the tag select the kind, and for a terminal tag the rest is the reason:
  // 60 is 4 + 8 * 7 and 68 is 4 + 8 * 8. 14 is refused because its low bits are 6, just like plain
  // 6. A reason byte of 7 is not refused but reads as ScreenLocked.
  const std::vector<Case> cases = {
      {0, 0, 0, State::pending()},
      {1, 0, 0, State::active()},
      {5, 0, 2, State::active()},  // a pause without a start time counts as running
      {2, 0, 1, State::active()},
      {5, 123, 2, State::paused_network_unstable(123, PauseReason::NetworkUnstable)},
      {3, 9, 1, State::paused_peer(9, PauseReason::SystemSleep)},
      {2, 9, 7, State::paused_local(9, PauseReason::ScreenLocked)},
      {4, 0, 0, State::terminal_with(TerminalReason::Completed)},
      {60, 0, 0, State::terminal_with(TerminalReason::NetworkUnstableTimeout)},
      {68, 0, 0, State::terminal_with(TerminalReason::Failed)},
      {6, 0, 0, std::nullopt},
      {7, 0, 0, std::nullopt},
      {14, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the tag as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(transfer_ctx::decode(c.tag, c.since, c.reason), c.expected) << int(c.tag);
  }
  for (std::uint8_t r = 0; r < 8; ++r) {
    const auto terminal = State::terminal_with(static_cast<TerminalReason>(r));
    EXPECT_EQ(transfer_ctx::encode_tag(terminal), 4 + 8 * r);
  }
  // Encoding looks at the kind alone, so a pause with no start time still gets its pause tag,
  // although decoding that pair gives Active.
  EXPECT_EQ(transfer_ctx::encode_tag(State{Kind::PausedNetworkUnstable}), 5);
}

TEST(TransferStateTest, PauseTagWithoutStartTimeReadsActiveAndCanStillEnd) {
  AtomicState cell{State::active()};
  // The exchange stores the pause tag but not the 77, which leaves tag 5 beside a start time of 0.
  // That is the mismatch the following checks need.
  ASSERT_TRUE(cell.compare_exchange(State::active(), State::paused_network_unstable(77, PauseReason::NetworkUnstable)));
  EXPECT_EQ(cell.tag(), 5);
  EXPECT_EQ(cell.since_ms(), 0u);
  EXPECT_EQ(cell.load(), State::active());
  // It reads Active, so ending it must not spin on a tag mismatch.
  EXPECT_TRUE(cell.enter_terminal(TerminalReason::Completed));
  EXPECT_EQ(cell.load(), State::terminal_with(TerminalReason::Completed));

  // A refused exchange reports what it found.
  auto refused = cell.compare_exchange(State::pending(), State::active());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), State::terminal_with(TerminalReason::Completed));
}

TEST(TransferStateTest, ResumeClearsStartTimeAndKeepsReason) {
  AtomicState cell{State::active()};
  ASSERT_TRUE(cell.try_enter_paused_peer(PauseReason::SystemSleep));
  // Zero stands for "no start time", so a real pause has to store at least 1.
  EXPECT_GE(cell.since_ms(), 1u);
  EXPECT_FALSE(cell.try_enter_paused_local(PauseReason::ScreenLocked));  // the first pause stands
  EXPECT_EQ(cell.load().kind, Kind::PausedPeer);
  ASSERT_TRUE(cell.try_resume_to_active());
  EXPECT_EQ(cell.since_ms(), 0u);
  // Byte 1 is SystemSleep, left over from the pause. The state still equals active(), so a
  // leftover reason does not affect how a running cell reads.
  EXPECT_EQ(cell.pause_reason_byte(), 1);
  EXPECT_EQ(cell.load(), State::active());
}

// Every kind of path races on one context at the same instant; exactly one
// terminal write wins and the cell shows its reason.
TEST(TransferStateTest, ExactlyOneTerminalWinnerUnderContention) {
  constexpr int kRounds = 300;
  // Eight threads over four paths give each path two threads, and since t is also the reason,
  // every thread writes a different one.
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    AtomicState cell{State::active()};
    // Holds each thread until all eight have arrived, so that the calls really overlap.
    std::latch start(kThreads);
    std::atomic<int> winners{0};
    std::atomic<int> winner_reason{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; the rest is shared by
      // reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const auto reason = static_cast<TerminalReason>(t);
        bool won = false;
        switch (t % 4) {
          case 0:
            won = cell.enter_terminal(reason);
            break;
          case 1:
            won = cell.enter_terminal_override_paused(reason);
            break;
          // The pause may be refused if another thread got in first. The override works either
          // way, unless the cell has already ended.
          case 2:
            (void)cell.try_enter_paused_local(PauseReason::ScreenLocked);
            won = cell.enter_terminal_override_paused(reason);
            break;
          // Resuming first gives plain enter_terminal a chance against a pause, but a new pause
          // can slip in between, so this path may still lose.
          default:
            (void)cell.try_resume_to_active();
            won = cell.enter_terminal(reason);
            break;
        }
        if (won) {
          winners.fetch_add(1);
          winner_reason.store(t);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // A pause may have kept every plain enter_terminal out, but the override
    // callers cannot lose to a pause, so someone always ends it.
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    // Meaningful only after the count above is known to be 1, as a second winner would have
    // overwritten winner_reason.
    EXPECT_EQ(cell.load(), State::terminal_with(static_cast<TerminalReason>(winner_reason.load())));
    EXPECT_EQ(cell.since_ms(), 0u);
  }
}

// Admission counts a transfer only while it is Active and has no parent: the pending and paused
// send do not count, nor does the file received as part of a folder.
TEST(TransferContextTest, FactoriesCountersAndAdmission) {
  auto send = Transfer::new_send("task_s", "msg_s", "sess", "/tmp/a.bin", "a.bin", 10, std::nullopt);
  EXPECT_EQ(send->state.load(), State::pending());
  EXPECT_FALSE(send->counts_for_admission());
  ASSERT_TRUE(send->try_transition(State::pending(), State::active()));
  EXPECT_TRUE(send->counts_for_admission());
  ASSERT_TRUE(send->state.try_enter_paused_local(PauseReason::SystemSleep));
  EXPECT_FALSE(send->counts_for_admission());
  // Asking for a kind the transfer does not have yields null, so callers can test the pointer.
  EXPECT_EQ(send->kind.recv_file(), nullptr);
  EXPECT_EQ(send->kind.send()->file_size, 10u);

  auto [progress_tx, progress_rx] = async::watch_channel<TransferProgress>({});
  // The parent id is the only thing that varies, so any difference between the two files below
  // comes from it.
  auto make_file = [&, tx = progress_tx](std::optional<std::string> parent) {
    return Transfer::new_recv_file("task_f", "msg_f", "sess", std::move(parent), "a.bin", "a (1).bin", nullptr,
                                   "/r/a (1).bin.downloading", "/r/a (1).bin", "/r/a (1).bin.downloading.manifest", tx,
                                   async::CancellationToken());
  };
  auto alone = make_file(std::nullopt);
  auto child = make_file("task_folder");
  EXPECT_EQ(alone->state.load(), State::active());
  EXPECT_TRUE(alone->counts_for_admission());
  EXPECT_FALSE(child->counts_for_admission());
  // Copies the pointer, not the number, so the addition below must be visible through the
  // transfer.
  auto inflight = alone->kind.recv_file()->inflight_bytes;
  ASSERT_NE(inflight, nullptr);
  EXPECT_EQ(inflight->load(), 0u);
  inflight->fetch_add(5);
  EXPECT_EQ(alone->kind.recv_file()->inflight_bytes->load(), 5u);  // one shared counter
  EXPECT_NE(alone->kind.clone_last_byte_advance_at(), nullptr);
  EXPECT_FALSE(alone->kind.clone_recv_watchdog_interrupted()->load());

  async::CancellationToken token;
  const std::uint64_t before = now_ms();
  auto folder = Transfer::new_recv_folder("task_d", "msg_d", "sess", "photos (1)", "/r/photos (1)", 300,
                                          {"c1", "c2", "c3"}, 2, token);
  EXPECT_TRUE(folder->counts_for_admission());
  EXPECT_TRUE(folder->cancel == token);
  const auto* data = folder->kind.recv_folder();
  ASSERT_NE(data, nullptr);
  // The file count comes from the three child ids, whereas the folder count is the 2 passed in.
  EXPECT_EQ(data->total_files, 3u);
  EXPECT_EQ(data->total_folders, 2u);
  EXPECT_GE(data->started_at_ms, before);
  // A folder has no such flag and gives null, unlike the file above, whose flag exists and starts
  // false.
  EXPECT_EQ(folder->kind.clone_recv_watchdog_interrupted(), nullptr);
  EXPECT_LT(data->last_progress_emit.with_lock([](auto t) { return t; }), std::chrono::steady_clock::now());
}

// A resume is acted on when it happens: the waiter runs again on the very
// next turn of the event loop, with no timer anywhere (a poll period would
// leave it waiting until its timer expired).
TEST(PauseWakeTest, AResumeOrAnEndWakesTheWaiterWithoutAPollPeriod) {
  for (const bool end_instead : {false, true}) {
    SCOPED_TRACE(end_instead ? "ended" : "resumed");
    boost::asio::io_context io;
    auto send = Transfer::new_send("task_p", "msg_p", "sess", "/tmp/p.bin", "p.bin", 10, std::nullopt);
    ASSERT_TRUE(send->state.compare_exchange(State::pending(), State::active()));
    ASSERT_TRUE(send->state.try_enter_paused_local(PauseReason::ScreenLocked));
    // Empty means the coroutine has not returned yet, which keeps "still waiting" apart from a
    // returned false.
    std::optional<bool> woke;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { woke = co_await wait_while_paused(*send); }, boost::asio::detached);
    // Runs whatever is ready without blocking, so it comes back once the coroutine is suspended.
    io.poll();
    // A poll that runs out of work leaves the context stopped, and the later poll would then do
    // nothing without this.
    io.restart();
    // Tests whether a result exists, not what it is.
    ASSERT_FALSE(woke) << "waits while paused";
    if (end_instead) {
      ASSERT_TRUE(send->state.enter_terminal_override_paused(TerminalReason::CancelledByLocal));
    } else {
      ASSERT_TRUE(send->state.try_resume_to_active());
    }
    // A single non-blocking poll, so only work that the state change itself made ready can finish
    // the wait.
    io.poll();
    ASSERT_TRUE(woke) << "woken by the change itself";
    // The wait gives true when the transfer runs again and false when it has ended, which tells
    // the caller whether to carry on.
    EXPECT_EQ(*woke, !end_instead);
  }
}

}  // namespace
}  // namespace varrowick
