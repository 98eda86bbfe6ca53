#pragma once
// The memory of a process as Linux reports it in /proc/<pid>/status, for
// tests and benchmarks that check what hostile input costs.

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace varrowick::test {

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when unknown.
inline std::size_t status_bytes(std::string_view key, std::string_view pid = "self") {
  std::ifstream status("/proc/" + std::string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return static_cast<std::size_t>(std::stoull(line.substr(key.size() + 1))) * 1024;
    }
  }
  return 0;
}

// Starts this process's peak (VmHWM) again from its current resident size,
// so that a measured peak is the measured work's own.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace varrowick::test
