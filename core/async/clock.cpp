/*
 * Implements the watchdog clock on real time; each sleep makes its own timer, so the one shared
 * instance carries no state between callers.
 */
#include "core/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/time.hpp"

namespace varrowick::async {
namespace {

namespace asio = boost::asio;

class SystemWatchClock final : public WatchClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] std::uint64_t unix_ms() const override { return now_ms(); }
  [[nodiscard]] asio::awaitable<void> sleep(std::chrono::milliseconds period) override {
    // The expiry is fixed here, counted from the timer's construction; a zero or negative period
    // has already expired and completes without delay.
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<WatchClock> system_watch_clock() {
  // Initialised once, even when several threads race on the first call.
  static const std::shared_ptr<WatchClock> clock = std::make_shared<SystemWatchClock>();
  return clock;
}

}  // namespace varrowick::async
