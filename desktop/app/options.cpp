#include "desktop/app/options.hpp"

#include <charconv>

#include <fmt/format.h>

namespace varrowick::desktop::app {

namespace {

constexpr std::string_view USAGE = "usage: Varrowick [--data-dir DIR] [--port N] [--receive-dir DIR] [--device-id ID] [--no-discovery]";

}  // namespace

tl::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--no-discovery") {
      options.discovery = false;
      continue;
    }
    if (flag != "--data-dir" && flag != "--port" && flag != "--receive-dir" && flag != "--device-id") {
      return tl::unexpected(fmt::format("unknown argument {}\n{}", flag, USAGE));
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      return tl::unexpected(fmt::format("{} needs a value\n{}", flag, USAGE));
    }
    const std::string& value = args[++i];
    if (flag == "--data-dir") {
      options.data_dir = std::filesystem::absolute(value);
    } else if (flag == "--receive-dir") {
      options.receive_dir = std::filesystem::absolute(value);
    } else if (flag == "--device-id") {
      if (!value.starts_with("device_") || value.size() > 64) {
        return tl::unexpected(fmt::format("--device-id needs \"device_\" and at most 57 more characters\n{}", USAGE));
      }
      options.device_id = value;
    } else {
      std::uint16_t port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return tl::unexpected(fmt::format("--port needs a number from 0 to 65535\n{}", USAGE));
      }
      options.port = port;
    }
  }
  return options;
}

}  // namespace varrowick::desktop::app
