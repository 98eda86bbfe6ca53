/*
 * Runs coroutines on live executors and checks where blocking work executes, how a task group
 * starts, cancels and waits for its children, and how failures reach the log. Most cases build a
 * scenario coroutine and hand it to run_coro with the fixture's runtime_. Children park on a
 * shared CancelProbe: a test waits until started shows them running, cancels, and reads saw_cancel
 * only after wait, close or the destructor has returned. The last case drives a plain io_context,
 * so that it can be destroyed while coroutines are still parked on the primitives.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "tests/core/async/async_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick::test {
namespace {

using async::CancellationToken;
using async::TaskGroup;

class RuntimeTest : public AsyncTest {};

TEST(Runtime, UsesAtLeastTwoIoThreadsByDefault) {
  async::Runtime runtime;
  EXPECT_GE(runtime.io_thread_count(), 2u);
  runtime.stop();
  runtime.join();
  runtime.join();  // idempotent
}

TEST_F(RuntimeTest, BlockingWorkRunsOnThePoolAndResumesOnTheCallersStrand) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto strand = asio::make_strand(runtime_.executor());
    bool on_pool = false;
    bool back_on_strand = false;
    // Awaiting the spawned coroutine keeps this frame, and so the strand and both flags it
    // captures by reference, alive until it ends.
    co_await asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          const int answer = co_await async::run_blocking(runtime_, [&] {
            on_pool = runtime_.blocking_executor().running_in_this_thread();
            return 42;
          });
          EXPECT_EQ(answer, 42);
          back_on_strand = strand.running_in_this_thread();
          // A callable without a result goes through the same call, so the void form is compiled
          // and resumed too.
          co_await async::run_blocking(runtime_, [] {});  // void work
        },
        asio::use_awaitable);
    EXPECT_TRUE(on_pool);
    EXPECT_TRUE(back_on_strand);

    // Blocking work reports failures as values; an exception still comes back.
    Result<int> failed = co_await async::run_blocking(
        runtime_, []() -> Result<int> { return fail(error::FileWriteFailed{"disk full"}); });
    EXPECT_FALSE(failed);
    // Checked after the try block, so a call that throws nothing fails the test as well.
    bool rethrown = false;
    try {
      co_await async::run_blocking(runtime_, []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    EXPECT_TRUE(rethrown);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(RuntimeTest, TaskGroupCancelReachesEveryChildAndWaitSeesThemEnd) {
  auto scenario = [&]() -> asio::awaitable<void> {
    CancelProbe probe;
    std::atomic<int> finished_normally{0};
    TaskGroup group(runtime_.executor(), "children");
    for (int i = 0; i < 5; ++i) group.spawn(wait_until_cancelled(probe));
    // The callable is passed uncalled: a lambda coroutine reads its captures through the closure
    // object, which must therefore outlive the suspension at yield_now.
    group.spawn([&]() -> asio::awaitable<void> {
      co_await yield_now();
      ++finished_normally;
    });
    // The cancel below must find all five children parked, or saw_cancel could stay under 5. The
    // CO_ form is needed because gtest's ASSERT macros expand to a plain return, which a coroutine
    // does not allow.
    CO_ASSERT_TRUE(CO_EVENTUALLY(probe.started == 5));
    EXPECT_FALSE(group.token().is_cancelled());

    group.cancel();
    co_await group.wait();
    EXPECT_EQ(probe.saw_cancel, 5) << "each child's pending wait got the signal";
    EXPECT_EQ(finished_normally, 1);
    EXPECT_EQ(group.active(), 0u);
    EXPECT_FALSE(group.spawn(wait_until_cancelled(probe))) << "a cancelled group starts nothing";
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(RuntimeTest, CancellingTheParentTokenCancelsTheGroup) {
  auto scenario = [&]() -> asio::awaitable<void> {
    CancellationToken service;
    CancelProbe probe;
    TaskGroup group(runtime_.executor(), "session", service);
    group.spawn(wait_until_cancelled(probe));
    CO_ASSERT_TRUE(CO_EVENTUALLY(probe.started == 1));
    // The group itself is never cancelled here, so the signal can reach the child only through the
    // parent token.
    service.cancel();
    co_await group.wait();
    EXPECT_EQ(probe.saw_cancel, 1);
    EXPECT_TRUE(group.token().is_cancelled());
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(RuntimeTest, TaskGroupCloseRefusesNewChildrenAndWaitsForTheRunningOnes) {
  auto scenario = [&]() -> asio::awaitable<void> {
    CancelProbe probe;
    TaskGroup group(runtime_.executor(), "closing");
    group.spawn(wait_until_cancelled(probe));
    CO_ASSERT_TRUE(CO_EVENTUALLY(probe.started == 1));
    // No cancel comes before this: close both signals the child and waits for it, so saw_cancel is
    // already 1 on the next line.
    co_await group.close();
    EXPECT_EQ(probe.saw_cancel, 1);
    EXPECT_FALSE(group.spawn(wait_until_cancelled(probe)));
    EXPECT_EQ(probe.started, 1);
    co_await group.wait();  // nothing left: returns at once
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(RuntimeTest, ChildFailuresAreLoggedAndStayInsideTheGroup) {
  LogCapture logs;
  auto scenario = [&]() -> asio::awaitable<void> {
    TaskGroup group(runtime_.executor(), "failing");
    group.spawn([]() -> asio::awaitable<void> {
      co_await yield_now();
      throw std::runtime_error("unexpected state");
    });
    group.spawn([]() -> asio::awaitable<Result<void>> { co_return fail(error::Protocol{"bad frame"}); });
    // Destroyed before the group, being declared after it; the wait below must end first, because
    // a child writes to this flag.
    std::atomic<bool> sibling_done{false};
    group.spawn([&]() -> asio::awaitable<void> {
      co_await yield_now();
      sibling_done = true;
    });
    co_await group.wait();
    EXPECT_TRUE(sibling_done);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
  // A thrown exception is logged at err with its text, a returned error at warn with its kind.
  EXPECT_TRUE(logs.contains("task ended with an exception: task=failing error=unexpected state", spdlog::level::err));
  EXPECT_TRUE(logs.contains("task ended with an error: task=failing kind=Protocol", spdlog::level::warn));
}

// The body runs on the test's own thread, so a destructor that blocks does not hold an io thread
// the children need to finish.
TEST_F(RuntimeTest, DestroyingAGroupOffItsThreadsCancelsAndWaits) {
  CancelProbe probe;
  {
    TaskGroup group(runtime_.executor(), "short-lived");
    for (int i = 0; i < 3; ++i) group.spawn(wait_until_cancelled(probe));
    ASSERT_TRUE(EVENTUALLY(probe.started == 3));
  }
  EXPECT_EQ(probe.saw_cancel, 3) << "the destructor returned only after the children ended";
}

TEST_F(RuntimeTest, RootTasksReportHowTheyEnded) {
  LogCapture logs;
  std::atomic<bool> ran{false};
  runtime_.spawn(
      [&]() -> asio::awaitable<void> {
        ran = true;
        throw std::runtime_error("root failure");
        // Never reached, but without it the body has no coroutine keyword and the lambda would be
        // an ordinary function that throws when called.
        co_return;
      },
      "root");
  ASSERT_TRUE(EVENTUALLY(logs.contains("task=root error=root failure", spdlog::level::err)));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace varrowick::test

namespace varrowick::test {
namespace {

// A context that shuts down with coroutines parked on the toolkit destroys
// them; undoing their waits must neither wake the others (whose channels are
// going away too) nor leave the primitives unusable.
TEST(RuntimeShutdown, ParkedWaitersAreDestroyedCleanly) {
  async::AsyncRwLock rwlock;
  async::AsyncMutex mutex;
  async::Semaphore semaphore(0);
  // One read lock, the held mutex and a semaphore of 0 leave nothing free, so each coroutine below
  // has to park.
  auto reading = rwlock.try_read();
  auto locked = mutex.try_lock();
  {
    asio::io_context io;
    auto park_on = [&io](asio::awaitable<void> wait) { asio::co_spawn(io, std::move(wait), asio::detached); };
    // The primitive is a parameter, not a capture: the lambda is a temporary, while parameters are
    // kept in the coroutine's frame.
    park_on([](async::AsyncRwLock& l) -> asio::awaitable<void> { auto w = co_await l.write(); }(rwlock));
    park_on([](async::AsyncRwLock& l) -> asio::awaitable<void> { auto r = co_await l.read(); }(rwlock));
    for (int i = 0; i < 2; ++i) {
      park_on([](async::AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex));
      park_on([](async::Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(); }(semaphore));
    }
    io.run_for(20ms);
    // The writer waits for the held read lock, and the later reader queues behind that writer,
    // which makes 2.
    EXPECT_EQ(rwlock.waiting(), 2u);
    EXPECT_EQ(mutex.waiting(), 2u);
    // The first mutex waiter is handed the lock but never runs again.
    locked->unlock();
    // The context is not run again after this, so a waiter given the permit cannot resume to use
    // it.
    semaphore.add_permits(1);
  }
  EXPECT_EQ(rwlock.waiting(), 0u);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_EQ(semaphore.waiting(), 0u);
  reading->unlock();
  EXPECT_TRUE(rwlock.try_write());
  EXPECT_TRUE(mutex.try_lock()) << "the lock handed to a destroyed waiter came back";
  // One permit was added to 0, so a count of 1 shows that no destroyed waiter kept it.
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace varrowick::test
