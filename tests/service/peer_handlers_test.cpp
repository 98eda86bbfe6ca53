// Reactions to peer sessions: handshake bookkeeping and peer restarts,
// task-state announcements both ways, and a pause carried to a real peer.

#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/service/peer_ids.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

using test::kPeer;
using test::kSession;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Second conversation with the same kPeer as kSession. Rows kept here show whether a reaction
// covers the whole peer or just the session it arrived on.
constexpr const char* kOldSession = "sess_peer_old";
constexpr const char* kStranger = "dev_stranger";
constexpr const char* kStrangerSession = "sess_stranger";

// One service with three stored sessions: two belong to kPeer and one to another device. Tests put
// message rows in them, call the control methods directly and read the rows back from the
// database.
class PeerHandlersTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    for (const auto& [session, peer] :
         {std::pair{kSession, kPeer}, std::pair{kOldSession, kPeer}, std::pair{kStrangerSession, kStranger}}) {
      ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{session, peer, std::nullopt, std::nullopt, false}));
    }
  }

  // The assertion returns from this helper, not from the calling test, so after a failed insert
  // the test body goes on and later checks fail too. A positive age moves the row into the past.
  void store(const std::string& id, const std::string& session, const std::string& status, nlohmann::json payload,
             std::string type = "file", std::chrono::system_clock::duration age = std::chrono::seconds(0)) {
    // The counter grows across calls, so rows stored within the same millisecond still get
    // different, rising times: the first is shifted by 1 ms, the second by 2 ms. The oldest-first
    // check depends on that order.
    static int order = 0;
    const auto at = std::chrono::system_clock::now() - age + std::chrono::milliseconds(++order);
    ASSERT_TRUE(service_->db()->insert_message(
        {id, session, std::move(type), payload.dump(), status, rfc3339_utc(at), "outgoing"}));
  }
  void store_task(const std::string& id, const std::string& session, const std::string& status,
                  const std::string& task_id) {
    store(id, session, status, {{"task_id", task_id}, {"file_name", id + ".bin"}});
  }

  // Gives an empty string when the read fails or the row is missing, so a comparison with a real
  // status fails instead of dereferencing nothing.
  std::string status_of(const std::string& id) {
    auto rows = service_->db()->get_messages_by_ids({id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  }
  // An empty result means either no row or no error_reason, so tests check status_of beside it. An
  // error_reason that is present must be a JSON object, because value() throws on other types,
  // null included.
  std::string code_of(const std::string& id) {
    auto rows = service_->db()->get_messages_by_ids({id});
    if (!rows || rows->size() != 1) return "";
    const auto payload = nlohmann::json::parse(rows->front().payload_json);
    return payload.contains("error_reason") ? payload["error_reason"].value("code", "") : "";
  }

  std::shared_ptr<AppService> service_;
};

// The steps share one service and each builds on the state left by the one before, so they cannot
// be reordered: the restart in the last step exists only because the first id is already
// remembered.
TEST_F(PeerHandlersTest, HandshakeSequenceTracksInstanceIdsAndRestarts) {
  const Uuid first = Uuid::new_v4();
  const Uuid second = Uuid::new_v4();
  // Two unfinished rows in the peer's two conversations, one finished row and one row of another
  // device. A restart should end the first two and leave the others.
  store_task("msg_sending", kSession, "sending", "task_s");
  store_task("msg_offer", kOldSession, "pending_accept", "task_o");
  store_task("msg_done", kSession, "completed", "task_d");
  store_task("msg_stranger", kStrangerSession, "sending", "task_x");
  // Gives the session a worker pool before any handshake, so the last check can show that the
  // restart took it away.
  ASSERT_TRUE(test::run_coro(runtime, worker_pool::register_pool(service_->session_manager()->pools(),
                                                                 std::make_shared<worker_pool::WorkerPool>(
                                                                     kSession, 0, worker_pool::PoolConfig{}, 0))));
  // Subscribed before the first handshake, so an event sent during any step is there to be read in
  // that step.
  auto events = service_->subscribe();

  // One handshake and what must hold after it: the id the peer sends, whether that counts as a
  // restart, the pool generation and the instance id then remembered.
  struct Step {
    Uuid instance;
    bool restart;
    std::uint64_t generation;
    std::optional<Uuid> remembered;
  };
  const std::vector<Step> steps = {
      {first, false, 0, first},   // first handshake
      {first, false, 0, first},   // a plain reconnect
      {Uuid{}, false, 0, first},  // none sent: nothing forgotten
      {second, true, 1, second},  // the peer started again
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Adds the step index to failure messages, since every step runs the same checks.
    SCOPED_TRACE(i);
    ASSERT_TRUE(
        test::run_coro(runtime, service_->control().on_peer_handshake_completed(kPeer, kSession, step.instance)));
    auto state = test::run_coro(runtime, service_->control().peer_conn_state(kPeer));
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->generation, step.generation);
    EXPECT_EQ((*state)->remote_instance_id, step.remembered);
    // The session manager must agree with the control state just checked. A failed call becomes
    // 99, a generation no step expects, so it cannot pass.
    EXPECT_EQ(test::run_coro(runtime, service_->session_manager()->lookup_pool_generation(kPeer)).value_or(99),
              std::optional<std::uint64_t>(step.generation));
    // A failed call reads as nothing remembered, which fails as well, because every step expects
    // an id.
    EXPECT_EQ(test::run_coro(runtime, service_->session_manager()->remote_instance_id(kPeer)).value_or(std::nullopt),
              step.remembered);
    bool restart_event = false;
    // Empties the queue in each step, so an event from one handshake is not counted for the next.
    for (auto event = events.try_recv(); event; event = events.try_recv()) {
      if (const auto* restart = std::get_if<AppEvent::PeerRestartDetected>(&event->event)) {
        restart_event = true;
        // Still the first id, although a handshake without an id came in between: the empty one
        // did not overwrite it.
        EXPECT_EQ(restart->previous_instance_id, std::optional<Uuid>(first));
        EXPECT_EQ(restart->new_instance_id, second);
        EXPECT_EQ(restart->new_generation, 1u);
      }
    }
    EXPECT_EQ(restart_event, step.restart);
    // Three handshakes leave the row at sending; the fourth, with a new id, turns it to
    // interrupted.
    EXPECT_EQ(status_of("msg_sending"), step.restart ? "interrupted" : "sending");
  }
  EXPECT_EQ(code_of("msg_sending"), "PEER_RESTARTED");
  // This row sits in kOldSession while the handshakes came in on kSession, so the clean-up goes by
  // peer, not by session.
  EXPECT_EQ(status_of("msg_offer"), "interrupted");
  EXPECT_EQ(status_of("msg_done"), "completed");
  EXPECT_EQ(status_of("msg_stranger"), "sending");
  EXPECT_FALSE(test::run_coro(runtime, worker_pool::find_pool(service_->session_manager()->pools(), kSession))
                   .value_or(nullptr));
}

