#include "desktop/lifecycle/quit_guard.hpp"

#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/command.hpp"

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& quit_guard_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

// Runs `task` on its own strand of the runtime and waits for it on this
// (non-runtime) thread for at most `bound`. None when it did not finish in
// time or failed; a task still running then finishes on its own.
template <class T>
std::optional<T> wait_bounded(const asio::any_io_executor& runtime, asio::awaitable<T> task,
                              std::chrono::milliseconds bound) {
  std::future<T> done = asio::co_spawn(asio::make_strand(runtime), std::move(task), asio::use_future);
  if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
  try {
    return done.get();
  } catch (const std::exception& e) {
    quit_guard_logger()->warn("shutdown step failed: {}", e.what());
    return std::nullopt;
  }
}

asio::awaitable<bool> finished(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// Coroutines that own their service handle, so that a step the guard
// stopped waiting for never outlives what it uses.
asio::awaitable<std::uint32_t> count_of(std::shared_ptr<AppService> service) {
  co_return co_await commands::active_transfer_count(*service);
}

asio::awaitable<void> announce_of(std::shared_ptr<AppService> service) { co_await service->announce_shutdown(); }

}  // namespace

QuitGuard::QuitGuard(std::shared_ptr<std::atomic<bool>> quit_confirmed, Hooks hooks)
    : quit_confirmed_(std::move(quit_confirmed)), hooks_(std::move(hooks)) {}

QuitGuard::Hooks QuitGuard::service_hooks(std::shared_ptr<AppService> service,
                                          std::function<void(std::uint32_t)> emit_quit_confirm_needed,
                                          std::function<void()> exit_event_loop) {
  Hooks hooks;
  hooks.runtime = service->executors().io;
  hooks.count_active_transfers = [service] { return count_of(service); };
  hooks.announce_shutdown = [service] { return announce_of(service); };
  hooks.settle_stale_transfers = [service]() -> tl::expected<void, std::string> {
    if (auto settled = service->registry().fix_stale_transfers(); !settled)
      return tl::unexpected(settled.error().display());
    return {};
  };
  hooks.emit_quit_confirm_needed = std::move(emit_quit_confirm_needed);
  hooks.exit_event_loop = std::move(exit_event_loop);
  return hooks;
}

void QuitGuard::announce() {
  if (!wait_bounded(hooks_.runtime, finished(hooks_.announce_shutdown()), ANNOUNCE_WAIT)) {
    quit_guard_logger()->warn("shutdown notices not finished after {}ms; exiting anyway", ANNOUNCE_WAIT.count());
  }
}

bool QuitGuard::request_exit() {
  if (exiting_) return true;
  if (quit_confirmed_->load()) {
    if (auto settled = hooks_.settle_stale_transfers(); !settled) {
      quit_guard_logger()->warn("fix_stale_transfers during confirmed exit: {}", settled.error());
    }
    announce();
  } else {
    const auto counted = wait_bounded(hooks_.runtime, hooks_.count_active_transfers(), COUNT_WAIT);
    // A count that cannot be had in time does not keep the program running:
    // nothing is cancelled on the way out, so the transfers resume later.
    if (!counted) quit_guard_logger()->warn("active transfers not counted after {}ms; quitting", COUNT_WAIT.count());
    const std::uint32_t count = counted.value_or(0);
    if (count > 0) {
      quit_guard_logger()->info("Quit blocked: {} active transfer(s) — emitting quit-confirm-needed", count);
      try {
        hooks_.emit_quit_confirm_needed(count);
      } catch (const std::exception&) {
        // A failed emit is ignored; the exit stays refused.
      }
      return false;
    }
    announce();
  }
  exiting_ = true;
  hooks_.exit_event_loop();
  return true;
}

bool QuitGuard::confirm_and_exit() {
  if (quit_confirmed_->exchange(true)) return false;
  request_exit();
  return true;
}

}  // namespace varrowick::desktop
