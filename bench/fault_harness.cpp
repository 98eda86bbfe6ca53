// Many seeded fault schedules between two headless nodes, each in network
// namespaces of its own (tests/integration/fault_run.hpp), several at once.
// Prints every failing run with its schedule and what the checks said, so
// that `--seed S --runs 1` replays it; ends with "N passed, M failed".
//
//   fault_harness [--runs N] [--jobs K] [--seed S] [--real-timings]
//                 [--max-faults N] [--payload-mib N] [--rate-mbit N]
//                 [--settle-s N] [--dir DIR] [--verbose]

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/integration/fault_run.hpp"
#include "tests/integration/fault_schedule.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varrowick::test;

// Defaults for a run without flags. The three zeros are resolved separately for each run in main,
// since they depend on real_timings, which may come later on the command line.
struct Options {
  std::uint64_t runs = 20;
  std::size_t jobs = 4;
  std::uint64_t seed = 1;
  bool real_timings = false;
  std::size_t max_faults = 4;
  std::uint64_t payload_mib = 0;  // 0: by the timings
  std::uint32_t rate_mbit = 0;    // 0: by the timings
  std::uint64_t settle_s = 0;     // 0: by the timings
  fs::path dir = fs::temp_directory_path() / "varrowick-fault-harness";
  bool verbose = false;
};

// Returns the exit status for bad arguments, so callers can print the text and leave in one
// expression.
int usage() {
  std::fprintf(stderr,
               "usage: fault_harness [--runs N] [--jobs K] [--seed S] [--real-timings] [--max-faults N] "
               "[--payload-mib N] [--rate-mbit N] [--settle-s N] [--dir DIR] [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Takes the argument after the flag and moves i past it, so the loop does not read the value
    // as a flag. If there is none, the process exits with status 2.
    auto value = [&]() -> std::uint64_t {
      if (i + 1 >= args.size()) std::exit(usage());
      return std::strtoull(args[++i].c_str(), nullptr, 10);
    };
    if (flag == "--runs") {
      options.runs = value();
    } else if (flag == "--jobs") {
      // With no workers at all, no schedule would run and the harness would still report success.
      options.jobs = std::max<std::uint64_t>(1, value());
    } else if (flag == "--seed") {
      options.seed = value();
    } else if (flag == "--real-timings") {
      options.real_timings = true;
    } else if (flag == "--max-faults") {
      options.max_faults = std::max<std::uint64_t>(1, value());
    } else if (flag == "--payload-mib") {
      options.payload_mib = value();
    } else if (flag == "--rate-mbit") {
      options.rate_mbit = static_cast<std::uint32_t>(value());
    } else if (flag == "--settle-s") {
      options.settle_s = value();
    } else if (flag == "--dir" && i + 1 < args.size()) {
      options.dir = args[++i];
    } else if (flag == "--verbose") {
      options.verbose = true;
    } else {
      return usage();
    }
  }
  // Checked once, before any thread starts, so an unsuitable machine gives one message rather than
  // a failure for every run.
  if (const std::string why = fault_runs_unavailable(); !why.empty()) {
    std::fprintf(stderr, "fault_harness: %s\n", why.c_str());
    return 1;
  }
  ScheduleBounds bounds;
  bounds.max_faults = options.max_faults;
  // Keeps the lower bound from exceeding the upper one when a small --max-faults is given.
  bounds.min_faults = std::min(bounds.min_faults, bounds.max_faults);

  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> passed{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex print;
  auto worker = [&] {
    for (std::uint64_t i = next++; i < options.runs; i = next++) {
      // The seed follows from the run's index, not from the worker that takes it: --seed 5 --runs
      // 3 covers 5, 6 and 7 whatever the number of jobs.
      const std::uint64_t seed = options.seed + i;
      RunConfig config;
      config.node_binary = VARROWICK_NODE_PATH;
      config.dir = options.dir / fmt::format("seed{}", seed);
      // Process id and seed are shortened to at most four and five digits: process 12345 with seed
      // 100007 gives "2345x7".
      config.tag = fmt::format("{}x{}", ::getpid() % 10'000, seed % 100'000);
      config.test_timings = !options.real_timings;
      config.time_scale = options.real_timings ? 1.0 : 0.1;
      // The shift turns MiB into bytes: the default of 24 becomes 25,165,824.
      config.payload_bytes = (options.payload_mib ? options.payload_mib : (options.real_timings ? 256 : 24)) << 20;
      config.rate_mbit = options.rate_mbit ? options.rate_mbit : (options.real_timings ? 40 : 24);
      config.settle = std::chrono::seconds(options.settle_s ? options.settle_s : (options.real_timings ? 1'200 : 120));
      if (options.verbose) config.log = &std::cerr;
      const Schedule schedule = make_schedule(seed, bounds);
      {
        // The lock covers only the printing; the schedules themselves run in parallel.
        std::lock_guard lock(print);
        std::cout << "run " << describe(schedule) << std::endl;
      }
      const RunReport report = run_schedule(schedule, config);
      (report.passed() ? passed : failed)++;
      // Held to the end of the iteration, so a report and its replay line are not split by another
      // worker's output.
      std::lock_guard lock(print);
      std::cout << describe(report);
      if (!report.passed()) {
        // The fault limit is repeated because the schedule is made from the seed and the bounds
        // together; the seed alone could give a different one.
        std::cout << fmt::format("  replay: fault_harness --seed {} --runs 1 --max-faults {}{}\n", seed,
                                 options.max_faults, options.real_timings ? " --real-timings" : "");
      }
      std::cout.flush();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t j = 0; j < options.jobs; ++j) threads.emplace_back(worker);
  // The workers use main's locals by reference, and the totals are final only once all of them
  // have ended.
  for (auto& thread : threads) thread.join();
  std::cout << fmt::format("{} passed, {} failed\n", passed.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}
