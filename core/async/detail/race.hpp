#pragma once
// Races an operation against a "stopper" (a deadline, a cancellation token)
// on the caller's executor. When the stopper finishes first the operation's
// pending async wait gets a cancellation signal, and the race still waits
// for the operation to unwind before it returns: nothing outlives the call.
// Internal to core/async; see with_timeout and with_cancel.

#include <array>
#include <cstddef>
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
  // Which stopper won (1 for the first): the operation was cancelled and
  // did not succeed. 0 when the operation decided.
  std::size_t stopped_by = 0;
  // The operation's value when it was not stopped.
  std::optional<Box<T>> value;

  [[nodiscard]] bool stopped() const { return stopped_by != 0; }
};

// Each stopper is an awaitable that returns when it fires and throws when
// it is itself cancelled (another one finished first, or the caller was
// cancelled). All of them and the operation wait in one group.
//
// Outcome rules:
// - the operation finished first: its value, or its exception rethrown;
// - a stopper fired first: the operation is cancelled and awaited; if it
//   still ends with a value that is not an error (it was already on its
//   way), that value is returned so nothing taken from a queue is lost (a
//   void operation has no value: the outcome is `stopped`);
//   otherwise -- it threw, or returned a failure (see is_failure) -- the
//   outcome is `stopped` by that stopper;
// - the caller itself was cancelled: all are cancelled and the operation's
//   exception (normally operation_aborted) propagates.
template <class T, class... Stoppers>
requires(sizeof...(Stoppers) > 0 && (std::is_same_v<Stoppers, asio::awaitable<void>> &&
                                     ...)) asio::awaitable<RaceOutcome<T>> race(asio::awaitable<T> op,
                                                                                Stoppers... stoppers) {
  auto executor = co_await asio::this_coro::executor;
  auto waited = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, run_boxed<T>(std::move(op)), asio::deferred),
                    asio::co_spawn(executor, std::move(stoppers), asio::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(waited);
  const std::exception_ptr op_error = std::get<1>(waited);
  auto& op_value = std::get<2>(waited);
  const std::array<std::exception_ptr, sizeof...(Stoppers)> stop_errors = [&]<std::size_t... I>(
      std::index_sequence<I...>) {
    return std::array<std::exception_ptr, sizeof...(Stoppers)>{std::get<3 + I>(waited)...};
  }
  (std::index_sequence_for<Stoppers...>{});

  // A stopper that ended by throwing was cut short: it did not fire.
  const std::size_t first = order[0];
  const std::size_t fired = first != 0 && !stop_errors[first - 1] ? first : 0;
  if (op_error) {
    if (fired != 0) co_return RaceOutcome<T>{fired, std::nullopt};
    std::rethrow_exception(op_error);
  }
  // A void operation has nothing to lose, so the stopper decides.
  if (fired != 0 && (std::is_void_v<T> || is_failure(*op_value))) co_return RaceOutcome<T>{fired, std::nullopt};
  co_return RaceOutcome<T>{0, std::move(op_value)};
}

}  // namespace varrowick::async::detail
