/*
 * Lifts the soft descriptor limit to the hard one, falling back to OPEN_MAX where that is defined,
 * and reports the limit before and after.
 */
#include "core/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

namespace varrowick {

std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // Both values start at the current soft limit, so a return without a raise reports no change.
  DescriptorLimit result{limit.rlim_cur, limit.rlim_cur, std::nullopt};
  if (limit.rlim_cur == limit.rlim_max) return result;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Saved at once, since the second setrlimit call may overwrite errno.
    int failed = errno;
#ifdef OPEN_MAX
    // macOS gives an unlimited hard limit but refuses a soft one above
    // OPEN_MAX.
    raised.rlim_cur = limit.rlim_max < static_cast<rlim_t>(OPEN_MAX) ? limit.rlim_max : static_cast<rlim_t>(OPEN_MAX);
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      result.after = raised.rlim_cur;
      return result;
    }
#endif
    result.error = failed;
    return result;
  }
  result.after = raised.rlim_cur;
  return result;
}

}  // namespace varrowick
