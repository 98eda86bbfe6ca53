// The keep-awake holder and its commands: the count table, a hold refused
// by the system, a keep_awake racing a release across 0 and 1, the three
// commands through the dispatcher, and the logind form against a fake
// login1 on a private bus, which sees the idle descriptor closed at 0.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/power_commands.hpp"
#include "desktop/platform/logind.hpp"
#include "desktop/power/power_keeper.hpp"
#include "tests/desktop/support/fake_login1.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick::desktop {

// Checks that callers are counted and that the system is asked to stay awake just when the count
// leaves 0, and let go when it returns there. A recording inhibitor lists the requests for the
// count, failure and racing tests. The command fixture puts the same keeper behind a dispatcher
// and compares the JSON answers. The last test swaps in the logind inhibitor and watches its
// descriptor from the other end of a private bus. Status comparison is defined beside
// PowerKeeper's own namespace members, so the test macros can find it by argument lookup.
bool operator==(const PowerKeeper::Status& a, const PowerKeeper::Status& b) {
  return a.active_count == b.active_count && a.is_held == b.is_held;
}

namespace {

using platform::RecordingIdleInhibitor;
using Status = PowerKeeper::Status;

TEST(PowerKeeperTest, CountsHoldersAndHoldsTheSystemExactlyWhileAboveZero) {
  // Declared outside the inner block so that it outlives the keeper and can still be read after
  // the keeper's destructor has released the hold.
  RecordingIdleInhibitor inhibitor;
  varrowick::test::LogCapture log;
  {
    PowerKeeper keeper(inhibitor);
    EXPECT_EQ(keeper.release(), 0u);  // at 0 nothing happens
    EXPECT_EQ(keeper.keep_awake("a"), 1u);
    EXPECT_EQ(keeper.keep_awake("b"), 2u);
    EXPECT_EQ(keeper.status(), (Status{2, true}));
    EXPECT_EQ(keeper.release(), 1u);
    EXPECT_EQ(keeper.status(), (Status{1, true}));
    EXPECT_EQ(keeper.release(), 0u);
    EXPECT_EQ(keeper.release(), 0u);
    EXPECT_EQ(keeper.status(), (Status{0, false}));
    // Five releases and holds above 0 leave no trace here: "b" joined an existing hold, and the
    // releases at 0 did nothing. The release carries the reason that took the hold.
    EXPECT_EQ(inhibitor.calls, (std::vector<std::string>{"hold a", "release a"}));
    EXPECT_TRUE(log.contains("PowerKeeper: assertion taken reason=a"));
    EXPECT_TRUE(log.contains("PowerKeeper: assertion released (refcount→0)"));

    // A refused hold still counts its caller and is not asked for again
    // until the count was back at 0.
    inhibitor.failure = "logind Inhibit failed: org.freedesktop.DBus.Error.AccessDenied: no";
    EXPECT_EQ(keeper.keep_awake("c"), 1u);
    EXPECT_EQ(keeper.keep_awake("d"), 2u);
    // The count and the hold are separate facts: two callers are registered, yet nothing keeps the
    // system awake.
    EXPECT_EQ(keeper.status(), (Status{2, false}));
    EXPECT_TRUE(
        log.contains("PowerKeeper: assertion creation failed — system may sleep during transfer reason=c "
                     "error=logind Inhibit failed: org.freedesktop.DBus.Error.AccessDenied: no",
                     spdlog::level::warn));
    EXPECT_EQ(keeper.release(), 1u);
    EXPECT_EQ(keeper.release(), 0u);
    inhibitor.failure.clear();
    EXPECT_EQ(keeper.keep_awake("e"), 1u);
    // "hold c" is listed although it was refused, "d" did not ask again, and no release follows
    // because nothing was held. The next request comes with "e", after the count went back to 0.
    EXPECT_EQ(inhibitor.calls, (std::vector<std::string>{"hold a", "release a", "hold c", "hold e"}));
    EXPECT_EQ(inhibitor.held, 1);
  }
  // The keeper gives its hold back when it goes.
  EXPECT_EQ(inhibitor.held, 0);
  EXPECT_EQ(inhibitor.calls.back(), "release e");
}

TEST(PowerKeeperTest, RacingHoldAndReleaseNeverLeaveAHoldAtZeroOrNoneAboveIt) {
  RecordingIdleInhibitor inhibitor;  // only called under the keeper's lock
  PowerKeeper keeper(inhibitor);
  // Both threads may set it, so it has to be atomic.
  std::atomic<bool> broken{false};
  auto churn = [&] {
    for (int i = 0; i < 2000; ++i) {
      keeper.keep_awake("race");
      const Status status = keeper.status();
      // Between its own hold and release a thread contributes 1, so the count must read 1 or 2 and
      // the hold must be in place. If the count rose before the system hold was taken, the other
      // thread could see 2 with is_held false.
      if (status.active_count == 0 || !status.is_held) broken = true;
      keeper.release();
    }
  };
  std::thread a(churn);
  std::thread b(churn);
  a.join();
  b.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(keeper.status(), (Status{0, false}));
  EXPECT_EQ(inhibitor.held, 0);
  // Holds and releases alternate strictly.
  for (std::size_t i = 0; i < inhibitor.calls.size(); ++i) {
    // Even positions must be holds and odd ones releases. Two holds in a row would mean that both
    // threads saw the step from 0 to 1.
    EXPECT_EQ(inhibitor.calls[i], i % 2 == 0 ? "hold race" : "release race") << i;
  }
}

class PowerCommandsTest : public varrowick::test::ServiceFixture {
 protected:
  std::pair<bool, std::string> call(std::string_view name, std::string_view args) {
    // The promise is shared with the callback, so it stays alive for as long as the callback does,
    // even if that is longer than this function runs.
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    dispatcher.dispatch(name, args, [answer](bool ok, std::string json) { answer->set_value({ok, std::move(json)}); });
    // The answer may come from another thread, so the test waits for it with a limit.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  std::shared_ptr<AppService> service = make_service();
  commands::CommandRegistry registry;
  PluginGate gate;
  // Built from the three members above, which therefore have to be declared first.
  Dispatcher dispatcher{service, registry, gate};
  RecordingIdleInhibitor inhibitor;
  std::shared_ptr<PowerKeeper> keeper = std::make_shared<PowerKeeper>(inhibitor);
};

TEST_F(PowerCommandsTest, KeepAwakeReleaseAndStatusAnswerTheCounts) {
  add_power_commands(dispatcher, keeper);
  using Answer = std::pair<bool, std::string>;
  EXPECT_EQ(call("power_keep_awake", R"({"reason": ""})"), (Answer{true, "1"}));
  EXPECT_EQ(call("power_keep_awake", R"({"reason": "big file"})"), (Answer{true, "2"}));
  EXPECT_EQ(call("power_status", "{}"), (Answer{true, R"({"active_count":2,"is_held":true})"}));
  EXPECT_EQ(call("power_release", "{}"), (Answer{true, "1"}));
  EXPECT_EQ(call("power_status", ""), (Answer{true, R"({"active_count":1,"is_held":true})"}));
  EXPECT_EQ(call("power_release", "{}"), (Answer{true, "0"}));
  // A release at 0 is not an error to the page; it answers 0 again.
  EXPECT_EQ(call("power_release", "{}"), (Answer{true, "0"}));
  EXPECT_EQ(call("power_status", "{}"), (Answer{true, R"({"active_count":0,"is_held":false})"}));
  // Two holders make one hold, and "big file" does not appear because the hold was already taken
  // when it arrived.
  EXPECT_EQ(inhibitor.calls, (std::vector<std::string>{"hold Varrowick transfer in progress",
                                                       "release Varrowick transfer in progress"}));
  const auto missing = call("power_keep_awake", "{}");
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.find("missing argument"), std::string::npos) << missing.second;
}

TEST(LogindIdleInhibitorTest, TheHeldDescriptorIsTheHoldAndClosesAtZero) {
  test::qt_app();
  test::PrivateBus bus;
  // Without a bus daemon there is nothing to talk to, so the test is skipped and does not count as
  // a failure.
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
  test::FakeLogin1 login1(bus.address());
  ASSERT_TRUE(login1.serving());

  // Given the private bus address, so the hold is requested from the fake and not from the
  // machine's own logind.
  platform::LogindIdleInhibitor inhibitor(platform::LogindBus{bus.address()});
  PowerKeeper keeper(inhibitor);
  EXPECT_EQ(keeper.keep_awake("sending a folder"), 1u);
  EXPECT_EQ(keeper.keep_awake("another"), 2u);
  const auto calls = login1.inhibitors();
  // Two holders, one Inhibit call: the second joins the descriptor already held, and the reason
  // stays that of the first.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "idle");
  EXPECT_EQ(calls[0].who, "Quellet");
  EXPECT_EQ(calls[0].why, "sending a folder");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_FALSE(login1.closed(0));
  EXPECT_EQ(keeper.release(), 1u);
  // One holder is left, so the descriptor must still be open.
  EXPECT_FALSE(login1.closed(0));
  EXPECT_EQ(keeper.release(), 0u);
  // The close is noticed on the fake's side some time after release returns, so the test polls for
  // it.
  EXPECT_TRUE(test::spin_until([&] { return login1.closed(0); }));

  // A refused call: the caller is counted, nothing is held, the keeper warns.
  varrowick::test::LogCapture log;
  login1.refuse_idle("org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(keeper.keep_awake("refused"), 1u);
  EXPECT_EQ(keeper.status(), (Status{1, false}));
  // The logged text joins the D-Bus error name with the message sent by the fake.
  EXPECT_TRUE(log.contains("error=logind Inhibit failed: org.freedesktop.DBus.Error.AccessDenied: refused by the test",
                           spdlog::level::warn));
  EXPECT_EQ(keeper.release(), 0u);
}

}  // namespace
}  // namespace varrowick::desktop
