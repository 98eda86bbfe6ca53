#pragma once
// Deadlines for single operations.
//
//   auto r = co_await with_timeout(stream.async_read_some(buf, as_tuple(use_awaitable)), 2s);
//   if (!r) ...  // timed out: the read got the cancellation signal and ended
//
//   // Result-returning operations map the expiry onto the caller's own error:
//   Result<Frame> f = co_await with_timeout(read_frame(slot), kFrameIo, [&] {
//     return error::FrameIoTimeout{task_id, "chunk_meta"};
//   });
//
// On expiry the inner operation is really cancelled: its pending async wait
// receives the cancellation signal on the caller's executor and the
// operation is awaited until it has unwound, so it never outlives the call.
// If it nevertheless ends with a successful value (it was already complete)
// that value is returned; if it ends by throwing or with a failure (a failed
// tl::expected, or an `as_tuple` completion whose error_code is set), the
// outcome is the timeout. When the calling coroutine is
// itself cancelled, its operation_aborted propagates.
//
// Run callers on a strand when the context has several threads (Runtime::spawn
// and TaskGroup do): the cancellation signal must not race the coroutine.

#include <chrono>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/detail/race.hpp"
#include "core/error.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

using Duration = std::chrono::steady_clock::duration;

// The outcome of with_timeout when the deadline passed.
struct TimedOut {};

template <class T>
using Timed = tl::expected<T, TimedOut>;

// Suspends the coroutine for `duration`. Cancellation throws
// system_error(operation_aborted), like every Asio wait.
inline asio::awaitable<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The operation's value, or TimedOut once `deadline` completed first: a
// wait on a clock the caller chose (a watchdog's, which tests fake).
template <class T>
asio::awaitable<Timed<T>> with_deadline(asio::awaitable<T> op, asio::awaitable<void> deadline) {
  auto outcome = co_await detail::race<T>(std::move(op), std::move(deadline));
  if (outcome.stopped()) co_return tl::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Timed<void>{};
  } else {
    co_return Timed<T>(std::move(*outcome.value));
  }
}

// The operation's value, or TimedOut once `limit` passed.
template <class T>
asio::awaitable<Timed<T>> with_timeout(asio::awaitable<T> op, Duration limit) {
  return with_deadline(std::move(op), sleep_for(limit));
}

// As above, but the expiry becomes the error that `on_timeout()` returns, in
// a Result (T may be void, a plain value or a Result<U>, which keeps its own
// errors). The error is built by a callable rather than passed in: with g++ 12
// an aggregate temporary such as `error::FrameIoTimeout{...}` written inside
// a co_await expression is destroyed wrongly (heap corruption), and a lambda
// keeps it out of that expression.
template <class T, class MakeError>
requires std::is_convertible_v<std::invoke_result_t<MakeError&>, VarrowickError> asio::awaitable<detail::AsResultT<T>>
with_timeout(asio::awaitable<T> op, Duration limit, MakeError on_timeout) {
  auto outcome = co_await detail::race<T>(std::move(op), sleep_for(limit));
  if (outcome.stopped()) co_return tl::unexpected(VarrowickError(on_timeout()));
  co_return detail::to_result<T>(std::move(*outcome.value));
}

// with_cancel(token, with_timeout(op, limit, on_timeout)) in one race: the
// same outcomes (error::Cancelled when the token fires first or had fired
// already, `on_timeout()` when the deadline passes first), at the cost of
// one group of waits instead of two nested ones.
template <class T, class MakeError>
requires std::is_convertible_v<std::invoke_result_t<MakeError&>, VarrowickError> asio::awaitable<detail::AsResultT<T>>
with_cancel_and_timeout(CancellationToken token, asio::awaitable<T> op, Duration limit, MakeError on_timeout) {
  if (token.is_cancelled()) co_return fail(error::Cancelled{});
  auto outcome = co_await detail::race<T>(std::move(op), token.cancelled(), sleep_for(limit));
  if (outcome.stopped_by == 1) co_return fail(error::Cancelled{});
  if (outcome.stopped_by == 2) co_return tl::unexpected(VarrowickError(on_timeout()));
  co_return detail::to_result<T>(std::move(*outcome.value));
}

}  // namespace varrowick::async
