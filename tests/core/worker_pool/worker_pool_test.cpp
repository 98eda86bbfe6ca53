/*
 * Builds worker pools from slots in chosen states and checks how claiming, pruning, killing, index
 * reservation and the registry treat them. The pool's operations are mostly coroutines, so those
 * tests put their steps into a scenario lambda that run_coro drives, and its result is checked as
 * well. A slot is added by value and then reached through the handle that add_slot returns. The
 * slot behind a handle is read only while the mutex in that handle is held.
 */
#include "core/worker_pool/worker_pool.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "core/async/async.hpp"
#include "core/identity.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick::worker_pool {
namespace {

namespace asio = boost::asio;
using test::run_coro;

PoolSlot slot_in(SlotState state, std::uint8_t index) {
  PoolSlot slot;
  slot.state = state;
  slot.slot_index = index;
  slot.connected_at_ms = 1;
  return slot;
}

// A pool holding slots in the given states, indexes 0, 1, 2, …
asio::awaitable<std::shared_ptr<WorkerPool>> pool_of(std::vector<SlotState> states, PoolConfig config = {}) {
  auto pool = std::make_shared<WorkerPool>("sess_1", DIRECTION_OUTGOING, config, 7);
  std::uint8_t index = 0;
  // Each add is awaited before the next one starts, so the pool's order, the indexes and the order
  // of the given states all agree.
  for (auto state : states) co_await pool->add_slot(slot_in(state, index++));
  co_return pool;
}

// Locks one cell at a time and lets go of it before the next, so the result is no snapshot of a
// single instant if other coroutines are changing slots.
asio::awaitable<std::vector<SlotState>> states_of(std::vector<SlotHandle> cells) {
  std::vector<SlotState> out;
  for (auto& cell : cells) {
    auto guard = co_await cell->mutex.lock();
    out.push_back(cell->slot.state);
  }
  co_return out;
}

TEST(PoolConfig, ClassifiesAtTheThresholdAndSizesThePool) {
  struct Case {
    std::uint32_t big_workers;
    std::uint64_t size;
    std::uint32_t workers;
    bool small;
  };
  // The limit is inclusive: 52,428,800 bytes is still small and gets one worker, while one byte
  // more gets the configured 8. A configured count of 0 still yields one worker for a big file.
  for (const Case& c : {Case{8, 52'428'800, 1, true}, Case{8, 52'428'801, 8, false}, Case{0, 52'428'801, 1, false},
                        Case{3, 0, 1, true}}) {
    PoolConfig config;
    config.big_file_workers = c.big_workers;
    const auto got = config.classify(c.size);
    EXPECT_EQ(got.workers, c.workers) << c.size;
    EXPECT_EQ(got.is_small, c.small) << c.size;
  }
  PoolConfig config;
  config.big_file_workers = 8;
  config.max_concurrent_files = 5;
  // 12 fits 8 workers for one big file plus one for each of the 4 others. With 0 files allowed the
  // result stays at 8 and does not drop below the big file's share.
  EXPECT_EQ(config.pool_max(), 12u);
  config.max_concurrent_files = 0;
  EXPECT_EQ(config.pool_max(), 8u);
  // Adding 15 to this value in 32 bits would wrap to 14, so the sum has to be capped and not
  // merely added up.
  config.big_file_workers = 0xFFFF'FFFF;
  config.max_concurrent_files = 16;
  EXPECT_EQ(config.pool_max(), MAX_SLOT_INDEXES) << "no more slots than one-byte indexes";
}

TEST(WorkerPool, ClaimsIdleSlotsInOrderAndStopsWhenItHasEnough) {
  using enum SlotState;
  // Built outside the coroutine: g++ 12 mishandles initializer lists inside one.
  const std::vector<SlotState> states{Busy, Idle, Dead, Idle, Idle};
  // The captures live in the lambda object and not in the coroutine's frame, so scenario has to
  // outlive the run.
  auto scenario = [&]() -> asio::awaitable<void> {
    auto pool = co_await pool_of(states);
    EXPECT_TRUE((co_await pool->try_claim_idle_slots(0)).empty());
    auto claimed = co_await pool->try_claim_idle_slots(2);
    EXPECT_EQ(claimed.size(), 2u);
    // A failed ASSERT would use a plain return, which a coroutine does not allow, so the size is
    // checked with EXPECT and the scenario leaves by co_return before indexing.
    if (claimed.size() != 2u) co_return;
    EXPECT_EQ(claimed[0].slot_index, 1);
    EXPECT_EQ(claimed[1].slot_index, 3);
    // Slots 1 and 3 are no longer Idle after the first claim, so asking for 5 yields just slot 4:
    // a shortfall gives fewer slots, not an error.
    auto again = co_await pool->try_claim_idle_slots(5);
    EXPECT_EQ(again.size(), 1u);
    if (!again.empty()) {
      EXPECT_EQ(again[0].slot_index, 4);
    }
    // Claimed slots still count as live; only the Dead one at index 2 is left out, which makes 4
    // of 5.
    const auto got1 = co_await pool->live_slot_count();
    EXPECT_EQ(got1, 4u);
    const auto got2 = co_await pool->slot_count();
    EXPECT_EQ(got2, 5u);
  };
  EXPECT_TRUE(run_coro(scenario()));
}

TEST(WorkerPool, ConcurrentClaimersNeverShareASlot) {
  // Several I/O threads let the claimers really overlap; on a single thread a claim could be
  // interrupted only where it suspends.
  async::Runtime runtime({.io_threads = 4, .blocking_threads = 1});
  auto scenario = [&]() -> asio::awaitable<void> {
    auto pool = co_await pool_of(std::vector<SlotState>(40, SlotState::Idle));
    std::mutex mutex;
    std::vector<std::uint8_t> taken;
    {
      async::TaskGroup claimers(runtime.executor(), "claimers");
      for (int i = 0; i < 12; ++i) {
        claimers.spawn([&, pool]() -> asio::awaitable<void> {
          for (int round = 0; round < 3; ++round) {
            auto got = co_await pool->try_claim_idle_slots(2);
            // The lock is taken after the await and dropped before the next one. A std::mutex must
            // be unlocked by the thread that locked it, and a coroutine may resume on another
            // thread.
            std::lock_guard lock(mutex);
            for (auto& c : got) taken.push_back(c.slot_index);
          }
        });
      }
      // The claimers refer to mutex and taken in this frame, so they have to finish before it goes
      // on. After the wait, taken can be read without the lock.
      co_await claimers.wait();
    }
    std::set<std::uint8_t> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), taken.size()) << "a slot was claimed twice";
    EXPECT_EQ(taken.size(), 40u) << "12 claimers x 3 rounds x 2 want 72, the pool has 40";
    EXPECT_TRUE((co_await pool->try_claim_idle_slots(1)).empty());
  };
  EXPECT_TRUE(run_coro(runtime, scenario()));
}

