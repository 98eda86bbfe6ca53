#pragma once
// Shared by the readers of desktop-entry style files (autostart entries,
// thumbnailer entries): one line's blanks.

#include <string_view>

namespace varrowick::desktop::platform {

// `text` without leading and trailing blanks (space, tab, carriage return).
[[nodiscard]] inline std::string_view trim_entry_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace varrowick::desktop::platform
