/*
 * Connects the system's sleep and wake notices to the transfer service. Before sleep the listed
 * sessions are marked paused one after another; after wake one recovery sweep runs. install()
 * turns each notice into a task of the given group, and the returned watcher holds the watch that
 * delivers them.
 */
#include "desktop/lifecycle/sleep_wake.hpp"

#include <string>
#include <vector>

#include "core/async/task_group.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "service/app/app_service.hpp"

namespace varrowick::desktop::lifecycle {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& sleep_wake_logger() {
  static const auto instance = log::get("varrowick_desktop_lib::lifecycle");
  return instance;
}

}  // namespace

asio::awaitable<void> pause_for_sleep(std::shared_ptr<AppService> service) {
  // The list is taken once, so a session that starts during the loop is not paused by it. A failed
  // pause is logged and the loop goes on; the final count is of listed sessions, so three with one
  // failure still logs 3.
  const std::vector<std::string> session_ids = co_await service->session_manager()->list_session_ids();
  for (const std::string& session_id : session_ids) {
    auto paused = co_await service->control().mark_paused_local(session_id, PauseReason::SystemSleep);
    if (!paused) {
      sleep_wake_logger()->warn("macOS will-sleep: mark_paused_local failed session_id={} error={}",
                                log::escape(session_id), log::escape(paused.error().display()));
    }
  }
  sleep_wake_logger()->info("macOS will-sleep: paused all active sessions count={}", session_ids.size());
}

asio::awaitable<void> recover_after_wake(std::shared_ptr<AppService> service) {
  auto summary = co_await service->control().recover_paused_tasks();
  if (summary) {
    sleep_wake_logger()->info("macOS did-wake: ran recovery sweep (no auto-resume — user taps 继续 to retry)");
  } else {
    sleep_wake_logger()->warn("macOS did-wake: recover_paused_tasks failed error={}",
                              log::escape(summary.error().display()));
  }
}

std::unique_ptr<SleepWakeWatcher> SleepWakeWatcher::install(std::shared_ptr<AppService> service,
                                                            std::unique_ptr<platform::SleepWatch> watch,
                                                            async::TaskGroup& tasks) {
  std::unique_ptr<SleepWakeWatcher> watcher(new SleepWakeWatcher(std::move(watch)));
  platform::SleepWatch::Handlers handlers;
  // The handlers share ownership of the service but hold the task group by reference, so the group
  // must outlive them.
  handlers.will_sleep = [service, &tasks](std::function<void()> ready) {
    // A task that never runs lets go of `ready`, which lets the sleep go ahead.
    tasks.spawn([service, ready = std::move(ready)]() -> asio::awaitable<void> {
      // ready() waits for the whole loop, so the sleep is not released while sessions are still
      // being marked.
      co_await pause_for_sleep(service);
      ready();
    });
  };
  handlers.did_wake = [service, &tasks] { tasks.spawn(recover_after_wake(service)); };
  watcher->watch_->watch(std::move(handlers));
  return watcher;
}

}  // namespace varrowick::desktop::lifecycle
