#pragma once
// AsyncRwLock: many readers or one writer, for coroutines (the session
// manager's maps, the discovery tables, the live transfer map).
//
//   { auto r = co_await transfers_lock_.read();  ... look up ... }
//   { auto w = co_await transfers_lock_.write(); ... insert ... }
//
// Fair: waiters are served in arrival order, and once a writer waits, readers
// that arrive after it queue behind it, so a stream of readers cannot starve
// a writer. Consecutive readers at the head of the queue are let in together.
// A waiter whose coroutine is cancelled leaves the queue (passing on a grant
// it had already been handed, and letting the waiters behind it move up);
// read()/write() then throw system_error(operation_aborted). Every member
// may be called from any thread; guards keep the lock's state alive.
//
// Code that is not a coroutine (a command's blocking work, the GUI thread,
// a clean-up at start-up or exit) takes the read side with `blocking_read`,
// queued with the coroutines in the same order.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/lease.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

class AsyncRwLock {
  struct State;

 public:
  class [[nodiscard]] ReadGuard : public detail::Lease {
   public:
    void unlock() noexcept { reset(); }

   private:
    friend class AsyncRwLock;
    ReadGuard(std::shared_ptr<void> state, Release release) noexcept : Lease(std::move(state), release) {}
  };

  class [[nodiscard]] WriteGuard : public detail::Lease {
   public:
    void unlock() noexcept { reset(); }

   private:
    friend class AsyncRwLock;
    WriteGuard(std::shared_ptr<void> state, Release release) noexcept : Lease(std::move(state), release) {}
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  [[nodiscard]] asio::awaitable<ReadGuard> read();
  [[nodiscard]] asio::awaitable<WriteGuard> write();
  // At once, when granting would not jump the queue.
  [[nodiscard]] std::optional<ReadGuard> try_read();
  [[nodiscard]] std::optional<WriteGuard> try_write();
  // Blocks the calling thread until the read side is granted, or none once
  // `limit` passed. Never call it on a thread of the runtime whose
  // coroutines use this lock: the holder it waits for may need that thread
  // to finish.
  [[nodiscard]] std::optional<ReadGuard> blocking_read(std::chrono::steady_clock::duration limit);

  // Coroutines waiting to read or write (for diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const;

 private:
  static void release_read(void* state) noexcept;
  static void release_write(void* state) noexcept;
  static asio::awaitable<ReadGuard> acquire_read(std::shared_ptr<State> state);
  static asio::awaitable<WriteGuard> acquire_write(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace varrowick::async
