#pragma once
// Runs a coroutine to completion for a test, bounded by a deadline.
//
//   auto value = run_coro(compute());              // fresh io_context, this thread
//   ASSERT_TRUE(value);  EXPECT_EQ(*value, 42);
//   ASSERT_TRUE(run_coro(runtime, scenario()));    // on a multi-threaded Runtime
//
// The result is std::optional<T> (bool for void): empty when the coroutine
// did not finish before the deadline, which also records a GoogleTest
// failure. The coroutine is then sent a cancellation and given a moment to
// unwind, so a stuck test fails instead of hanging. An exception escaping the
// coroutine is rethrown here (GoogleTest reports it).
//
// Waits for a condition that nothing announces are in eventually.hpp, which
// comes with this header.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace varrowick::test {

namespace asio = boost::asio;

// Only bounds how long a correct run may take on a loaded machine.
inline constexpr std::chrono::milliseconds kCoroDeadline = scaled(std::chrono::milliseconds(60'000));
// How long a coroutine that missed its deadline gets to unwind after the
// cancellation.
inline constexpr std::chrono::milliseconds kUnwindGrace{2'000};

namespace detail {

template <class T>
struct CoroOutcome {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// The handler also keeps the cancellation signal alive for as long as the
// coroutine, whose cancellation state points into it, may exist.
template <class T>
auto completion(std::shared_ptr<CoroOutcome<T>> outcome, std::shared_ptr<asio::cancellation_signal> signal) {
  if constexpr (std::is_void_v<T>) {
    return [outcome, signal](std::exception_ptr e) {
      std::lock_guard lock(outcome->mutex);
      outcome->error = e;
      outcome->value = !e;
      outcome->done = true;
      outcome->cv.notify_all();
    };
  } else {
    return [outcome, signal](std::exception_ptr e, T value) {
      std::lock_guard lock(outcome->mutex);
      outcome->error = e;
      if (!e) outcome->value.emplace(std::move(value));
      outcome->done = true;
      outcome->cv.notify_all();
    };
  }
}

// co_spawn needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
using CoroResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
using Inner = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;

template <class T>
struct Started {
  std::shared_ptr<CoroOutcome<Inner<T>>> outcome;
  std::shared_ptr<asio::cancellation_signal> signal;
};

template <class T, class Executor>
Started<T> start(Executor executor, asio::awaitable<T> task) {
  Started<T> started{std::make_shared<CoroOutcome<Inner<T>>>(), std::make_shared<asio::cancellation_signal>()};
  auto handler = asio::bind_cancellation_slot(started.signal->slot(), completion(started.outcome, started.signal));
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::move(task), std::move(handler));
  } else {
    asio::co_spawn(executor, as_optional(std::move(task)), std::move(handler));
  }
  return started;
}

template <class T>
CoroResult<T> finish(CoroOutcome<Inner<T>>& outcome) {
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (std::is_void_v<T>) {
    return outcome.value;
  } else {
    return outcome.value ? std::move(*outcome.value) : std::optional<T>{};
  }
}

void report_missed_deadline(std::chrono::milliseconds deadline);

}  // namespace detail

// Runs `task` on `io`, driven by this thread.
template <class T>
detail::CoroResult<T> run_coro(asio::io_context& io, asio::awaitable<T> task,
                               std::chrono::milliseconds deadline = kCoroDeadline) {
  auto [outcome, signal] = detail::start(io.get_executor(), std::move(task));
  if (io.stopped()) io.restart();
  auto drive = [&, outcome = outcome](std::chrono::steady_clock::time_point until) {
    while (!outcome->done && std::chrono::steady_clock::now() < until) {
      if (io.run_one_until(until) == 0 && io.stopped()) break;
    }
  };
  drive(std::chrono::steady_clock::now() + deadline);
  if (!outcome->done) {
    detail::report_missed_deadline(deadline);
    signal->emit(asio::cancellation_type::terminal);
    drive(std::chrono::steady_clock::now() + kUnwindGrace);
    return {};
  }
  return detail::finish<T>(*outcome);
}

// Runs `task` on a fresh io_context driven by this thread.
template <class T>
detail::CoroResult<T> run_coro(asio::awaitable<T> task, std::chrono::milliseconds deadline = kCoroDeadline) {
  asio::io_context io;
  return run_coro(io, std::move(task), deadline);
}

// Runs `task` on a strand of the runtime; its threads do the work and this
// thread waits.
template <class T>
detail::CoroResult<T> run_coro(async::Runtime& runtime, asio::awaitable<T> task,
                               std::chrono::milliseconds deadline = kCoroDeadline) {
  auto strand = asio::make_strand(runtime.executor());
  auto [outcome, signal] = detail::start(strand, std::move(task));
  std::unique_lock lock(outcome->mutex);
  if (!outcome->cv.wait_for(lock, deadline, [&, outcome = outcome] { return outcome->done; })) {
    detail::report_missed_deadline(deadline);
    // The signal may only be used on the coroutine's strand.
    asio::dispatch(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
    outcome->cv.wait_for(lock, kUnwindGrace, [&, outcome = outcome] { return outcome->done; });
    return {};
  }
  return detail::finish<T>(*outcome);
}

}  // namespace varrowick::test
