/*
 * Pins down the contracts of the four channel kinds: oneshot, mpsc, broadcast and watch. The tests
 * look at what a handle reports when the other side is slow, has gone or was never there, and at
 * which values survive that. An endpoint is closed by moving it into a local of an inner block,
 * which destroys it at the brace. Where one side must wait, it runs in a TaskGroup on the
 * fixture's runtime while the scenario acts as the other side, and the group is awaited before the
 * channel's handles leave scope.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/async/async_fixture.hpp"

namespace varrowick::test {
namespace {

using async::BroadcastRecvError;
using async::TaskGroup;
using async::TrySendError;

class ChannelsTest : public AsyncTest {};

TEST_F(ChannelsTest, OneshotDeliversTheValueOrReportsTheSenderGone) {
  auto scenario = [&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = async::oneshot<std::string>();
      TaskGroup tasks(runtime_.executor(), "oneshot");
      tasks.spawn([&tx = tx]() -> asio::awaitable<void> {
        co_await yield_now();
        EXPECT_TRUE(tx.send("ack"));
      });
      // Either order works: the task may send before this receive starts or while it waits.
      auto value = co_await rx.receive();
      EXPECT_EQ(value, "ack");
      EXPECT_EQ(co_await rx.receive(), std::nullopt) << "the value is taken once";
      co_await tasks.wait();
      // Checked only after the task has ended, so that two threads do not use `tx` at once.
      EXPECT_FALSE(tx.send("again")) << "a sender is used once";
    }
    {
      auto [tx, rx] = async::oneshot<int>();
      { auto gone = std::move(tx); }
      // The sender went without sending, so the receive ends empty instead of waiting for a value
      // that cannot come.
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
    {
      auto [tx, rx] = async::oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
    {
      // A receive that times out leaves the later value in place.
      auto [tx, rx] = async::oneshot<int>();
      // The timed-out receive is abandoned, yet it must neither close the channel nor swallow the
      // 9 that is sent next.
      EXPECT_FALSE(co_await async::with_timeout(rx.receive(), 10ms));
      EXPECT_TRUE(tx.send(9));
      EXPECT_EQ(rx.try_receive(), 9);
    }
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(ChannelsTest, BoundedChannelPushesBackOnSenders) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::mpsc_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // The capacity is 2 and both places are taken, so a third value is refused, not queued.
    EXPECT_EQ(tx.try_send(3), tl::unexpected(TrySendError::Full));

    std::atomic<bool> third_sent{false};
    TaskGroup tasks(runtime_.executor(), "mpsc");
    // The task gets its own copy of the sender, which leaves `tx` free for the try_send below.
    tasks.spawn([&, sender = tx]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await sender.send(3));
      third_sent = true;
    });
    co_await async::sleep_for(5ms);
    EXPECT_FALSE(third_sent) << "send waits while the channel is full";
    EXPECT_EQ(tx.try_send(4), tl::unexpected(TrySendError::Full)) << "try_send does not pass a waiting sender";

    // Taking 1 frees one place, and that lets the waiting send put 3 behind 2. The task can
    // therefore finish before anything else is received.
    EXPECT_EQ(co_await rx.receive(), 1);
    co_await tasks.wait();
    EXPECT_TRUE(third_sent);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(ChannelsTest, MpscDrainsAfterTheLastSenderAndClosesWhenTheReceiverGoes) {
  auto scenario = [&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = async::unbounded_channel<std::string>();
      auto copy = tx;
      EXPECT_TRUE(tx.try_send("a"));
      EXPECT_TRUE(copy.try_send("b"));
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.receive(), "a");
      { auto gone = std::move(copy); }
      EXPECT_EQ(co_await rx.receive(), "b") << "queued values outlive the senders";
      // Nothing is returned only when both conditions hold: the queue is empty and the last sender
      // has gone. With "b" still queued the second condition alone was not enough.
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
    {
      // A receive waiting when the last sender goes ends with nothing.
      auto [tx, rx] = async::unbounded_channel<int>();
      TaskGroup tasks(runtime_.executor(), "mpsc");
      tasks.spawn([&rx = rx]() -> asio::awaitable<void> { EXPECT_EQ(co_await rx.receive(), std::nullopt); });
      // Gives the task a chance to start waiting first. If it has not, the receive finds the
      // channel closed and the result is the same.
      co_await yield_now();
      { auto gone = std::move(tx); }
      co_await tasks.wait();
    }
    {
      auto [tx, rx] = async::mpsc_channel<int>(1);
      EXPECT_TRUE(tx.try_send(1));
      TaskGroup tasks(runtime_.executor(), "mpsc");
      // The single place is taken by 1 and nobody receives, so this send can end only through the
      // receiver's going, and then it reports false.
      tasks.spawn([&tx = tx]() -> asio::awaitable<void> { EXPECT_FALSE(co_await tx.send(2)); });
      co_await yield_now();
      { auto gone = std::move(rx); }
      co_await tasks.wait();
      EXPECT_TRUE(tx.is_closed());
      // Closed wins over Full here, although the 1 sent earlier was never received.
      EXPECT_EQ(tx.try_send(3), tl::unexpected(TrySendError::Closed));
    }
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

// A producer of large values waits until the queue holds fewer than its
// limit, and a receiver that goes ends the wait.
TEST_F(ChannelsTest, WaitBelowHoldsAProducerUntilTheQueueHasShrunk) {
  auto scenario = [&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = async::mpsc_channel<int>(8);
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(i));
      EXPECT_TRUE(co_await tx.wait_below(5)) << "four queued are below five: no wait";
      // Stays empty if the task never gets past its wait; value_or(99) then makes the check at the
      // end fail.
      std::optional<std::size_t> queued_when_done;
      TaskGroup tasks(runtime_.executor(), "mpsc");
      tasks.spawn([&, sender = tx, &rx = rx]() -> asio::awaitable<void> {
        // With four values queued, the wait holds until three have been received and one is left,
        // since two is not below two.
        EXPECT_TRUE(co_await sender.wait_below(2));
        queued_when_done = rx.queued();  // nobody adds any: at most what it saw
      });
      for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await rx.receive(), i);
      co_await tasks.wait();
      EXPECT_LT(queued_when_done.value_or(99), 2U);
    }
    {
      auto [tx, rx] = async::mpsc_channel<int>(2);
      EXPECT_TRUE(tx.try_send(1));
      TaskGroup tasks(runtime_.executor(), "mpsc");
      // No queue length is below zero, so the limit can never be met and the wait can only end
      // with the receiver, as a failure.
      tasks.spawn([&tx = tx]() -> asio::awaitable<void> { EXPECT_FALSE(co_await tx.wait_below(0)); });
      co_await yield_now();
      { auto gone = std::move(rx); }
      co_await tasks.wait();
    }
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

// Four producers with 500 values each make 2000 sends through a channel of 8 places, so senders
// keep running into the limit.
constexpr int kProducers = 4;
constexpr int kEach = 500;

TEST_F(ChannelsTest, MpscKeepsEveryValueAndEachProducersOrderUnderContention) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::mpsc_channel<std::pair<int, int>>(8);
    TaskGroup producers(runtime_.executor(), "producers");
    for (int p = 0; p < kProducers; ++p) {
      // Each producer owns a copy of the sender, which goes when its task is done. The scenario
      // drops its own `tx` after the loop, or the receive loop below would never see the channel
      // close.
      producers.spawn([p, sender = tx]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await sender.send(std::make_pair(p, i)));
      });
    }
    { auto gone = std::move(tx); }
    // Holds, per producer, the number expected next. Values of different producers may mix freely,
    // but each producer's own must arrive as 0, 1, 2 and so on.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = co_await rx.receive()) {
      EXPECT_EQ(item->second, next[item->first]++);
      ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
    co_await producers.wait();
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(ChannelsTest, BroadcastReportsTheLagThenGoesOnWithTheOldestKept) {
  auto [tx, rx] = async::broadcast_channel<int>(2);
  // The return value is the number of subscribers, here the single `rx`. It stays 1 although the
  // later sends overwrite values that `rx` has not read.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 1u);

  // Five sends into two places leave 3 and 4. The first read reports the gap instead of a value
  // and moves the reader on to 3, so the lag is told once.
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(lagged.error().missed, 3u) << "values 0, 1 and 2 were overwritten";
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error().kind, BroadcastRecvError::Kind::Empty);
}

TEST_F(ChannelsTest, BroadcastDropsValuesNobodyHearsAndShowsSubscribersOnlyLaterOnes) {
  auto [tx, first] = async::broadcast_channel<std::string>(8);
  { auto gone = std::move(first); }
  // With no subscriber left, a send is not an error; it reports zero listeners and the value is
  // gone.
  EXPECT_EQ(tx.send("nobody"), 0u);
  EXPECT_EQ(tx.receiver_count(), 0u);

  auto early = tx.subscribe();
  EXPECT_EQ(tx.send("one"), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send("two"), 2u);

  EXPECT_EQ(early.try_recv(), "one");
  EXPECT_EQ(early.try_recv(), "two");
  EXPECT_EQ(late.try_recv(), "two") << "a subscriber sees only what was sent after it subscribed";
  EXPECT_EQ(late.try_recv().error().kind, BroadcastRecvError::Kind::Empty);
}

// A value is kept only while a subscriber still has to read it, whatever
// the room left: the last reader takes it by move, and a subscriber that
// goes (a copy of one included) lets go of what it had not read.
TEST_F(ChannelsTest, BroadcastKeepsAValueOnlyUntilEverySubscriberHasReadIt) {
  // Room for 64 values, so nothing in this test is dropped for lack of space and only the reads
  // decide how long a value lives.
  auto [tx, first] = async::broadcast_channel<std::shared_ptr<int>>(64);
  auto second = tx.subscribe();
  auto value = std::make_shared<int>(7);
  // A weak pointer watches the value without keeping it alive. The strong one is moved into the
  // channel, so from then on the test owns no share of it.
  const std::weak_ptr<int> watched = value;
  EXPECT_EQ(tx.send(std::move(value)), 2u);

  EXPECT_EQ(*first.try_recv().value(), 7);
  EXPECT_FALSE(watched.expired()) << "the second subscriber has yet to read it";
  // The copy takes over the read position of `second`, so the value now has one more reader to
  // wait for.
  auto copy = second;
  EXPECT_EQ(*second.try_recv().value(), 7);
  EXPECT_FALSE(watched.expired()) << "the copy has yet to read it";
  {
    auto last = copy.try_recv();
    ASSERT_TRUE(last);
    // A count of one shows that the channel gave up its own share on the last read instead of
    // handing out a copy.
    EXPECT_EQ(watched.use_count(), 1) << "the last reader holds the value itself";
  }
  EXPECT_TRUE(watched.expired());

  auto unread = std::make_shared<int>(8);
  const std::weak_ptr<int> left = unread;
  // Three subscribers have this value to read: `first` reads it, the other two leave without doing
  // so.
  tx.send(std::move(unread));
  EXPECT_EQ(*first.try_recv().value(), 8);
  { auto gone = std::move(second); }
  EXPECT_FALSE(left.expired()) << "the copy of the second subscriber still has to read it";
  { auto gone = std::move(copy); }
  EXPECT_TRUE(left.expired());
  // Empty, not Closed, because `tx` is still there.
  EXPECT_EQ(first.try_recv().error().kind, BroadcastRecvError::Kind::Empty);
}

TEST_F(ChannelsTest, BroadcastClosesWhenTheLastSenderGoesAfterTheBacklog) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::broadcast_channel<int>(4);
    auto waiting = tx.subscribe();
    auto copy = tx;
    // Two listeners, `rx` and `waiting`; each has its own position in the backlog.
    EXPECT_EQ(tx.send(1), 2u);
    TaskGroup tasks(runtime_.executor(), "broadcast");
    tasks.spawn([&waiting]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await waiting.recv(), 1);
      auto closed = co_await waiting.recv();  // parks until the senders are gone
      EXPECT_TRUE(!closed && closed.error().kind == BroadcastRecvError::Kind::Closed);
    });
    { auto gone = std::move(tx); }
    // One sender has gone but `copy` remains, so the parked receiver must not be told of a close
    // yet.
    co_await yield_now();
    { auto gone = std::move(copy); }
    co_await tasks.wait();
    // `rx` reads for the first time after all senders have gone: it still gets the 1, and only
    // then the close.
    EXPECT_EQ(co_await rx.recv(), 1) << "the backlog is still delivered";
    EXPECT_EQ((co_await rx.recv()).error().kind, BroadcastRecvError::Kind::Closed);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

constexpr int kValues = 300;

TEST_F(ChannelsTest, BroadcastFansOutAcrossThreadsInOrder) {
  auto scenario = [&]() -> asio::awaitable<void> {
    // The channel holds all 300 values, so even a reader that has not run at all cannot lag. This
    // also covers `unused`, which stays subscribed without ever reading.
    auto [tx, unused] = async::broadcast_channel<int>(kValues);
    TaskGroup readers(runtime_.executor(), "readers");
    std::atomic<int> complete{0};
    for (int r = 0; r < 3; ++r) {
      // The subscription is made here, while the task is being created and before the first send,
      // so every reader starts at value 0 however late it is scheduled.
      readers.spawn([&complete, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
        int expected = 0;
        for (;;) {
          auto value = co_await rx.recv();
          // Any error ends the loop, a lag as well as the close; the count after the loop tells
          // whether the reader got all the values.
          if (!value) break;
          EXPECT_EQ(*value, expected++);
        }
        if (expected == kValues) ++complete;
      });
    }
    for (int i = 0; i < kValues; ++i) {
      tx.send(i);
      // Pauses after values 0, 16, 32 and so on, so that sending and reading interleave.
      if (i % 16 == 0) co_await yield_now();
    }
    { auto gone = std::move(tx); }
    co_await readers.wait();
    EXPECT_EQ(complete, 3);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

struct Progress {
  int completed = 0;
};

TEST_F(ChannelsTest, WatchWakesOnlyOnAChange) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::watch_channel(Progress{});
    EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";

    // Raises the value only if `n` is higher. The callback's return value decides whether
    // receivers are woken, and send_if_modified passes it on.
    const auto rise_to = [&tx = tx](int n) {
      return tx.send_if_modified([n](Progress& p) {
        if (n <= p.completed) return false;
        p.completed = n;
        return true;
      });
    };
    EXPECT_TRUE(rise_to(3));
    // A completed changed() also marks the value as seen; borrow() below only looks at it.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow().completed, 3);

    EXPECT_FALSE(rise_to(2)) << "no rise, no wake";
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(co_await async::with_timeout(rx.changed(), 10ms));
    EXPECT_EQ(rx.borrow().completed, 3);

    // A waiting receiver wakes for the next real change; a new subscriber
    // has seen what is there.
    TaskGroup tasks(runtime_.executor(), "watch");
    // The copy keeps its own record of what it has seen, so the task's changed() leaves the outer
    // `rx` with the 7 still unseen.
    tasks.spawn([rx = rx]() mutable -> asio::awaitable<void> {
      EXPECT_TRUE(co_await rx.changed());
      EXPECT_EQ(rx.borrow().completed, 7);
    });
    co_await yield_now();
    tx.send_modify([](Progress& p) { p.completed = 7; });
    co_await tasks.wait();
    auto fresh = tx.subscribe();
    EXPECT_FALSE(fresh.has_changed());
    EXPECT_TRUE(rx.has_changed());
    // Reads and marks as seen in one step, which is why has_changed() turns false right after.
    EXPECT_EQ(rx.borrow_and_update().completed, 7);
    EXPECT_FALSE(rx.has_changed());
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(ChannelsTest, WatchReportsClosedWhenTheLastSenderGoes) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto [tx, rx] = async::watch_channel<int>(0);
    auto copy = tx;
    TaskGroup tasks(runtime_.executor(), "watch");
    tasks.spawn([waiting = tx.subscribe()]() mutable -> asio::awaitable<void> {
      // The change to 5 is sent before the last sender goes. Even a task that starts late sees the
      // change first and the close second.
      EXPECT_TRUE(co_await waiting.changed());
      EXPECT_FALSE(co_await waiting.changed()) << "a waiting receiver learns of the close";
    });
    co_await yield_now();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(co_await async::with_timeout(rx.changed(), 10ms)) << "one sender is still there";
    copy.send(5);
    { auto gone = std::move(copy); }
    co_await tasks.wait();
    // `rx` timed out earlier without seeing a change, so the 5 is still new to it although no
    // sender is left.
    EXPECT_TRUE(co_await rx.changed()) << "a change made before the close is still seen";
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_FALSE(co_await rx.changed());
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

}  // namespace
}  // namespace varrowick::test
