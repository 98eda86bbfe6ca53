// Sleep and wake over logind, against a fake login1 on a private bus: a
// service with sessions to two real peers on loopback pauses every session
// before the sleep and only then lets the delay inhibitor go; the wake runs
// the recovery sweep, resumes nothing and takes a new inhibitor. With a
// headless node receiving a file, the node's row of it shows the peer's
// pause. Without a bus or without logind the watch says so once and does
// nothing else.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "desktop/lifecycle/sleep_wake.hpp"
#include "desktop/platform/logind.hpp"
#include "service/app/app_service.hpp"
#include "service/app/bridge_host.hpp"
#include "tests/desktop/support/fake_login1.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/integration/node_harness.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The logger name must match exactly, but level and text are ignored, so a count made with this
// also catches lines no test expects.
std::size_t lines_of(const varrowick::test::LogCapture& log, std::string_view logger) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.logger == logger ? 1 : 0;
  return count;
}

// Each case gets its own capture and watch, so the count of 1 holds per address and not for both
// together.
TEST(LogindSleepWatchTest, WithoutBusOrLogindSaysSoOnceAndWatchesNothing) {
  test::qt_app();
  test::PrivateBus bus;  // a bus with no login1 on it
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
  // The first address leads to no bus at all, so connecting fails. The second is a running bus on
  // which nobody owns login1. The watch has a different line for each.
  const std::pair<std::string, std::string> cases[] = {
      {"unix:path=/nonexistent/varrowick-test-bus", "no system bus: "},
      {bus.address(), "logind is not on the system bus; sleep and wake are not watched"},
  };
  for (const auto& [address, line] : cases) {
    varrowick::test::LogCapture log;
    int called = 0;
    platform::LogindSleepWatch watch(platform::LogindBus{address});
    // Both callbacks raise the same counter, so one check for 0 covers sleep and wake alike.
    watch.watch({[&](std::function<void()>) { ++called; }, [&] { ++called; }});
    EXPECT_TRUE(test::spin_until([&] { return log.contains(line, spdlog::level::info); })) << address;
    // The condition is never true, so this only keeps the event loop turning for 200 ms. A
    // repeated line or a late callback would show up in that time.
    test::spin_until([] { return false; }, 200ms);  // nothing more comes
    EXPECT_EQ(lines_of(log, "varrowick_desktop_lib::platform::logind"), 1u) << address;
    EXPECT_FALSE(watch.holds_delay());
    EXPECT_EQ(called, 0);
  }
}

// One service with a session to each of two peers, all in this process on one runtime, and a fake
// login1 on a bus of its own. Entry i of the peer folders, peers, event receivers and session ids
// belongs to the same peer.
class SleepWakeTest : public varrowick::test::ServiceFixture {
 protected:
  // A skip or a failed assertion in here keeps the test body from running, but TearDown still runs
  // and finds whatever was set up so far.
  void SetUp() override {
    test::qt_app();
    if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    login1_ = std::make_unique<test::FakeLogin1>(bus_.address());
    ASSERT_TRUE(login1_->serving());

    service_ = make_service(varrowick::test::test_config(dir, "Sleeper"));
    ASSERT_TRUE(service_);
    ASSERT_TRUE(run(service_->start()));
    for (int i = 0; i < 2; ++i) {
      // Instances on one machine share its device id unless given their own.
      const auto config = varrowick::test::test_config(peer_dirs_[i], "Peer " + std::to_string(i));
      // The identity has to be in the peer's data folder before make_service gets that folder, or
      // the two peers would not differ in their device ids.
      auto identity = Identity::generate_with_id("device_peer" + std::to_string(i), config.device_name);
      ASSERT_TRUE(identity && identity->save_to_files(config.data_dir / identity::IDENTITY_DIR));
      peers_.push_back(make_service(config));
      ASSERT_TRUE(peers_.back());
      ASSERT_TRUE(run(peers_.back()->start()));
      // Subscribed before the peer has any session, so a pause that arrives during the test waits
      // here until peer_told reads it.
      peer_events_.push_back(
          std::make_shared<async::BroadcastReceiver<SessionEvent>>(peers_.back()->session_manager()->subscribe()));
      DeviceInfo target;
      target.ip = "127.0.0." + std::to_string(2 + i);
      target.port = peers_.back()->listening_port();
      target.id = peers_.back()->identity().device_id;
      auto session = varrowick::test::run_coro(runtime, service_->connect_to_device(target));
      // Two layers can fail: the outer value is empty when the coroutine did not finish in time,
      // the inner one holds an error when the connect itself failed. That is why the id below
      // takes two dereferences.
      ASSERT_TRUE(session && *session);
      sessions_.push_back(**session);
    }
  }

