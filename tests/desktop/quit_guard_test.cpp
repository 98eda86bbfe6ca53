// The quit guard: which exits are refused, what a confirmed exit does and in
// which order, and that the GUI thread's waits cannot hang on work posted
// back to it.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/timeout.hpp"
#include "desktop/lifecycle/quit_guard.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the hooks saw, in order.
struct Record {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

asio::awaitable<std::uint32_t> count_of(std::shared_ptr<std::atomic<std::uint32_t>> count) { co_return count->load(); }

asio::awaitable<void> announce_recorded(std::shared_ptr<Record> record) {
  co_await async::sleep_for(20ms);  // real runtime work the guard must wait for
  record->add("announce");
}

class QuitGuardTest : public ::testing::Test {
 protected:
  QuitGuard::Hooks hooks() {
    QuitGuard::Hooks h;
    h.runtime = runtime.executor();
    h.count_active_transfers = [count = count] { return count_of(count); };
    h.announce_shutdown = [record = record] { return announce_recorded(record); };
    h.settle_stale_transfers = [this]() -> tl::expected<void, std::string> {
      record->add("settle");
      if (!settle_error.empty()) return tl::unexpected(settle_error);
      return {};
    };
    h.emit_quit_confirm_needed = [record = record](std::uint32_t n) { record->add("emit " + std::to_string(n)); };
    h.exit_event_loop = [record = record] { record->add("exit"); };
    return h;
  }

  async::Runtime runtime{{.io_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<std::atomic<std::uint32_t>> count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> quit_confirmed = std::make_shared<std::atomic<bool>>(false);
  std::string settle_error;
  varrowick::test::LogCapture logs;
};

TEST_F(QuitGuardTest, PathsOfAnExitRequest) {
  struct Case {
    std::uint32_t active;
    bool confirmed;
    std::string settle_error;
    bool exits;
    std::vector<std::string> steps;
  };
  const std::vector<Case> table = {
      {0, false, "", true, {"announce", "exit"}},                    // no settlement on this path
      {2, false, "", false, {"emit 2"}},                             // refused, the page asked
      {2, true, "", true, {"settle", "announce", "exit"}},           // confirmed: nothing cancelled, nobody asked
      {0, true, "db locked", true, {"settle", "announce", "exit"}},  // a failed settlement does not stop it
  };
  for (const Case& c : table) {
    record = std::make_shared<Record>();
    count->store(c.active);
    quit_confirmed->store(c.confirmed);
    settle_error = c.settle_error;
    QuitGuard guard(quit_confirmed, hooks());
    EXPECT_EQ(guard.request_exit(), c.exits);
    EXPECT_EQ(record->get(), c.steps) << c.active << " " << c.confirmed;
  }
  EXPECT_TRUE(logs.contains("Quit blocked: 2 active transfer(s) — emitting quit-confirm-needed", spdlog::level::info));
  EXPECT_TRUE(logs.contains("fix_stale_transfers during confirmed exit: db locked", spdlog::level::warn));
}

TEST_F(QuitGuardTest, ARefusedQuitAsksAgainAndAConfirmationThenExitsOnce) {
  count->store(1);
  QuitGuard guard(quit_confirmed, hooks());
  EXPECT_FALSE(guard.request_exit());
  EXPECT_FALSE(guard.request_exit());
  EXPECT_FALSE(quit_confirmed->load());
  EXPECT_TRUE(guard.confirm_and_exit());
  EXPECT_FALSE(guard.confirm_and_exit());  // a signal after the confirmation
  EXPECT_TRUE(guard.request_exit());       // a late menu quit: already on the way out
  EXPECT_EQ(record->get(), (std::vector<std::string>{"emit 1", "emit 1", "settle", "announce", "exit"}));
}

// Work that needs the GUI thread: a job queued to it and awaited. The guard
// blocks the GUI thread, so this can only finish after the guard let go.
struct GuiQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
  }
  void run_all() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(jobs);
    }
    for (auto& job : now) job();
  }
};

asio::awaitable<void> announce_needing_gui(std::shared_ptr<GuiQueue> gui, std::shared_ptr<std::atomic<bool>> done) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  gui->post([ran] { *ran = true; });
  while (!*ran) co_await async::sleep_for(5ms);
  *done = true;
}

TEST_F(QuitGuardTest, AnAnnouncementThatPostsBackToTheGuiThreadCannotHangTheExit) {
  auto gui = std::make_shared<GuiQueue>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto h = hooks();
  h.announce_shutdown = [gui, done] { return announce_needing_gui(gui, done); };
  QuitGuard guard(quit_confirmed, std::move(h));

  const varrowick::test::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(guard.request_exit());  // this thread plays the GUI thread
  const auto waited = std::chrono::steady_clock::now() - started;
  // Given up at its bound, which is what ended the wait.
  EXPECT_GE(waited, QuitGuard::ANNOUNCE_WAIT);
  EXPECT_TRUE(logs.contains("shutdown notices not finished after 3000ms; exiting anyway", spdlog::level::warn));
  EXPECT_FALSE(done->load());
  EXPECT_EQ(record->get(), (std::vector<std::string>{"exit"}));

  gui->run_all();  // the event loop would run it once the guard returned
  EXPECT_TRUE(EVENTUALLY(done->load()));
}

class QuitGuardServiceTest : public varrowick::test::ServiceFixture {};

TEST_F(QuitGuardServiceTest, TheServiceHooksNeedNothingFromTheGuiThread) {
  auto service = make_service();
  ASSERT_TRUE(service);
  auto quit_confirmed = std::make_shared<std::atomic<bool>>(false);
  int exits = 0;
  std::vector<std::uint32_t> emitted;
  QuitGuard guard(quit_confirmed, QuitGuard::service_hooks(
                                      service, [&](std::uint32_t n) { emitted.push_back(n); }, [&] { ++exits; }));
  const varrowick::test::LogCapture logs;
  EXPECT_TRUE(guard.request_exit());  // nothing in flight, no session to tell
  // Neither wait ran into its bound: the hooks finished on the runtime alone.
  EXPECT_FALSE(logs.contains("not counted after", spdlog::level::warn));
  EXPECT_FALSE(logs.contains("not finished after", spdlog::level::warn));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(emitted.empty());

  QuitGuard confirmed(std::make_shared<std::atomic<bool>>(true),
                      QuitGuard::service_hooks(
                          service, [&](std::uint32_t n) { emitted.push_back(n); }, [&] { ++exits; }));
  EXPECT_TRUE(confirmed.request_exit());
  EXPECT_EQ(exits, 2);
}

}  // namespace
}  // namespace varrowick::desktop