// Three rows in one conversation differ in what the live map holds for their task: a pending
// context, an ended context, or none. Only the first protects its row from the restart clean-up.
TEST_F(PeerHandlersTest, RestartCleanUpLeavesRowsOfLiveTasksAlone) {
  // A retry being offered in the peer's other conversation, a send on it that
  // has just ended, and a row with no context at all.
  store_task("msg_retry", kOldSession, "pending_accept", "task_retry");
  store_task("msg_ended", kOldSession, "sending", "task_ended");
  store_task("msg_orphan", kOldSession, "sending", "task_orphan");
  auto retry = Transfer::new_send("task_retry", "msg_retry", kOldSession, "/src/a", "a", 1, std::nullopt);
  auto ended = Transfer::new_send("task_ended", "msg_ended", kOldSession, "/src/b", "b", 1, std::nullopt);
  // Ends the context while its row still says sending, so being in the live map is not enough to
  // count as live.
  ASSERT_TRUE(ended->enter_terminal(TerminalReason::SessionDropped));
  test::put_live(*service_, retry);
  test::put_live(*service_, ended);

  // The first handshake just records an id. The second brings a different one, and that difference
  // is what makes it a restart.
  ASSERT_TRUE(
      test::run_coro(runtime, service_->control().on_peer_handshake_completed(kPeer, kSession, Uuid::new_v4())));
  ASSERT_TRUE(
      test::run_coro(runtime, service_->control().on_peer_handshake_completed(kPeer, kSession, Uuid::new_v4())));
  // Row, error code and context are all as they were: the pending retry keeps its offer open.
  EXPECT_EQ(status_of("msg_retry"), "pending_accept");
  EXPECT_EQ(code_of("msg_retry"), "");
  EXPECT_EQ(retry->state.load(), State::pending());
  // The ended context gives no protection, so the row is closed with the restart code.
  EXPECT_EQ(status_of("msg_ended"), "interrupted");
  EXPECT_EQ(code_of("msg_ended"), "PEER_RESTARTED");
  EXPECT_EQ(status_of("msg_orphan"), "interrupted");
}

