// Sending: texts and single-file offers, the accepted-offer dispatch and the
// single-file send with its watchdog, between real services over loopback
// TLS. The receiving end is scripted: the test takes the worker-slot
// connections the sender dials and answers them frame by frame.

#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/async/timeout.hpp"
#include "core/limits.hpp"
#include "service/app/app_service.hpp"
#include "service/send/send.hpp"
#include "service/send/tasks.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/core/parallel_transfer/scripted_receiver.hpp"
#include "tests/service/fake_recv_clock.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/scoped_log_level.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick {
namespace {

using test::MIB;

namespace asio = boost::asio;
using namespace std::chrono_literals;

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = make("Sender", dir_a_, sender_timings());
    b_ = make("Receiver", dir_b_);
    ASSERT_TRUE(a_ && b_);
    // One slot per pool and 1 MiB chunks keep the scripted receiver simple.
    ASSERT_TRUE(a_->set_setting("transfer.pool_base_workers", "1"));
    ASSERT_TRUE(a_->set_setting("transfer.chunk_size_mb", "1"));
    events_.emplace(a_->subscribe());
  }

  template <class T>
  auto run(asio::awaitable<T> task, std::chrono::milliseconds deadline = test::kCoroDeadline) {
    return test::run_coro(io_, std::move(task), deadline);
  }

  void TearDown() override {
    for (const auto& service : {a_, b_}) {
      if (!service) continue;
      EXPECT_TRUE(run(service->sender().engine_tasks()->close()));
      EXPECT_TRUE(run(service->session_manager()->close()));
      EXPECT_TRUE(run(service->discovery().close()));
    }
    io_.stop();
  }

  // The sender's transfer timings, fixed when it is built.
  virtual ServiceTimings sender_timings() const { return {}; }
  // Timings whose engine redials a broken slot after `step` each time.
  static ServiceTimings redialling_every(std::chrono::milliseconds step) {
    ServiceTimings timings;
    timings.pool_send.reconnect.backoff = {step, step, step, step};
    return timings;
  }

  std::shared_ptr<AppService> make(std::string name, test::TempDir& dir, ServiceTimings timings = {}) {
    ServiceOptions options = test::test_options();
    options.timings = std::move(timings);
    auto made = AppService::create(test::test_config(dir, std::move(name)),
                                   {io_.get_executor(), blocking_.get_executor()}, std::move(options));
    if (!made) {
      ADD_FAILURE() << made.error().debug();
      return nullptr;
    }
    return *made;
  }

  // A's session with B, B listening on a system-chosen loopback port.
  std::string connect() {
    auto port = run(b_->session_manager()->start_listener(0));
    EXPECT_TRUE(port && *port);
    DeviceInfo record;
    record.id = b_->identity().device_id;
    record.name = b_->identity().device_name;
    record.platform = Platform::Linux;
    record.ip = "127.0.0.1";
    record.port = port && *port ? **port : 0;
    record.fingerprint = b_->identity().fingerprint;
    auto session = run(a_->session_manager()->connect(record));
    EXPECT_TRUE(session && *session) << (session && !*session ? session->error().display() : "");
    return session && *session ? **session : std::string();
  }

  std::filesystem::path source_file(std::size_t size, const std::string& name = "report.bin") {
    const auto path = dir_a_ / name;
    std::ofstream out(path, std::ios::binary);
    const test::Bytes content = test::pattern(size);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }

  std::optional<MessageRecord> message(const std::string& id) {
    const std::vector<std::string> ids{id};
    auto found = a_->db()->get_messages_by_ids(ids);
    if (!found || found->empty()) return std::nullopt;
    return found->back();
  }
  std::string status_of(const std::string& id) {
    auto found = message(id);
    return found ? found->status : "";
  }
  std::string code_of(const std::string& id) {
    auto found = message(id);
    if (!found) return "";
    const auto payload = nlohmann::json::parse(found->payload_json);
    return payload.contains("error_reason") ? payload["error_reason"].value("code", "") : "";
  }
  std::shared_ptr<Transfer> context(const std::string& task_id) {
    return run(a_->registry().find_transfer(task_id)).value();
  }
  // Whether the intent row itself is stored: without one the lookup
  // rebuilds an intent from the offer payload, which carries no source time.
  bool has_intent(const std::string& message_id) {
    auto intent = a_->db()->find_sender_intent(message_id);
    return intent && intent->has_value() && (*intent)->source_mtime_ms != 0;
  }

  std::vector<AppEvent> drain_events() {
    std::vector<AppEvent> out;
    for (;;) {
      auto next = events_->try_recv();
      if (!next) return out;
      out.push_back(std::move(*next));
    }
  }

  // The first slot connection of A's pool that reaches B, a new slot or a
  // redialled one.
  asio::awaitable<std::optional<TlsStream>> take_slot(async::BroadcastReceiver<SessionEvent>& slots) {
    for (;;) {
      auto event = co_await async::with_timeout(slots.recv(), 5s);
      if (!event || !*event) co_return std::nullopt;
      if (const auto* slot = std::get_if<SessionEvent::PoolSlotConnected>(&(*event)->event)) {
        co_return co_await b_->session_manager()->take_worker_stream(slot->stream_id, slot->session_id,
                                                                     slot->device_id);
      }
      if (const auto* slot = std::get_if<SessionEvent::PoolSlotReattached>(&(*event)->event)) {
        co_return co_await b_->session_manager()->take_worker_stream(slot->stream_id, slot->session_id,
                                                                     slot->device_id);
      }
    }
  }

  // The next event of kind `E` on `events` within 5 s; none otherwise.
  template <class E>
  std::optional<E> next_event(async::BroadcastReceiver<SessionEvent>& events) {
    return run([&]() -> asio::awaitable<std::optional<E>> {
             for (;;) {
               auto event = co_await async::with_timeout(events.recv(), 5s);
               if (!event || !*event) co_return std::nullopt;
               if (const auto* wanted = std::get_if<E>(&(*event)->event)) co_return *wanted;
             }
           }())
        .value_or(std::nullopt);
  }

  // Runs until the predicate holds, the io_context doing the work.
  ::testing::AssertionResult until(std::string_view what, const std::function<bool()>& predicate) {
    return run(test::co_eventually(what, predicate))
        .value_or(::testing::AssertionFailure() << "the io_context stopped before " << what);
  }

  asio::io_context io_;
  asio::thread_pool blocking_{2};
  test::TempDir dir_a_;
  test::TempDir dir_b_;
  std::shared_ptr<AppService> a_;
  std::shared_ptr<AppService> b_;
  std::optional<async::BroadcastReceiver<AppEvent>> events_;
};

