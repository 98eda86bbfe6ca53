#pragma once
// Notify: wakes coroutines without carrying data (the admission queue's
// drain loop: "something changed, look again").
//
//   co_await notify.notified();   // in the consumer loop
//   notify.notify_one();          // from a producer, any thread
//
// notify_one() wakes the oldest waiter, or, when nobody waits, stores one
// permit so that the next notified() returns at once (permits do not add
// up). notify_waiters() wakes every coroutine waiting right now and stores
// nothing. A waiter that is cancelled after notify_one() picked it passes the
// wake on, so it is not lost; notified() then throws
// system_error(operation_aborted). Every member may be called from any thread.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace varrowick::async {

namespace asio = boost::asio;

class Notify {
  struct State;

 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  void notify_waiters();
  [[nodiscard]] asio::awaitable<void> notified();

  // Coroutines waiting right now (for diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const;

 private:
  static asio::awaitable<void> wait(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace varrowick::async
