/*
 * Waits in a coroutine for SIGTERM or SIGINT and reports the first one through a callback. One
 * signal set on the coroutine's own executor holds both, and it is waited on once.
 */
#include "desktop/lifecycle/signal_watch.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace varrowick::desktop::lifecycle {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& signal_watch_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

}  // namespace

asio::awaitable<void> shutdown_on_signal(std::function<void()> on_signal) {
  asio::signal_set watched(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  watched.add(SIGTERM, ec);
  if (ec) {
    signal_watch_logger()->warn("Failed to install SIGTERM handler: {}", ec.message());
    co_return;
  }
  watched.add(SIGINT, ec);
  if (ec) {
    signal_watch_logger()->warn("Failed to install SIGINT handler: {}", ec.message());
    // Leaving destroys the set and with it the SIGTERM registration, so the two are watched
    // together or not at all.
    co_return;
  }
  const auto [wait_ec, signal_number] = co_await watched.async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return;  // the runtime is going away
  signal_watch_logger()->info(signal_number == SIGTERM ? "SIGTERM received; shutting down"
                                                       : "SIGINT received; shutting down");
  // Clearing before the callback gives a second signal its default action, unless another set
  // watches it, so it can end a shutdown that hangs.
  watched.clear(ec);
  on_signal();
}

}  // namespace varrowick::desktop::lifecycle