  // The task group is closed before the services its tasks work on. After a skip there is no
  // service and no peer, and after a failure midway there may be one peer, so absent entries
  // become null and are passed over.
  void TearDown() override {
    if (tasks_) (void)varrowick::test::run_coro(runtime, tasks_->close());
    for (auto& service : {service_, peers_.empty() ? nullptr : peers_[0], peers_.size() < 2 ? nullptr : peers_[1]}) {
      if (!service) continue;
      (void)varrowick::test::run_coro(runtime, service->receiver().close_receiving());
      (void)varrowick::test::run_coro(runtime, service->session_manager()->close());
      (void)varrowick::test::run_coro(runtime, service->discovery().close());
    }
  }

  // Folds both layers of failure into false: a timeout is first turned into an error result, and
  // an error result converts to false.
  bool run(asio::awaitable<Result<void>> task) {
    return static_cast<bool>(
        varrowick::test::run_coro(runtime, std::move(task)).value_or(fail(error::Protocol{"timed out"})));
  }

  std::shared_ptr<Transfer> active_send(const std::string& name, const std::string& session) {
    return varrowick::test::register_active_send(runtime, *service_, name, session);
  }
  std::string status_of(const std::string& id) { return varrowick::test::status_of(*service_, id); }

  // Whether peer `i` was sent a PAUSE for `task_id`.
  bool peer_told(std::size_t i, const std::string& task_id) {
    // Reads the peer's events in order and drops those that do not match, so an event can be found
    // only once: a second call for the same task would not see it again. A closed channel or a
    // timeout gives false.
    auto events = peer_events_[i];
    return varrowick::test::run_coro(runtime,
                                     [events, task_id]() -> asio::awaitable<bool> {
                                       for (;;) {
                                         auto event = co_await events->recv();
                                         if (!event) co_return false;
                                         if (auto* pause = std::get_if<SessionEvent::PauseReceived>(&event->event)) {
                                           // The list must hold exactly this one id. A pause that
                                           // named both tasks, or gave another reason than the
                                           // system's sleep, would not count.
                                           if (pause->task_ids == std::vector<std::string>{task_id} &&
                                               pause->reason == PauseReason::SystemSleep) {
                                             co_return true;
                                           }
                                         }
                                       }
                                     }())
        .value_or(false);
  }

  // Declared before the fake login1 and the services, so it is destroyed after them and the bus
  // outlives its users.
  test::PrivateBus bus_;
  std::unique_ptr<test::FakeLogin1> login1_;
  std::shared_ptr<AppService> service_;
  // Declared before the peers, so the folders outlive the services that work in them.
  varrowick::test::TempDir peer_dirs_[2];
  std::vector<std::shared_ptr<AppService>> peers_;
  std::vector<std::shared_ptr<async::BroadcastReceiver<SessionEvent>>> peer_events_;
  std::vector<std::string> sessions_;
  std::unique_ptr<async::TaskGroup> tasks_ = std::make_unique<async::TaskGroup>(runtime.executor(), "sleep-test");
};

