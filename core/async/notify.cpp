/*
 * Wakes parked coroutines, remembering at most one wake-up that found nobody waiting. A waiter
 * first tries to consume that permit and parks only if there is none.
 */
#include "core/async/notify.hpp"

#include <mutex>

#include "core/async/detail/park.hpp"

namespace varrowick::async {

namespace {
constexpr int kWokenOne = 1;
constexpr int kWokenAll = 2;
}  // namespace

struct Notify::State {
  std::mutex mutex;
  bool permit = false;
  detail::ParkedList waiters;

  void notify_one_locked() {
    if (waiters.empty()) {
      // A flag, not a count: three calls with nobody waiting let just one later wait through at
      // once.
      permit = true;
    } else {
      detail::wake_locked(waiters, waiters.front(), kWokenOne);
    }
  }

  void on_left_locked(detail::Parked& node) {
    // Only a single wake is passed on, to the next waiter or into the permit. A kWokenAll grant
    // was given to everybody waiting, so nobody misses out when one leaves.
    if (node.grant == kWokenOne) notify_one_locked();
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  state_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  detail::wake_all_locked(state_->waiters, kWokenAll);
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

asio::awaitable<void> Notify::notified() { return wait(state_); }

asio::awaitable<void> Notify::wait(std::shared_ptr<State> state) {
  co_await detail::park(state, state->waiters, 0, [&] {
    if (!state->permit) return false;
    state->permit = false;
    return true;
  });
}

}  // namespace varrowick::async
