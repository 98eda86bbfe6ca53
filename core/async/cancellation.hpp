#pragma once
// CancellationToken: a copyable handle on one cancellation flag, arranged in
// a tree. Cancelling a token cancels every token made from it with `child()`
// (and their children); cancelling a child leaves its parent alone. Long
// tasks (discovery loops, session loops, transfers) take a token and end
// when it fires; an owner keeps the root and cancels it on shutdown.
//
//   CancellationToken session_token = service_token.child();
//   auto frame = co_await with_cancel(session_token, read_frame(stream));
//   if (!frame) ...  // error::Cancelled once the session token fired
//
// Every member may be called from any thread. A child made from a token that
// is already cancelled starts cancelled; `cancel()` is idempotent.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/race.hpp"
#include "core/error.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A token that is cancelled when this one is (or on its own).
  [[nodiscard]] CancellationToken child() const;

  // Cancels this token and all its descendants and wakes every waiter.
  void cancel() const;

  [[nodiscard]] bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once if it already is). Any
  // number of coroutines may wait. If the waiting coroutine is itself
  // cancelled first, this throws system_error(operation_aborted).
  [[nodiscard]] asio::awaitable<void> cancelled() const;

  // True when both handles share one flag.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Runs `op` until it finishes or `token` fires. When the token fires first
// the operation's pending wait gets the cancellation signal (an Asio
// operation completes with operation_aborted, a toolkit wait throws), the
// operation unwinds, and the result is error::Cancelled. When the token is
// already cancelled `op` is not started.
//
// The result is Result<T> (Result<void> for void; a Result<U> operation keeps
// its own errors and gains Cancelled). A successful value the operation
// still produced after the signal is returned rather than dropped; a failure
// it ended with (an exception, a failed Result, an `as_tuple` error) becomes
// Cancelled. If the calling coroutine
// is itself cancelled, its operation_aborted propagates.
//
// Cancellation is delivered on the caller's executor; run the caller on a
// strand (Runtime::spawn and TaskGroup do) when the context has several
// threads.
template <class T>
asio::awaitable<detail::AsResultT<T>> with_cancel(CancellationToken token, asio::awaitable<T> op) {
  if (token.is_cancelled()) co_return fail(error::Cancelled{});
  auto outcome = co_await detail::race<T>(std::move(op), token.cancelled());
  if (outcome.stopped()) co_return fail(error::Cancelled{});
  co_return detail::to_result<T>(std::move(*outcome.value));
}

}  // namespace varrowick::async
