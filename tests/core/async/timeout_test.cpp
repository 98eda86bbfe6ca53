/*
 * Races an operation against a time limit, a cancellation token or both, and checks which outcome
 * is reported and that the operation has ended by then. The limits settle each race: 10ms expires
 * on a wait that lasts until it is cancelled, while 24h leaves the value or the cancel to win.
 * Without an error callback with_timeout gives a Timed that is empty on expiry; with one it gives
 * a Result holding the callback's error. The last case turns to run_coro and its own deadline.
 */
#include <atomic>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest-spi.h>

#include "tests/core/async/async_fixture.hpp"

namespace varrowick::test {
namespace {

class TimeoutTest : public AsyncTest {};

TEST_F(TimeoutTest, ExpiryCancelsTheInnerOperationBeforeReturning) {
  auto scenario = []() -> asio::awaitable<void> {
    CancelProbe probe;
    async::Timed<void> r = co_await async::with_timeout(wait_until_cancelled(probe), 10ms);
    EXPECT_FALSE(r);
    // Read with no further waiting: the inner coroutine must have handled its cancel before
    // with_timeout returned.
    EXPECT_EQ(probe.saw_cancel, 1);

    // An Asio wait completing through as_tuple ends with operation_aborted as a
    // value; that still counts as the timeout.
    asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
    // The inner coroutine writes here through a reference, so the code can be inspected although
    // the timed result is empty.
    boost::system::error_code inner_ec;
    auto timed = co_await async::with_timeout(
        [](asio::steady_timer& t, boost::system::error_code& seen) -> asio::awaitable<void> {
          std::tie(seen) = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }(timer, inner_ec),
        10ms);
    EXPECT_FALSE(timed);
    EXPECT_EQ(inner_ec, asio::error::operation_aborted);

    // The same timer still expires in 24h, so this wait also outlasts 10ms. Here the tuple itself
    // is the operation's value, and expiry must still leave the result empty.
    auto raw = co_await async::with_timeout(timer.async_wait(asio::as_tuple(asio::use_awaitable)), 10ms);
    EXPECT_FALSE(raw);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(TimeoutTest, ResultsWithinTheLimitPassThrough) {
  auto scenario = []() -> asio::awaitable<void> {
    auto value = []() -> asio::awaitable<int> {
      co_await yield_now();
      co_return 5;
    };
    auto timed = co_await async::with_timeout(value(), 24h);
    CO_ASSERT_TRUE(timed);
    EXPECT_EQ(*timed, 5);

    auto failing = []() -> asio::awaitable<Result<int>> { co_return fail(error::Protocol{"bad"}); };
    // The operation's own Result comes back unnested. Its Protocol error must survive;
    // FrameIoTimeout would mean that the callback had been applied to a failure that was no
    // timeout.
    Result<int> passed = co_await async::with_timeout(failing(), 24h, [] {
      return error::FrameIoTimeout{"t1", "chunk_meta"};
    });
    CO_ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind(), ErrorKind::Protocol);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(TimeoutTest, ExpiryMapsToTheCallersError) {
  auto scenario = []() -> asio::awaitable<void> {
    CancelProbe probe;
    Result<void> r = co_await async::with_timeout(wait_until_cancelled(probe), 10ms, [] {
      return error::FrameIoTimeout{"t1", "chunk_meta"};
    });
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::FrameIoTimeout);
    EXPECT_EQ(probe.saw_cancel, 1);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(TimeoutTest, OuterCancellationIsNotMistakenForTheTimeout) {
  auto scenario = [&]() -> asio::awaitable<void> {
    async::CancellationToken token;
    CancelProbe probe;
    async::TaskGroup canceller(runtime_.executor(), "canceller");
    // Runs as a separate child because the scenario is suspended in the race and could not cancel
    // the token itself.
    canceller.spawn(cancel_once_started(token, probe));
    // The outer Result tells of the cancel, the inner Timed of the limit. Had with_timeout taken
    // the cancel for its expiry, r would hold an empty Timed and count as a success.
    Result<async::Timed<void>> r =
        co_await async::with_cancel(token, async::with_timeout(wait_until_cancelled(probe), 24h));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(probe.saw_cancel, 1);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

// The combined race gives what the two nested ones give: the value, the
// cancel, the caller's timeout error, and no start on a cancelled token.
TEST_F(TimeoutTest, CancelAndTimeoutInOneRaceKeepTheNestedOutcomes) {
  auto scenario = [&]() -> asio::awaitable<void> {
    const auto expired = [] { return error::FrameIoTimeout{"t1", "ack"}; };
    auto value = []() -> asio::awaitable<Result<int>> {
      co_await yield_now();
      co_return 7;
    };
    // No one else holds this fresh token, so it cannot be cancelled and the value alone can win
    // against 24h.
    Result<int> passed = co_await async::with_cancel_and_timeout(async::CancellationToken(), value(), 24h, expired);
    CO_ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, 7);

    CancelProbe timed_probe;
    Result<void> timed = co_await async::with_cancel_and_timeout(async::CancellationToken(),
                                                                 wait_until_cancelled(timed_probe), 10ms, expired);
    CO_ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind(), ErrorKind::FrameIoTimeout);
    EXPECT_EQ(timed_probe.saw_cancel, 1);

    async::CancellationToken token;
    CancelProbe cancel_probe;
    async::TaskGroup canceller(runtime_.executor(), "canceller");
    canceller.spawn(cancel_once_started(token, cancel_probe));
    Result<void> cancelled =
        co_await async::with_cancel_and_timeout(token, wait_until_cancelled(cancel_probe), 24h, expired);
    CO_ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(cancel_probe.saw_cancel, 1);

    // The token is still cancelled from the race above. A new operation must then be refused
    // before its first step, which is why started stays 0.
    CancelProbe late_probe;
    Result<void> refused =
        co_await async::with_cancel_and_timeout(token, wait_until_cancelled(late_probe), 24h, expired);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(late_probe.started, 0);
    // Waits for the canceller to end while the token and probe it was given are still alive.
    co_await canceller.close();
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST(RunCoro, MissedDeadlineFailsTheTestInsteadOfHanging) {
  // The macro expects exactly one non-fatal failure containing the given text. The deadline
  // supplies it, so a failing EXPECT inside the block would make a second one and fail the test.
  EXPECT_NONFATAL_FAILURE(
      {
        CancelProbe probe;
        EXPECT_FALSE(run_coro(wait_until_cancelled(probe), 20ms));
        EXPECT_EQ(probe.saw_cancel, 1) << "the late coroutine was cancelled";
      },
      "did not finish within 20 ms");
  // Repeats the check for the overload that takes a runtime, built inside the block because this
  // case has no fixture.
  EXPECT_NONFATAL_FAILURE(
      {
        async::Runtime runtime(async::Runtime::Options{.io_threads = 2, .blocking_threads = 1});
        CancelProbe probe;
        EXPECT_FALSE(run_coro(runtime, wait_until_cancelled(probe), 20ms));
        EXPECT_EQ(probe.saw_cancel, 1) << "the late coroutine was cancelled";
      },
      "did not finish within 20 ms");
}

}  // namespace
}  // namespace varrowick::test
