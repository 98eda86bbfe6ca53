#pragma once
// The command line that the desktop program and the headless node share,
// read by one function so that both take the same flags the same way:
// --data-dir DIR, --port N, --receive-dir DIR, --device-id ID,
// --no-discovery, and --device-name NAME where the caller allows it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick {

struct InstanceFlags {
  // Both directories are made absolute against the working directory at
  // start, so nothing that changes directory later moves them.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> receive_dir;
  std::optional<std::uint16_t> port;
  std::optional<std::string> device_name;
  // "device_" and at most 57 more characters (see parse_device_id_flag).
  std::optional<std::string> device_id;
  bool discovery = true;
};

struct FlagRules {
  // The program's usage line, added to every error.
  std::string_view usage;
  bool device_name = false;  // whether --device-name is taken
};

// Every flag taking a value needs a non-empty one. The error is a text for a
// person: what was wrong, a line break, then the usage line.
[[nodiscard]] tl::expected<InstanceFlags, std::string> parse_instance_flags(const std::vector<std::string>& args,
                                                                            const FlagRules& rules);

}  // namespace varrowick