// --- texts --------------------------------------------------------------------------------

TEST_F(SendTest, TextIsSentThenStoredWithItsPreview) {
  const std::string session = connect();
  auto quote = nlohmann::json::object({{"id", "msg_1"}, {"text", "earlier"}});
  const std::string text(MAX_TEXT_BYTES, 'x');  // exactly at the limit
  auto sent = run(a_->sender().send_text(session, text, quote));
  ASSERT_TRUE(sent && *sent) << (sent ? sent->error().display() : "");
  const auto row = message(**sent);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "sent");
  EXPECT_EQ(row->msg_type, "text");
  EXPECT_EQ(row->direction, "outgoing");
  EXPECT_EQ(nlohmann::json::parse(row->payload_json), (nlohmann::json{{"quote", quote}, {"text", text}}));
  auto sessions = a_->db()->list_sessions();
  ASSERT_TRUE(sessions && sessions->size() == 1);
  EXPECT_EQ((*sessions)[0].last_message_preview, text);
  EXPECT_EQ((*sessions)[0].last_message_at, row->created_at);

  // A null quote is no quote.
  auto plain = run(a_->sender().send_text(session, "hi", nlohmann::json(nullptr)));
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(nlohmann::json::parse(message(**plain)->payload_json), (nlohmann::json{{"text", "hi"}}));
}

TEST_F(SendTest, RefusedOrUnwrittenTextsLeaveNothing) {
  // Too long is refused before the session is even looked up.
  auto too_long = run(a_->sender().send_text("no-such-session", std::string(MAX_TEXT_BYTES + 1, 'x'), std::nullopt));
  ASSERT_TRUE(too_long && !*too_long);
  EXPECT_EQ(too_long->error().kind(), ErrorKind::TextTooLong);
  auto no_session = run(a_->sender().send_text("no-such-session", "hi", std::nullopt));
  ASSERT_TRUE(no_session && !*no_session);
  EXPECT_EQ(no_session->error().kind(), ErrorKind::SessionNotReady);

  // A registered session whose connection cannot be written.
  const Identity peer = *Identity::generate_with_id("device_mute", "mute");
  auto acceptor = a_->identity().tls_acceptor();
  auto connector = peer.tls_connector();
  ASSERT_TRUE(acceptor && connector);
  auto pair = test::connect_tls_pair(io_, **acceptor, **connector);
  ASSERT_TRUE(pair.ok());
  pair.server->next_layer().shutdown(asio::socket_base::shutdown_send);
  DeviceInfo info;
  info.id = peer.device_id;
  info.name = peer.device_name;
  info.ip = "127.0.0.1";
  info.fingerprint = peer.fingerprint;
  SessionRegistration registration{TlsStream(std::move(*pair.server), TlsStream::Form::Server), info, Uuid::new_v4(),
                                   SessionSide::Inbound, std::nullopt};
  auto session = run(a_->session_manager()->register_session(std::move(registration)));
  ASSERT_TRUE(session && *session);
  auto unwritten = run(a_->sender().send_text(**session, "hi", std::nullopt));
  ASSERT_TRUE(unwritten && !*unwritten);
  const auto offered = run(a_->sender().send_file_offer(**session, source_file(10), std::nullopt));
  ASSERT_TRUE(offered && !*offered);

  auto rows = a_->db()->list_messages(**session, 50, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(a_->db()->list_sessions()->empty());
  EXPECT_TRUE(LiveMapForTests::empty(*a_));
}

// --- offers and acceptance ----------------------------------------------------------------

TEST_F(SendTest, FileOfferLeavesItsRowContextAndIntent) {
  const std::string session = connect();
  const auto path = source_file(3000);
  const std::string thumbnail = "data:image/png;base64,AAAA";  // sent, not cached
  auto offered = run(a_->sender().send_file_offer(session, path, thumbnail));
  ASSERT_TRUE(offered && *offered) << (offered ? offered->error().display() : "");
  const auto& [message_id, task_id] = **offered;
  EXPECT_TRUE(message_id.starts_with("msg_") && task_id.starts_with("task_"));

  const auto row = message(message_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "pending_accept");
  EXPECT_EQ(row->msg_type, "file");
  EXPECT_EQ(
      nlohmann::json::parse(row->payload_json),
      (nlohmann::json{
          {"file_name", "report.bin"}, {"file_size", 3000}, {"task_id", task_id}, {"source_path", path.string()}}));
  EXPECT_EQ(a_->db()->list_sessions()->at(0).last_message_preview, "[report.bin]");

  const auto ctx = context(task_id);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->state.load(), State::pending());
  EXPECT_EQ(ctx->message_id, message_id);
  EXPECT_EQ(ctx->kind.send()->file_size, 3000u);

  auto intent = a_->db()->find_sender_intent(message_id);
  ASSERT_TRUE(intent && *intent);
  EXPECT_EQ((*intent)->task_id, task_id);
  EXPECT_EQ((*intent)->source_size_bytes, 3000u);
  EXPECT_GT((*intent)->source_mtime_ms, 0u);
  EXPECT_FALSE((*intent)->meta.thumbnail_path);

  auto missing = run(a_->sender().send_file_offer(session, dir_a_ / "gone.bin", std::nullopt));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().kind(), ErrorKind::Io);
}

