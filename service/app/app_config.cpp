/*
 * Decides where the service keeps its data and checks the two flag values given as text. The
 * default configuration reads the environment and the home folder, then hands both to a function
 * that depends on its arguments alone.
 */
#include "service/app/app_config.hpp"

#include <charconv>
#include <cstdlib>

#include "core/storage.hpp"

namespace varrowick {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view DATA_DIR_NAME = "varrowick";
}  // namespace

fs::path default_data_dir(const std::optional<std::string>& xdg_data_home, const std::optional<fs::path>& home) {
  // An empty or relative value is ignored: "data" falls through to the home folder, while
  // "/srv/data" gives "/srv/data/varrowick".
  if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute()) {
    return fs::path(*xdg_data_home) / DATA_DIR_NAME;
  }
  if (home) return *home / ".local" / "share" / DATA_DIR_NAME;
  return fs::path(".") / DATA_DIR_NAME;
}

AppConfig AppConfig::default_for(std::string device_name, Platform platform) {
  std::optional<std::string> xdg;
  // An unset variable comes back as null, which must not reach the string assignment.
  if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr) xdg = value;
  AppConfig config;
  config.data_dir = default_data_dir(xdg, storage::user_folders().home);
  config.device_name = std::move(device_name);
  config.platform = platform;
  return config;
}

tl::expected<std::uint16_t, std::string> parse_port_flag(std::string_view value) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  // Parsing stops at the first non-digit without an error, so "80x" is caught only by the end
  // check; "70000" and an empty value set the error code.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return tl::unexpected(std::string("--port needs a number from 0 to 65535"));
  }
  return port;
}

tl::expected<std::string, std::string> parse_device_id_flag(std::string_view value) {
  if (!value.starts_with("device_") || value.size() > 64) {
    return tl::unexpected(std::string("--device-id needs \"device_\" and at most 57 more characters"));
  }
  return std::string(value);
}

}  // namespace varrowick
