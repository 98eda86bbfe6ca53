// Pause and resume of live transfers, the mass-redial detector, the pause
// sweepers and the recovery pass over stored pause rows.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/app/app_service.hpp"
#include "service/control/network_unstable.hpp"
#include "service/control/pause.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(MassRedialDetectorTest, TwoSpacedBurstsOfFourSlotsWithinAMinuteFire) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  MassRedialDetector detector([now] { return *now; });
  auto at = [&](std::chrono::milliseconds offset) { *now = std::chrono::steady_clock::time_point{} + offset; };
  auto burst = [&](std::chrono::milliseconds start, const std::string& session) {
    bool fired = false;
    for (std::uint8_t slot = 0; slot < 4; ++slot) {
      at(start + slot * 100ms);
      fired = detector.record_redial(session, slot);
    }
    return fired;
  };

  EXPECT_FALSE(burst(0ms, "s"));  // the first burst is recorded, no more
  EXPECT_TRUE(burst(6'000ms, "s"));
  at(9'300ms);
  EXPECT_FALSE(detector.record_redial("s", 0));      // within 5 s of the last burst
  EXPECT_FALSE(detector.record_redial("other", 0));  // sessions are apart

  // Three distinct slots never make a burst, however many redials.
  for (int i = 0; i < 6; ++i) {
    at(100'000ms + i * 100ms);
    EXPECT_FALSE(detector.record_redial("three", static_cast<std::uint8_t>(i % 3)));
  }

  // A burst older than 60 s no longer counts.
  EXPECT_FALSE(burst(200'000ms, "apart"));
  EXPECT_FALSE(burst(261'000ms, "apart"));

  // Reset forgets the session: one more burst alone does not fire.
  detector.reset("s");
  EXPECT_FALSE(burst(20'000ms, "s"));
}

TEST(StateStatusTextTest, EveryStateHasItsStatus) {
  // What a pause or a resume writes: nothing for a pending or an ended
  // context, whose ending writes its own status.
  const std::vector<std::pair<State, std::optional<std::string_view>>> live = {
      {State::pending(), std::nullopt},
      {State::active(), "transferring"},
      {State::paused_local(1, PauseReason::SystemSleep), "paused_local"},
      {State::paused_peer(1, PauseReason::ScreenLocked), "paused_peer"},
      {State::paused_network_unstable(1, PauseReason::NetworkUnstable), "paused_network_unstable"},
      {State::terminal_with(TerminalReason::Completed), std::nullopt},
  };
  for (const auto& [state, status] : live) {
    const std::optional<MessageStatus> written = live_state_status(state);
    EXPECT_EQ(written ? std::optional(wire_name(*written)) : std::nullopt, status) << state.debug_text();
  }
  const std::vector<std::pair<TerminalReason, std::string_view>> ended = {
      {TerminalReason::Completed, "completed"},
      {TerminalReason::CancelledByLocal, "cancelled"},
      {TerminalReason::CancelledByPeer, "cancelled_by_peer"},
      {TerminalReason::Rejected, "rejected"},
      {TerminalReason::SessionDropped, "interrupted"},
      {TerminalReason::Failed, "failed"},
      {TerminalReason::PauseTimeout, "interrupted"},
      {TerminalReason::NetworkUnstableTimeout, "interrupted"},
  };
  for (const auto& [reason, status] : ended)
    EXPECT_EQ(wire_name(terminal_status(reason)), status) << debug_name(reason);
}

bool ended_as(const Transfer& ctx, TerminalReason reason) {
  const State state = ctx.state.load();
  return state.is_terminal() && state.terminal == reason;
}

constexpr const char* kSessionA = "sess_a";
constexpr const char* kPeerA = "dev_a";
constexpr const char* kOtherSession = "sess_b";
constexpr const char* kOtherPeer = "dev_b";

class PauseTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceOptions options = test::test_options();
    options.timings.pause.wall_clock_ms = [clock = clock_] { return clock->load(); };
    options.timings.pause.writable_slot_wait = 50ms;  // no slot will come: the wait only has to end
    service_ = make_service(test::test_config(dir), std::move(options));
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{kSessionA, kPeerA, std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(
        service_->db()->upsert_session(SessionRecord{kOtherSession, kOtherPeer, std::nullopt, std::nullopt, false}));
  }

  void store_row(const std::string& id, const std::string& session, const std::string& status) {
    test::store_file_row(*service_, id, session, status);
  }

  // An Active send of the row "msg_<name>", task "task_msg_<name>".
  std::shared_ptr<Transfer> active_send(const std::string& name, const std::string& session = kSessionA) {
    return test::register_active_send(runtime, *service_, name, session);
  }

  std::string status_of(const std::string& id) { return test::status_of(*service_, id); }

  std::map<std::string, PausedMessageRow> pause_rows() {
    std::map<std::string, PausedMessageRow> out;
    auto rows = service_->db()->list_all_paused_messages();
    EXPECT_TRUE(rows);
    if (rows) {
      for (auto& row : *rows) out[row.message_id] = row;
    }
    return out;
  }

  void add_pause_row(const std::string& id, std::int64_t paused_at, const std::string& reason,
                     const std::string& status) {
    store_row(id, kSessionA, status);
    ASSERT_TRUE(service_->db()->insert_pause_metadata(id, paused_at, reason));
  }

  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
  std::shared_ptr<AppService> service_;
};

TEST_F(PauseTest, LocalPauseAndResumeMoveStateStatusAndPauseRowsOfOneSessionOnly) {
  auto a1 = active_send("a1");
  auto a2 = active_send("a2");
  auto other = active_send("b1", kOtherSession);

  // No live session: nothing is sent to a peer, the local side still pauses.
  ASSERT_TRUE(test::run_coro(runtime, service_->control().mark_paused_local(kSessionA, PauseReason::SystemSleep))
                  .value_or(fail(error::Protocol{"timed out"})));
  for (const auto& ctx : {a1, a2}) {
    EXPECT_EQ(ctx->state.load().kind, State::Kind::PausedLocal);
    EXPECT_EQ(status_of(ctx->message_id), "paused_local");
  }
  EXPECT_EQ(other->state.load().kind, State::Kind::Active);
  auto rows = pause_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["msg_a1"].paused_at, clock_->load());
  EXPECT_EQ(rows["msg_a2"].paused_at, clock_->load());
  EXPECT_EQ(rows["msg_a1"].pause_reason, "system_sleep");

  // No writable slot: the transfers stay paused.
  ASSERT_TRUE(
      test::run_coro(runtime, service_->control().mark_resumed_local(kSessionA)).value_or(fail(error::Protocol{"t"})));
  EXPECT_EQ(a1->state.load().kind, State::Kind::PausedLocal);
  EXPECT_EQ(pause_rows().size(), 2u);

  // A peer's RESUME resumes a local pause; a task of another peer's session
  // is out of this peer's reach.
  auto other_paused = active_send("b2", kOtherSession);
  ASSERT_TRUE(other_paused->state.try_enter_paused_local(PauseReason::ScreenLocked));
  ASSERT_TRUE(test::run_coro(runtime, service_->control().handle_inbound_resume(
                                          kSessionA, {a1->task_id, "task_unknown", other_paused->task_id})));
  EXPECT_EQ(a1->state.load().kind, State::Kind::Active);
  EXPECT_EQ(status_of("msg_a1"), "transferring");
  EXPECT_EQ(a2->state.load().kind, State::Kind::PausedLocal);
  EXPECT_EQ(other_paused->state.load().kind, State::Kind::PausedLocal);
  EXPECT_FALSE(pause_rows().contains("msg_a1"));

  // A peer's PAUSE: Active ones of its own session only.
  ASSERT_TRUE(
      test::run_coro(runtime, service_->control().handle_inbound_pause(
                                  kSessionA, {a1->task_id, a2->task_id, other->task_id}, PauseReason::ScreenLocked)));
  EXPECT_EQ(a1->state.load().kind, State::Kind::PausedPeer);
  EXPECT_EQ(status_of("msg_a1"), "paused_peer");
  EXPECT_EQ(pause_rows()["msg_a1"].pause_reason, "screen_locked");
  EXPECT_EQ(a2->state.load().kind, State::Kind::PausedLocal);  // not Active: left alone
  EXPECT_EQ(other->state.load().kind, State::Kind::Active);
}

// A resume crossed by the transfer's ending: its status write waits for the
// message's payload lock while the transfer ends, then writes nothing, so
// neither a stale "transferring" nor a "completed" ahead of the ending's own
// write (made once the file has its name) reaches the row.
TEST_F(PauseTest, AResumeCrossedByTheTransfersEndLeavesTheStatusToTheEnding) {
  auto ctx = active_send("ends");
  ASSERT_TRUE(test::run_coro(
      runtime, service_->control().handle_inbound_pause(kSessionA, {ctx->task_id}, PauseReason::ScreenLocked)));
  ASSERT_EQ(status_of(ctx->message_id), "paused_peer");

  std::optional<api::MessagePayloadGuard> held(api::lock_message_payload(ctx->message_id));
  std::thread resuming(
      [&] { (void)test::run_coro(runtime, service_->control().handle_inbound_resume(kSessionA, {ctx->task_id})); });
  const bool resumed = EVENTUALLY(ctx->state.load().kind == State::Kind::Active);
  const bool ended = end_transfer(*ctx, TerminalReason::Completed, "test");
  held.reset();
  resuming.join();
  ASSERT_TRUE(resumed && ended);
  EXPECT_EQ(status_of(ctx->message_id), "paused_peer");
  EXPECT_FALSE(pause_rows().contains(ctx->message_id));
}

TEST_F(PauseTest, CancelPausedTaskRefusesUnknownAndRunningTasks) {
  auto running = active_send("run");
  auto paused = active_send("paused");
  ASSERT_TRUE(paused->state.try_enter_paused_local(PauseReason::ScreenLocked));
  ASSERT_TRUE(service_->db()->insert_pause_metadata(paused->message_id, 1, "screen_locked"));

  auto unknown = test::run_coro(runtime, service_->control().cancel_paused_task("task_nothing"));
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error().kind(), ErrorKind::TaskNotFound);

  auto refused = test::run_coro(runtime, service_->control().cancel_paused_task(running->task_id));
  ASSERT_TRUE(refused && !*refused);
  const auto* transition = std::get_if<error::InvalidStateTransition>(&refused->error().payload());
  ASSERT_NE(transition, nullptr);
  EXPECT_EQ(transition->from, "Active");
  EXPECT_EQ(transition->to, "Terminal(CancelledByLocal)");

  auto cancelled = test::run_coro(runtime, service_->control().cancel_paused_task(paused->task_id));
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_TRUE(ended_as(*paused, TerminalReason::CancelledByLocal));
  EXPECT_EQ(status_of(paused->message_id), "cancelled");
  EXPECT_TRUE(pause_rows().empty());
}

TEST_F(PauseTest, NetworkUnstablePauseWithoutSessionStartsNoProbe) {
  test::LogCapture logs;
  ASSERT_TRUE(test::run_coro(runtime, service_->control().mark_paused_network_unstable(kSessionA)));
  EXPECT_TRUE(logs.contains("PAUSED_NETWORK_UNSTABLE_NOOP"));
  EXPECT_FALSE(test::run_coro(runtime, service_->control().network_unstable_probe_running(kSessionA)).value_or(true));

  auto ctx = active_send("nu");
  ASSERT_TRUE(test::run_coro(runtime, service_->control().mark_paused_network_unstable(kSessionA)));
  EXPECT_EQ(ctx->state.load().kind, State::Kind::PausedNetworkUnstable);
  EXPECT_EQ(status_of("msg_nu"), "paused_network_unstable");
  EXPECT_EQ(pause_rows()["msg_nu"].pause_reason, "network_unstable");
  EXPECT_TRUE(logs.contains("session gone — skipping probe spawn"));
  EXPECT_FALSE(test::run_coro(runtime, service_->control().network_unstable_probe_running(kSessionA)).value_or(true));
}

TEST_F(PauseTest, NetworkUnstableSweepEndsPausesOlderThanThirtyMinutes) {
  const std::int64_t now = clock_->load();
  add_pause_row("msg_29", now - 29 * 60'000, "network_unstable", "paused_network_unstable");
  add_pause_row("msg_31", now - 31 * 60'000, "network_unstable", "paused_network_unstable");
  add_pause_row("msg_local", now - 31 * 60'000, "system_sleep", "paused_local");
  auto live = active_send("live31");
  ASSERT_TRUE(live->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable));
  ASSERT_TRUE(service_->db()->insert_pause_metadata(live->message_id, now - 31 * 60'000, "network_unstable"));
  ASSERT_TRUE(service_->db()->update_message_status(live->message_id, "paused_network_unstable"));

  auto swept = test::run_coro(runtime, service_->control().sweep_network_unstable_timeouts());
  ASSERT_TRUE(swept && *swept);
  EXPECT_EQ(**swept, (SweepSummary{4, 2, 0}));
  EXPECT_EQ(status_of("msg_29"), "paused_network_unstable");
  EXPECT_EQ(status_of("msg_31"), "interrupted");
  EXPECT_EQ(status_of("msg_local"), "paused_local");
  EXPECT_EQ(status_of(live->message_id), "interrupted");
  EXPECT_TRUE(ended_as(*live, TerminalReason::NetworkUnstableTimeout));
  EXPECT_TRUE(live->cancel.is_cancelled());
  auto rows = pause_rows();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.contains("msg_29") && rows.contains("msg_local"));
}

TEST_F(PauseTest, PauseSweepEndsAnyPauseOlderThanADay) {
  const std::int64_t now = clock_->load();
  add_pause_row("msg_day", now - PAUSE_LIMIT_MS, "system_sleep", "paused_local");
  add_pause_row("msg_older", now - PAUSE_LIMIT_MS - 1, "screen_locked", "paused_peer");
  auto swept = test::run_coro(runtime, service_->control().sweep_paused_timeouts());
  ASSERT_TRUE(swept && *swept);
  EXPECT_EQ(**swept, (SweepSummary{2, 1, 0}));
  EXPECT_EQ(status_of("msg_day"), "paused_local");
  EXPECT_EQ(status_of("msg_older"), "interrupted");
  EXPECT_EQ(pause_rows().size(), 1u);
}

TEST_F(PauseTest, RecoveryEndsNetworkUnstablePausesInMemoryTooAndOldPauses) {
  const std::int64_t now = clock_->load();
  add_pause_row("msg_day", now - PAUSE_LIMIT_MS, "system_sleep", "paused_local");
  add_pause_row("msg_older", now - PAUSE_LIMIT_MS - 1, "system_sleep", "paused_local");
  auto young = active_send("young");
  ASSERT_TRUE(test::run_coro(runtime, service_->control().mark_paused_network_unstable(kSessionA)));
  ASSERT_EQ(young->state.load().kind, State::Kind::PausedNetworkUnstable);

  auto recovered = test::run_coro(runtime, service_->control().recover_paused_tasks());
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ(**recovered, (RecoverySummary{3, 2, 1, 0}));
  EXPECT_EQ(status_of("msg_day"), "paused_local");
  EXPECT_EQ(status_of("msg_older"), "interrupted");
  EXPECT_EQ(status_of(young->message_id), "interrupted");
  EXPECT_TRUE(ended_as(*young, TerminalReason::NetworkUnstableTimeout));
  EXPECT_TRUE(young->cancel.is_cancelled());
  EXPECT_EQ(pause_rows().size(), 1u);
}

// The wait wakes whenever a slot comes back: from a redial, or from the
// chunk it was busy with when the pause came (no session event tells of that).
TEST_F(PauseTest, WritableWaitSeesAnIdleSlotWithItsStreamOrWakesWhenOneComesBack) {
  EXPECT_FALSE(test::run_coro(runtime, service_->control().has_writable_session(kSessionA)).value_or(true));  // no pool

  boost::asio::io_context pair_io;
  const Identity peer = *Identity::generate_with_id("device_slot", "slot");
  auto acceptor = service_->identity().tls_acceptor();
  auto connector = peer.tls_connector();
  ASSERT_TRUE(acceptor && connector);
  auto pair = test::connect_tls_pair(pair_io, **acceptor, **connector);
  ASSERT_TRUE(pair.ok());

  auto pool = std::make_shared<worker_pool::WorkerPool>(kSessionA, 0, worker_pool::PoolConfig{}, 0);
  ASSERT_TRUE(test::run_coro(runtime, worker_pool::register_pool(service_->session_manager()->pools(), pool)));
  worker_pool::PoolSlot redialling;
  redialling.state = worker_pool::SlotState::Reconnecting;
  auto cell = test::run_coro(runtime, pool->add_slot(std::move(redialling)));
  ASSERT_TRUE(cell && *cell);
  EXPECT_FALSE(test::run_coro(runtime, service_->control().wait_for_writable_session(kSessionA, 20ms)).value_or(true));

  auto waiting = std::async(std::launch::async, [&] {
    return test::run_coro(runtime, service_->control().wait_for_writable_session(kSessionA, 10s)).value_or(false);
  });
  // What a redial does once its slot is back.
  ASSERT_TRUE(test::run_coro(runtime, [&]() -> asio::awaitable<void> {
    auto guard = co_await (*cell)->mutex.lock();
    (*cell)->slot.stream.emplace(std::move(*pair.server), TlsStream::Form::Server);
    (*cell)->slot.state = worker_pool::SlotState::Idle;
  }()));
  pool->note_slot_change();
  service_->session_manager()->emit_event(SessionEvent{SessionEvent::SlotReconnected{kSessionA, 0}});
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(test::run_coro(runtime, service_->control().wait_for_writable_session(kSessionA, 0ms)).value_or(false));

  // A slot busy with its last chunk goes back Idle.
  const auto set_state = [&](worker_pool::SlotState state) {
    return test::run_coro(runtime, [&]() -> asio::awaitable<void> {
      auto guard = co_await (*cell)->mutex.lock();
      (*cell)->slot.state = state;
    }());
  };
  ASSERT_TRUE(set_state(worker_pool::SlotState::Busy));
  auto freed = std::async(std::launch::async, [&] {
    return test::run_coro(runtime, service_->control().wait_for_writable_session(kSessionA, 10s)).value_or(false);
  });
  ASSERT_TRUE(set_state(worker_pool::SlotState::Idle));
  pool->note_slot_change();
  EXPECT_TRUE(freed.get());

  // The stream belongs to `pair_io`, which goes first.
  ASSERT_TRUE(test::run_coro(runtime, [&]() -> asio::awaitable<void> {
    auto guard = co_await (*cell)->mutex.lock();
    (*cell)->slot.stream.reset();
  }()));
}

}  // namespace
}  // namespace varrowick