// A thumbnail at the offer's cap goes with it; one past the cap would make a
// frame every receiver skips, so the offer goes without it.
TEST_F(SendTest, AThumbnailPastTheOfferCapIsLeftOutOfTheOffer) {
  const std::string session = connect();
  auto arrivals = b_->session_manager()->subscribe();
  const std::string prefix = "data:image/jpeg;base64,";
  const std::string at_cap = prefix + std::string(OFFER_THUMBNAIL_MAX_TEXT_BYTES - prefix.size(), 'A');
  for (const std::string& thumbnail : {at_cap, at_cap + "AAAA"}) {
    auto offered = run(a_->sender().send_file_offer(session, source_file(10), thumbnail));
    ASSERT_TRUE(offered && *offered) << (offered ? offered->error().display() : "");
    auto wire = run([&]() -> asio::awaitable<std::optional<nlohmann::json>> {
      for (;;) {
        auto event = co_await async::with_timeout(arrivals.recv(), test::scaled(20s));
        if (!event || !*event) co_return std::nullopt;
        const auto* message = (*event)->get<SessionEvent::MessageReceived>();
        if (message != nullptr && message->envelope.type == MessageType::File) co_return message->envelope.payload;
      }
    }());
    ASSERT_TRUE(wire && *wire) << thumbnail.size();
    EXPECT_EQ((*wire)->contains("thumbnail"), thumbnail.size() <= OFFER_THUMBNAIL_MAX_TEXT_BYTES) << thumbnail.size();
  }
}

TEST_F(SendTest, AcceptanceAdmitsQueuesOrSkips) {
  const std::string session = connect();
  // Three running sends fill the default limit of 3.
  for (int i = 0; i < 3; ++i) {
    auto busy =
        Transfer::new_send("task_busy" + std::to_string(i), "msg_busy", session, "/nowhere", "x", 1, std::nullopt);
    ASSERT_TRUE(busy->try_transition(State::pending(), State::active()));
    test::put_live(*a_, busy);
  }
  auto offered = run(a_->sender().send_file_offer(session, source_file(10), std::nullopt));
  ASSERT_TRUE(offered && *offered);
  const std::string task_id = (*offered)->second;
  drain_events();

  auto queued = run(a_->sender().handle_file_accepted(task_id));
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ(**queued, FileAcceptOutcome::Queued);
  EXPECT_EQ(context(task_id)->state.load(), State::pending());
  bool saw_position_1 = false;
  for (const auto& event : drain_events()) {
    if (const auto* q = std::get_if<AppEvent::TaskQueued>(&event.event)) {
      saw_position_1 = q->task_id == task_id && q->position == 1;
    }
  }
  EXPECT_TRUE(saw_position_1);

  auto unknown = run(a_->sender().handle_file_accepted("task_unknown"));
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_EQ(**unknown, FileAcceptOutcome::Skipped);

  // One send ends: the drain loop admits the queued one through the same path.
  a_->sender().install_send_dispatch();
  a_->registry().init_drain_task();
  test::drop_live(*a_, "task_busy0");
  a_->registry().notify_drain();
  ASSERT_TRUE(until("the context Active", [&] { return context(task_id)->state.load() == State::active(); }));
  // The status follows the state's change.
  EXPECT_TRUE(until("the row sending", [&] { return status_of((*offered)->first) == "sending"; }))
      << status_of((*offered)->first);
  // A second acceptance of a running send starts nothing.
  auto again = run(a_->sender().handle_file_accepted(task_id));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, FileAcceptOutcome::Queued) << "at the limit again, it is queued, never started twice";
}

TEST_F(SendTest, AFailedStartAfterAcceptanceEndsTheContext) {
  const std::string session = connect();
  const auto path = source_file(10);
  auto offered = run(a_->sender().send_file_offer(session, path, std::nullopt));
  ASSERT_TRUE(offered && *offered);
  const auto [message_id, task_id] = **offered;
  std::filesystem::remove(path);

  auto started = run(a_->sender().handle_file_accepted(task_id));
  ASSERT_TRUE(started && !*started);
  EXPECT_EQ(started->error().kind(), ErrorKind::FileWriteFailed);
  EXPECT_FALSE(context(task_id)) << "no Active context is left holding an admission slot";
  EXPECT_EQ(status_of(message_id), "failed");
  EXPECT_EQ(run(a_->registry().live_task_count()).value(), 0u);
  EXPECT_TRUE(has_intent(message_id)) << "kept for a retry";
}