// A session added by hand holds a placeholder peer id until a handshake tells which device is
// there.
TEST_F(PeerHandlersTest, HandshakeRepointsAManualSessionToTheRealDevice) {
  ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{"sess_manual", "manual_10.0.0.5", {}, {}, false}));
  ASSERT_TRUE(
      test::run_coro(runtime, service_->control().on_peer_handshake_completed(kPeer, "sess_manual", Uuid::new_v4())));
  // Here kPeer answers on a session stored for another real device. The new random id also makes
  // this a restart of kPeer, which must not change the session's owner either.
  ASSERT_TRUE(test::run_coro(runtime,
                             service_->control().on_peer_handshake_completed(kPeer, kStrangerSession, Uuid::new_v4())));
  auto manual = service_->db()->get_session("sess_manual");
  ASSERT_TRUE(manual && *manual);
  EXPECT_EQ((*manual)->peer_device_id, kPeer);
  auto real = service_->db()->get_session(kStrangerSession);
  ASSERT_TRUE(real && *real);
  EXPECT_EQ((*real)->peer_device_id, kStranger);  // a real device id is left alone
}

// Each row left out breaks one rule: too old, not a file or image, not final, no task id, or
// another peer's. The two that pass come from different conversations.
TEST_F(PeerHandlersTest, AnnouncementListsRecentFinalFileTasksOfThePeerOldestFirst) {
  // At 25 hours this row lies outside the period an announcement covers, though it is otherwise
  // fit to be listed.
  store("msg_old", kSession, "completed", {{"task_id", "task_old"}}, "file", 25h);
  store("msg_done", kOldSession, "completed", {{"task_id", "task_done"}});
  store("msg_text", kSession, "completed", {{"task_id", "task_text"}}, "text");
  store("msg_sending", kSession, "sending", {{"task_id", "task_sending"}});
  // Final, but without a task_id there is nothing the peer could match it to.
  store("msg_no_task", kSession, "failed", {{"file_name", "x"}});
  // Images count as file tasks, and the stored error_reason object is passed on whole.
  store("msg_image", kSession, "failed", {{"task_id", "task_image"}, {"error_reason", {{"code", "X"}}}}, "image");
  store("msg_stranger", kStrangerSession, "completed", {{"task_id", "task_stranger"}});

  auto tasks = test::run_coro(runtime, service_->control().build_task_state_announce(kPeer, kSession));
  ASSERT_TRUE(tasks && *tasks);
  // task_done was stored before task_image, so it comes first. A row with no error_reason is
  // announced with an explicit null.
  const json::Value expected = json::Value::parse(R"([
    {"error_reason": null, "status": "completed", "task_id": "task_done"},
    {"error_reason": {"code": "X"}, "status": "failed", "task_id": "task_image"}])");
  EXPECT_EQ(**tasks, expected);
}

