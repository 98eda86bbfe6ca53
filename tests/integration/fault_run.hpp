#pragma once
// One run of the fault harness: two headless nodes in network namespaces of
// its own (vfh<tag>a, vfh<tag>b) joined by a veth pair shaped with netem
// (a token bucket where the kernel has no netem), a file or a folder sent
// between them while the faults of a schedule
// (fault_schedule.hpp) happen in turn, the user's part played as the window
// allows it (card_action), and the checks of the end state. Used by the
// integration test and by bench/fault_harness; no gtest in it. Namespaces,
// the veth pair and the nodes are removed however the run ends; the run's
// directory with both nodes' logs is kept when the run failed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/fault_schedule.hpp"

namespace varrowick::test {

struct RunConfig {
  std::filesystem::path node_binary;
  std::filesystem::path dir;  // made for the run; removed after a run that passed
  std::string tag;            // short, unique among runs at the same time
  // The nodes run with --test-timings and every duration of the schedule
  // is multiplied by `time_scale`; with the real timings the scale is 1.
  bool test_timings = true;
  double time_scale = 0.1;
  std::uint64_t payload_bytes = 48ULL * 1024 * 1024;  // the file, or the folder's files together
  std::uint32_t rate_mbit = 40;                       // netem rate each way
  std::chrono::milliseconds delay{2};                 // netem delay each way
  // After the last fault: how long the transfer may take to end.
  std::chrono::milliseconds settle{std::chrono::seconds(150)};
  std::ostream* log = nullptr;  // one line per step when set
};

struct RunReport {
  Schedule schedule;
  std::vector<std::string> failures;  // empty: every check passed
  std::vector<std::string> steps;     // what the run did, with its clock
  std::filesystem::path dir;
  [[nodiscard]] bool passed() const { return failures.empty(); }
};

// Empty when runs can be made here (root, ip, tc, nft); else why not.
[[nodiscard]] std::string fault_runs_unavailable();

[[nodiscard]] RunReport run_schedule(const Schedule& schedule, const RunConfig& config);

// The report's schedule, every failure and the log paths, for a person.
[[nodiscard]] std::string describe(const RunReport& report);

}  // namespace varrowick::test
