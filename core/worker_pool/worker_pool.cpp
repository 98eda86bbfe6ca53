/*
 * Keeps the worker connection slots of one session and a registry of pools by session id. The slot
 * list has a read-write lock, each slot its own mutex, and index reservations a plain mutex; code
 * that needs several takes the list lock first. A slot enters through add_slot or, with a reserved
 * index, through register_extra_slot. It is then claimed, counted or marked dead in place, and
 * leaves the list only when pruned.
 */
#include "core/worker_pool/worker_pool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/time.hpp"

namespace varrowick::worker_pool {

std::string_view slot_state_name(SlotState state) {
  switch (state) {
    case SlotState::Idle:
      return "Idle";
    case SlotState::Busy:
      return "Busy";
    case SlotState::Reconnecting:
      return "Reconnecting";
    case SlotState::Dead:
      return "Dead";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new state is not handled.
  return "Unknown";
}

PoolConfig::Classification PoolConfig::classify(std::uint64_t file_size) const {
  const std::uint32_t count = big_file_workers == 0 ? 1 : big_file_workers;
  // A file exactly at the threshold still counts as small and gets one worker.
  if (file_size > big_file_threshold) return {count, false};
  return {1, true};
}

std::uint32_t PoolConfig::pool_max() const {
  const std::uint32_t extra = max_concurrent_files == 0 ? 0 : max_concurrent_files - 1;
  // Widened to 64 bits so that the sum cannot wrap before it is capped. With 4 big-file workers
  // and 3 concurrent files the result is 4 + 2 = 6, if the cap allows it.
  const std::uint64_t total = static_cast<std::uint64_t>(big_file_workers) + extra;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, MAX_SLOT_INDEXES));
}

// The warning text reads the member session_id_, since the parameter has been moved from by then.
// Members are initialized in declaration order, so session_id_ must stay declared before
// slot_warnings_.
WorkerPool::WorkerPool(std::string session_id, std::uint8_t direction, PoolConfig config, std::uint64_t generation)
    : session_id_(std::move(session_id)),
      direction_(direction),
      config_(config),
      generation_(generation),
      slot_warnings_(log::get("varrowick_core::parallel_transfer"), "the worker slots of session " + session_id_) {}

std::uint32_t WorkerPool::next_file_seq() noexcept { return next_file_seq_.fetch_add(1); }

// Picks the lowest index that is neither reserved nor held by a slot that is not dead: with 0 and
// 1 busy and 2 dead, it returns 2. The reservation stays until release_slot_index or
// register_extra_slot clears it, so a caller whose connection attempt fails must release it. Empty
// when every index is taken.
asio::awaitable<std::optional<std::uint8_t>> WorkerPool::reserve_slot_index() {
  std::bitset<MAX_SLOT_INDEXES> held;
  {
    auto list = co_await slots_lock_.read();
    for (const auto& cell : slots_) {
      auto guard = co_await cell->mutex.lock();
      if (cell->slot.state != SlotState::Dead) held.set(cell->slot.slot_index);
    }
  }
  // A plain mutex is enough because nothing below suspends; the coroutine must not co_await while
  // holding it.
  std::lock_guard lock(reserved_mutex_);
  held |= reserved_;
  for (std::size_t index = 0; index < MAX_SLOT_INDEXES; ++index) {
    if (!held.test(index)) {
      reserved_.set(index);
      co_return static_cast<std::uint8_t>(index);
    }
  }
  co_return std::nullopt;
}

void WorkerPool::release_slot_index(std::uint8_t index) {
  std::lock_guard lock(reserved_mutex_);
  reserved_.reset(index);
}

// Stores the slot as the caller filled it in and leaves reservations alone. The list lock is
// released before the change is noted.
asio::awaitable<SlotHandle> WorkerPool::add_slot(PoolSlot slot) {
  auto cell = std::make_shared<SlotCell>(std::move(slot));
  {
    auto list = co_await slots_lock_.write();
    slots_.push_back(cell);
  }
  note_slot_change();
  co_return cell;
}

asio::awaitable<SlotHandle> WorkerPool::register_extra_slot(TlsStream stream, std::uint8_t slot_index) {
  PoolSlot slot;
  slot.connected_at_ms = now_ms();
  slot.stream.emplace(std::move(stream));
  slot.generation = generation_;
  // Enters as Busy, so try_claim_idle_slots passes over it and the caller that registered it keeps
  // its use.
  slot.state = SlotState::Busy;
  slot.slot_index = slot_index;
  auto cell = std::make_shared<SlotCell>(std::move(slot));
  {
    auto list = co_await slots_lock_.write();
    slots_.push_back(cell);
    // Under the list lock, so that a concurrent reservation sees the index
    // either reserved or held by the new slot.
    std::lock_guard lock(reserved_mutex_);
    reserved_.reset(slot_index);
  }
  co_return cell;
}

// Returns at once with what is idle now, which may be fewer than `maximum` or none.
asio::awaitable<std::vector<ClaimedSlot>> WorkerPool::try_claim_idle_slots(std::size_t maximum) {
  std::vector<ClaimedSlot> claimed;
  if (maximum == 0) co_return claimed;
  claimed.reserve(maximum);
  auto list = co_await slots_lock_.read();
  for (const auto& cell : slots_) {
    if (claimed.size() >= maximum) break;
    auto guard = co_await cell->mutex.lock();
    if (cell->slot.state == SlotState::Idle) {
      // Checked and changed under the same slot lock. Claimers share the list lock, so this is
      // what keeps two of them from taking one slot.
      cell->slot.state = SlotState::Busy;
      claimed.push_back({cell->slot.slot_index, cell});
    }
  }
  co_return claimed;
}