// A send ended (its peer cancelled, its session dropped) between its
// admission and the admission's "sending" keeps the status its ending
// wrote, and the page is never told "sending" after it.
TEST_F(SendTest, ASendEndedAsItIsAdmittedKeepsItsEndingsStatus) {
  const std::string session = connect();
  auto offered = run(a_->sender().send_file_offer(session, source_file(10), std::nullopt));
  ASSERT_TRUE(offered && *offered);
  const auto [message_id, task_id] = **offered;
  const auto ctx = context(task_id);
  ASSERT_TRUE(ctx);

  std::optional<api::MessagePayloadGuard> held(api::lock_message_payload(message_id));
  std::future<void> accepting =
      std::async(std::launch::async, [&] { (void)run(a_->sender().handle_file_accepted(task_id)); });
  ASSERT_TRUE(until("the send admitted", [&] { return ctx->state.load() == State::active(); }));
  // The ending as the peer's cancel makes it: the state, then its row.
  ASSERT_TRUE(end_transfer(*ctx, TerminalReason::CancelledByPeer, "test"));
  ASSERT_TRUE(TransferRegistry::store_status_without_event(*a_->db(), message_id, MessageStatus::CancelledByPeer));
  drain_events();
  held.reset();
  accepting.get();
  EXPECT_EQ(status_of(message_id), "cancelled_by_peer");
  for (const auto& event : drain_events()) {
    if (const auto* updated = std::get_if<AppEvent::MessageUpdated>(&event.event)) {
      EXPECT_NE(updated->status, "sending") << "announced after the send had ended";
    }
  }
}

// --- the single-file send and its end -----------------------------------------------------

class SingleFileSendTest : public SendTest {
 protected:
  struct Offer {
    std::string message_id;
    std::string task_id;
  };
  Offer offer_and_accept(std::size_t size) {
    const std::string session = connect();
    auto offered = run(a_->sender().send_file_offer(session, source_file(size), std::nullopt));
    EXPECT_TRUE(offered && *offered);
    Offer offer{(*offered)->first, (*offered)->second};
    auto started = run(a_->sender().handle_file_accepted(offer.task_id));
    EXPECT_TRUE(started && *started && **started == FileAcceptOutcome::Started);
    return offer;
  }
  // Serves the send's slot up to its first chunk, which is never acknowledged.
  std::optional<bool> take_one_chunk_unacknowledged(async::BroadcastReceiver<SessionEvent>& slots,
                                                    std::optional<TlsStream>& stream) {
    return run([&]() -> asio::awaitable<bool> {
      stream = co_await take_slot(slots);
      if (!stream) co_return false;
      test::ScriptedReceiver receiver{*stream};
      if (!co_await receiver.answer_ping()) co_return false;
      const auto begin = co_await receiver.begin_file();
      co_await receiver.assign(test::ScriptedReceiver::share_of(begin, MIB));
      (void)co_await receiver.chunk();
      co_return true;
    }());
  }
  ::testing::AssertionResult ended_with(const Offer& offer, const std::string& status) {
    return until("the row's status and no context",
                 [&] { return status_of(offer.message_id) == status && !test::is_live(*a_, offer.task_id); });
  }
};

TEST_F(SingleFileSendTest, CompletesWhenEveryChunkIsAcknowledged) {
  auto slots = b_->session_manager()->subscribe();
  const Offer offer = offer_and_accept(3000);
  EXPECT_EQ(status_of(offer.message_id), "sending");
  test::Bytes received;
  auto served = run([&]() -> asio::awaitable<bool> {
    auto stream = co_await take_slot(slots);
    if (!stream) co_return false;
    test::ScriptedReceiver receiver{*stream};
    co_await receiver.serve_file(MIB, received);
    co_return true;
  }());
  ASSERT_TRUE(served && *served);
  EXPECT_EQ(received, test::pattern(3000));
  ASSERT_TRUE(ended_with(offer, "completed"));
  EXPECT_FALSE(has_intent(offer.message_id));
  bool saw_complete_progress = false;
  for (const auto& event : drain_events()) {
    if (const auto* p = std::get_if<AppEvent::TransferProgress>(&event.event)) {
      saw_complete_progress |= p->progress.task_id == offer.task_id && p->progress.bytes_sent == 3000;
    }
  }
  EXPECT_TRUE(saw_complete_progress);
}

TEST_F(SingleFileSendTest, UserCancelEndsCancelledWithoutIntent) {
  auto slots = b_->session_manager()->subscribe();
  const Offer offer = offer_and_accept(3000);
  std::optional<TlsStream> stream;
  auto chunk_seen = take_one_chunk_unacknowledged(slots, stream);
  ASSERT_TRUE(chunk_seen && *chunk_seen);
  // A repeated acceptance at the limit leaves a queued request behind...
  ASSERT_TRUE(a_->set_setting("transfer.max_concurrent_tasks", "1"));
  auto repeated = run(a_->sender().handle_file_accepted(offer.task_id));
  ASSERT_TRUE(repeated && *repeated && **repeated == FileAcceptOutcome::Queued);
  // ...which the cancel takes away. What a user cancel does to the context:
  const auto ctx = context(offer.task_id);
  ASSERT_TRUE(ctx && ctx->enter_terminal(TerminalReason::CancelledByLocal));
  ctx->cancel.cancel();
  ASSERT_TRUE(ended_with(offer, "cancelled"));
  EXPECT_EQ(code_of(offer.message_id), "USER_CANCELLED");
  EXPECT_FALSE(has_intent(offer.message_id));
  EXPECT_EQ(run(a_->registry().task_queue().size()).value(), 0u);
}