// The peer lists tasks it regards as over. A row changes only if it belongs to that peer, is
// unfinished and not paused, has no live context, and carries exactly that task_id.
TEST_F(PeerHandlersTest, AnnouncedEndsFlipOnlyThisPeersUnfinishedRowsOfExactlyThatTask) {
  store_task("msg_sending", kOldSession, "sending", "task_s");
  store_task("msg_completed", kSession, "completed", "task_c");
  store_task("msg_paused", kSession, "paused_local", "task_p");
  store_task("msg_live", kSession, "sending", "task_live");
  store_task("msg_stranger", kStrangerSession, "sending", "task_x");
  // Mentions task_s in its name only.
  store("msg_mention", kSession, "sending", {{"task_id", "task_other"}, {"file_name", "task_s.txt"}});
  auto live = Transfer::new_send("task_live", "msg_live", kSession, "/tmp/l", "l.bin", 1, std::nullopt);
  ASSERT_TRUE(live->try_transition(State::pending(), State::active()));
  // The coroutine reaches live through the lambda object, a temporary that lasts until the end of
  // this full expression, so the insert has to finish inside the run_coro call.
  ASSERT_TRUE(test::run_coro(
      runtime, [&]() -> asio::awaitable<void> { (void)co_await service_->registry().insert_transfer(live); }()));

  // Malformed entries are mixed in on purpose: a numeric task_id comes first and task_x has no
  // status. They must be passed over without stopping the valid entries after them.
  const json::Value payload = json::Value::parse(R"({"action": "task_state_announce", "task_id": "n/a", "tasks": [
    {"task_id": 7, "status": "completed"},
    {"task_id": "task_s", "status": "completed"},
    {"task_id": "task_c", "status": "failed"},
    {"task_id": "task_p", "status": "failed"},
    {"task_id": "task_live", "status": "completed"},
    {"task_id": "task_x"},
    {"task_id": "task_unknown", "status": "completed"}]})");
  ASSERT_TRUE(test::run_coro(runtime, service_->control().handle_task_state_announce(kSession, payload)));
  // A payload with no tasks list is accepted as success and changes nothing.
  ASSERT_TRUE(test::run_coro(runtime, service_->control().handle_task_state_announce(kSession, json::Value::object())));

  // The peer said completed, yet the row becomes interrupted with its own code: the announcement
  // ends the row but its status is not copied. The row is in kOldSession, so matching again goes
  // by peer.
  EXPECT_EQ(status_of("msg_sending"), "interrupted");
  EXPECT_EQ(code_of("msg_sending"), "PEER_DECLARED_TERMINAL");
  // Already final, so the peer's contrary "failed" does not rewrite it.
  EXPECT_EQ(status_of("msg_completed"), "completed");
  EXPECT_EQ(status_of("msg_paused"), "paused_local");
  // The active context still owns this task, so the peer's word does not override it.
  EXPECT_EQ(status_of("msg_live"), "sending");
  EXPECT_EQ(status_of("msg_stranger"), "sending");
  // Its file name contains task_s but its task_id is task_other. Searching the payload text alone
  // would have hit this row as well.
  EXPECT_EQ(status_of("msg_mention"), "sending");
}

TEST_F(PeerHandlersTest, AnnouncedEndLeavesARowThatMovedOnBeforeTheWrite) {
  // The row is read as "sending"; before the write a retry moves it on. The
  // write waits for the row's payload lock, which the test holds until the
  // row has moved.
  store_task("msg_retry", kSession, "sending", "task_retry");
  const json::Value payload = json::Value::parse(R"({"tasks": [{"task_id": "task_retry", "status": "interrupted"}]})");
  // Held in an optional so that reset() can release the lock in mid-test, at a chosen moment.
  std::optional<api::MessagePayloadGuard> held;
  held.emplace(api::lock_message_payload("msg_retry"));
  // Needs its own thread because the call blocks on the lock held here. It captures payload by
  // reference, so it must be joined before the test returns.
  std::thread handler(
      [&] { (void)test::run_coro(runtime, service_->control().handle_task_state_announce(kSession, payload)); });
  // Past its look at the live map, the handler holds the map (so no context
  // can be registered) while it waits for the row.
  const bool holding = EVENTUALLY(!LiveMapForTests::lock(*service_).try_write());
  // The row moves while the handler is waiting, which leaves the status it read earlier out of
  // date.
  ASSERT_TRUE(service_->db()->update_message_status("msg_retry", "pending_accept"));
  // Lets the handler go on to its write, where it has to notice that the row is no longer sending.
  held.reset();
  handler.join();
  // Checked only after the join, so a wait that failed still releases the lock and lets the thread
  // end.
  EXPECT_TRUE(holding);
  EXPECT_EQ(status_of("msg_retry"), "pending_accept");
  EXPECT_EQ(code_of("msg_retry"), "");
}

// Two services on loopback: A pauses its side of a transfer, B hears the
// PAUSE and pauses its own side as the event bridge has it do; A's clean-up
// after B restarted.
class PauseLoopbackTest : public test::ServiceFixture {
 protected:
  // B starts first because A needs its listening port to dial. The value_or(fail(...)) form turns
  // a run that gave no result into a failure, so one assertion covers both the run and the call.
  void SetUp() override {
    ServiceOptions a_options = test::test_options();
    // Read through a virtual method before A is built, so a derived fixture can change A's
    // timings. This works because SetUp runs after construction.
    a_options.timings.pause = a_pause_timing();
    a_ = make_service(test::test_config(dir, "A"), std::move(a_options));
    b_ = make_service(test::test_config(b_dir_, "B"));
    ASSERT_TRUE(a_ && b_);
    ASSERT_TRUE(test::run_coro(runtime, b_->start()).value_or(fail(error::Protocol{"start"})));
    ASSERT_TRUE(test::run_coro(runtime, a_->start()).value_or(fail(error::Protocol{"start"})));
    auto session = test::run_coro(runtime, a_->connect_to_device(b_address()));
    ASSERT_TRUE(session && *session);
    a_session_ = **session;
    // B registers the connection in its own time, so its session id is polled for. An empty
    // b_session_ means not found yet.
    ASSERT_TRUE(test::eventually("B's session with A", [&] {
      auto found = test::run_coro(runtime, b_->session_manager()->find_session_by_peer(a_->identity().device_id, ""));
      if (found && *found) b_session_ = **found;
      return !b_session_.empty();
    }));
  }

