/*
 * Walks the arguments once from left to right, filling a record of optional settings and stopping
 * at the first mistake. A flag left out keeps its default, and a repeated one takes its last
 * value.
 */
#include "service/app/flags.hpp"

#include <fmt/format.h>

#include "service/app/app_config.hpp"

namespace varrowick {

tl::expected<InstanceFlags, std::string> parse_instance_flags(const std::vector<std::string>& args,
                                                              const FlagRules& rules) {
  const auto usage_error = [&](std::string what) { return tl::unexpected(fmt::format("{}\n{}", what, rules.usage)); };
  InstanceFlags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--no-discovery") {
      flags.discovery = false;
      continue;
    }
    // Unknown names are turned away before a value is looked for, and the final else below relies
    // on this: only --port can reach it. A new flag needs both an entry here and its own branch.
    if (flag != "--data-dir" && flag != "--port" && flag != "--receive-dir" && flag != "--device-id" &&
        (flag != "--device-name" || !rules.device_name)) {
      return usage_error(fmt::format("unknown argument {}", flag));
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) return usage_error(fmt::format("{} needs a value", flag));
    // Steps over the value. For "--port 5000", i goes from 0 to 1 here and the loop moves it to 2.
    const std::string& value = args[++i];
    if (flag == "--data-dir") {
      flags.data_dir = std::filesystem::absolute(value);
    } else if (flag == "--receive-dir") {
      flags.receive_dir = std::filesystem::absolute(value);
    } else if (flag == "--device-name") {
      flags.device_name = value;
    } else if (flag == "--device-id") {
      auto id = parse_device_id_flag(value);
      if (!id) return usage_error(std::move(id).error());
      flags.device_id = std::move(*id);
    } else {
      auto port = parse_port_flag(value);
      if (!port) return usage_error(std::move(port).error());
      flags.port = *port;
    }
  }
  return flags;
}

}  // namespace varrowick
