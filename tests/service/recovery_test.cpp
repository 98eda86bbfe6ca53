// Bringing a lost peer back: the owner's schedule and decisions as plain
// values, and two real services (each with its own event bridge, over
// loopback TLS) whose transfers outlive a pause that outlived its session,
// or a send that finished while its pause for the network stood.

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/control/recovery.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// --- the schedule and the decisions --------------------------------------------------------------

TEST(RedialScheduleTest, FirstAttemptAfterAnIntervalThenBackOffAfterRepeatedFailures) {
  PauseTiming timing;  // 30 s, 60 s after three failures
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;

  recovery::RedialSchedule first(timing, false, start);
  EXPECT_EQ(first.next_attempt(), start + 30s);
  // The device with the larger id yields half an interval.
  EXPECT_EQ(recovery::RedialSchedule(timing, true, start).next_attempt(), start + 45s);

  // Each failure schedules the next attempt from when it failed (a dial
  // that took its whole time-out included).
  const std::vector<std::pair<std::chrono::seconds, std::chrono::seconds>> failures = {
      // failed at (after start), next attempt (after start)
      {40s, 70s},    // one failure
      {75s, 105s},   // two
      {110s, 170s},  // three: the longer interval from now on
      {171s, 231s},  // four
  };
  std::uint8_t fails = 0;
  for (const auto& [failed_at, next] : failures) {
    first.failed(start + failed_at);
    EXPECT_EQ(first.consecutive_fails(), ++fails);
    EXPECT_EQ(first.next_attempt(), start + next) << "after failure " << int(fails);
  }
  for (int i = 0; i < 300; ++i) first.failed(start);
  EXPECT_EQ(first.consecutive_fails(), 255);  // saturates
}

TEST(RedialDecisionTest, WhatTheOwnerDoesAndWhichTransfersKeepItLooking) {
  using recovery::RedialStep;
  EXPECT_EQ(recovery::next_step(false, false), RedialStep::Stop);
  EXPECT_EQ(recovery::next_step(false, true), RedialStep::Stop);
  EXPECT_EQ(recovery::next_step(true, true), RedialStep::SessionBack);
  EXPECT_EQ(recovery::next_step(true, false), RedialStep::Dial);

  const std::vector<std::pair<State, bool>> waits = {
      {State::pending(), false},
      {State::active(), false},
      {State::paused_local(1, PauseReason::ScreenLocked), true},
      {State::paused_local(1, PauseReason::SystemSleep), true},
      {State::paused_peer(1, PauseReason::SystemSleep), true},
      {State::paused_network_unstable(1, PauseReason::NetworkUnstable), true},
      {State::terminal_with(TerminalReason::Completed), false},
      {State::terminal_with(TerminalReason::NetworkUnstableTimeout), false},
  };
  for (const auto& [state, expected] : waits)
    EXPECT_EQ(recovery::waits_for_peer(state), expected) << state.debug_text();
}

TEST(PeerPauseSettlementTest, APeerPauseIsLiftedOnlyWhenNobodyHoldsItAnyMore) {
  using recovery::PeerPauseVerdict;
  struct Case {
    std::optional<std::string_view> peer_status;
    bool paused_before_session;
    PeerPauseVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"paused_local", true, PeerPauseVerdict::Keep},             // the peer's user or sleep still holds it
      {"paused_network_unstable", true, PeerPauseVerdict::Keep},  // the peer's own probe resumes it
      {"transferring", true, PeerPauseVerdict::Lift},             // its RESUME went with the link
      {"paused_peer", true, PeerPauseVerdict::Lift},              // each side waits for the other
      {std::nullopt, true, PeerPauseVerdict::Lift},               // the peer finished or forgot it
      {"transferring", false, PeerPauseVerdict::Keep},            // a PAUSE on this session may be newer
      {std::nullopt, false, PeerPauseVerdict::Keep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recovery::settle_peer_pause(c.peer_status, c.paused_before_session), c.verdict)
        << (c.peer_status ? *c.peer_status : "none") << " " << c.paused_before_session;
  }
}

// --- two services --------------------------------------------------------------------------------

// A write the receiver holds on the blocking pool until released.
struct HeldWrite {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;   // guarded by mutex
  bool released = false;  // guarded by mutex

