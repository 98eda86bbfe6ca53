#pragma once
// The time source of the service's watchdogs (the receive watch, the
// single-file send watchdog): a monotonic instant, Unix milliseconds and a
// wait, behind one interface so that a test drives a watchdog with a fake
// clock instead of waiting. It is passed in with the service's timings;
// its members are called from the watch tasks on the I/O executor.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace varrowick::async {

class WatchClock {
 public:
  virtual ~WatchClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
  [[nodiscard]] virtual std::uint64_t unix_ms() const = 0;
  // Completes once `period` has passed; a cancelled wait throws, as every
  // Asio wait does.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds period) = 0;
};

// steady_clock, the system's Unix time and an Asio timer (one shared
// instance).
[[nodiscard]] std::shared_ptr<WatchClock> system_watch_clock();

}  // namespace varrowick::async