TEST(WorkerPool, PrunesDeadSlotsKeepingOrder) {
  using enum SlotState;
  const std::vector<SlotState> states{Dead, Idle, Dead, Busy};
  auto scenario = [&]() -> asio::awaitable<void> {
    auto pool = co_await pool_of(states);
    const auto got3 = co_await pool->prune_dead_slots();
    EXPECT_EQ(got3, 2u);
    const std::string snapshot = co_await pool->diag_slot_snapshot();
    // Pruning does not renumber: the survivors keep the indexes 1 and 3 they were added with.
    EXPECT_EQ(snapshot, std::string("slot[1]=Idle(no_writer) slot[3]=Busy(no_writer)"));
    const auto got4 = co_await pool->prune_dead_slots();
    EXPECT_EQ(got4, 0u);
    const auto got5 = co_await pool->slot_count();
    EXPECT_EQ(got5, 2u);
  };
  EXPECT_TRUE(run_coro(scenario()));
}

TEST(WorkerPool, MarksOnlyIdleAndBusySlotsDeadAndDropsTheirConnections) {
  asio::io_context io;
  const Identity a = *Identity::generate_with_id("device_a", "a");
  const Identity b = *Identity::generate_with_id("device_b", "b");
  auto pair = test::connect_tls_stream_pair(io, a, b);
  ASSERT_TRUE(pair);
  auto scenario = [&]() -> asio::awaitable<void> {
    using enum SlotState;
    auto pool = std::make_shared<WorkerPool>("sess_1", DIRECTION_OUTGOING, PoolConfig{}, 3);
    PoolSlot with_stream = slot_in(Idle, 0);
    // The open stream is what makes the snapshot below say have_writer for slot 0; the other slots
    // are added without one.
    with_stream.stream.emplace(std::move(pair->client));
    with_stream.inflight = InflightFile{"t", {}, 1, 0, 1};
    auto idle = co_await pool->add_slot(std::move(with_stream));
    auto busy = co_await pool->add_slot(slot_in(Busy, 1));
    auto reconnecting = co_await pool->add_slot(slot_in(Reconnecting, 2));
    auto dead = co_await pool->add_slot(slot_in(Dead, 3));
    const std::string snapshot = co_await pool->diag_slot_snapshot();
    const std::string expected =
        "slot[0]=Idle(have_writer) slot[1]=Busy(no_writer) slot[2]=Reconnecting(no_writer) slot[3]=Dead(no_writer)";
    EXPECT_EQ(snapshot, expected);
    const auto got6 = co_await pool->mark_alive_slots_dead();
    // Only the Idle and the Busy slot are counted. The slot that was Dead already does not add to
    // the result, and the Reconnecting one keeps its state.
    EXPECT_EQ(got6, 2u);
    std::vector<SlotHandle> cells;
    for (auto* cell : {&idle, &busy, &reconnecting, &dead}) cells.push_back(*cell);
    const auto got7 = co_await states_of(cells);
    EXPECT_EQ(got7, (std::vector<SlotState>{Dead, Dead, Reconnecting, Dead}));
    // states_of has released its guards by now, so this second lock on the same cell cannot wait
    // for them.
    auto guard = co_await idle->mutex.lock();
    EXPECT_FALSE(idle->slot.stream.has_value());
    EXPECT_FALSE(idle->slot.inflight.has_value());
  };
  EXPECT_TRUE(run_coro(io, scenario()));
}