  virtual PauseTiming a_pause_timing() const { return {}; }

  // This runs even when SetUp failed part way, so either service may still be null.
  void TearDown() override {
    for (auto& service : {a_, b_}) {
      if (!service) continue;
      (void)test::run_coro(runtime, service->session_manager()->close());
      (void)test::run_coro(runtime, service->discovery().close());
    }
  }

  // B as A dials it.
  DeviceInfo b_address() const {
    DeviceInfo target;
    target.ip = "127.0.0.2";
    target.port = b_->listening_port();
    target.id = b_->identity().device_id;
    return target;
  }

  // Builds a running send: a row with status sending plus an active context in the registry. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Transfer> active(const std::shared_ptr<AppService>& service, const std::string& session,
                                   const std::string& task_id) {
    // Tests rebuild this id by hand: task_shared has the row msg_task_shared.
    const std::string id = "msg_" + task_id;
    nlohmann::json payload = {{"task_id", task_id}};
    EXPECT_TRUE(
        service->db()->insert_message({id, session, "file", payload.dump(), "sending", api::now_iso(), "outgoing"}));
    auto ctx = Transfer::new_send(task_id, id, session, "/tmp/x", "x.bin", 1, std::nullopt);
    EXPECT_TRUE(ctx->try_transition(State::pending(), State::active()));
    EXPECT_TRUE(test::run_coro(
        runtime, [&]() -> asio::awaitable<void> { (void)co_await service->registry().insert_transfer(ctx); }()));
    return ctx;
  }

  // Declared before the services, so it is destroyed after these pointers let go of them.
  test::TempDir b_dir_;
  std::shared_ptr<AppService> a_;
  std::shared_ptr<AppService> b_;
  // Each side's own id for the one connection. Calls on A take a_session_, calls on B take
  // b_session_.
  std::string a_session_;
  std::string b_session_;
};

TEST_F(PauseLoopbackTest, APauseOnOneSideReachesThePeerAndPausesItsSideOfTheTask) {
  // Both sides hold the same task id, which is what lets B match A's PAUSE to its own transfer.
  auto mine = active(a_, a_session_, "task_shared");
  auto theirs = active(b_, b_session_, "task_shared");
  // Subscribed before A pauses, so the event cannot arrive unheard.
  auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(b_->session_manager()->subscribe());

  ASSERT_TRUE(test::run_coro(runtime, a_->control().mark_paused_local(a_session_, PauseReason::ScreenLocked))
                  .value_or(fail(error::Protocol{"timed out"})));
  EXPECT_EQ(mine->state.load().kind, State::Kind::PausedLocal);

  // Reads past failed receives and unrelated events until a pause arrives, so other session
  // traffic does not disturb the test.
  auto received = test::run_coro(runtime, [events]() -> asio::awaitable<std::optional<SessionEvent::PauseReceived>> {
    for (;;) {
      auto event = co_await events->recv();
      if (!event) continue;
      if (const auto* pause = event->get<SessionEvent::PauseReceived>()) co_return *pause;
    }
  }());
  ASSERT_TRUE(received && *received);
  const SessionEvent::PauseReceived& pause = **received;
  // The event carries B's id for the session, so it can be handed straight to B's control below.
  EXPECT_EQ(pause.session_id, b_session_);
  EXPECT_EQ(pause.task_ids, std::vector<std::string>{"task_shared"});
  EXPECT_EQ(pause.reason, PauseReason::ScreenLocked);

  ASSERT_TRUE(
      test::run_coro(runtime, b_->control().handle_inbound_pause(pause.session_id, pause.task_ids, pause.reason)));
  // The same pause has two forms: PausedLocal on the side that asked for it, PausedPeer on the
  // side that was told.
  EXPECT_EQ(theirs->state.load().kind, State::Kind::PausedPeer);
  auto rows = b_->db()->get_messages_by_ids({"msg_task_shared"});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().status, "paused_peer");
}