  void hold() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  bool was_reached() {
    std::lock_guard lock(mutex);
    return reached;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// The io threads of a runtime held still, as a sleeping machine's are: its
// timers stop, its sockets are not read, while the peer's run on. The held
// handlers share their state, so one that starts late passes at once.
class Freeze {
 public:
  Freeze(async::Runtime& runtime, int io_threads) {
    for (int i = 0; i < io_threads; ++i) {
      boost::asio::post(runtime.executor(), [state = state_] {
        std::unique_lock lock(state->mutex);
        ++state->frozen;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->thawed; });
      });
    }
    std::unique_lock lock(state_->mutex);
    frozen_ = state_->changed.wait_for(lock, test::kEventuallyBound, [&] { return state_->frozen == io_threads; });
  }
  ~Freeze() {
    {
      std::lock_guard lock(state_->mutex);
      state_->thawed = true;
    }
    state_->changed.notify_all();
  }
  // Every io thread of the runtime is held.
  [[nodiscard]] bool frozen() const { return frozen_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int frozen = 0;       // guarded by mutex
    bool thawed = false;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool frozen_ = false;
};

// A sender and a receiver, each with its own runtime and event bridge; the
// sender dials the receiver on loopback. One worker slot, so that the
// sender's chunks come one after the other.
class RecoveryPairTest : public test::ServiceFixture {
 protected:
  static constexpr int kIoThreads = 2;

  virtual ServiceOptions sender_options() const { return options(); }
  virtual ServiceOptions receiver_options() const { return options(); }
  // A PAUSE or RESUME is not given up as late on a loaded machine.
  static ServiceOptions options() {
    ServiceOptions options = test::test_options();
    options.timings.pause.control_write_timeout = 30s;
    return options;
  }

  void SetUp() override {
    sender_ = make_service(test::test_config(dir, "Sender"), sender_options());
    auto receiver =
        AppService::create(test::test_config(receiver_dir_, "Receiver"), receiver_runtime_, receiver_options());
    ASSERT_TRUE(sender_ && receiver) << (receiver ? "" : receiver.error().debug());
    receiver_ = *receiver;
    ASSERT_TRUE(test::run_coro(receiver_runtime_, receiver_->start()).value_or(fail(error::Protocol{"start"})));
    ASSERT_TRUE(test::run_coro(runtime, sender_->start()).value_or(fail(error::Protocol{"start"})));
    sender_bridge_.emplace(runtime, sender_);
    receiver_bridge_.emplace(receiver_runtime_, receiver_);
    ASSERT_TRUE(sender_->set_setting("transfer.pool_base_workers", "1"));
    ASSERT_TRUE(sender_->set_setting("transfer.big_file_workers", "1"));
    receiver_->receiver().set_recv_file_op_observer([this](const parallel_transfer::RecvFileStep& step) {
      if (step.op == parallel_transfer::RecvFileOp::DataWritten && step.chunk_index == held_chunk_) held_->hold();
    });

    DeviceInfo target;
    target.id = receiver_->identity().device_id;
    target.name = "Receiver";
    target.ip = "127.0.0.1";
    target.port = receiver_->listening_port();
    target.fingerprint = receiver_->identity().fingerprint;
    auto session = test::run_coro(runtime, sender_->connect_to_device(target));
    ASSERT_TRUE(session && *session);
    sender_session_ = **session;
    ASSERT_TRUE(receiver_bridge_->sink().wait_for_count("new-session"));
    receiver_session_ = receiver_bridge_->sink().payloads("new-session")[0]["session_id"];
  }

  void TearDown() override {
    held_->release();
    sender_bridge_.reset();
    receiver_bridge_.reset();
    const std::vector<std::pair<std::shared_ptr<AppService>, async::Runtime*>> services = {
        {sender_, &runtime}, {receiver_, &receiver_runtime_}};
    for (const auto& [service, on] : services) {
      if (!service) continue;
      (void)test::run_coro(*on, service->sender().engine_tasks()->close());
      (void)test::run_coro(*on, service->receiver().close_receiving());
      (void)test::run_coro(*on, service->session_manager()->close());
      (void)test::run_coro(*on, service->discovery().close());
    }
  }

  static std::string row_status(const std::shared_ptr<AppService>& service, const std::string& message_id) {
    auto rows = service->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front().status : std::string();
  }
  // Every status the bridge of a side showed for the row, in order.
  static std::vector<std::string> shown(test::RunningBridge& bridge, const std::string& message_id) {
    std::vector<std::string> out;
    for (const Json& update : bridge.sink().payloads("message-updated")) {
      if (update["message_id"] == message_id) out.push_back(update["status"]);
    }
    return out;
  }

