#include "desktop/app/options.hpp"

#include <fmt/format.h>

#include "service/app/app_config.hpp"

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
      auto id = parse_device_id_flag(value);
      if (!id) return tl::unexpected(fmt::format("{}\n{}", id.error(), USAGE));
      options.device_id = std::move(*id);
    } else {
      auto port = parse_port_flag(value);
      if (!port) return tl::unexpected(fmt::format("{}\n{}", port.error(), USAGE));
      options.port = *port;
    }
  }
  return options;
}

}  // namespace varrowick::desktop::app
