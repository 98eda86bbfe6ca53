#pragma once
// `confirm_quit`: the page's answer "quit anyway" to the quit dialog. One
// atomic exchange sets the shared quit-confirmed flag; only the call that
// found it false asks for the exit, every call answers null. The exit then
// takes the quit guard's confirmed path (stale transfers settled, peers
// told) without asking again.
//
// `request_exit` should queue the quit guard's request_exit() (not
// confirm_and_exit(), which would find the flag already set) to the GUI
// thread rather than run it in place, so that the page gets its answer
// before the guard blocks on the shutdown notices.

#include <atomic>
#include <functional>
#include <memory>

#include "desktop/commands/dispatcher.hpp"

namespace varrowick::desktop {

[[nodiscard]] commands::CommandResult confirm_quit(std::atomic<bool>& quit_confirmed,
                                                   const std::function<void()>& request_exit);

// Adds "confirm_quit" (synchronous, no parameters) to the table.
void add_confirm_quit(Dispatcher& dispatcher, std::shared_ptr<std::atomic<bool>> quit_confirmed,
                      std::function<void()> request_exit);

}  // namespace varrowick::desktop
