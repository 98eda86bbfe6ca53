/*
 * Grants a lock to many readers or one writer, with the holder counts and the queue of waiters
 * kept in one shared State under its mutex. A request first tries to take the lock at once and
 * otherwise waits in the queue; a release updates the counts and then admits waiters from the
 * head. Counts are raised on a waiter's behalf before it is woken, so a woken waiter already holds
 * its share. Functions ending in _locked need the mutex held by the caller.
 */
#include "core/async/rwlock.hpp"

#include <mutex>

#include "core/async/detail/park.hpp"

namespace varrowick::async {

namespace {
constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kGranted = 1;
}  // namespace

struct AsyncRwLock::State {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  detail::ParkedList waiters;

  bool try_read_locked() {
    if (writer || !waiters.empty()) return false;
    ++readers;
    return true;
  }

  bool try_write_locked() {
    if (writer || readers != 0 || !waiters.empty()) return false;
    writer = true;
    return true;
  }

  // Admits waiters from the head of the queue: one writer when the lock is
  // free, or every reader up to the next writer while no writer holds it.
  void admit_locked() {
    // With the lock free and read, read, write, read queued, two passes raise readers to 2, then
    // the writer stops the loop. The last reader stays behind it until that writer has had its
    // turn or left.
    while (!waiters.empty()) {
      detail::Parked& next = waiters.front();
      if (next.kind == kWrite) {
        if (writer || readers != 0) return;
        writer = true;
        detail::wake_locked(waiters, next, kGranted);
        return;
      }
      if (writer) return;
      ++readers;
      detail::wake_locked(waiters, next, kGranted);
    }
  }

  // Needs a counted reader: at 0 the unsigned count would wrap around and shut writers out.
  void release_read_locked() {
    --readers;
    admit_locked();
  }

  void release_write_locked() {
    writer = false;
    admit_locked();
  }

  // A waiter that leaves after its grant is already counted as a holder, so its share is given
  // back as a guard would do it.
  void on_left_locked(detail::Parked& node) {
    if (node.grant == kGranted) {
      if (node.kind == kRead) {
        release_read_locked();
      } else {
        release_write_locked();
      }
    } else {
      // A writer that gave up may have been all that held back the readers
      // behind it.
      admit_locked();
    }
  }
};

void AsyncRwLock::release_read(void* state) noexcept {
  auto& s = *static_cast<State*>(state);
  std::lock_guard lock(s.mutex);
  s.release_read_locked();
}

void AsyncRwLock::release_write(void* state) noexcept {
  auto& s = *static_cast<State*>(state);
  std::lock_guard lock(s.mutex);
  s.release_write_locked();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

AsyncRwLock::~AsyncRwLock() = default;

// The coroutine gets its own reference to the state, so its wait does not depend on this object
// staying alive.
asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() { return acquire_read(state_); }

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() { return acquire_write(state_); }

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::acquire_read(std::shared_ptr<State> state) {
  co_await detail::park(state, state->waiters, kRead, [&] { return state->try_read_locked(); });
  // The share was counted before this point, by the lambda or by admit_locked, so the guard only
  // takes over the duty to release it.
  co_return ReadGuard(std::move(state), &AsyncRwLock::release_read);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::acquire_write(std::shared_ptr<State> state) {
  co_await detail::park(state, state->waiters, kWrite, [&] { return state->try_write_locked(); });
  co_return WriteGuard(std::move(state), &AsyncRwLock::release_write);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_read_locked()) return std::nullopt;
  return ReadGuard(state_, &AsyncRwLock::release_read);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_write_locked()) return std::nullopt;
  return WriteGuard(state_, &AsyncRwLock::release_write);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::blocking_read(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  State& state = *state_;
  if (!detail::park_thread(
          state, state.waiters, kRead, [&] { return state.try_read_locked(); }, deadline)) {
    return std::nullopt;
  }
  return ReadGuard(state_, &AsyncRwLock::release_read);
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace varrowick::async
