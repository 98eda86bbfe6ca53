#include "core/session/accept_backoff.hpp"

#include <algorithm>

namespace varrowick {

std::chrono::milliseconds AcceptBackoff::next() {
  current_ = current_ == std::chrono::milliseconds::zero() ? ACCEPT_BACKOFF_INITIAL
                                                           : std::min(current_ * 2, ACCEPT_BACKOFF_MAX);
  return current_;
}

std::optional<std::uint64_t> LogThrottle::allow(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = now;
  const std::uint64_t left_out = suppressed_;
  suppressed_ = 0;
  return left_out;
}

}  // namespace varrowick
