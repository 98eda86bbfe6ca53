#pragma once
// Two operations side by side on the caller's executor, for a task that must
// do two things at once on one connection (read the next frame while the
// last one's answer is written):
//
//   auto [next, done] = co_await async::both(read_next(), answer_last());
//
// Both run until they end, and the call returns both values. One that ends
// with a failure (a failed Result) cuts the other short: it is cancelled and
// awaited, and comes back empty unless it had ended already. Nothing outlives the call. When the caller
// itself is cancelled both are cancelled, and the exception that ended the
// first of them propagates; so does an exception either one throws.
//
// The two interleave on the caller's executor (a strand, for a task of a
// TaskGroup), so they may share the caller's state without locks.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/detail/race.hpp"

namespace varrowick::async {

namespace asio = boost::asio;

template <class A, class B>
struct Both {
  std::optional<A> first;   // empty: cut short by the other's failure
  std::optional<B> second;  // the same
};

namespace detail {

// Thrown past the parallel group so that it cancels the other operation;
// the failed value stays in `slot`.
struct EndedInFailure {};

template <class T>
asio::awaitable<void> keep_value(asio::awaitable<T> op, std::optional<T>& slot) {
  slot.emplace(co_await std::move(op));
  if (is_failure(*slot)) throw EndedInFailure{};
}

}  // namespace detail

template <class A, class B>
asio::awaitable<Both<A, B>> both(asio::awaitable<A> a, asio::awaitable<B> b) {
  static_assert(!std::is_void_v<A> && !std::is_void_v<B>, "both() returns the values of its operations");
  Both<A, B> out;
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_error, b_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::keep_value<A>(std::move(a), out.first), asio::deferred),
          asio::co_spawn(executor, detail::keep_value<B>(std::move(b), out.second), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  // A cut-short operation may still have stored a value on its way out.
  const auto rethrow_unless_failed = [](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const detail::EndedInFailure&) {
    }
  };
  const bool a_failed = out.first && detail::is_failure(*out.first);
  const bool b_failed = out.second && detail::is_failure(*out.second);
  // After a failure the other one was cancelled: what it threw is the cancel.
  if (!a_failed && !b_failed) {
    rethrow_unless_failed(a_error);
    rethrow_unless_failed(b_error);
  }
  co_return out;
}

}  // namespace varrowick::async
