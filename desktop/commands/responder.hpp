#pragma once
// How one call of the page is answered. Every call gets exactly one answer
// through its `Responder`, which may be invoked on any thread (the shell's
// responder queues the answer to the GUI thread). On success `json` is the
// result as compact JSON text ("null" for none); on failure it is a JSON
// string holding the error text, which the page rejects its promise with.

#include <functional>
#include <string>
#include <string_view>

#include "service/commands/command.hpp"

namespace varrowick::desktop {

using Responder = std::function<void(bool ok, std::string json)>;

// Compact JSON text of a value; invalid UTF-8 in strings becomes U+FFFD.
[[nodiscard]] std::string to_json_text(const commands::CommandValue& value);
// The error text as a JSON string.
[[nodiscard]] std::string error_json(std::string_view text);

// Sends a command's answer: its value, or its error text.
void answer(const Responder& respond, const commands::CommandResult& result);
void answer_error(const Responder& respond, std::string_view text);

}  // namespace varrowick::desktop
