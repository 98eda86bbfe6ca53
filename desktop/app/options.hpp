#pragma once
// The program's command line. A person starts it without arguments; tests
// run several windows side by side with the headless node's flags:
// --data-dir DIR, --port N, --receive-dir DIR, --device-id ID, --no-discovery.
// Windows side by side on one machine would otherwise share its device id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick::desktop::app {

struct Options {
  std::optional<std::filesystem::path> data_dir;  // none: the user's data folder
  std::optional<std::uint16_t> port;              // none: the default session port
  std::optional<std::filesystem::path> receive_dir;
  // "device_" and at most 57 more characters; used when the data folder has
  // no identity yet (an existing one is kept as it is).
  std::optional<std::string> device_id;
  bool discovery = true;
};

// The error is a usage text.
[[nodiscard]] tl::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

}  // namespace varrowick::desktop::app
