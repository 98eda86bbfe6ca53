/*
 * Runs one discovery service as a small process steered through its standard streams. A coroutine
 * prints the service's events while the main thread waits for the end of input; then the service
 * is closed before the runtime is stopped. The exit code tells how it went: 0 for a clean end, 2
 * for a failed start, 3 for a close that took too long.
 */
#include "tests/integration/discovery_node.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <variant>

#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/runtime.hpp"
#include "core/discovery/discovery.hpp"
#include "core/log.hpp"

namespace varrowick::test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A node that nobody stops still ends.
constexpr auto kNodeLifetime = 60s;

template <class T>
std::future<T> start_on(async::Runtime& runtime, asio::awaitable<T> task) {
  // A strand of its own keeps the task's handlers from running at the same time on several
  // threads.
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
}

asio::awaitable<void> print_events(async::BroadcastReceiver<DiscoveryEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // Lagged means that events were missed, not that the channel ended, so reading goes on.
      if (event.error().kind == async::BroadcastRecvError::Kind::Lagged) continue;
      co_return;
    }
    if (const auto* found = std::get_if<DiscoveryEvent::DeviceDiscovered>(&event->event)) {
      std::printf("discovered %s %s\n", found->device.id.c_str(), found->device.ip.c_str());
    } else {
      std::printf("lost %s\n", std::get<DiscoveryEvent::DeviceLost>(event->event).device_id.c_str());
    }
    // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
    // the line in time.
    std::fflush(stdout);
  }
}

// Until standard input reaches its end (or fails), at most kNodeLifetime.
void wait_for_end_of_input() {
  const auto until = std::chrono::steady_clock::now() + kNodeLifetime;
  char buffer[256];
  while (std::chrono::steady_clock::now() < until) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // Waking at least every 500 ms lets the loop notice its deadline even when no input comes.
    if (::poll(&fd, 1, 500) <= 0) continue;
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace

int run_discovery_node(const std::string& device_id) {
  // Logs go to standard error, which leaves standard output to the event lines.
  log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  async::Runtime runtime(async::Runtime::Options{2, 2});

  DiscoveryConfig config;
  config.announce_interval = 250ms;
  config.burst_gap = 100ms;
  config.expiry_period = 200ms;
  config.device_ttl = 1500ms;
  DiscoveryService service(device_id, runtime, config);
  // Subscribes before start(), so that the first discoveries are not missed.
  runtime.spawn(print_events(service.subscribe()), "discovery node events");

  LocalProfile profile{device_id, Platform::Linux, 42425, std::string(64, '0'), std::nullopt, std::nullopt};
  auto started = start_on(runtime, service.start(std::move(profile)));
  if (started.wait_for(5s) != std::future_status::ready || !started.get()) return 2;

  wait_for_end_of_input();
  auto closed = start_on(runtime, service.close());
  const bool ended = closed.wait_for(5s) == std::future_status::ready;
  runtime.stop();
  runtime.join();
  return ended ? 0 : 3;
}

}  // namespace varrowick::test