TEST_F(SingleFileSendTest, ShutdownEndsASendInFlightAndLeavesNoTaskRunning) {
  auto slots = b_->session_manager()->subscribe();
  const Offer offer = offer_and_accept(3000);
  std::optional<TlsStream> stream;
  auto chunk_seen = take_one_chunk_unacknowledged(slots, stream);  // the send stays in flight
  ASSERT_TRUE(chunk_seen && *chunk_seen);
  EXPECT_EQ(a_->sender().send_tasks()->active(), 2u) << "the send and its watchdog";
  ASSERT_TRUE(run(a_->close()));
  EXPECT_EQ(a_->sender().send_tasks()->active(), 0u);
  EXPECT_EQ(a_->folder_sender().folder_tasks()->active(), 0u);
  EXPECT_EQ(a_->sender().engine_tasks()->active(), 0u);
}

// The peer pauses the send with its last chunk on the way, and that chunk
// is acknowledged while paused: the send stays live, paused, for the
// pause's end to settle it.
class SendAcknowledgedWhilePausedTest : public SingleFileSendTest {
 protected:
  Offer acknowledge_while_paused() {
    auto slots = b_->session_manager()->subscribe();
    const Offer offer = offer_and_accept(3000);
    std::optional<TlsStream> stream;
    auto chunk_seen = take_one_chunk_unacknowledged(slots, stream);
    EXPECT_TRUE(chunk_seen && *chunk_seen);
    ctx_ = context(offer.task_id);
    EXPECT_TRUE(ctx_);
    if (!ctx_ || !stream) return offer;
    EXPECT_TRUE(run(a_->control().handle_inbound_pause(ctx_->session_id, {offer.task_id}, PauseReason::ScreenLocked)));
    EXPECT_EQ(status_of(offer.message_id), "paused_peer");
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
      test::ScriptedReceiver receiver{*stream};
      co_await receiver.ack(0);
    }()));
    EXPECT_TRUE(until("every chunk acknowledged", [&] {
      for (const auto& event : drain_events()) {
        if (const auto* p = std::get_if<AppEvent::TransferProgress>(&event.event)) {
          if (p->progress.task_id == offer.task_id && p->progress.completed_chunks == p->progress.total_chunks) {
            return true;
          }
        }
      }
      return false;
    }));
    stream_ = std::move(stream);
    return offer;
  }
  std::shared_ptr<Transfer> ctx_;
  std::optional<TlsStream> stream_;
};

TEST_F(SendAcknowledgedWhilePausedTest, TheResumeEndsItCompleted) {
  const Offer offer = acknowledge_while_paused();
  ASSERT_TRUE(ctx_);
  ASSERT_TRUE(run(a_->control().handle_inbound_resume(ctx_->session_id, {offer.task_id})));
  EXPECT_TRUE(ended_with(offer, "completed")) << status_of(offer.message_id);
  EXPECT_EQ(ctx_->state.load(), State::terminal_with(TerminalReason::Completed));
  EXPECT_FALSE(has_intent(offer.message_id));
}

TEST_F(SendAcknowledgedWhilePausedTest, ACancelOfThePausedSendEndsItCancelled) {
  const Offer offer = acknowledge_while_paused();
  ASSERT_TRUE(ctx_);
  auto cancelled = run(a_->control().cancel_paused_task(offer.task_id));
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_TRUE(ended_with(offer, "cancelled")) << status_of(offer.message_id);
  EXPECT_TRUE(until("the watchdog let the send go", [&] { return a_->sender().send_tasks()->active() == 0; }));
}

class SendStallTest : public SingleFileSendTest {
 protected:
  // The steps up to the pause must come before even the soft limit, also on
  // a loaded machine.
  ServiceTimings sender_timings() const override {
    ServiceTimings timings;
    timings.send_stall = SendStallLimits{.soft_ms = static_cast<std::uint64_t>(test::kMustNotFire.count()),
                                         .hard_ms = 2 * static_cast<std::uint64_t>(test::kMustNotFire.count())};
    return timings;
  }
};

