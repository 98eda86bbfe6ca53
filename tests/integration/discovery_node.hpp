#pragma once
// A discovery node for the namespace test: the test binary runs itself
// inside a network namespace with `kDiscoveryNodeEnv` set to a device id, and
// `main` hands over to `run_discovery_node` instead of running tests.
//
// The node runs one DiscoveryService on the real discovery port with short
// intervals and prints one line per event on its standard output,
// "discovered <id> <ip>" or "lost <id>", until its standard input closes.

#include <string>

namespace varrowick::test {

inline constexpr const char* kDiscoveryNodeEnv = "VARROWICK_DISCOVERY_NODE";

// The process's exit code.
int run_discovery_node(const std::string& device_id);

}  // namespace varrowick::test
