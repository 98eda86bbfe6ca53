#pragma once
// Semaphore: a count of permits for coroutines (limits on concurrent
// transfers, on dials, on slots in use).
//
//   Semaphore dials(4);
//   auto permit = co_await dials.acquire();   // returned when `permit` dies
//
// Waiters are served in arrival order and released permits go straight to
// the oldest waiter; try_acquire() never jumps the queue. A waiter whose
// coroutine is cancelled leaves the queue (returning a permit it had already
// been handed); acquire() then throws system_error(operation_aborted). Every
// member may be called from any thread; permits keep the state alive.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/lease.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

class Semaphore {
  struct State;

 public:
  // One permit, given back when destroyed or released.
  class [[nodiscard]] Permit : public detail::Lease {
   public:
    void release() noexcept { reset(); }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<void> state, Release release) noexcept : Lease(std::move(state), release) {}
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  [[nodiscard]] asio::awaitable<Permit> acquire();
  [[nodiscard]] std::optional<Permit> try_acquire();

  // Adds permits for good (waiters are served first).
  void add_permits(std::size_t count);

  // Permits free right now, and coroutines waiting for one.
  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  static void return_permit(void* state) noexcept;
  static asio::awaitable<Permit> acquire_from(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace varrowick::async