// Goes through one full cycle: an inhibitor is taken, the sleep signal pauses both sends and
// releases it, the wake signal sweeps and takes a second one, and the watcher's end releases that.
TEST_F(SleepWakeTest, SleepPausesEverySessionBeforeTheDelayGoesAndWakeSweepsAndTakesANewOne) {
  auto first = active_send("one", sessions_[0]);
  auto second = active_send("two", sessions_[1]);
  varrowick::test::LogCapture log;
  auto watcher = lifecycle::SleepWakeWatcher::install(
      service_, std::make_unique<platform::LogindSleepWatch>(platform::LogindBus{bus_.address()}), *tasks_);
  // The watcher owns the watch and hands it out by its base type. The cast holds because a
  // LogindSleepWatch was passed in just above, and the reference is good only until the watcher is
  // reset.
  auto& watch = static_cast<platform::LogindSleepWatch&>(watcher->watch());
  // The sleep signal must not be sent before the first inhibitor is held, as its release is what
  // the test waits for next.
  ASSERT_TRUE(test::spin_until([&] { return watch.holds_delay(); }));
  auto calls = login1_->inhibitors();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "sleep");
  EXPECT_EQ(calls[0].who, "Quellet");
  EXPECT_EQ(calls[0].mode, "delay");

  const auto asked = std::chrono::steady_clock::now();
  login1_->prepare_for_sleep(true);
  // Inhibitors are numbered in the order they were taken, so 0 is the one from the install.
  ASSERT_TRUE(test::spin_until([&] { return login1_->closed(0); }));
  const auto took = std::chrono::steady_clock::now() - asked;
  // The delay went only after every session's transfers were paused.
  for (const auto& ctx : {first, second}) {
    // Read at once, without waiting: a pause still under way when the inhibitor closed would fail
    // here, and this is what proves the order. The state in memory and the stored row must agree.
    EXPECT_EQ(ctx->state.load().kind, State::Kind::PausedLocal) << ctx->task_id;
    EXPECT_EQ(status_of(ctx->message_id), "paused_local");
  }
  EXPECT_TRUE(peer_told(0, first->task_id));
  EXPECT_TRUE(peer_told(1, second->task_id));
  // Two sessions with one send each give count=2. The text says macOS although the signal came
  // from logind.
  EXPECT_TRUE(log.contains("macOS will-sleep: paused all active sessions count=2", spdlog::level::info));
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(watch.holds_delay());

  // A pause from two days ago: the sweep ends it; the sleep's pauses stay.
  const std::string old_id = "msg_old";
  // Stored only after the sleep, so the pausing above has not touched this row.
  varrowick::test::store_file_row(*service_, old_id, sessions_[0], "paused_local");
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // 2 * 86'400'000 ms is 172,800,000 ms, or 48 hours back. The reason is that of a sleep as well,
  // so it is the age that sets this row apart from the two fresh pauses.
  ASSERT_TRUE(service_->db()->insert_pause_metadata(old_id, now_ms - 2 * 86'400'000, "system_sleep"));

  login1_->prepare_for_sleep(false);
  // The sweep and the new inhibitor are waited for separately, so the test does not depend on
  // which comes first.
  ASSERT_TRUE(test::spin_until([&] { return status_of(old_id) == "interrupted"; }));
  ASSERT_TRUE(test::spin_until([&] { return watch.holds_delay(); }));
  calls = login1_->inhibitors();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].mode, "delay");
  EXPECT_FALSE(login1_->closed(1));
  // Checked only once the sweep's effect on the old row is visible. Any earlier, an unchanged
  // state would prove nothing.
  EXPECT_EQ(first->state.load().kind, State::Kind::PausedLocal);  // nothing resumed
  EXPECT_EQ(status_of(first->message_id), "paused_local");
  // The row can change before the line is written, so the line is waited for too.
  EXPECT_TRUE(test::spin_until(
      [&] { return log.contains("macOS did-wake: ran recovery sweep (no auto-resume — user taps 继续 to retry)"); },
      5s));

  // The watcher gone, its inhibitor goes with it.
  watcher.reset();
  // There is no wait here: the inhibitor must be closed by the time the reset returns.
  EXPECT_TRUE(login1_->closed(1));
}

// A headless node takes a file from the service; the sleep pauses it and the
// node's row of the file turns "paused_peer".
class SleepWithANodeTest : public varrowick::test::ServiceFixture {
 protected:
  // The service acts on the node's answers through its event bridge; what
  // the bridge would show a page is dropped.
  struct NoPage final : EventSink {
    void emit(UiEvent) override {}
  };

  void TearDown() override {
    // Null when the test was skipped before it made the service.
    if (service_) (void)varrowick::test::run_coro(runtime, service_->close());
    (void)varrowick::test::run_coro(runtime, tasks_.close());
  }

  test::PrivateBus bus_;
  std::shared_ptr<AppService> service_;
  async::TaskGroup tasks_{runtime.executor(), "sleep-node-test"};
};