  // A file of `chunks` chunks (the last one short) offered by the sender and
  // accepted on the receiver, once the receiver holds the write of chunk
  // `held`: (sender's message id, task id, receiver's row id).
  struct Offered {
    std::string message_id;
    std::string task_id;
    std::string row_id;
  };
  Offered offer_held(std::uint32_t chunks, std::uint32_t held) {
    held_chunk_ = held;
    const std::uint64_t chunk = sender_->tuning().parallel_chunk_size();
    content_.resize(chunks * chunk - 100);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + i / 4096);
    const fs::path source = dir / "film.bin";
    std::ofstream(source, std::ios::binary) << content_;
    auto sent = test::run_coro(runtime, sender_->sender().send_file_offer(sender_session_, source, std::nullopt));
    EXPECT_TRUE(sent && *sent);
    if (!sent || !*sent) return {};
    Offered offered{(**sent).first, (**sent).second, ""};
    EXPECT_TRUE(test::eventually("the offer on the receiver", [&] {
      auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, offered.task_id);
      if (!row || !*row) return false;
      offered.row_id = (*row)->id;
      return true;
    }));
    auto answered = test::run_coro(receiver_runtime_, receiver_->receiver().respond_to_file(
                                                          receiver_session_, offered.task_id, true, std::nullopt));
    EXPECT_TRUE(answered && *answered);
    EXPECT_TRUE(EVENTUALLY(held_->was_reached()));
    return offered;
  }

  // Both rows "completed", the file whole under its name, nothing partial
  // left, and neither side ever showed the transfer as ended otherwise.
  void expect_completed_on_both_sides(const Offered& offered) {
    EXPECT_TRUE(EVENTUALLY(row_status(receiver_, offered.row_id) == "completed"))
        << row_status(receiver_, offered.row_id);
    EXPECT_TRUE(EVENTUALLY(row_status(sender_, offered.message_id) == "completed"))
        << row_status(sender_, offered.message_id);
    const fs::path received = receiver_->storage()->receive_dir() / "film.bin";
    std::ifstream in(received, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content_) << "the received file differs";
    EXPECT_FALSE(fs::exists(receiver_->storage()->receive_dir() / "film.bin.downloading"));
    sender_bridge_->sync();
    receiver_bridge_->sync();
    for (const auto& [bridge, id] :
         {std::pair{&*sender_bridge_, offered.message_id}, std::pair{&*receiver_bridge_, offered.row_id}}) {
      for (const std::string& status : shown(*bridge, id)) {
        EXPECT_TRUE(status != "interrupted" && status != "failed" && status != "cancelled") << status;
      }
    }
  }

  test::TempDir receiver_dir_;
  // Room on the blocking pool beside the held write and the chunk work
  // queued behind it.
  async::Runtime receiver_runtime_{{.io_threads = kIoThreads, .blocking_threads = 4}};
  std::shared_ptr<AppService> sender_;
  std::shared_ptr<AppService> receiver_;
  std::optional<test::RunningBridge> sender_bridge_;
  std::optional<test::RunningBridge> receiver_bridge_;
  std::string sender_session_;
  std::string receiver_session_;
  std::shared_ptr<HeldWrite> held_ = std::make_shared<HeldWrite>();
  std::atomic<std::uint32_t> held_chunk_{~0U};
  std::string content_;
};

// One side pauses and then sleeps (its process frozen) until the other's
// heartbeat gives up on it; it wakes to a dead session and its user resumes
// while there is none. The resume keeps the rows paused, that side dials
// its peer again at once, and the resume is delivered on the new session:
// the file goes on from its acknowledged chunks and completes on both
// sides. Either side may be the one: the receiver (its RESUME goes on the
// session) or the sender (whose worker slots went with the old session).
// Both sides, holding a paused transfer with a peer they lost, look for it
// on their own schedule too, here too slow to come first.
class PauseOutlivesSessionTest : public RecoveryPairTest, public ::testing::WithParamInterface<bool> {
 protected:
  static ServiceOptions quick_heartbeat_slow_probe() {
    ServiceOptions options = RecoveryPairTest::options();
    options.session.idle = {200ms, 1500ms};
    options.session.active = {200ms, 1500ms};
    options.timings.pause.probe_interval = 1h;
    options.timings.pause.probe_interval_after_failures = 1h;
    return options;
  }
  ServiceOptions sender_options() const override { return quick_heartbeat_slow_probe(); }
  ServiceOptions receiver_options() const override { return quick_heartbeat_slow_probe(); }