// Same pair of services, with A's probe waits cut to 20 ms so the automatic resume happens within
// a short test.
class PauseProbeLoopbackTest : public PauseLoopbackTest {
 protected:
  PauseTiming a_pause_timing() const override {
    PauseTiming timing;
    timing.probe_interval = 20ms;
    timing.writable_slot_wait = 20ms;  // no worker slot exists: it resumes anyway
    return timing;
  }
};

TEST_F(PauseProbeLoopbackTest, TheProbeReachesThePeerResumesAndTellsIt) {
  auto mine = active(a_, a_session_, "task_unstable");
  auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(b_->session_manager()->subscribe());

  // No resume is called anywhere in this test; the probe begun by this pause has to bring the
  // transfer back by itself.
  ASSERT_TRUE(test::run_coro(runtime, a_->control().mark_paused_network_unstable(a_session_)));
  auto status = [&] {
    auto rows = a_->db()->get_messages_by_ids({"msg_task_unstable"});
    return rows && rows->size() == 1 ? rows->front().status : "";
  };
  // The row began as sending, so transferring shows it was rewritten on resume and not simply left
  // untouched.
  ASSERT_TRUE(EVENTUALLY(status() == "transferring")) << status();
  EXPECT_EQ(mine->state.load().kind, State::Kind::Active);
  // A failed call counts as still running, so it fails the check.
  EXPECT_FALSE(test::run_coro(runtime, a_->control().network_unstable_probe_running(a_session_)).value_or(true));
  auto paused_rows = a_->db()->list_all_paused_messages();
  ASSERT_TRUE(paused_rows);
  EXPECT_TRUE(paused_rows->empty());

  // The peer heard the pause, then the resume, for the same task.
  auto heard = test::run_coro(runtime, [events]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> kinds;
    // Two events are awaited and kept in arrival order, so a resume sent ahead of its pause would
    // fail the final comparison.
    while (kinds.size() < 2) {
      auto event = co_await events->recv();
      if (!event) continue;
      if (const auto* pause = event->get<SessionEvent::PauseReceived>()) {
        kinds.push_back("pause:" + pause->task_ids.at(0) + ":" + std::string(pause_reason_word(pause->reason)));
      } else if (const auto* resume = event->get<SessionEvent::ResumeReceived>()) {
        kinds.push_back("resume:" + resume->task_ids.at(0));
      }
    }
    co_return kinds;
  }());
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, (std::vector<std::string>{"pause:task_unstable:network_unstable", "resume:task_unstable"}));
}