// The service sends, the node receives. The sleep is signalled only after bytes have moved, and
// the pause is then checked on both sides: the service's row, the node's event and the node's
// stored row.
TEST_F(SleepWithANodeTest, TheNodesRowOfAFileOnItsWayShowsThePeersPause) {
  test::qt_app();
  if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
  test::FakeLogin1 login1(bus_.address());
  ASSERT_TRUE(login1.serving());
  service_ = make_service(varrowick::test::test_config(dir, "Sleeper"));
  ASSERT_TRUE(service_);
  // Running before the service starts, so the bridge is in place when the node's answer to the
  // offer comes.
  tasks_.spawn(event_bridge::run_event_bridge(service_, std::make_shared<NoPage>()));
  ASSERT_TRUE(static_cast<bool>(
      varrowick::test::run_coro(runtime, service_->start()).value_or(fail(error::Protocol{"timed out"}))));
  varrowick::test::Node node(dir, "Receiver");
  ASSERT_TRUE(node.wait_ready());

  DeviceInfo target;
  target.ip = "127.0.0.2";
  target.port = node.ready.value("port", std::uint16_t{0});
  target.id = node.ready.value("device_id", "");
  auto session = varrowick::test::run_coro(runtime, service_->connect_to_device(target));
  ASSERT_TRUE(session && *session);
  // Calls to the node use the session id that the node itself reported, while the send below uses
  // the service's.
  const std::string node_session = node.wait_event("new-session").value("session_id", "");
  ASSERT_FALSE(node_session.empty());

  // Sparse: big enough that the sleep comes long before the end.
  const auto source = dir / "big.bin";
  std::ofstream(source).close();
  // truncate needs an existing file, hence the empty one made first. 4LL << 30 is 4,294,967,296
  // bytes, which is too much for a 32-bit int, so the LL is needed.
  ASSERT_EQ(::truncate(source.c_str(), 4LL << 30), 0);
  auto sent = varrowick::test::run_coro(runtime, service_->sender().send_file_offer(**session, source, std::nullopt));
  ASSERT_TRUE(sent && *sent);
  // The message id finds the service's own row, the task id is what the node's events are matched
  // by.
  const std::string message_id = (*sent)->first;
  const std::string task_id = (*sent)->second;
  // The payload is a string inside the event, so the id is looked for in its text without parsing
  // it.
  const auto names_task = [&task_id](const varrowick::test::Json& p) {
    return p.value("payload", "").find(task_id) != std::string::npos;
  };
  ASSERT_FALSE(node.wait_event("incoming-message", names_task).is_null());
  const auto answered = node.call(
      "respond_to_file", {{"sessionId", node_session}, {"taskId", task_id}, {"accept", true}, {"targetDir", nullptr}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  ASSERT_FALSE(node.wait_event("transfer-progress",
                               [&](const varrowick::test::Json& p) {
                                 // A progress event with 0 bytes is not enough: the sleep has to
                                 // hit a transfer that is really moving.
                                 return p.value("taskId", "") == task_id && p.value("bytesSent", std::uint64_t{0}) > 0;
                               })
                   .is_null());

  auto watcher = lifecycle::SleepWakeWatcher::install(
      service_, std::make_unique<platform::LogindSleepWatch>(platform::LogindBus{bus_.address()}), tasks_);
  auto& watch = static_cast<platform::LogindSleepWatch&>(watcher->watch());
  ASSERT_TRUE(test::spin_until([&] { return watch.holds_delay(); }));
  // Noted before the signal, so the wait below ignores older updates and still finds one that
  // arrives before the wait begins.
  const std::size_t before = node.events_seen();
  login1.prepare_for_sleep(true);
  ASSERT_TRUE(test::spin_until([&] { return login1.closed(0); }));
  EXPECT_EQ(varrowick::test::status_of(*service_, message_id), "paused_local");
  const auto paused = node.wait_event_after(before, "message-updated", [&](const varrowick::test::Json& p) {
    return p.value("status", "") == "paused_peer" && names_task(p);
  });
  EXPECT_FALSE(paused.is_null());
  // The event only announces the change; this reads what the node has stored. The file is the
  // session's one message, and a limit of 10 leaves room for an unexpected second row to show.
  const auto rows = node.call("list_messages", {{"sessionId", node_session}, {"limit", 10}, {"offset", 0}});
  ASSERT_TRUE(rows.contains("ok")) << rows.dump();
  ASSERT_EQ(rows["ok"].size(), 1u);
  EXPECT_EQ(rows["ok"][0].value("status", ""), "paused_peer");
}

// Without sessions the sleep goes ahead at once with a count of 0, and a
// wake sweeps once.
class SleepWithoutSessionsTest : public varrowick::test::ServiceFixture {};

// The watch is driven by hand, so this test needs neither a bus nor the Qt application.
TEST_F(SleepWithoutSessionsTest, SleepWithNoSessionOnlySaysSoAndWakeSweepsOnce) {
  auto service = make_service();
  ASSERT_TRUE(service);
  async::TaskGroup tasks(runtime.executor(), "sleep-test");
  varrowick::test::LogCapture log;
  auto watcher = lifecycle::SleepWakeWatcher::install(service, std::make_unique<platform::ManualSleepWatch>(), tasks);
  auto& watch = static_cast<platform::ManualSleepWatch&>(watcher->watch());
  ASSERT_TRUE(watch.watching());
  watch.sleep();
  EXPECT_TRUE(EVENTUALLY(watch.readied->load() == 1));
  // Not waited for: the line has to be written before the watch is told that the sleep may go
  // ahead.
  EXPECT_TRUE(log.contains("macOS will-sleep: paused all active sessions count=0", spdlog::level::info));
  watch.wake();
  EXPECT_TRUE(EVENTUALLY(log.contains("macOS did-wake: ran recovery sweep")));
  (void)varrowick::test::run_coro(runtime, tasks.close());
  // With the tasks closed no further line can come from them. One line for the sleep and one for
  // the wake make 2; a second sweep that logged would make 3.
  EXPECT_EQ(lines_of(log, "varrowick_desktop_lib::lifecycle"), 2u);
}

}  // namespace
}  // namespace varrowick::desktop
