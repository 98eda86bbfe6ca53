/*
 * A coroutine lock made of a flag and a queue of parked waiters, both guarded by a briefly held
 * std::mutex. Taking it sets the flag or parks the caller; the Guard's release comes back through
 * unlock_state, which clears the flag or passes ownership to the front waiter.
 */
#include "core/async/mutex.hpp"

#include <mutex>

#include "core/async/detail/park.hpp"

namespace varrowick::async {

namespace {
constexpr int kHandedOver = 1;
}

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  detail::ParkedList waiters;

  bool try_take_locked() {
    // Refusing while others are queued keeps a newcomer from overtaking them.
    if (locked || !waiters.empty()) return false;
    locked = true;
    return true;
  }

  void unlock_locked() {
    if (waiters.empty()) {
      locked = false;
    } else {
      // The flag stays true across the handover: if A holds the lock and B and C wait, A's release
      // makes B the owner and C keeps waiting.
      detail::wake_locked(waiters, waiters.front(), kHandedOver);
    }
  }

  void on_left_locked(detail::Parked& node) {
    // A waiter that leaves after the handover already owns the lock, so it has to be released here
    // or it would stay held forever.
    if (node.grant == kHandedOver) unlock_locked();
  }
};

void AsyncMutex::unlock_state(void* state) noexcept {
  auto& s = *static_cast<State*>(state);
  std::lock_guard lock(s.mutex);
  s.unlock_locked();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return acquire(state_); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire(std::shared_ptr<State> state) {
  co_await detail::park(state, state->waiters, 0, [&] { return state->try_take_locked(); });
  co_return Guard(std::move(state), &AsyncMutex::unlock_state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_take_locked()) return std::nullopt;
  return Guard(state_, &AsyncMutex::unlock_state);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace varrowick::async
