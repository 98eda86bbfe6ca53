#pragma once
// Pacing of the listener's accept loop after failures. A failed accept (out
// of descriptors, out of memory) usually fails again at once: the loop waits
// between tries, 100 ms at first and twice as long after each further
// failure up to 1 s, and back to nothing after a success; and the error line
// is written at most once per interval, saying how many were left out
// (`LogThrottle`, core/log_throttle.hpp).
//
// Plain values, no clock of their own (the caller passes the time); used by
// the accept loop's one task. `SharedLogThrottle` is the same throttle for
// lines that many tasks write (the refusals of the per-connection tasks).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/limits.hpp"
#include "core/log_throttle.hpp"

namespace varrowick {

class AcceptBackoff {
 public:
  // The pause before the next accept after a failure.
  [[nodiscard]] std::chrono::milliseconds next();
  void reset() { current_ = std::chrono::milliseconds::zero(); }

 private:
  std::chrono::milliseconds current_{0};
};

class SharedLogThrottle {
 public:
  explicit SharedLogThrottle(LogThrottle::Clock::duration interval) : throttle_(interval) {}

  [[nodiscard]] std::optional<std::uint64_t> allow(LogThrottle::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return throttle_.allow(now);
  }

 private:
  std::mutex mutex_;
  LogThrottle throttle_;  // guarded by mutex_
};

}  // namespace varrowick
