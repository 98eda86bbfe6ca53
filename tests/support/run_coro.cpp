#include "tests/support/run_coro.hpp"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varrowick::test {

namespace {
constexpr std::chrono::milliseconds kPollEvery{1};
}

namespace detail {

void report_missed_deadline(std::chrono::milliseconds deadline) {
  ADD_FAILURE() << "coroutine did not finish within " << deadline.count() << " ms";
}

}  // namespace detail

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

asio::awaitable<bool> eventually(std::function<bool()> predicate, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace varrowick::test