TEST_F(SendStallTest, AStallIsWarnedThenInterruptedButPausedTimeNeverCounts) {
  test::ScopedLogLevel debug(spdlog::level::debug);
  test::LogCapture logs;
  auto slots = b_->session_manager()->subscribe();
  const Offer offer = offer_and_accept(3000);
  std::optional<TlsStream> stream;
  auto chunk_seen = take_one_chunk_unacknowledged(slots, stream);
  ASSERT_TRUE(chunk_seen && *chunk_seen);

  // Paused: tick after tick goes by well past the hard limit without a cancel.
  const auto ctx = context(offer.task_id);
  ASSERT_TRUE(ctx && ctx->state.try_enter_paused_local(PauseReason::ScreenLocked));
  const auto paused_ticks = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.lines())
      n += line.text.find("paused, not counting towards a stall") != std::string::npos;
    return n;
  };
  // A watchdog tick leaves no other trace than its debug line: the count of
  // them is how the test knows the hard limit has passed.
  const SendStallLimits& limits = a_->sender().send_stall_limits();
  const std::size_t ticks_past_the_limit = limits.hard_ms / static_cast<std::uint64_t>(limits.tick().count()) + 1;
  ASSERT_TRUE(until("paused ticks past the hard limit", [&] { return paused_ticks() >= ticks_past_the_limit; }));
  EXPECT_FALSE(ctx->cancel.is_cancelled());
  EXPECT_TRUE(ctx->state.load().is_paused());
  const auto stalled_events = [&] {
    std::size_t n = 0;
    for (const auto& event : drain_events()) n += std::holds_alternative<AppEvent::TransferStalled>(event.event);
    return n;
  };
  EXPECT_EQ(stalled_events(), 0u) << "not even warned while paused";

  // Running again, the stall is warned once and then ends the send.
  ASSERT_TRUE(ctx->state.try_resume_to_active());
  ASSERT_TRUE(ended_with(offer, "interrupted"));
  EXPECT_EQ(code_of(offer.message_id), "STALL_TIMEOUT");
  EXPECT_TRUE(ctx->cancel.is_cancelled());
  EXPECT_TRUE(has_intent(offer.message_id)) << "kept for a retry";
  EXPECT_EQ(stalled_events(), 1u);
}

// The watchdog on a clock of the test's: it looks only when the test moves
// the clock on, or when the send's progress or state changes.
class SendStallClockTest : public SingleFileSendTest, public ::testing::WithParamInterface<bool> {
 protected:
  ServiceTimings sender_timings() const override {
    ServiceTimings timings;
    timings.send_stall.clock = clock_;
    return timings;
  }
  // Waits until the watchdog has looked once more after `change` (moving
  // the clock on by at least one tick, or changing the context's state).
  ::testing::AssertionResult looked_after(const std::function<void()>& change) {
    const int sleeping = clock_->sleeps();
    change();
    return until("the watchdog's next look", [&] { return clock_->sleeps() > sleeping; });
  }
  std::size_t stalled_events() {
    std::size_t n = 0;
    for (const auto& event : drain_events()) n += std::holds_alternative<AppEvent::TransferStalled>(event.event);
    return n;
  }

  const std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
};

// A receiver that takes the file and never acknowledges a byte: the send's
// running time adds up across the network-unstable pauses that silence
// brings about and their resumes, and two minutes of it end the send
// "interrupted" with STALL_TIMEOUT, whether it runs at that moment or waits
// for the network.
TEST_P(SendStallClockTest, TwoMinutesOfRunningTimeWithoutAnAckEndTheSendAcrossItsPauses) {
  using std::chrono::seconds;
  const bool ends_paused = GetParam();
  auto slots = b_->session_manager()->subscribe();
  const Offer offer = offer_and_accept(3000);
  std::optional<TlsStream> stream;
  auto chunk_seen = take_one_chunk_unacknowledged(slots, stream);
  ASSERT_TRUE(chunk_seen && *chunk_seen);
  const auto ctx = context(offer.task_id);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(until("the watchdog waits", [&] { return clock_->sleeps() > 0; }));
  const SendStallLimits limits;
  const auto tick = limits.tick();
  const auto soft = std::chrono::milliseconds(limits.soft_ms);
  const auto hard = std::chrono::milliseconds(limits.hard_ms);
  const auto network_pause = [&] {
    ASSERT_TRUE(ctx->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable));
  };

  // Warned at the soft limit; then paused for the network, three ticks long.
  ASSERT_TRUE(looked_after([&] { clock_->advance(soft); }));
  EXPECT_EQ(stalled_events(), 1u);
  ASSERT_TRUE(looked_after(network_pause));
  ASSERT_TRUE(looked_after([&] { clock_->advance(3 * tick); }));
  ASSERT_TRUE(looked_after([&] { ASSERT_TRUE(ctx->state.try_resume_to_active()); }));
  // Resumed: a second short of the hard limit, counting the time before the pause.
  ASSERT_TRUE(looked_after([&] { clock_->advance(hard - soft - seconds(1)); }));
  EXPECT_FALSE(ctx->cancel.is_cancelled());
  EXPECT_EQ(ctx->state.load(), State::active());

  if (ends_paused) {
    // The last second runs out as the link goes again.
    clock_->advance(seconds(1));
    network_pause();
  } else {
    clock_->advance(tick);
  }
  ASSERT_TRUE(ended_with(offer, "interrupted")) << status_of(offer.message_id);
  EXPECT_EQ(code_of(offer.message_id), "STALL_TIMEOUT");
  EXPECT_EQ(ctx->state.load(), State::terminal_with(TerminalReason::SessionDropped));
  EXPECT_TRUE(has_intent(offer.message_id)) << "kept for a retry";
  EXPECT_EQ(stalled_events(), 0u) << "warned once";
}

INSTANTIATE_TEST_SUITE_P(RunningOrPausedAtTheEnd, SendStallClockTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "PausedForTheNetwork" : "Running"); });

// Redials that give up at once.
class FastRedialSendTest : public SingleFileSendTest {
 protected:
  ServiceTimings sender_timings() const override { return redialling_every(1ms); }
};

