// The fault harness: its schedule generator and checks as pure functions,
// and a short run of a few chosen schedules between two nodes in
// namespaces, with the service's test timings (bench/fault_harness runs
// many, with the real timings too).

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/fault_run.hpp"
#include "tests/integration/fault_schedule.hpp"

namespace varrowick::test {
namespace {

using std::chrono::milliseconds;

TEST(FaultSchedule, ASeedGivesTheSameScheduleAndEveryDrawStaysInItsBounds) {
  const ScheduleBounds bounds;
  std::set<FaultKind> kinds;
  std::set<std::string> texts;
  bool folder = false, file = false, a_sends = false, b_sends = false, side_b = false;
  for (std::uint64_t seed = 1; seed <= 500; ++seed) {
    const Schedule schedule = make_schedule(seed, bounds);
    EXPECT_EQ(describe(schedule), describe(make_schedule(seed, bounds))) << seed;
    texts.insert(describe(schedule));
    ASSERT_GE(schedule.faults.size(), bounds.min_faults);
    ASSERT_LE(schedule.faults.size(), bounds.max_faults);
    (schedule.folder ? folder : file) = true;
    (schedule.a_sends ? a_sends : b_sends) = true;
    for (const Fault& fault : schedule.faults) {
      kinds.insert(fault.kind);
      side_b = side_b || fault.side == Side::B;
      const Bounds& limits = bounds_of(bounds, fault.kind);
      EXPECT_GE(fault.duration, limits.min) << describe(schedule);
      EXPECT_LE(fault.duration, limits.max) << describe(schedule);
      EXPECT_GE(fault.after, bounds.after.min) << describe(schedule);
      EXPECT_LE(fault.after, bounds.after.max) << describe(schedule);
    }
  }
  EXPECT_EQ(kinds.size(), 6u);
  EXPECT_TRUE(folder && file && a_sends && b_sends && side_b);
  EXPECT_GT(texts.size(), 490u) << "seeds hardly change the schedule";
  // Pinned: a replay on another machine gets this very schedule.
  EXPECT_EQ(describe(make_schedule(42)),
            "seed 42: file B->A; +575ms link-down 71192ms; +9387ms link-down 64484ms; +7530ms link-down 134470ms");
  ScheduleBounds narrow;
  narrow.min_faults = narrow.max_faults = 2;
  narrow.link = {milliseconds(20'000), milliseconds(25'000)};
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    const Schedule schedule = make_schedule(seed, narrow);
    ASSERT_EQ(schedule.faults.size(), 2u);
    for (const Fault& fault : schedule.faults) {
      if (fault.kind == FaultKind::LinkDown || fault.kind == FaultKind::SilentLoss) {
        EXPECT_GE(fault.duration.count(), 20'000);
        EXPECT_LE(fault.duration.count(), 25'000);
      }
    }
  }
}

TEST(FaultSchedule, TheCardOffersWhatThePageOffers) {
  struct Case {
    const char* status;
    bool outgoing;
    CardAction action;
  };
  for (const Case& c : std::vector<Case>{{"received", false, CardAction::Accept},
                                         {"received", true, CardAction::None},
                                         {"paused_local", true, CardAction::Resume},
                                         {"paused_local", false, CardAction::Resume},
                                         {"paused_peer", true, CardAction::None},
                                         {"paused_network_unstable", false, CardAction::None},
                                         {"interrupted", true, CardAction::Retry},
                                         {"failed", true, CardAction::Retry},
                                         {"interrupted", false, CardAction::None},
                                         {"transferring", true, CardAction::None},
                                         {"completed", false, CardAction::None}}) {
    EXPECT_EQ(card_action(c.status, c.outgoing), c.action) << c.status << (c.outgoing ? " outgoing" : " incoming");
  }
}

TEST(FaultSchedule, TheHistoryCheckFindsStatusesTheTransferWasNotIn) {
  using ms = milliseconds;
  struct Case {
    const char* name;
    std::vector<StatusSeen> history;
    UserActs acts;
    std::size_t findings;
  };
  const std::vector<Case> cases{
      {"straight", {{ms(0), "accepted"}, {ms(10), "transferring"}, {ms(90), "completed"}}, {}, 0},
      {"retried",
       {{ms(0), "transferring"}, {ms(5'000), "interrupted"}, {ms(9'000), "transferring"}, {ms(9'500), "completed"}},
       {{ms(8'000)}, {}},
       0},
      {"resumed while interrupted",
       {{ms(0), "transferring"}, {ms(5'000), "interrupted"}, {ms(9'000), "transferring"}},
       {},
       1},
      {"retry long before", {{ms(0), "interrupted"}, {ms(9'000), "transferring"}}, {{ms(-5'000)}, {}}, 1},
      {"moved on after completed", {{ms(0), "completed"}, {ms(100), "interrupted"}}, {}, 1},
      {"own pause",
       {{ms(0), "transferring"}, {ms(1'000), "paused_local"}, {ms(2'000), "transferring"}},
       {{}, {ms(900)}},
       0},
      {"pause of nobody", {{ms(0), "transferring"}, {ms(1'000), "paused_local"}}, {}, 1},
      {"cancelled by nobody", {{ms(0), "transferring"}, {ms(1'000), "cancelled_by_peer"}}, {}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_history(c.history, c.acts, "row").size(), c.findings) << c.name;
  }
}

TEST(FaultSchedule, WireBytesPastTheUnacknowledgedChunksAreAFault) {
  WireAllowance allowance{.payload = 64ULL << 20, .faults = 2, .chunk_bytes = 1 << 20, .slots = 8};
  EXPECT_FALSE(check_wire(allowance, 64ULL << 20));
  EXPECT_FALSE(check_wire(allowance, allowance.limit()));
  EXPECT_TRUE(check_wire(allowance, 2 * (64ULL << 20)));  // sent twice over
}

// Schedules chosen to reach the main kinds of fault (replay any with
// bench/fault_harness --seed S --runs 1 --max-faults 3):
//   3  folder, silent loss then the link down
//   6  file, the sender's user pauses and resumes
//  10  file, the sender frozen, then the receiver's user pauses
//  15  file, the receiver killed and restarted twice, then frozen
//  18  folder, both sides sleep and wake in turn
//  25  file, the sender sleeps past its session
//  26  file, silent loss twice
const std::uint64_t SHORT_RUN_SEEDS[] = {3, 6, 10, 15, 18, 25, 26};

// One test per schedule: each its own process under CTest, in namespaces
// of its own, within the suite's time limit.
class FaultHarness : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FaultHarness, TheScheduleEndsCompletedOnBothSides) {
  if (const std::string why = fault_runs_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::uint64_t seed = GetParam();
  ScheduleBounds bounds;
  bounds.max_faults = 3;
  RunConfig config;
  config.node_binary = VARROWICK_NODE_PATH;
  // A failed run's directory (both node logs, its steps) stays here.
  config.dir = std::filesystem::temp_directory_path() / ("varrowick-fault-harness-test-" + std::to_string(::getpid())) /
               ("seed" + std::to_string(seed));
  config.tag = std::to_string(::getpid() % 10'000) + "s" + std::to_string(seed);
  config.payload_bytes = 24ULL * 1024 * 1024;
  config.rate_mbit = 24;
  config.settle = std::chrono::seconds(120);
  const RunReport report = run_schedule(make_schedule(seed, bounds), config);
  std::string steps;
  for (const auto& line : report.steps) steps += line + "\n";
  EXPECT_TRUE(report.passed()) << describe(report) << "replay: bench/fault_harness --seed " << seed
                               << " --runs 1 --max-faults 3\n"
                               << steps;
  std::error_code ec;
  std::filesystem::remove(config.dir.parent_path(), ec);  // only once no failed run's directory is left in it
}

INSTANTIATE_TEST_SUITE_P(ChosenSeeds, FaultHarness, ::testing::ValuesIn(SHORT_RUN_SEEDS),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
}  // namespace varrowick::test
