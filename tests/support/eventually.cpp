/*
 * Polls a predicate until it holds or a deadline passes, in one form by blocking the calling
 * thread and in the other by suspending a coroutine. Both fix the deadline on the steady clock
 * before the first look, so a change of the wall clock can't move it.
 */
#include "tests/support/eventually.hpp"

#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varrowick::test {

namespace {

constexpr std::chrono::milliseconds kLookEvery{2};

::testing::AssertionResult timed_out(std::string_view what, std::chrono::milliseconds bound) {
  return ::testing::AssertionFailure() << "waited " << bound.count() << " ms for " << what << "; it did not come";
}

}  // namespace

::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& done,
                                      std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    // The clock is read only after a look has failed, so even a bound of zero gets one look, and a
    // condition that comes true during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= until) return timed_out(what, bound);
    std::this_thread::sleep_for(kLookEvery);
  }
  return ::testing::AssertionSuccess();
}

boost::asio::awaitable<::testing::AssertionResult> co_eventually(std::string_view what, std::function<bool()> done,
                                                                 std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) co_return timed_out(what, bound);
    timer.expires_after(kLookEvery);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return ::testing::AssertionSuccess();
}

}  // namespace varrowick::test
