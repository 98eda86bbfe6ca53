#pragma once
// The keep-awake holder: counts the callers that want the machine kept from
// idle sleep and keeps one system hold (`platform::PowerHold`) while the
// count is above 0. The first keep_awake asks the system for the hold; the
// release that brings the count to 0 gives it back; release never takes the
// count below 0. A hold the system refused is logged and not asked for again
// until the count has been back at 0 (the caller is counted all the same).
//
//   count  hold   call        result
//   0      none   keep_awake  1; hold asked for (or a warning, no hold)
//   n > 0  any    keep_awake  n+1
//   n > 1  any    release     n-1
//   1      held   release     0; hold given back, info line
//   1      none   release     0; no line
//   0      none   release     0
//
// One mutex guards the count and the hold together, so a keep_awake and a
// release racing across 0 and 1 always leave a hold exactly while the count
// is above 0 (and the last attempt succeeded). The mutex is held while the
// system is asked (a bounded blocking call): call from the blocking pool.
// Destroying the keeper gives a held hold back, without a line.

#include <cstdint>
#include <mutex>
#include <string>

#include "desktop/platform/power.hpp"

namespace varrowick::desktop {

class PowerKeeper {
 public:
  struct Status {
    std::uint64_t active_count = 0;
    bool is_held = false;
  };

  // `inhibitor` must outlive the keeper.
  explicit PowerKeeper(platform::IdleInhibitor& inhibitor) : inhibitor_(inhibitor) {}
  PowerKeeper(const PowerKeeper&) = delete;
  PowerKeeper& operator=(const PowerKeeper&) = delete;
  ~PowerKeeper();

  // The count after this hold.
  std::uint64_t keep_awake(const std::string& reason);
  // The count after taking one hold away.
  std::uint64_t release();
  // Both values of one moment.
  [[nodiscard]] Status status() const;

 private:
  platform::IdleInhibitor& inhibitor_;
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;   // guarded by mutex_
  platform::PowerHold hold_;  // guarded by mutex_
};

}  // namespace varrowick::desktop
