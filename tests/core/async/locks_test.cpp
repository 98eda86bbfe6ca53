/*
 * Puts the coroutine locks under contention, cancellation and mixed waiting, and checks that they
 * end free with no waiter left behind. Where the order matters, a scenario holds the lock, starts
 * tasks one at a time and polls waiting() until each is queued; only then does it release. The
 * load tests instead run many tasks across the fixture's threads and count rule breaks in atomics.
 * Guards return what they hold when they leave scope, so the extent of a guard decides how long a
 * lock or permit is kept.
 */
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/core/async/async_fixture.hpp"

namespace varrowick::test {
namespace {

using async::AsyncMutex;
using async::AsyncRwLock;
using async::CancellationToken;
using async::Notify;
using async::Semaphore;
using async::TaskGroup;

class LocksTest : public AsyncTest {};

TEST_F(LocksTest, MutexKeepsCriticalSectionsApartAcrossThreads) {
  auto scenario = [&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    int counter = 0;  // plain int: only the lock protects it
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    TaskGroup workers(runtime_.executor(), "workers");
    for (int w = 0; w < 8; ++w) {
      workers.spawn([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          // The guard lives until the end of this iteration, so the lock is given up and fought
          // for again on each of the 200 rounds.
          auto guard = co_await mutex.lock();
          if (++inside != 1) ++overlaps;
          // Reading, suspending and then writing back would lose updates if two tasks were ever
          // inside together. The total of 8 x 200 = 1600 shows that none was lost.
          const int seen = counter;
          co_await yield_now();  // held across a suspension
          counter = seen + 1;
          --inside;
        }
      });
    }
    co_await workers.wait();
    EXPECT_EQ(counter, 1600);
    EXPECT_EQ(overlaps, 0);
    EXPECT_FALSE(mutex.is_locked());
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(LocksTest, CancelledMutexWaitersDoNotDeadlockLaterLockers) {
  auto scenario = [&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    CO_ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    // One waiter gives up on a deadline, one on a token.
    auto timed = co_await async::with_timeout(mutex.lock(), 10ms);
    EXPECT_FALSE(timed);
    CancellationToken token;
    TaskGroup canceller(runtime_.executor(), "canceller");
    canceller.spawn([&]() -> asio::awaitable<void> {
      // Cancels only once the lock request is queued, so that a waiter is cancelled and not a
      // request that never began.
      if (CO_EVENTUALLY(mutex.waiting() == 1)) token.cancel();
    });
    auto cancelled = co_await async::with_cancel(token, mutex.lock());
    EXPECT_FALSE(cancelled);
    // Both waiters must have left the queue, or the unlock below could hand the lock to one that
    // no longer takes it.
    EXPECT_EQ(mutex.waiting(), 0u);

    held->unlock();
    EXPECT_FALSE(mutex.is_locked()) << "nobody is left to hand the lock to";
    // The free lock should be granted at once; the time limit turns a deadlock into a failed check
    // instead of a hung test.
    auto later = co_await async::with_timeout(mutex.lock(), 5s);
    EXPECT_TRUE(later);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

// Holders release while waiters keep giving up on short deadlines, so that
// hand-offs race cancellations; whatever the interleaving, the lock must end
// free and usable.
TEST_F(LocksTest, MutexSurvivesHandOffsRacingCancellation) {
  auto scenario = [&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    std::atomic<int> acquired{0};
    TaskGroup tasks(runtime_.executor(), "contenders");
    for (int t = 0; t < 8; ++t) {
      tasks.spawn([&, t]() -> asio::awaitable<void> {
        std::minstd_rand random(static_cast<unsigned>(t));
        for (int i = 0; i < 100; ++i) {
          // The deadline is between 0 and 299 microseconds, short enough to expire near the moment
          // the lock is handed over. If a grant were lost in that race, the lock would stay held
          // with no owner and the checks after the wait would fail.
          auto guard = co_await async::with_timeout(mutex.lock(), std::chrono::microseconds(random() % 300));
          if (!guard) continue;
          ++acquired;
          // Keeps the lock across a suspension, so that other tasks queue up and run into their
          // deadlines.
          co_await yield_now();
        }
      });
    }
    co_await tasks.wait();
    EXPECT_GT(acquired, 0);
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.try_lock());
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(LocksTest, RwLockLetsAQueuedWriterInBeforeLaterReaders) {
  auto scenario = [&]() -> asio::awaitable<void> {
    AsyncRwLock lock;
    std::mutex order_mutex;  // readers hold the lock together
    std::vector<std::string> order;
    auto first = lock.try_read();
    CO_ASSERT_TRUE(first);
    // This second read guard is a temporary and is released at the end of the statement; only
    // `first` holds the lock from here on.
    EXPECT_TRUE(lock.try_read()) << "readers share the lock";

    TaskGroup tasks(runtime_.executor(), "rw");
    tasks.spawn([&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      // A plain thread mutex is fine in a coroutine as long as nothing is awaited while it is
      // held, as here.
      std::lock_guard guard(order_mutex);
      order.push_back("writer");
    });
    // The writer has to be in the queue before any reader is started, otherwise a reader could
    // share the lock with `first` and be noted ahead of it.
    CO_ASSERT_TRUE(CO_EVENTUALLY(lock.waiting() == 1));
    EXPECT_FALSE(lock.try_read()) << "a new reader must not pass the waiting writer";
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([&]() -> asio::awaitable<void> {
        auto r = co_await lock.read();
        std::lock_guard guard(order_mutex);
        order.push_back("reader");
      });
    }
    // One writer and three readers are queued. Releasing `first` earlier would leave the order
    // open to scheduling.
    CO_ASSERT_TRUE(CO_EVENTUALLY(lock.waiting() == 4));
    first->unlock();
    co_await tasks.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader", "reader", "reader"}));
    EXPECT_TRUE(lock.try_write());
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(LocksTest, RwLockWriterThatGivesUpLetsTheReadersBehindItIn) {
  auto scenario = [&]() -> asio::awaitable<void> {
    AsyncRwLock lock;
    auto reading = lock.try_read();
    CO_ASSERT_TRUE(reading);
    CancellationToken writer_token;
    std::atomic<bool> reader_in{false};
    TaskGroup tasks(runtime_.executor(), "rw");
    tasks.spawn([&]() -> asio::awaitable<void> {
      auto w = co_await async::with_cancel(writer_token, lock.write());
      EXPECT_FALSE(w);
    });
    // Fixes the queue order: the writer first, then the reader, which cannot join the current
    // reader while a writer waits ahead of it.
    CO_ASSERT_TRUE(CO_EVENTUALLY(lock.waiting() == 1));
    tasks.spawn([&]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      reader_in = true;
    });
    CO_ASSERT_TRUE(CO_EVENTUALLY(lock.waiting() == 2));
    // Nothing is unlocked here, so the wake must come from the writer's leaving the queue. The
    // reader behind it has to be let in at that moment, without waiting for `reading` to end.
    writer_token.cancel();
    // The first reader still holds the lock: the second one shares it.
    EXPECT_TRUE(CO_EVENTUALLY(reader_in.load()));
    co_await tasks.wait();
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(LocksTest, RwLockKeepsWritersExclusiveUnderLoad) {
  auto scenario = [&]() -> asio::awaitable<void> {
    AsyncRwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    std::atomic<int> writes{0};
    TaskGroup tasks(runtime_.executor(), "rw");
    for (int t = 0; t < 8; ++t) {
      // Tasks 0 and 4 write and the other six read. Two writers with 100 rounds each give the 200
      // writes expected at the end.
      const bool writer = t % 4 == 0;
      tasks.spawn([&, writer]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          if (writer) {
            auto w = co_await lock.write();
            // A writer must be alone: the first test catches a second writer, the other a reader
            // that is still inside.
            if (++writers != 1 || readers != 0) ++violations;
            // Stays inside across a suspension, which gives tasks on other threads the chance to
            // show an overlap.
            co_await yield_now();
            ++writes;
            --writers;
          } else {
            auto r = co_await lock.read();
            ++readers;
            if (writers != 0) ++violations;
            co_await yield_now();
            --readers;
          }
        }
      });
    }
    co_await tasks.wait();
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(writes, 200) << "the writers were not starved";
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

// A thread that is no coroutine waits in the same queue: after a writer
// that queued first, ahead of one that queued later, and a wait that runs
// out leaves the queue as it found it.
TEST_F(LocksTest, RwLockBlockingReadQueuesWithTheCoroutines) {
  AsyncRwLock lock;
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Called from coroutines and from a plain thread, so the list needs a mutex of its own.
  auto note = [&](std::string what) {
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(what));
  };
  TaskGroup tasks(runtime_.executor(), "rw");
  tasks.spawn([&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    note("first writer");
    co_await yield_now();  // held across a suspension
  });
  ASSERT_TRUE(EVENTUALLY(lock.waiting() == 1));
  // Runs on a thread of its own, since blocking_read holds up the calling thread until the lock is
  // granted or the time is over.
  auto reader = std::async(std::launch::async, [&] {
    auto r = lock.blocking_read(10s);
    if (r) note("thread reader");
    return r.has_value();
  });
  // Each arrival is confirmed before the next one is started: first writer 1, thread reader 2,
  // second writer 3. The expected order below rests on this.
  ASSERT_TRUE(EVENTUALLY(lock.waiting() == 2));
  tasks.spawn([&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    note("second writer");
  });
  ASSERT_TRUE(EVENTUALLY(lock.waiting() == 3));
  held->unlock();
  EXPECT_TRUE(reader.get());
  // The test body is no coroutine, so the group's wait is itself run on the runtime; after it the
  // list can be read without the mutex.
  EXPECT_TRUE(run_coro(runtime_, tasks.wait()));
  EXPECT_EQ(order, (std::vector<std::string>{"first writer", "thread reader", "second writer"}));

  held = lock.try_write();
  ASSERT_TRUE(held);
  // The writer's guard is still held, so the wait runs its full 20 ms; the zero count after it
  // shows that the blocked thread took its entry out of the queue.
  EXPECT_FALSE(lock.blocking_read(20ms));
  EXPECT_EQ(lock.waiting(), 0u);
  held->unlock();
  EXPECT_TRUE(lock.blocking_read(0ms)) << "a free lock is granted at once";
}

TEST_F(LocksTest, SemaphorePermitsComeBackThroughTheirGuards) {
  auto scenario = [&]() -> asio::awaitable<void> {
    Semaphore slots(2);
    {
      auto a = co_await slots.acquire();
      auto b = slots.try_acquire();
      CO_ASSERT_TRUE(b);
      EXPECT_EQ(slots.available(), 0u);
      EXPECT_FALSE(slots.try_acquire());
      // Released by hand before `b` leaves scope. The guard must not return its permit a second
      // time there, or the count after the block would be 3 instead of 2.
      b->release();
      EXPECT_EQ(slots.available(), 1u);
      auto moved = std::move(a);  // a moved permit is returned once
    }
    EXPECT_EQ(slots.available(), 2u);

    // A waiter that gives up takes no permit; a queued one is served by add_permits.
    auto x = slots.try_acquire();
    auto y = slots.try_acquire();
    EXPECT_FALSE(co_await async::with_timeout(slots.acquire(), 10ms));
    EXPECT_EQ(slots.waiting(), 0u);
    std::atomic<bool> served{false};
    TaskGroup tasks(runtime_.executor(), "sem");
    tasks.spawn([&]() -> asio::awaitable<void> {
      auto p = co_await slots.acquire();
      served = true;
    });
    CO_ASSERT_TRUE(CO_EVENTUALLY(slots.waiting() == 1));
    // Raises the total from two to three instead of returning a held permit. The waiter gets the
    // new one and gives it back when its task ends; with `x` and `y` reset, three are available.
    slots.add_permits(1);
    co_await tasks.wait();
    EXPECT_TRUE(served);
    x.reset();
    y.reset();
    EXPECT_EQ(slots.available(), 3u);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(LocksTest, SemaphoreBoundsConcurrency) {
  auto scenario = [&]() -> asio::awaitable<void> {
    Semaphore slots(3);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    TaskGroup tasks(runtime_.executor(), "sem");
    for (int t = 0; t < 16; ++t) {
      tasks.spawn([&]() -> asio::awaitable<void> {
        auto permit = co_await slots.acquire();
        const int now = ++running;
        // Raises `peak` to `now` if that is higher. A failed exchange reloads `seen` with the
        // current peak, so the loop ends when this task has stored its value or another has stored
        // one at least as high.
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        co_await yield_now();
        // Counts down while the permit is still held, so `running` is never higher than the number
        // of permits handed out.
        --running;
        ++done;
      });
    }
    co_await tasks.wait();
    EXPECT_EQ(done, 16);
    // An upper bound, not an equality, since scheduling may keep the tasks from ever filling all
    // three places.
    EXPECT_LE(peak, 3);
    EXPECT_EQ(slots.available(), 3u);
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

TEST_F(LocksTest, NotifyStoresOnePermitAndNotifyWaitersWakesOnlyCurrentWaiters) {
  auto scenario = [&]() -> asio::awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // permits do not add up
    // Nobody was waiting at the two calls above, so one permit was stored. This wait uses it up
    // and the next one finds nothing.
    EXPECT_TRUE(co_await async::with_timeout(notify.notified(), 5s));
    EXPECT_FALSE(co_await async::with_timeout(notify.notified(), 10ms));

    std::atomic<int> woken{0};
    TaskGroup tasks(runtime_.executor(), "notify");
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([&]() -> asio::awaitable<void> {
        co_await notify.notified();
        ++woken;
      });
    }
    // All three must be queued first: a task that came after notify_waiters would miss the wake
    // and leave tasks.wait() hanging.
    CO_ASSERT_TRUE(CO_EVENTUALLY(notify.waiting() == 3));
    notify.notify_waiters();
    co_await tasks.wait();
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(co_await async::with_timeout(notify.notified(), 10ms)) << "notify_waiters stores nothing";

    // The waiter that gave up has left the queue: the next wake is kept for
    // the next waiter instead of going to it.
    notify.notify_one();
    EXPECT_TRUE(co_await async::with_timeout(notify.notified(), 5s));
  };
  EXPECT_TRUE(run_coro(runtime_, scenario()));
}

}  // namespace
}  // namespace varrowick::test
