#pragma once
// Shared by the toolkit's tests: a multi-threaded runtime, so that races
// between threads can show, and small coroutine helpers.

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/async.hpp"
#include "tests/support/run_coro.hpp"

// GoogleTest's ASSERT_* return from the function, which a coroutine cannot.
#define CO_ASSERT_TRUE(condition)                  \
  if (!(condition)) {                              \
    ADD_FAILURE() << "expected true: " #condition; \
    co_return;                                     \
  }
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))

namespace varrowick::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
 protected:
  async::Runtime runtime_{async::Runtime::Options{.io_threads = 4, .blocking_threads = 2}};
};

// Lets other handlers run before this coroutine goes on.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// What a cancellable operation went through.
struct CancelProbe {
  std::atomic<int> started{0};
  std::atomic<int> saw_cancel{0};
};

// A wait that only ends by cancellation; it records that it began and that
// it saw the signal.
inline asio::awaitable<void> wait_until_cancelled(CancelProbe& probe) {
  ++probe.started;
  try {
    co_await async::sleep_for(24h);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ++probe.saw_cancel;
    throw;
  }
}

// Cancels `token` once the probed operation is under way.
inline asio::awaitable<void> cancel_once_started(async::CancellationToken token, CancelProbe& probe) {
  if (CO_EVENTUALLY(probe.started > 0)) token.cancel();
}

}  // namespace varrowick::test
