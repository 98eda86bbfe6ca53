#include "core/log_throttle.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedWarnings::Clock;

// The lines of the test's logger, in order.
std::vector<std::string> lines_of(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.logger == "test::throttle") out.push_back(line.text);
  }
  return out;
}

class RepeatedWarningsTest : public ::testing::Test {
 protected:
  Clock::time_point now_ = Clock::time_point{} + 1h;
  RepeatedWarnings::Now clock() {
    return [this] { return now_; };
  }
};

// The first line of a burst is written at once; the rest of the interval
// only counted; the next line after it says how many were left out; a
// burst that stops leaves its count for the end of the loop.
TEST_F(RepeatedWarningsTest, WritesOneLinePerIntervalWithTheCountOfTheOthers) {
  test::LogCapture logs;
  {
    RepeatedWarnings warnings(log::get("test::throttle"), "session sess_1", 1s, clock());
    for (int i = 0; i < 1000; ++i) {
      warnings.warn("frame {} refused", i);
      now_ += 1ms;  // 1,000 frames a second
    }
    // Frames 1 to 999 fell within the interval of frame 0.
    EXPECT_EQ(lines_of(logs), (std::vector<std::string>{"frame 0 refused"}));
    now_ += 1ms;
    warnings.warn("frame {} refused", 1000);
    warnings.warn("frame {} refused", 1001);
  }
  EXPECT_EQ(lines_of(logs),
            (std::vector<std::string>{
                "frame 0 refused",
                "frame 1000 refused (999 more warnings of session sess_1 left out since the last report)",
                "1 more warnings of session sess_1 left out since the last report",
            }));
}

TEST_F(RepeatedWarningsTest, AQuietIntervalStartsANewBurstAtOnceAndNothingIsOwed) {
  test::LogCapture logs;
  {
    RepeatedWarnings warnings(log::get("test::throttle"), "the worker slots of session s", 1s, clock());
    warnings.warn("one");
    now_ += 5s;
    warnings.log(spdlog::level::info, "two");
    now_ += 999ms;
    warnings.warn("three");
    warnings.flush();
    warnings.flush();  // nothing more is owed
    now_ += 1s;
    warnings.warn("four");
  }
  EXPECT_EQ(lines_of(logs), (std::vector<std::string>{
                                "one",
                                "two",
                                "1 more warnings of the worker slots of session s left out since the last report",
                                "four",
                            }));
  const auto all = logs.lines();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const auto& line) { return line.text == "two" && line.level == spdlog::level::info; }));
}

// The slots of one session log from several threads: every occurrence is
// either written or counted, none twice.
TEST_F(RepeatedWarningsTest, CountsEveryLineFromManyThreads) {
  test::LogCapture logs;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  {
    RepeatedWarnings warnings(log::get("test::throttle"), "s", 1h);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&warnings] {
        for (int i = 0; i < kEach; ++i) warnings.warn("refused");
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(lines_of(logs),
            (std::vector<std::string>{
                "refused",
                std::to_string(kThreads * kEach - 1) + " more warnings of s left out since the last report",
            }));
}

}  // namespace
}  // namespace varrowick
