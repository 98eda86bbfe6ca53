/*
 * Limits log lines to one per interval and counts the rest. A count from `admit`, zero included,
 * lets `write` run; an empty result drops the line.
 */
#include "core/log_throttle.hpp"

namespace varrowick {

std::optional<std::uint64_t> LogThrottle::allow(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return std::nullopt;
  }
  // Held-back lines do not move `last_`. At a 10 s interval, lines at 0, 4, 9 and 10 s write the
  // first and last, the latter with count 2.
  last_ = now;
  return take_left_out();
}

std::optional<std::uint64_t> RepeatedWarnings::admit() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  return throttle_.allow(now);
}

void RepeatedWarnings::write(spdlog::level::level_enum level, const std::string& line, std::uint64_t left_out) const {
  if (left_out == 0) {
    logger_->log(level, "{}", line);
  } else {
    logger_->log(level, "{} ({} more warnings of {} left out since the last report)", line, left_out, scope_);
  }
}

void RepeatedWarnings::flush() {
  std::uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    left_out = throttle_.take_left_out();
  }
  if (left_out > 0) logger_->warn("{} more warnings of {} left out since the last report", left_out, scope_);
}

}  // namespace varrowick
