#pragma once
// What the service is built from. The desktop shell makes one with
// `AppConfig::default_for`; tests and the headless node fill it themselves
// (their own data directory, port and sometimes a fixed identity).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/identity.hpp"
#include "core/types.hpp"

namespace varrowick {

inline constexpr std::uint16_t DEFAULT_SESSION_PORT = 42425;

// An identity given in configuration instead of the identity files.
using IdentityPreset = PresetIdentity;

struct AppConfig {
  std::filesystem::path data_dir;                    // identity files and "varrowick.db"
  std::string device_name;                           // shown when no nickname is stored
  std::optional<std::filesystem::path> receive_dir;  // overrides the stored setting
  std::optional<IdentityPreset> identity_preset;
  std::uint16_t port = DEFAULT_SESSION_PORT;
  Platform platform = Platform::Linux;

  // The user's data folder joined with "varrowick": $XDG_DATA_HOME (when
  // absolute), else ~/.local/share; "./varrowick" when no home is known.
  [[nodiscard]] static AppConfig default_for(std::string device_name, Platform platform);
};

// The data folder `default_for` uses, from explicit values (for tests):
// `xdg_data_home` is used only when it is an absolute path.
[[nodiscard]] std::filesystem::path default_data_dir(const std::optional<std::string>& xdg_data_home,
                                                     const std::optional<std::filesystem::path>& home);

// The values of the --port and --device-id flags that the desktop program
// and the headless node share; the error is the flag's own text (callers add
// their usage line).
[[nodiscard]] tl::expected<std::uint16_t, std::string> parse_port_flag(std::string_view value);
[[nodiscard]] tl::expected<std::string, std::string> parse_device_id_flag(std::string_view value);

}  // namespace varrowick