// One of two pauses is made to fail in the database. The failed task must keep running, and B must
// not be told that it paused.
TEST_F(PauseLoopbackTest, AFailedPauseRowLeavesThatTaskRunningAndThePeerToldOfExactlyThePausedOnes) {
  auto refused = active(a_, a_session_, "task_refused");
  auto other = active(a_, a_session_, "task_other");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data" / "varrowick.db").c_str(), &raw), SQLITE_OK);
  // A trigger is stored in the database file, so it also applies to A's own connection after this
  // one closes. It aborts the pause insert for msg_task_refused and lets other messages through.
  const int made = sqlite3_exec(raw,
                                "CREATE TRIGGER refuse_pause BEFORE INSERT ON transfer_pause_metadata "
                                "WHEN NEW.message_id = 'msg_task_refused' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                nullptr, nullptr, nullptr);
  // Closed before the result is checked, so a failed assertion does not leave the connection open.
  sqlite3_close(raw);
  ASSERT_EQ(made, SQLITE_OK);
  auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(b_->session_manager()->subscribe());

  auto paused = test::run_coro(runtime, a_->control().mark_paused_local(a_session_, PauseReason::SystemSleep));
  ASSERT_TRUE(paused);
  // The call itself ran to its end, but it reports the refused pause as an error.
  EXPECT_FALSE(*paused);
  auto status = [&](const std::string& id) {
    auto rows = a_->db()->get_messages_by_ids({id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  };
  auto rows = a_->db()->list_all_paused_messages();
  ASSERT_TRUE(rows);
  EXPECT_EQ(refused->state.load().kind, State::Kind::Active);
  // The row started as sending, so transferring means its status was set back to a running one,
  // unlike a task that was never reached.
  EXPECT_EQ(status("msg_task_refused"), "transferring");

  // The other task was either paused before the failure (row, status and a
  // PAUSE naming it alone) or never touched.
  if (other->state.load().kind == State::Kind::PausedLocal) {
    EXPECT_EQ(status("msg_task_other"), "paused_local");
    // One pause row, for the task that was really paused; the refused insert left none behind.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().message_id, "msg_task_other");
    auto heard = test::run_coro(runtime, [events]() -> asio::awaitable<std::vector<std::string>> {
      for (;;) {
        auto event = co_await events->recv();
        if (!event) continue;
        if (const auto* pause = event->get<SessionEvent::PauseReceived>()) co_return pause->task_ids;
      }
    }());
    ASSERT_TRUE(heard);
    // The PAUSE lists task_other alone, although both tasks were active on the session.
    EXPECT_EQ(*heard, std::vector<std::string>{"task_other"});
  } else {
    EXPECT_EQ(other->state.load().kind, State::Kind::Active);
    // Still the status it was stored with, which shows that the pause stopped before reaching this
    // task.
    EXPECT_EQ(status("msg_task_other"), "sending");
    EXPECT_TRUE(rows->empty());
  }
}

// The restart clean-up may run after a new session is up. It has to end transfers begun before
// that session and spare one offered on it, though both carry the same session id.
TEST_F(PauseLoopbackTest, RestartCleanUpEndsWhatWasBegunBeforeTheNewSessionAndLeavesARetryOfferedOnIt) {
  auto old = active(a_, a_session_, "task_old");
  // B went away and came back: A's new session to it keeps the session id.
  auto first = test::run_coro(runtime, a_->session_manager()->get_session(a_session_));
  ASSERT_TRUE(first && *first);
  // The disconnect names the incarnation of the session just fetched, which tells it apart from a
  // later session under the same id.
  ASSERT_TRUE(
      test::run_coro(runtime, a_->session_manager()->handle_read_disconnect(a_session_, (*first)->incarnation())));
  auto again = test::run_coro(runtime, a_->connect_to_device(b_address()));
  ASSERT_TRUE(again && *again);
  // The whole case rests on this: with equal ids, comparing session ids cannot separate the old
  // transfer from the retry.
  ASSERT_EQ(**again, a_session_);
  // A retry offered on it at once, before the clean-up of the restart ran.
  ASSERT_TRUE(a_->db()->insert_message({"msg_task_retry", a_session_, "file", R"({"task_id":"task_retry"})",
                                        "pending_accept", api::now_iso(), "outgoing"}));
  // Stays pending, as a retry does while its offer is unanswered. It is registered after the
  // reconnect, whereas task_old was registered before it.
  auto retry = Transfer::new_send("task_retry", "msg_task_retry", a_session_, "/tmp/r", "r.bin", 1, std::nullopt);
  ASSERT_TRUE(test::run_coro(
      runtime, [&]() -> asio::awaitable<void> { (void)co_await a_->registry().insert_transfer(retry); }()));

  // Called directly instead of through a handshake, so that it surely runs after the retry is in
  // place.
  ASSERT_TRUE(test::run_coro(runtime, a_->control().on_peer_restart_detected(b_->identity().device_id, a_session_)));
  EXPECT_EQ(old->state.load(), State::terminal_with(TerminalReason::SessionDropped));
  // The state alone would not stop work in progress; the cancel token has to fire as well.
  EXPECT_TRUE(old->cancel.is_cancelled());
  EXPECT_EQ(retry->state.load(), State::pending());
  EXPECT_FALSE(retry->cancel.is_cancelled());
  // The very same object is still registered, neither removed nor replaced. A failed lookup gives
  // null, which cannot equal retry.
  EXPECT_EQ(test::run_coro(runtime, a_->registry().find_transfer("task_retry")).value_or(nullptr), retry);
  auto status = [&](const std::string& id) {
    auto rows = a_->db()->get_messages_by_ids({id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  };
  EXPECT_EQ(status("msg_task_retry"), "pending_accept");
  // The ended transfer's row is closed along with its context, while the retry's row keeps its
  // open offer.
  EXPECT_EQ(status("msg_task_old"), "interrupted");
}

}  // namespace
}  // namespace varrowick
