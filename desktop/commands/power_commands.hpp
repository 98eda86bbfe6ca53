#pragma once
// The keep-awake commands over the shell's `PowerKeeper`:
//   power_keep_awake  {"reason": text}  -> the count after this hold; an
//                                          empty reason holds as
//                                          "Varrowick transfer in progress"
//   power_release     {}                -> the count left (never below 0)
//   power_status      {}                -> {"active_count": n, "is_held": b}
// A hold the system refuses still counts (the keeper logs the refusal):
// power_status then shows is_held false with active_count above 0. None of
// them fails on its own. The keeper's calls block (the system is asked under
// its mutex), so the bodies run them on the blocking pool.

#include <memory>
#include <string_view>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/power/power_keeper.hpp"

namespace varrowick::desktop {

inline constexpr std::string_view DEFAULT_KEEP_AWAKE_REASON = "Varrowick transfer in progress";

// The record of power_status, keys in order.
[[nodiscard]] commands::CommandValue power_status_record(const PowerKeeper::Status& status);

// Adds the three commands to the table; they share `keeper`.
void add_power_commands(Dispatcher& dispatcher, std::shared_ptr<PowerKeeper> keeper);

}  // namespace varrowick::desktop
