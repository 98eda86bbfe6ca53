/*
 * Turns the command-line arguments into an `Options` value, leaving the parsing itself to the
 * service's flag parser and supplying only the usage text.
 */
#include "desktop/app/options.hpp"

#include "service/app/flags.hpp"

namespace varrowick::desktop::app {

namespace {

constexpr std::string_view USAGE =
    "usage: Varrowick [--data-dir DIR] [--port N] [--receive-dir DIR] [--device-id ID] [--no-discovery]";

}  // namespace

tl::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  auto flags = parse_instance_flags(args, {.usage = USAGE});
  if (!flags) return tl::unexpected(std::move(flags).error());
  // Flags that were not given stay empty here; their defaults are chosen by the caller.
  return Options{.data_dir = std::move(flags->data_dir),
                 .port = flags->port,
                 .receive_dir = std::move(flags->receive_dir),
                 .device_id = std::move(flags->device_id),
                 .discovery = flags->discovery};
}

}  // namespace varrowick::desktop::app
