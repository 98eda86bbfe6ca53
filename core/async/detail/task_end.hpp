#pragma once
// How a spawned task's end is reported: the one place where an exception
// escaping a coroutine is caught. Internal to core/async.

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/detail/race.hpp"
#include "core/error.hpp"

namespace varrowick::async::detail {

namespace asio = boost::asio;

// Logs how a task ended: an exception (operation_aborted counts as a
// cancellation) or an error result other than Cancelled. Never throws.
void log_task_end(std::string_view task, std::exception_ptr exception,
                  const std::optional<VarrowickError>& error) noexcept;

// Runs a task and keeps only its error, if it returned a Result.
template <class T>
asio::awaitable<std::optional<VarrowickError>> error_of(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::nullopt;
  } else {
    auto value = co_await std::move(task);
    if constexpr (std::is_same_v<AsResultT<T>, T>) {
      if (!value) co_return std::move(value.error());
    }
    co_return std::nullopt;
  }
}

// Runs the coroutine that `make()` returns while this frame owns `make`: a
// lambda's captures live in the closure, not in the coroutine it returns, so
// the closure must outlive that coroutine.
template <class F>
std::invoke_result_t<F&> invoke_owned(F make) {
  co_return co_await make();
}

}  // namespace varrowick::async::detail
