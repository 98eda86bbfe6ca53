/*
 * Hands out a counted number of permits, keeping the free count and the queue of waiters in a
 * shared State under one mutex. A returned or added permit goes through give_locked, which serves
 * the queue before leaving anything free for newcomers.
 */
#include "core/async/semaphore.hpp"

#include <mutex>

#include "core/async/detail/park.hpp"

namespace varrowick::async {

namespace {
constexpr int kGranted = 1;
}

struct Semaphore::State {
  explicit State(std::size_t initial) : permits(initial) {}

  std::mutex mutex;
  // Counts free permits only, and is 0 whenever the mutex is released with waiters still queued.
  std::size_t permits;
  detail::ParkedList waiters;

  bool try_take_locked() {
    if (permits == 0 || !waiters.empty()) return false;
    --permits;
    return true;
  }

  void give_locked(std::size_t count) {
    permits += count;
    // With no free permits, three waiters and a count of 2, two are woken and permits ends at 0;
    // with one waiter it ends at 1.
    while (permits > 0 && !waiters.empty()) {
      --permits;
      detail::wake_locked(waiters, waiters.front(), kGranted);
    }
  }

  void on_left_locked(detail::Parked& node) {
    // Without a grant there is nothing to return, and as each waiter wants just one permit, its
    // leaving cannot unblock those behind it.
    if (node.grant == kGranted) give_locked(1);
  }
};

void Semaphore::return_permit(void* state) noexcept {
  auto& s = *static_cast<State*>(state);
  std::lock_guard lock(s.mutex);
  s.give_locked(1);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

asio::awaitable<Semaphore::Permit> Semaphore::acquire() { return acquire_from(state_); }

asio::awaitable<Semaphore::Permit> Semaphore::acquire_from(std::shared_ptr<State> state) {
  co_await detail::park(state, state->waiters, 0, [&] { return state->try_take_locked(); });
  co_return Permit(std::move(state), &Semaphore::return_permit);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_take_locked()) return std::nullopt;
  return Permit(state_, &Semaphore::return_permit);
}

void Semaphore::add_permits(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->give_locked(count);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace varrowick::async
