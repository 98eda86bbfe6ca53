#pragma once
// What the desktop does around a system sleep. Before the sleep every
// transfer of every open session pauses locally with the reason SystemSleep
// (the peers are told); after the wake the service's recovery sweep settles
// the stored pause rows. Nothing resumes by itself: the user resumes from
// the window.
//
// `SleepWakeWatcher` owns the platform's watch (`platform::SleepWatch`) and
// turns its notices into the two tasks, spawned into the shell's task group
// on the runtime; the notice handlers only spawn and return. The will-sleep
// task tells the watch it is done when every pause has been tried, which
// lets the sleep go ahead (the pauses' peer writes have their own 500 ms
// bound each). Two notices in a row give two independent tasks. Destroying
// the watcher ends the watching.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/platform/power.hpp"

namespace varrowick {
class AppService;
}

namespace varrowick::async {
class TaskGroup;
}

namespace varrowick::desktop::lifecycle {

// The will-sleep task: mark_paused_local for each open session in turn; a
// failure is logged for that session and the others go on; one info line
// with the number of sessions at the end.
[[nodiscard]] boost::asio::awaitable<void> pause_for_sleep(std::shared_ptr<AppService> service);

// The did-wake task: the recovery sweep, logged; nothing is resumed.
[[nodiscard]] boost::asio::awaitable<void> recover_after_wake(std::shared_ptr<AppService> service);

class SleepWakeWatcher {
 public:
  // Starts `watch`. `tasks` must stay usable while the watcher lives (a
  // closed group refuses the task; the sleep then goes ahead at once).
  // GUI thread, like the watch's notices.
  [[nodiscard]] static std::unique_ptr<SleepWakeWatcher> install(std::shared_ptr<AppService> service,
                                                                 std::unique_ptr<platform::SleepWatch> watch,
                                                                 async::TaskGroup& tasks);

  SleepWakeWatcher(const SleepWakeWatcher&) = delete;
  SleepWakeWatcher& operator=(const SleepWakeWatcher&) = delete;

  [[nodiscard]] platform::SleepWatch& watch() { return *watch_; }

 private:
  explicit SleepWakeWatcher(std::unique_ptr<platform::SleepWatch> watch) : watch_(std::move(watch)) {}

  std::unique_ptr<platform::SleepWatch> watch_;
};

}  // namespace varrowick::desktop::lifecycle