TEST_F(FastRedialSendTest, AStreamDeathEndsInterruptedDeviceUnreachable) {
  auto slots = b_->session_manager()->subscribe();
  const Offer offer = offer_and_accept(3000);
  auto closed = run([&]() -> asio::awaitable<bool> {
    auto stream = co_await take_slot(slots);
    if (!stream) co_return false;
    test::ScriptedReceiver receiver{*stream};
    if (!co_await receiver.answer_ping()) co_return false;
    (void)co_await receiver.begin_file();
    stream.reset();  // the receiver goes away mid-file
    co_return true;
  }());
  ASSERT_TRUE(closed && *closed);
  ASSERT_TRUE(ended_with(offer, "interrupted"));
  EXPECT_EQ(code_of(offer.message_id), "DEVICE_UNREACHABLE");
  EXPECT_TRUE(has_intent(offer.message_id));
}

// The peer closed the idle slot after the first file (as a receiver does
// when it stops a transfer mid-frame): the next file's ping finds the slot
// dead, and the send goes on over the redialled slot.
TEST_F(FastRedialSendTest, ADeadIdleSlotIsRedialledAndTheNextFileCompletes) {
  auto slots = b_->session_manager()->subscribe();
  auto serve_one = [&](test::Bytes& received) {
    return run([&]() -> asio::awaitable<bool> {
      auto stream = co_await take_slot(slots);
      if (!stream) co_return false;
      test::ScriptedReceiver receiver{*stream};
      co_await receiver.serve_file(MIB, received);
      co_return true;  // the slot's stream closes here
    }());
  };
  const Offer first = offer_and_accept(3000);
  test::Bytes first_bytes;
  ASSERT_TRUE(serve_one(first_bytes).value_or(false));
  ASSERT_TRUE(ended_with(first, "completed"));

  auto a_slots = a_->session_manager()->subscribe();
  const Offer second = offer_and_accept(3000);
  test::Bytes second_bytes;
  ASSERT_TRUE(serve_one(second_bytes).value_or(false));
  EXPECT_EQ(second_bytes, test::pattern(3000));
  ASSERT_TRUE(ended_with(second, "completed"));
  const auto redialled = next_event<SessionEvent::SlotReconnected>(a_slots);
  ASSERT_TRUE(redialled) << "the second file went over the slot's redial";
  EXPECT_EQ(redialled->slot_index, 0);
}

// The slot breaks mid-file around the time the send is paused (as a mass
// redial does): no failure either way, and the resume sends the chunks
// still missing over the redialled slot.
class SlotLostAroundAPauseTest : public SingleFileSendTest {
 protected:
  ServiceTimings sender_timings() const override { return redialling_every(100ms); }

  // `pause_first`: the pause comes before chunk 0's acknowledgement (chunk 1
  // is already on the wire), so the slot stops for it before chunk 2 and
  // keeps a stream that died right after (its ping fails at the resume, and
  // the send tries once more); otherwise the slot
  // has seen its stream die and is being redialled when the pause comes,
  // and the send waits out the pause instead of failing.
  void lose_the_slot(bool pause_first) {
    test::LogCapture logs;
    auto slots = b_->session_manager()->subscribe();
    auto a_slots = a_->session_manager()->subscribe();
    const Offer offer = offer_and_accept(3 * MIB);
    const auto ctx = context(offer.task_id);
    ASSERT_TRUE(ctx);
    const auto pause = [&] { return ctx->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable); };
    auto broke = run([&]() -> asio::awaitable<bool> {
      auto stream = co_await take_slot(slots);
      if (!stream) co_return false;
      test::ScriptedReceiver receiver{*stream};
      if (!co_await receiver.answer_ping()) co_return false;
      const auto begin = co_await receiver.begin_file();
      co_await receiver.assign(test::ScriptedReceiver::share_of(begin, MIB));
      (void)co_await receiver.chunk();
      if (pause_first) {
        // Chunk 1 goes out ahead of chunk 0's ack: both are acked, and the
        // slot, finding the pause before chunk 2, closes the file and keeps
        // its stream, which dies right after.
        (void)co_await receiver.chunk();
        if (!pause()) co_return false;
        co_await receiver.ack(0);
        co_await receiver.ack(1);
        const EndFile stopped = co_await receiver.end_file();
        if (stopped.ok) co_return false;
        stream.reset();
        co_return true;
      }
      co_await receiver.ack(0);
      stream.reset();  // the link goes
      co_return true;
    }());
    ASSERT_TRUE(broke && *broke);
    if (!pause_first) {
      // Paused only once the slot has failed, while its redial is on.
      ASSERT_TRUE(next_event<SessionEvent::SlotReconnecting>(a_slots));
      ASSERT_TRUE(pause());
    }
    // The send task's own step, which leaves no other trace: its engine call
    // returned and it waits for the resume.
    ASSERT_TRUE(until("the paused send stopped", [&] { return logs.contains("send stopped while paused"); }));
    EXPECT_EQ(status_of(offer.message_id), "sending") << "the break is not written as a failure";
    EXPECT_TRUE(test::is_live(*a_, offer.task_id));

