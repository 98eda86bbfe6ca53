#pragma once
// The system's power facilities the desktop uses: a hold that keeps the
// machine from idle sleep, and the notices before a sleep and after a wake.
// Interfaces here, the Linux form over logind in logind.hpp, recording fakes
// below for tests.
//
// A `PowerHold` is the hold itself: while it lives the system counts it
// (logind: the inhibitor's file descriptor is open), and destroying it or
// calling release() gives it back. Move-only; one owner, no locking of its
// own (`PowerKeeper` guards the one it keeps).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick::desktop::platform {

class PowerHold {
 public:
  PowerHold() = default;
  // `give_back` runs once, when the hold is released or destroyed.
  explicit PowerHold(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
  PowerHold(PowerHold&& other) noexcept : give_back_(std::exchange(other.give_back_, {})) {}
  PowerHold& operator=(PowerHold&& other) noexcept {
    if (this != &other) {
      release();
      give_back_ = std::exchange(other.give_back_, {});
    }
    return *this;
  }
  PowerHold(const PowerHold&) = delete;
  PowerHold& operator=(const PowerHold&) = delete;
  ~PowerHold() { release(); }

  [[nodiscard]] bool held() const { return static_cast<bool>(give_back_); }
  void release() {
    if (auto give_back = std::exchange(give_back_, {})) give_back();
  }

 private:
  std::function<void()> give_back_;
};

// Keeps the machine from idle sleep (the screen may still blank).
class IdleInhibitor {
 public:
  virtual ~IdleInhibitor() = default;
  // Blocking (a call to the system, bounded); from any thread. The hold, or
  // the text of why the system refused it.
  [[nodiscard]] virtual tl::expected<PowerHold, std::string> hold_idle(const std::string& reason) = 0;
};

// The notices around a system sleep. Delivered on the thread that owns the
// watch (the GUI thread for the Linux form).
class SleepWatch {
 public:
  struct Handlers {
    // The system is about to sleep. The sleep waits (a few seconds at most)
    // until `ready` is called, once, from any thread.
    std::function<void(std::function<void()> ready)> will_sleep;
    // The system woke up.
    std::function<void()> did_wake;
  };
  virtual ~SleepWatch() = default;
  // Starts watching; called once.
  virtual void watch(Handlers handlers) = 0;
};

// Remembers every hold and answers from its fields. Not thread-safe: tests
// call it from one thread at a time (or guard it themselves).
class RecordingIdleInhibitor final : public IdleInhibitor {
 public:
  tl::expected<PowerHold, std::string> hold_idle(const std::string& reason) override;

  std::vector<std::string> calls;  // "hold <reason>", "release <reason>"
  int held = 0;                    // holds given and not yet given back
  std::string failure;             // non-empty: hold_idle fails with it
};

// A watch the test drives by hand.
class ManualSleepWatch final : public SleepWatch {
 public:
  void watch(Handlers handlers) override { handlers_ = std::move(handlers); }

  // Delivers the notices as the system would; `ready` counts into readied.
  void sleep();
  void wake();

  [[nodiscard]] bool watching() const { return static_cast<bool>(handlers_.will_sleep); }
  std::shared_ptr<std::atomic<int>> readied = std::make_shared<std::atomic<int>>(0);

 private:
  Handlers handlers_;
};

}  // namespace varrowick::desktop::platform