  struct Side {
    std::shared_ptr<AppService> service;
    async::Runtime* runtime;
    std::string session;
    test::RunningBridge* bridge;
  };
};

TEST_P(PauseOutlivesSessionTest, AResumePressedWithoutASessionIsDeliveredOnTheNextAndTheFileCompletes) {
  const bool receiver_pauses = GetParam();
  const Side receiving{receiver_, &receiver_runtime_, receiver_session_, &*receiver_bridge_};
  const Side sending{sender_, &runtime, sender_session_, &*sender_bridge_};
  const Side& sleeper = receiver_pauses ? receiving : sending;
  const Side& peer = receiver_pauses ? sending : receiving;
  const Offered offered = offer_held(8, 1);
  ASSERT_FALSE(offered.row_id.empty());
  const std::string& peer_row = receiver_pauses ? offered.message_id : offered.row_id;

  ASSERT_TRUE(test::run_coro(*sleeper.runtime,
                             sleeper.service->control().mark_paused_local(sleeper.session, PauseReason::SystemSleep))
                  .value_or(fail(error::Protocol{"timed out"})));
  ASSERT_TRUE(EVENTUALLY(row_status(peer.service, peer_row) == "paused_peer"));
  held_->release();

  {
    Freeze sleeping(*sleeper.runtime, kIoThreads);
    ASSERT_TRUE(sleeping.frozen());
    ASSERT_TRUE(peer.bridge->sink().wait_for_count("session-disconnected"));
  }
  ASSERT_TRUE(sleeper.bridge->sink().wait_for_count("session-disconnected"));
  ASSERT_FALSE(test::run_coro(*sleeper.runtime, sleeper.service->session_manager()->get_session(sleeper.session))
                   .value_or(nullptr));

  ASSERT_TRUE(test::run_coro(*sleeper.runtime, sleeper.service->control().mark_resumed_local(sleeper.session))
                  .value_or(fail(error::Protocol{"timed out"})));
  expect_completed_on_both_sides(offered);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, PauseOutlivesSessionTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Receiver" : "Sender"); });

// The sender pauses its send for an unstable network while the receiver
// holds the write of the file's last chunk; once let go, every chunk is
// acknowledged and the send ends "completed" on the sender while the pause
// stands. The probe's resume (here run as the probe runs it once it reached
// the peer) names that task too, so the receiver, paused at the sender's
// word with the whole file, puts it in place.
class FinishedWhilePausedTest : public RecoveryPairTest {
 protected:
  ServiceOptions sender_options() const override {
    ServiceOptions options = RecoveryPairTest::options();
    options.timings.pause.probe_interval = 1h;  // the test runs the probe's resume itself
    return options;
  }
};

TEST_F(FinishedWhilePausedTest, TheResumeReachesASendThatFinishedWhilePausedAndTheReceiverCompletesTheFile) {
  const Offered offered = offer_held(3, 2);
  ASSERT_FALSE(offered.row_id.empty());

  ASSERT_TRUE(test::run_coro(runtime, sender_->control().mark_paused_network_unstable(sender_session_)));
  ASSERT_EQ(row_status(sender_, offered.message_id), "paused_network_unstable");
  ASSERT_TRUE(EVENTUALLY(row_status(receiver_, offered.row_id) == "paused_peer"))
      << row_status(receiver_, offered.row_id);
  held_->release();
  ASSERT_TRUE(EVENTUALLY(row_status(sender_, offered.message_id) == "completed"));
  ASSERT_TRUE(test::eventually("the send gone from the sender's live map", [&] {
    return !test::run_coro(runtime, sender_->registry().find_transfer(offered.task_id)).value_or(nullptr);
  }));
  EXPECT_EQ(row_status(receiver_, offered.row_id), "paused_peer");

  ASSERT_TRUE(test::run_coro(runtime, sender_->control().mark_resumed_network_unstable(sender_session_)));
  expect_completed_on_both_sides(offered);
}

}  // namespace
}  // namespace varrowick
