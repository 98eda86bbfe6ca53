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

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

}  // namespace

asio::awaitable<void> shutdown_on_signal(std::function<void()> on_signal) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    logger()->warn("Failed to install SIGTERM handler: {}", ec.message());
    co_return;
  }
  signals.add(SIGINT, ec);
  if (ec) {
    logger()->warn("Failed to install SIGINT handler: {}", ec.message());
    co_return;
  }
  const auto [wait_ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return;  // the runtime is going away
  logger()->info(signal_number == SIGTERM ? "SIGTERM received; shutting down" : "SIGINT received; shutting down");
  signals.clear(ec);
  on_signal();
}

}  // namespace varrowick::desktop::lifecycle