TEST(WorkerPool, HandsOutTheLowestFreeSlotIndex) {
  using enum SlotState;
  asio::io_context io;
  const Identity a = *Identity::generate_with_id("device_a", "a");
  const Identity b = *Identity::generate_with_id("device_b", "b");
  auto pair = test::connect_tls_stream_pair(io, a, b);
  ASSERT_TRUE(pair);
  // Base slots 0, 1 and 3 (the dial of 2 failed) and a Dead 4.
  const std::vector<std::pair<SlotState, std::uint8_t>> base{{Idle, 0}, {Idle, 1}, {Idle, 3}, {Dead, 4}};
  auto scenario = [&]() -> asio::awaitable<void> {
    auto pool = std::make_shared<WorkerPool>("sess_1", DIRECTION_OUTGOING, PoolConfig{}, 9);
    for (const auto& [state, index] : base) co_await pool->add_slot(slot_in(state, index));
    const auto got8 = co_await pool->reserve_slot_index();
    EXPECT_EQ(got8, 2) << "the gap first";
    const auto got9 = co_await pool->reserve_slot_index();
    EXPECT_EQ(got9, 4) << "a Dead slot's index is free, 2 is reserved";
    // Only 2 is given back. Index 4 stays reserved from the call before, which decides the last
    // reservation in this test.
    pool->release_slot_index(2);
    const auto got10 = co_await pool->reserve_slot_index();
    EXPECT_EQ(got10, 2) << "a failed dial gives its index back";
    auto extra = co_await pool->register_extra_slot(std::move(pair->client), 2);
    {
      // The guard ends with this block, so the slot's mutex is free again before the next call
      // into the pool.
      auto guard = co_await extra->mutex.lock();
      EXPECT_EQ(extra->slot.state, Busy);
      // The generation comes from the pool's last constructor argument, 9, and not from the
      // caller.
      EXPECT_EQ(extra->slot.generation, 9u);
      EXPECT_TRUE(extra->slot.stream.has_value());
    }
    const auto got11 = co_await pool->reserve_slot_index();
    // 0, 1 and 3 are live, 2 now belongs to the registered slot and 4 is still reserved, so 5 is
    // the lowest free index.
    EXPECT_EQ(got11, 5);
    EXPECT_EQ(pool->next_file_seq(), 1u);
    EXPECT_EQ(pool->next_file_seq(), 2u);
  };
  EXPECT_TRUE(run_coro(io, scenario()));
}

TEST(WorkerPool, RunsOutOfIndexesAfter256LiveSlots) {
  auto scenario = []() -> asio::awaitable<void> {
    auto pool = std::make_shared<WorkerPool>("sess_1", DIRECTION_INCOMING, PoolConfig{}, 0);
    // The counter is wider than the index on purpose: a one-byte counter would wrap from 255 to 0
    // and the loop would never end.
    for (std::size_t i = 0; i < MAX_SLOT_INDEXES; ++i) {
      co_await pool->add_slot(slot_in(SlotState::Idle, static_cast<std::uint8_t>(i)));
    }
    const auto got12 = co_await pool->reserve_slot_index();
    EXPECT_EQ(got12, std::nullopt) << "never a wrapped index still in use";
  };
  EXPECT_TRUE(run_coro(scenario()));
}

TEST(Registry, KeepsTheFirstPoolOfASession) {
  auto scenario = []() -> asio::awaitable<void> {
    auto registry = new_registry();
    const auto got13 = co_await find_pool(registry, "sess_1");
    EXPECT_EQ(got13, nullptr);
    auto first = std::make_shared<WorkerPool>("sess_1", DIRECTION_OUTGOING, PoolConfig{}, 0);
    auto second = std::make_shared<WorkerPool>("sess_1", DIRECTION_INCOMING, PoolConfig{}, 0);
    const auto got14 = co_await register_pool(registry, first);
    EXPECT_EQ(got14, first);
    const auto got15 = co_await register_pool(registry, second);
    // Registering a second pool for the session returns the one already held, so a caller has to
    // go on with the returned pool and not with its own.
    EXPECT_EQ(got15, first);
    const auto got16 = co_await find_pool(registry, "sess_1");
    EXPECT_EQ(got16, first);
  };
  EXPECT_TRUE(run_coro(scenario()));
}

}  // namespace
}  // namespace varrowick::worker_pool
