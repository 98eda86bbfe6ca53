#pragma once
// The page's lines in the program's log. `log_diag` (synchronous, run by the
// dispatcher on the GUI thread) writes "[tag] payload" under the target
// "frontend"; `ui_log` (asynchronous) writes "[ui:tag] " and the payload as
// compact JSON under the commands' own target. Both write at info level,
// so the level filter decides, and neither fails.
//
// Tag and payload come from the page: control characters and line breaks
// in them are escaped (log::escape for the texts; in ui_log's JSON only what
// JSON itself leaves raw), so the page cannot forge a log line of its own
// or drive the terminal that shows the console log.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace varrowick::desktop {

// The message texts the two commands log.
[[nodiscard]] std::string log_diag_line(std::string_view tag, std::string_view payload);
[[nodiscard]] std::string ui_log_line(std::string_view tag, const json::Value& payload);

// Adds "log_diag" and "ui_log" to the table.
void add_log_commands(Dispatcher& dispatcher);

}  // namespace varrowick::desktop
