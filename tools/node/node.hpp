#pragma once
// varrowick-node: one AppService without a window, for tests and benchmarks.
// It starts the service and the event bridge, prints a ready line, then runs
// the commands it reads on standard input concurrently and prints their
// answers and every UI event on standard output (see node_io.hpp). End of
// input or {"cmd": "quit"} shuts it down the way a confirmed quit of the
// desktop program does: stale transfers settled, peers told, service
// stopped. Logs go to standard error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick::node {

struct NodeOptions {
  std::filesystem::path data_dir;
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::filesystem::path> receive_dir;
  std::string device_name = "varrowick-node";
  bool discovery = true;
  // The device id of a data directory that has no identity yet; none: the
  // machine's own. Several nodes on one machine need ids of their own, or
  // each would take the others' announcements for its own.
  std::optional<std::string> device_id;
  // The service's short test timings (service/app/short_timings.hpp)
  // instead of the real ones.
  bool test_timings = false;
};

// Flags: --data-dir DIR (required), --port N, --receive-dir DIR,
// --device-name NAME, --device-id ID, --no-discovery, --test-timings. The
// error is a usage text.
[[nodiscard]] tl::expected<NodeOptions, std::string> parse_options(const std::vector<std::string>& args);

// Runs until the input ends or asks to quit; the process exit code.
[[nodiscard]] int run_node(const NodeOptions& options);

}  // namespace varrowick::node
