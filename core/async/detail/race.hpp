#pragma once
// Races an operation against a "stopper" (a deadline, a cancellation token)
// on the caller's executor. When the stopper finishes first the operation's
// pending async wait gets a cancellation signal, and the race still waits
// for the operation to unwind before it returns: nothing outlives the call.
// Internal to core/async; see with_timeout and with_cancel.

#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "core/error.hpp"

namespace varrowick::async::detail {

namespace asio = boost::asio;

// `void` as a value, so that one code path serves every result type.
template <class T>
struct Boxed {
  using type = T;
};
template <>
struct Boxed<void> {
  using type = std::monostate;
};
template <class T>
using Box = typename Boxed<T>::type;

// Whether a finished operation's value reports a failure: a failed
// tl::expected, or an Asio completion taken as a value (an error_code, or a
// tuple led by one, as `as_tuple` gives) that carries an error.
template <class V>
bool is_failure(const V&) {
  return false;
}
template <class U, class E>
bool is_failure(const tl::expected<U, E>& value) {
  return !value.has_value();
}
inline bool is_failure(const boost::system::error_code& ec) { return static_cast<bool>(ec); }
template <class... Rest>
bool is_failure(const std::tuple<boost::system::error_code, Rest...>& value) {
  return static_cast<bool>(std::get<0>(value));
}

// Result<T> for a plain T, Result<void> for void, and Result<U> unchanged.
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class U>
struct AsResult<Result<U>> {
  using type = Result<U>;
};
template <class T>
using AsResultT = typename AsResult<T>::type;

template <class T>
AsResultT<T> to_result(Box<T>&& value) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else if constexpr (std::is_same_v<AsResultT<T>, T>) {
    return std::move(value);
  } else {
    return AsResultT<T>(std::move(value));
  }
}

// co_spawn needs a default-constructible result; an optional always is.
template <class T>
asio::awaitable<std::optional<Box<T>>> run_boxed(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

template <class T>
struct RaceOutcome {
  // The stopper won: the operation was cancelled and did not succeed.
  bool stopped = false;
  // The operation's value when it was not stopped.
  std::optional<Box<T>> value;
};

// The stopper is an awaitable that returns when it fires and throws when it
// is itself cancelled (the operation finished first, or the caller was
// cancelled).
//
// Outcome rules:
// - the operation finished first: its value, or its exception rethrown;
// - the stopper fired first: the operation is cancelled and awaited; if it
//   still ends with a value that is not an error (it was already on its
//   way), that value is returned so nothing taken from a queue is lost (a
//   void operation has no value: the outcome is `stopped`);
//   otherwise -- it threw, or returned a failure (see is_failure) -- the
//   outcome is `stopped`;
// - the caller itself was cancelled: both are cancelled and the operation's
//   exception (normally operation_aborted) propagates.
template <class T>
asio::awaitable<RaceOutcome<T>> race(asio::awaitable<T> op, asio::awaitable<void> stopper) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, op_error, op_value, stop_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run_boxed<T>(std::move(op)), asio::deferred),
          asio::co_spawn(executor, std::move(stopper), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  const bool stopper_fired_first = order[0] == 1 && !stop_error;
  if (op_error) {
    if (stopper_fired_first) co_return RaceOutcome<T>{true, std::nullopt};
    std::rethrow_exception(op_error);
  }
  // A void operation has nothing to lose, so the deadline decides.
  if (stopper_fired_first && (std::is_void_v<T> || is_failure(*op_value))) {
    co_return RaceOutcome<T>{true, std::nullopt};
  }
  co_return RaceOutcome<T>{false, std::move(op_value)};
}

// The same race against two stoppers at once, in one group: `stopped_by`
// is 1 or 2 when that stopper decided the race as above, 0 otherwise.
template <class T>
struct RaceOfTwoOutcome {
  int stopped_by = 0;
  std::optional<Box<T>> value;
};

template <class T>
asio::awaitable<RaceOfTwoOutcome<T>> race_two(asio::awaitable<T> op, asio::awaitable<void> first,
                                              asio::awaitable<void> second) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, op_error, op_value, first_error, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, run_boxed<T>(std::move(op)), asio::deferred),
          asio::co_spawn(executor, std::move(first), asio::deferred),
          asio::co_spawn(executor, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  int stopper = 0;
  if (order[0] == 1 && !first_error) stopper = 1;
  if (order[0] == 2 && !second_error) stopper = 2;
  if (op_error) {
    if (stopper != 0) co_return RaceOfTwoOutcome<T>{stopper, std::nullopt};
    std::rethrow_exception(op_error);
  }
  if (stopper != 0 && (std::is_void_v<T> || is_failure(*op_value))) {
    co_return RaceOfTwoOutcome<T>{stopper, std::nullopt};
  }
  co_return RaceOfTwoOutcome<T>{0, std::move(op_value)};
}

}  // namespace varrowick::async::detail
