#pragma once
// The program's command line. A person starts it without arguments; tests
// run several windows side by side with the headless node's flags:
// --data-dir DIR, --port N, --receive-dir DIR, --no-discovery.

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
  bool discovery = true;
};

// The error is a usage text.
[[nodiscard]] tl::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

}  // namespace varrowick::desktop::app
