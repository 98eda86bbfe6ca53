// Receive progress and stall watch: the throttles and the stall rule as
// values, and the two tasks of a registered receive driven by a fake clock.

#include "service/receive/watch.hpp"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "service/app/app_service.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/fake_recv_clock.hpp"
#include "tests/service/peer_ids.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

using test::kPeer;
using test::kSession;

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

// The chunk count and the byte count are passed separately, against a fixed 10 chunks, so a step
// can move bytes without finishing a chunk.
TransferProgress progress(std::uint64_t chunks, std::uint64_t bytes, std::uint64_t total = 10 * kMiB) {
  return TransferProgress{"task_p", chunks, 10, bytes, total};
}

// An update goes out if 50 ms have passed since the last one that went out, or if the chunk count
// has grown. A full value is held back in either case.
TEST(RecvWatchRules, SingleFileProgressIsThrottledButNewChunksAndNeverFull) {
  const SteadyClock::time_point t0 = SteadyClock::now();
  // The start time is not an earlier event: the step at 0 ms is still emitted, although no time
  // has passed since t0.
  RecvFileProgressThrottle throttle(t0, milliseconds(50));
  struct Step {
    int at_ms;
    TransferProgress value;
    bool emitted;
  };
  // The gap is measured from the last emitted update and the limit is inclusive: 49 ms after the
  // first is held, 50 ms passes. The chunk at 55 ms goes out 5 ms later, and the bytes at 60 ms
  // are held again. The full value at 200 ms is held although 145 ms have passed, and the value at
  // 300 ms shows that withholding it does not close the throttle.
  const Step steps[] = {
      {0, progress(0, 65536), true},     // the first change after the start
      {10, progress(0, 131072), false},  // inside the throttle
      {49, progress(0, 196608), false},
      {50, progress(0, 262144), true},  // the throttle has passed
      {55, progress(1, kMiB), true},    // a newly completed chunk goes at once
      {60, progress(1, kMiB + 65536), false},
      {200, progress(10, 10 * kMiB), false},  // 100 %: left to the finishing step
      {300, progress(9, 9 * kMiB), true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    EXPECT_EQ(throttle.should_emit(step.value, t0 + milliseconds(step.at_ms)), step.emitted);
  }

  // Updates every 10 ms without a new chunk: one event per 50 ms.
  RecvFileProgressThrottle steady(t0, milliseconds(50));
  int events = 0;
  // Fifty updates at 0 to 490 ms, each with more bytes than the last. Those at 0, 50, 100 and so
  // on up to 450 ms pass, which makes ten.
  for (int at = 0; at < 500; at += 10) events += steady.should_emit(progress(0, 1000 + at), t0 + milliseconds(at));
  EXPECT_EQ(events, 10);
}

// Arguments are the current time, the time of the last progress and whether the transfer is
// paused, with times in milliseconds. The result is empty, or holds the silent time once that
// reaches the limit.
TEST(RecvWatchRules, StallCountsOnlyActiveTimeSinceTheLastProgress) {
  constexpr std::uint64_t t = 1'700'000'000'000;
  RecvStallCheck fresh(120'000);
  EXPECT_FALSE(fresh.check(t + 10'000'000, 0, false));  // no chunk written yet: never a stall
  // A plain unsigned subtraction would wrap here, and 5 ms backwards would look like an enormous
  // silence.
  EXPECT_FALSE(fresh.check(t, t + 5, false));           // the clock reads before the last advance
  EXPECT_FALSE(fresh.check(t + 119'999, t, false));
  // The limit is inclusive: 119'999 ms is still quiet, one more millisecond is a stall.
  EXPECT_EQ(fresh.check(t + 120'000, t, false), 120'000u);

  // The check carries state between calls. It has to remember that it saw a pause, because the
  // later calls pass the same old progress time t.
  RecvStallCheck paused(120'000);
  EXPECT_FALSE(paused.check(t + 60'000, t, false));
  EXPECT_FALSE(paused.check(t + 500'000, t, true));  // paused: nothing counts
  const std::uint64_t resumed = t + 505'000;
  // Measured from t this would be 505 s of silence, far over the limit. The first look after the
  // pause restarts the count at its own time instead, so the stall comes 120 s after `resumed`.
  EXPECT_FALSE(paused.check(resumed, t, false));  // the end of the pause counts as progress
  EXPECT_FALSE(paused.check(resumed + 119'999, t, false));
  EXPECT_EQ(paused.check(resumed + 120'000, t, false), 120'000u);
  // A chunk after the pause is the newer progress.
  EXPECT_FALSE(paused.check(resumed + 130'000, resumed + 20'000, false));
}

TEST(RecvWatchRules, FolderChildrenShareTheFoldersThrottleAndCountBytes) {
  // Turns a child's running byte total into the increase since the previous call: 100, then
  // nothing for a repeat, then 250 - 100 = 150. Adding running totals to the folder would count
  // the same bytes again.
  FolderChildBytes a;
  EXPECT_EQ(a.advance(100), 100u);
  EXPECT_EQ(a.advance(100), 0u);
  EXPECT_EQ(a.advance(250), 150u);

  auto folder = Transfer::new_recv_folder("task_dir", "msg_dir", kSession, "dir", "/nowhere", 1000,
                                          {"task_c1", "task_c2"}, 0, async::CancellationToken());
  const SteadyClock::time_point t0 = SteadyClock::now();
  // The number passed is an increase, not a total. In the folder's progress the chunk fields carry
  // bytes too, hence 100 of 1000 twice.
  auto first = add_folder_child_progress(*folder, 100, t0, milliseconds(50));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (TransferProgress{"task_dir", 100, 1000, 100, 1000}));
  // The second child 10 ms later: counted, not emitted.
  EXPECT_FALSE(add_folder_child_progress(*folder, 200, t0 + milliseconds(10), milliseconds(50)));
  // Exactly 50 ms after the first event, so it passes. The total is 100 + 200 + 50 = 350: the 200
  // bytes that brought no event were still added.
  auto later = add_folder_child_progress(*folder, 50, t0 + milliseconds(50), milliseconds(50));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes_sent, 350u);
  EXPECT_EQ(later->completed_chunks, 350u);
  // Reaching the folder's total: the roll-up reports the end.
  EXPECT_FALSE(add_folder_child_progress(*folder, 650, t0 + milliseconds(500), milliseconds(50)));

  // A transfer that is not a folder yields nothing, even with the throttle period long over.
  auto not_a_folder = Transfer::new_send("task_s", "msg_s", kSession, "/x", "x", 1, std::nullopt);
  EXPECT_FALSE(add_folder_child_progress(*not_a_folder, 10, t0 + milliseconds(900), milliseconds(50)));
}

using test::FakeClock;

// Runs the watchdog on a clock that moves when the test advances it. Minutes of silence pass
// without waiting, and each look of the watchdog can be awaited by counting its sleeps.
class RecvWatchTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceOptions options = test::test_options();
    // The test keeps its own pointer to the clock it hands in. The limits are the defaults, which
    // pass_checks() also reads, so both use the same check period.
    options.timings.recv_watch = RecvWatchOptions{clock_, RecvWatchLimits{}};
    service_ = make_service(test::test_config(dir), std::move(options));
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{kSession, kPeer, std::nullopt, std::nullopt, false}));
  }

  // A registered receive of an accepted offer, its watchdog asleep.
  std::shared_ptr<RecvTaskState> start_receive(const std::string& task_id) {
    nlohmann::json payload = {{"task_id", task_id}, {"file_name", task_id + ".bin"}, {"file_size", 4 * kMiB}};
    payload[std::string(RECV_ACCEPTED_KEY)] = true;
    // The "msg_" prefix is how status_of() and the tests find the row again from a task id.
    MessageRecord row{"msg_" + task_id, kSession, "file", payload.dump(), "transferring", api::now_iso(), "incoming"};
    EXPECT_TRUE(service_->db()->insert_message(row));
    // Read before the receive starts. Taken afterwards, the count could already include the
    // watchdog's first sleep, and the wait below would look for another one that does not come
    // until the clock moves.
    const int sleeping = clock_->sleeps();
    auto task =
        test::run_coro(runtime, service_->receiver().get_or_init_recv_task_with_workers({task_id, 1, kMiB, kPeer}));
    // Both levels are checked, the coroutine run and the result it carried. A fatal assertion
    // cannot be used in a function that returns a value, so the failure is recorded and callers
    // test for null.
    if (!task || !*task) {
      ADD_FAILURE() << "no receive task";
      return nullptr;
    }
    EXPECT_TRUE(EVENTUALLY(clock_->sleeps() > sleeping));
    return **task;
  }

  // Null once the registry has let the transfer go, which is how the tests see that a receive has
  // ended.
  std::shared_ptr<Transfer> live(const std::string& task_id) {
    return test::run_coro(runtime, service_->registry().find_transfer(task_id)).value_or(nullptr);
  }

  // Moves the time on by `checks` watchdog periods, one look at a time.
  void pass_checks(int checks, const std::string& task_id) {
    // Advancing the whole span at once would not give the watchdog a look at each period. Every
    // step therefore waits for the next sleep, or for the transfer to disappear, since an
    // interrupted receive need not sleep again.
    for (int i = 0; i < checks; ++i) {
      const int sleeping = clock_->sleeps();
      clock_->advance(RecvWatchLimits{}.check_period);
      ASSERT_TRUE(EVENTUALLY(clock_->sleeps() > sleeping || !live(task_id)));
    }
  }

  // An empty string stands for a failed query or a missing row, so it matches none of the statuses
  // the tests expect.
  std::string status_of(const std::string& task_id) {
    auto rows = service_->db()->get_messages_by_ids({"msg_" + task_id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<AppService> service_;
};

TEST_F(RecvWatchTest, SilenceOf120sInterruptsWithStallTimeoutAnd119sDoesNot) {
  auto events = service_->subscribe();
  struct Case {
    const char* task;
    std::uint64_t last_chunk_offset_ms;  // after the watchdog started
    int quiet_checks;                    // looks that leave it alone
  };
  // With a check period of 5 s, task_a is at 23 x 5 = 115 s after its quiet looks and at 120 s on
  // the next. For task_b the chunk comes 1 s later, so 24 looks make 119 s of silence and the next
  // one 124 s.
  for (const Case& c : {Case{"task_a", 0, 23}, Case{"task_b", 1000, 24}}) {
    SCOPED_TRACE(c.task);
    auto task = start_receive(c.task);
    ASSERT_TRUE(task);
    // Stands in for a written chunk: the watchdog judges silence by this time, so no data has to
    // be sent.
    task->last_byte_advance_ms->store(clock_->unix_ms() + c.last_chunk_offset_ms);
    pass_checks(c.quiet_checks, c.task);  // the last one at 115 s (a) or 119 s (b) of silence
    ASSERT_TRUE(live(c.task));
    EXPECT_FALSE(task->watchdog_interrupted->load());
    EXPECT_EQ(status_of(c.task), "transferring");

    // pass_checks() may return as soon as the transfer has left the registry, so the flag, the
    // cancellation and the stored status have to be in place by then.
    pass_checks(1, c.task);
    EXPECT_FALSE(live(c.task));
    EXPECT_TRUE(task->watchdog_interrupted->load());
    EXPECT_TRUE(task->cancel.is_cancelled());
    EXPECT_EQ(status_of(c.task), "interrupted");
    auto rows = service_->db()->get_messages_by_ids({std::string("msg_") + c.task});
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(nlohmann::json::parse(rows->front().payload_json)["error_reason"]["code"], "STALL_TIMEOUT");
    // Kept for a retry to resume from.
    EXPECT_TRUE(fs::exists(task->partial_path));
    EXPECT_TRUE(fs::exists(task->manifest_path));
  }
  int interrupted_responses = 0;
  // The subscription predates both receives, and other kinds of event are skipped. Each
  // interruption must give one response that counts as failed, not as cancelled by someone.
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    if (const auto* response = std::get_if<AppEvent::FileResponse>(&event->event)) {
      EXPECT_EQ(response->failed, true);
      EXPECT_EQ(response->cancelled, false);
      EXPECT_FALSE(response->accepted);
      EXPECT_EQ(response->code, "INTERRUPTED");
      ++interrupted_responses;
    }
  }
  EXPECT_EQ(interrupted_responses, 2);

  // No chunk ever written: never interrupted.
  auto idle = start_receive("task_idle");
  ASSERT_TRUE(idle);
  // 60 looks are 300 s, two and a half times the limit, with the progress time never set by the
  // test.
  pass_checks(60, "task_idle");
  EXPECT_TRUE(live("task_idle"));
}

TEST_F(RecvWatchTest, PausedTimeIsNotCountedAndTheResumeCountsAsProgress) {
  auto task = start_receive("task_p");
  ASSERT_TRUE(task);
  task->last_byte_advance_ms->store(clock_->unix_ms());
  const std::shared_ptr<Transfer> ctx = live("task_p");
  ASSERT_TRUE(ctx);
  // 50 s of silence before the pause. They must not be added to the silence after it.
  pass_checks(10, "task_p");
  ASSERT_TRUE(ctx->state.try_enter_paused_local(PauseReason::ScreenLocked));
  pass_checks(60, "task_p");  // five minutes paused
  EXPECT_TRUE(ctx->state.load().is_paused());
  EXPECT_FALSE(task->watchdog_interrupted->load());

  ASSERT_TRUE(ctx->state.try_resume_to_active());
  // The first look after the resume restarts the count and the other 23 add 115 s. Counted from
  // the stored chunk time, the silence would already be far beyond 120 s at the first of them.
  pass_checks(24, "task_p");  // the look that sees the resume, then 115 s
  EXPECT_TRUE(live("task_p"));
  EXPECT_EQ(status_of("task_p"), "transferring");
  pass_checks(1, "task_p");
  EXPECT_FALSE(live("task_p"));
  EXPECT_EQ(status_of("task_p"), "interrupted");
}

TEST_F(RecvWatchTest, ProgressOfAFileAndOfAFolderChildReachesTheEventStream) {
  auto events = service_->subscribe();
  // Returns the next progress event and drops other kinds on the way. It stops at the first match,
  // so later events stay queued for the next call; the result is empty if none arrives in time.
  auto next_progress = [&]() -> std::optional<TransferProgress> {
    std::optional<TransferProgress> seen;
    (void)test::eventually("a progress event", [&] {
      for (auto event = events.try_recv(); event; event = events.try_recv()) {
        if (const auto* p = std::get_if<AppEvent::TransferProgress>(&event->event)) {
          seen = p->progress;
          return true;
        }
      }
      return false;
    });
    return seen;
  };

  auto task = start_receive("task_f");
  ASSERT_TRUE(task);
  // This initial value has to be taken off the stream first, or the next call would return it in
  // place of the change made below.
  ASSERT_EQ(next_progress().value_or(TransferProgress{}).bytes_sent, 0u);  // the set-up's initial value
  // The completed chunk lets this update through even inside the throttle period.
  task->progress_tx.send_modify([](TransferProgress& p) {
    p.completed_chunks = 1;
    p.bytes_sent = kMiB;
  });
  auto file = next_progress();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->task_id, "task_f");
  EXPECT_EQ(file->completed_chunks, 1u);

  // A folder child: its bytes become the folder's progress.
  const fs::path root = service_->storage()->receive_dir() / "album";
  fs::create_directories(root);
  // The folder is twice the size of its one child, so the child's bytes cannot reach the folder's
  // total, where no progress event would be sent.
  auto folder = Transfer::new_recv_folder("task_album", "msg_album", kSession, "album", root, 8 * kMiB, {"task_c1"}, 0,
                                          async::CancellationToken());
  ASSERT_TRUE(test::run_coro(runtime, [&]() -> boost::asio::awaitable<void> {
    (void)co_await service_->registry().insert_transfer(folder);
  }()));
  // The extra braces make "files" an array holding one object; with one pair fewer it would be the
  // object itself. The folder and this manifest are in place before the child starts, as the child
  // gets no message row of its own.
  const nlohmann::json manifest = {{"files", {{{"task_id", "task_c1"}, {"path", "a.jpg"}, {"size", 4 * kMiB}}}},
                                   {"empty_dirs", nlohmann::json::array()}};
  ASSERT_TRUE(service_->db()->store_folder_manifest("task_album", kSession, manifest.dump()));
  auto child =
      test::run_coro(runtime, service_->receiver().get_or_init_recv_task_with_workers({"task_c1", 1, kMiB, kPeer}));
  ASSERT_TRUE(child && *child);
  (**child)->progress_tx.send_modify([](TransferProgress& p) { p.bytes_sent = 3 * kMiB; });
  // The first progress event after the child's start must already be the folder's, so neither the
  // child's own id nor its initial zero may show up here.
  auto album = next_progress();
  ASSERT_TRUE(album);
  EXPECT_EQ(*album, (TransferProgress{"task_album", 3 * kMiB, 8 * kMiB, 3 * kMiB, 8 * kMiB}));
}

}  // namespace
}  // namespace varrowick
