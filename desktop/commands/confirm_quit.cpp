/*
 * Turns the quit dialog's confirmation into at most one exit request for as long as the shared
 * flag stays set.
 */
#include "desktop/commands/confirm_quit.hpp"

#include <utility>

namespace varrowick::desktop {

commands::CommandResult confirm_quit(std::atomic<bool>& quit_confirmed, const std::function<void()>& request_exit) {
  if (!quit_confirmed.exchange(true)) request_exit();
  return commands::CommandValue();
}

void add_confirm_quit(Dispatcher& dispatcher, std::shared_ptr<std::atomic<bool>> quit_confirmed,
                      std::function<void()> request_exit) {
  // The stored lambda co-owns the flag, so the reference it passes on stays valid while the table
  // entry exists.
  dispatcher.add_sync("confirm_quit",
                      [quit_confirmed = std::move(quit_confirmed), request_exit = std::move(request_exit)](
                          const json::Value&) { return confirm_quit(*quit_confirmed, request_exit); });
}

}  // namespace varrowick::desktop