asio::awaitable<SlotHandle> WorkerPool::find_slot(std::uint8_t slot_index) {
  SlotHandle found;
  auto list = co_await slots_lock_.read();
  for (const auto& cell : slots_) {
    auto guard = co_await cell->mutex.lock();
    // The scan goes on after a match, so the slot added last wins. This matters when a dead slot
    // and its successor carry the same index. The result may itself be dead, and is null when
    // nothing matches.
    if (cell->slot.slot_index == slot_index) found = cell;
  }
  co_return found;
}

// Slots are locked one after another, so the count is not a picture of one instant: a slot already
// visited can change state before the loop ends.
asio::awaitable<std::size_t> WorkerPool::count_slots(bool (*wanted)(SlotState)) {
  std::size_t count = 0;
  auto list = co_await slots_lock_.read();
  for (const auto& cell : slots_) {
    auto guard = co_await cell->mutex.lock();
    if (wanted(cell->slot.state)) ++count;
  }
  co_return count;
}

asio::awaitable<std::size_t> WorkerPool::live_slot_count() {
  // Reconnecting slots count as live.
  co_return co_await count_slots([](SlotState state) { return state != SlotState::Dead; });
}

asio::awaitable<std::size_t> WorkerPool::reconnecting_slot_count() {
  co_return co_await count_slots([](SlotState state) { return state == SlotState::Reconnecting; });
}

asio::awaitable<std::size_t> WorkerPool::slot_count() {
  auto list = co_await slots_lock_.read();
  co_return slots_.size();
}

asio::awaitable<std::size_t> WorkerPool::prune_dead_slots() {
  // Needs the exclusive lock because the loop moves handles out of the list, leaving nulls there
  // until `kept` replaces it.
  auto list = co_await slots_lock_.write();
  std::vector<SlotHandle> kept;
  kept.reserve(slots_.size());
  for (auto& cell : slots_) {
    bool dead = false;
    {
      auto guard = co_await cell->mutex.lock();
      dead = cell->slot.state == SlotState::Dead;
    }
    if (!dead) kept.push_back(std::move(cell));
  }
  const std::size_t removed = slots_.size() - kept.size();
  // Removed cells lose only the list's reference; a worker still holding a handle keeps its cell
  // alive.
  slots_ = std::move(kept);
  co_return removed;
}

asio::awaitable<bool> WorkerPool::has_writable_slot() {
  auto list = co_await slots_lock_.read();
  for (const auto& cell : slots_) {
    auto guard = co_await cell->mutex.lock();
    // Both conditions count: an idle slot without a stream cannot be written to.
    if (cell->slot.state == SlotState::Idle && cell->slot.stream) co_return true;
  }
  co_return false;
}

asio::awaitable<std::string> WorkerPool::diag_slot_snapshot() {
  std::string out;
  auto list = co_await slots_lock_.read();
  for (const auto& cell : slots_) {
    auto guard = co_await cell->mutex.lock();
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("slot[{}]={}({})", cell->slot.slot_index, slot_state_name(cell->slot.state),
                       cell->slot.stream ? "have_writer" : "no_writer");
  }
  co_return out;
}

// Ends Idle and Busy slots only; Reconnecting ones keep their state. The cells stay in the list
// until prune_dead_slots runs, so the shared list lock is enough.
asio::awaitable<std::size_t> WorkerPool::mark_alive_slots_dead() {
  std::size_t marked = 0;
  auto list = co_await slots_lock_.read();
  for (const auto& cell : slots_) {
    // Dropped after the slot's lock, so the connection closes outside it.
    std::optional<TlsStream> dropped;
    auto guard = co_await cell->mutex.lock();
    auto& slot = cell->slot;
    if (slot.state == SlotState::Idle || slot.state == SlotState::Busy) {
      slot.state = SlotState::Dead;
      // exchange leaves the slot's optional empty; moving from it alone would leave it engaged
      // with a moved-from stream.
      dropped = std::exchange(slot.stream, std::nullopt);
      slot.inflight.reset();
      ++marked;
    }
  }
  list.unlock();
  if (marked != 0) note_slot_change();
  co_return marked;
}

SharedRegistry new_registry() { return std::make_shared<Registry>(); }

// The id is taken by value so that the coroutine owns it across the wait for the lock. Gives null
// for an unknown session.
asio::awaitable<SharedPool> find_pool(const SharedRegistry& registry, std::string session_id) {
  auto guard = co_await registry->lock.read();
  auto it = registry->pools.find(session_id);
  co_return it == registry->pools.end() ? nullptr : it->second;
}

// Callers must go on with the returned pool, which need not be their candidate.
asio::awaitable<SharedPool> register_pool(const SharedRegistry& registry, SharedPool candidate) {
  if (auto existing = co_await find_pool(registry, candidate->session_id())) co_return existing;
  auto guard = co_await registry->lock.write();
  // Another coroutine may have registered the session between the lookup and this lock.
  // try_emplace then leaves that entry in place and returns it, so both callers end up with the
  // same pool.
  co_return registry->pools.try_emplace(candidate->session_id(), candidate).first->second;
}

}  // namespace varrowick::worker_pool
