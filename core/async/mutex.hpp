#pragma once
// AsyncMutex: a mutual-exclusion lock for coroutines. Waiting for it
// suspends the coroutine instead of blocking a thread, so it may be held
// across co_await (a session's write half: one frame at a time on the wire).
//
//   auto guard = co_await write_mutex_.lock();
//   co_await write_frame(stream_, frame);
//   // released when `guard` goes out of scope
//
// Waiters are served first come, first served, and the lock is handed
// directly to the next waiter on release. A waiter whose coroutine is
// cancelled while it waits (with_timeout, with_cancel, a TaskGroup) leaves
// the queue without taking the lock, and if the lock had already been
// handed to it, passes it on; `lock()` then throws
// system_error(operation_aborted). Every member may be called from any
// thread. Guards keep the lock's state alive, so a guard may outlive the
// AsyncMutex object itself.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/lease.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed or unlock() is called.
  class [[nodiscard]] Guard : public detail::Lease {
   public:
    // Releases early; the guard is then empty.
    void unlock() noexcept { reset(); }
    [[nodiscard]] bool owns_lock() const noexcept { return held(); }

   private:
    friend class AsyncMutex;
    Guard(std::shared_ptr<void> state, Release release) noexcept : Lease(std::move(state), release) {}
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  [[nodiscard]] asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits, at once.
  [[nodiscard]] std::optional<Guard> try_lock();

  [[nodiscard]] bool is_locked() const;
  // Coroutines waiting for the lock (for diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const;

 private:
  static void unlock_state(void* state) noexcept;
  // The coroutine owns the state, so the awaitable stays valid on its own.
  static asio::awaitable<Guard> acquire(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace varrowick::async
