/*
 * Checks how cancellation spreads through a tree of tokens and what it does to an operation that
 * is already running. The tree tests need no runtime, since they only set and read flags. The
 * others build a scenario coroutine and let run_coro drive it on the fixture's runtime, while a
 * TaskGroup runs the waiters or the canceller beside it. A CancelProbe links the two sides: the
 * canceller acts only after the operation has counted itself as started.
 */
#include <atomic>
#include <vector>

#include "tests/core/async/async_fixture.hpp"

namespace varrowick::test {
namespace {

using async::CancellationToken;

TEST(CancellationTokenTree, CancelReachesDescendantsButNotAncestorsOrSiblings) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();
  CancellationToken copy = child;  // a handle on the same flag

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  child.cancel();  // idempotent
  EXPECT_TRUE(child.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancellationTokenTree, DroppedChildrenDoNotKeepParentFromCancellingTheRest) {
  CancellationToken root;
  CancellationToken kept = root.child();
  // Each temporary child is gone by the end of its own statement, so the parent goes through a
  // thousand expired children while `kept` is the one still alive.
  for (int i = 0; i < 1000; ++i) (void)root.child();  // pruned as they expire
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

class CancellationTest : public AsyncTest {};

TEST_F(CancellationTest, EveryWaiterWakesWhenAnAncestorIsCancelled) {
  auto scenario = [&]() -> asio::awaitable<void> {
    CancellationToken root;
    CancellationToken child = root.child();
    std::atomic<int> woken{0};
    async::TaskGroup waiters(runtime_.executor(), "waiters");
    for (int i = 0; i < 12; ++i) {
      // Spreads twelve waiters over three depths, four at each: i = 0 watches root, i = 1 watches
      // child, and i = 2 watches a new child of child. Only root is cancelled later, so eight of
      // the wakes have to travel down the tree.
      const CancellationToken& watched = i % 3 == 0 ? root : child;
      // Token and counter are parameters, not captures: the closure is a temporary that dies with
      // this statement, while the coroutine frame keeps its parameters.
      waiters.spawn([](CancellationToken token, std::atomic<int>& count) -> asio::awaitable<void> {
        co_await token.cancelled();
        ++count;
      }(i % 3 == 2 ? watched.child() : watched, woken));
    }
    co_await yield_now();
    EXPECT_EQ(woken, 0);
    root.cancel();
    co_await waiters.wait();
    EXPECT_EQ(woken, 12);
    // Awaiting a token that is already cancelled returns at once.
    co_await child.cancelled();
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(CancellationTest, WithCancelStopsTheOperationAndReportsCancelled) {
  auto scenario = [&]() -> asio::awaitable<void> {
    CancellationToken token;
    CancelProbe probe;
    async::TaskGroup canceller(runtime_.executor(), "canceller");
    // Has to be spawned before the await below, which would otherwise sit in its 24-hour sleep
    // with nobody to cancel it.
    canceller.spawn(cancel_once_started(token, probe));

    Result<void> result = co_await async::with_cancel(token, wait_until_cancelled(probe));
    CO_ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(probe.saw_cancel, 1) << "the inner wait received the cancellation before with_cancel returned";

    // A cancelled token does not start the operation at all.
    bool started = false;
    auto never = [](bool& flag) -> asio::awaitable<int> {
      flag = true;
      co_return 1;
    };
    // The canceller has already cancelled this token, so the flag shows whether the body of
    // `never` ran.
    Result<int> skipped = co_await async::with_cancel(token, never(started));
    EXPECT_FALSE(skipped);
    EXPECT_FALSE(started);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(CancellationTest, WithCancelPassesValuesAndErrorsThrough) {
  auto scenario = [&]() -> asio::awaitable<void> {
    CancellationToken token;
    auto value = []() -> asio::awaitable<int> { co_return 7; };
    auto failing = []() -> asio::awaitable<Result<int>> { co_return fail(error::Protocol{"bad frame"}); };

    Result<int> v = co_await async::with_cancel(token, value());
    CO_ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
    // An operation that itself yields a Result comes back as one Result<int>, not as a Result
    // nested in another.
    Result<int> e = co_await async::with_cancel(token, failing());
    CO_ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::Protocol);
    EXPECT_FALSE(token.is_cancelled());
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

}  // namespace
}  // namespace varrowick::test
