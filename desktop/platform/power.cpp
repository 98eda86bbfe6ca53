/*
 * Test doubles that log holds into `calls` and deliver sleep and wake notices to the stored
 * handlers at once.
 */
#include "desktop/platform/power.hpp"

namespace varrowick::desktop::platform {

tl::expected<PowerHold, std::string> RecordingIdleInhibitor::hold_idle(const std::string& reason) {
  calls.push_back("hold " + reason);
  if (!failure.empty()) return tl::unexpected(failure);
  ++held;
  return PowerHold([this, reason] {
    calls.push_back("release " + reason);
    --held;
  });
}

void ManualSleepWatch::sleep() {
  if (!handlers_.will_sleep) return;
  // The lambda holds its own share of the counter, so `ready` may run after this watch is gone.
  handlers_.will_sleep([readied = readied] { readied->fetch_add(1); });
}

void ManualSleepWatch::wake() {
  if (handlers_.did_wake) handlers_.did_wake();
}

}  // namespace varrowick::desktop::platform