    ASSERT_TRUE(ctx->state.try_resume_to_active());
    std::optional<TlsStream> redialled;
    ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
                  redialled = co_await take_slot(slots);
                  co_return redialled.has_value();
                }())
                    .value_or(false));
    auto served = run([&]() -> asio::awaitable<bool> {
      test::ScriptedReceiver receiver{*redialled};
      if (!co_await receiver.answer_ping()) co_return false;
      const auto begin = co_await receiver.begin_file();
      const WorkerAssignment missing{begin.task_id, begin.file_size, MIB,
                                     pause_first ? std::vector<std::uint64_t>{2} : std::vector<std::uint64_t>{1, 2}};
      co_await receiver.assign(missing);
      for (const std::uint64_t index : missing.chunks) {
        const test::SeenChunk seen = co_await receiver.chunk();
        EXPECT_EQ(seen.meta.chunk_index, index);
        co_await receiver.ack(index);
      }
      const EndFile end = co_await receiver.end_file();
      co_return end.ok;
    }());
    ASSERT_TRUE(served && *served);
    ASSERT_TRUE(ended_with(offer, "completed"));
    // Which way the send took after the resume shows only in its log.
    EXPECT_EQ(logs.contains("trying once more on the redialled slots"), pause_first);
  }
};

TEST_F(SlotLostAroundAPauseTest, BrokenBeforeThePause) { lose_the_slot(false); }
TEST_F(SlotLostAroundAPauseTest, BrokenWhileStoppedForThePause) { lose_the_slot(true); }

// --- pieces -------------------------------------------------------------------------------

TEST(SendPieces, InitialProgressAndTimes) {
  const auto resumed = initial_file_progress("t", 10'485'760, 2 * MIB, 5'242'880);
  EXPECT_EQ(resumed.total_chunks, 5u);
  EXPECT_EQ(resumed.completed_chunks, 2u);
  EXPECT_EQ(resumed.bytes_sent, 5'242'880u);
  EXPECT_EQ(initial_file_progress("t", 100, MIB, 500).bytes_sent, 100u) << "cut to the file size";
  const auto empty = initial_file_progress("t", 0, MIB, 0);
  EXPECT_EQ(empty.total_chunks, 1u);
  EXPECT_EQ(empty.completed_chunks, 0u);

  EXPECT_EQ(system_time_to_unix_ms(std::nullopt), 0u);
  EXPECT_EQ(system_time_to_unix_ms(SystemTime{} - 1s), 0u);
  EXPECT_EQ(system_time_to_unix_ms(SystemTime{} + 1500999us), 1500u);
  EXPECT_EQ((SendStallLimits{}.tick()), 15'000ms);
  EXPECT_EQ((SendStallLimits{.soft_ms = 200, .hard_ms = 400}.tick()), 100ms);
}

// The wait for a pool's redials after a failed engine call: it returns when
// the pool says a redial ended and nothing is left Reconnecting, or when the
// context stops being Active, and never looks on a clock of its own.
TEST(SendPieces, TheRedialWaitWakesOnThePoolAndTheContextOnly) {
  async::Runtime runtime{{.io_threads = 2, .blocking_threads = 1}};
  using worker_pool::SlotState;
  struct Case {
    std::string name;
    std::function<void(Transfer&, worker_pool::WorkerPool&, worker_pool::SlotCell&)> change;
  };
  const auto set_state = [&runtime](worker_pool::SlotCell& cell, SlotState state) {
    ASSERT_TRUE(test::run_coro(runtime, [&]() -> asio::awaitable<void> {
      auto guard = co_await cell.mutex.lock();
      cell.slot.state = state;
    }()));
  };
  const std::vector<Case> cases{
      {"the redial ends",
       [&](Transfer&, worker_pool::WorkerPool& pool, worker_pool::SlotCell& cell) {
         set_state(cell, SlotState::Idle);
         pool.note_slot_change();
       }},
      {"the context pauses",
       [](Transfer& context, worker_pool::WorkerPool&, worker_pool::SlotCell&) {
         ASSERT_TRUE(context.state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable));
       }},
      {"the context ends", [](Transfer& context, worker_pool::WorkerPool&, worker_pool::SlotCell&) {
         ASSERT_TRUE(end_transfer(context, TerminalReason::CancelledByLocal, "test"));
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<worker_pool::WorkerPool>("sess", worker_pool::DIRECTION_OUTGOING,
                                                          worker_pool::PoolConfig{}, 0);
    const auto context = Transfer::new_send("task_1", "msg_1", "sess", "/tmp/a.bin", "a.bin", 10, std::nullopt);
    ASSERT_TRUE(context->try_transition(State::pending(), State::active()));
    EXPECT_TRUE(test::run_coro(runtime, wait_out_redials(*context, *pool))) << "nothing redialled: no wait";

    worker_pool::PoolSlot redialling;
    redialling.state = SlotState::Reconnecting;
    auto cell = test::run_coro(runtime, pool->add_slot(std::move(redialling)));
    ASSERT_TRUE(cell && *cell);
    auto waiting =
        std::async(std::launch::async, [&] { return test::run_coro(runtime, wait_out_redials(*context, *pool)); });
    ASSERT_TRUE(EVENTUALLY(pool->slot_change_waiters() == 1));
    if (c.name == "the redial ends") {
      // The slot is back, but the pool has not said so: the wait does not
      // find out by looking again (a poll would have, several times over).
      set_state(**cell, SlotState::Idle);
      ASSERT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
      EXPECT_EQ(pool->slot_change_waiters(), 1u);
      set_state(**cell, SlotState::Reconnecting);
    }
    c.change(*context, *pool, **cell);
    ASSERT_EQ(waiting.wait_for(test::kEventuallyBound), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
  }
}

}  // namespace
}  // namespace varrowick
