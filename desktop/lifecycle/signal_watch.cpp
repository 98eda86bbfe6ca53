#include "desktop/lifecycle/signal_watch.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/async.hpp"
#include "core/log.hpp"
#include "service/app_service.hpp"

namespace varrowick::desktop::lifecycle {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

}  // namespace

asio::awaitable<void> shutdown_on_signal(std::shared_ptr<AppService> service,
                                         std::shared_ptr<std::atomic<bool>> quit_confirmed,
                                         std::function<void()> request_exit) {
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

  auto settled = co_await async::run_blocking(service->executors().blocking,
                                              [&service] { return service->fix_stale_transfers(); });
  if (!settled) logger()->warn("fix_stale_transfers during shutdown: {}", settled.error().display());
  co_await service->announce_shutdown();
  quit_confirmed->store(true);
  request_exit();
}

}  // namespace varrowick::desktop::lifecycle
