#pragma once
// A fake clock for the receive watch tasks (service/receive/watch.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/async/watch.hpp"
#include "service/receive/watch.hpp"

namespace varrowick::test {

// Time that moves only when the test says so. A sleep waits until the time
// passed its end; `sleeps()` counts the sleeps begun, so the test knows when
// the watchdog has finished a look.
class FakeClock final : public RecvWatchClock {
 public:
  FakeClock() : FakeClock(async::watch_channel<std::uint64_t>(0)) {}

  [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
    return steady_base_ + std::chrono::milliseconds(offset());
  }
  [[nodiscard]] std::uint64_t unix_ms() const override { return kUnixBase + offset(); }
  [[nodiscard]] boost::asio::awaitable<void> sleep(std::chrono::milliseconds period) override {
    auto changes = offset_tx_.subscribe();
    const std::uint64_t until = changes.borrow() + static_cast<std::uint64_t>(period.count());
    ++sleeps_;
    while (changes.borrow() < until) {
      if (!co_await changes.changed()) co_return;
    }
  }

  void advance(std::chrono::milliseconds by) {
    offset_tx_.send_modify([&](std::uint64_t& offset) { offset += static_cast<std::uint64_t>(by.count()); });
  }
  [[nodiscard]] int sleeps() const { return sleeps_.load(); }

 private:
  static constexpr std::uint64_t kUnixBase = 1'700'000'000'000;
  explicit FakeClock(std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> channel)
      : offset_tx_(std::move(channel.first)) {}
  [[nodiscard]] std::uint64_t offset() const { return offset_tx_.borrow(); }

  // Well after any instant a context stamped at its creation.
  const std::chrono::steady_clock::time_point steady_base_ = std::chrono::steady_clock::now() + std::chrono::hours(1);
  async::WatchSender<std::uint64_t> offset_tx_;
  std::atomic<int> sleeps_{0};
};

}  // namespace varrowick::test
