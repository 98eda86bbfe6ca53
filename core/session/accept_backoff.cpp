/*
 * Steps the pause between failed accepts, kept in one field where zero means no failure yet.
 */
#include "core/session/accept_backoff.hpp"

#include <algorithm>

namespace varrowick {

std::chrono::milliseconds AcceptBackoff::next() {
  // Doubling zero gives zero, so the first failure needs its own starting value.
  current_ = current_ == std::chrono::milliseconds::zero() ? ACCEPT_BACKOFF_INITIAL
                                                           : std::min(current_ * 2, ACCEPT_BACKOFF_MAX);
  return current_;
}

}  // namespace varrowick
