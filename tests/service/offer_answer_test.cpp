// A peer that answers an offer the instant it arrives: the sender runs its
// real event bridge, the peer is scripted on a bare session manager over
// loopback TLS. It answers every file offer at once ("file_accept" or
// "file_reject") and serves the accepted files on its worker slots; every
// round must end in a final status, and the sender never answers with a
// "file_cancel" (which is what it does for an answer it cannot place).

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/task_group.hpp"
#include "core/envelope.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/core/parallel_transfer/scripted_receiver.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/support/bytes.hpp"

namespace varrowick {
namespace {

using test::MIB;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::run_coro;

constexpr int ROUNDS = 200;

enum class Answer { Accept, Reject, Ignore };

class InstantAnswerTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    sender_ = make_service(test::test_config(dir, "Sender"));
    peer_ = make_service(test::test_config(peer_dir_, "Peer"));
    ASSERT_TRUE(sender_ && peer_);
    // One slot and 1 MiB chunks: each small file is one chunk on one slot.
    ASSERT_TRUE(sender_->set_setting("transfer.pool_base_workers", "1"));
    ASSERT_TRUE(sender_->set_setting("transfer.chunk_size_mb", "1"));
    ASSERT_TRUE(run_coro(runtime, sender_->start()).value_or(fail(error::Protocol{"start"})));
    bridge_.emplace(runtime, sender_);

    auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(peer_->session_manager()->subscribe());
    peer_tasks_.spawn([this, events]() -> asio::awaitable<void> {
      for (;;) {
        auto event = co_await events->recv();
        if (event) co_await on_peer_event(std::move(event->event));
      }
    });
    auto port = run_coro(runtime, peer_->session_manager()->start_listener(0));
    ASSERT_TRUE(port && *port);
    DeviceInfo record;
    record.id = peer_->identity().device_id;
    record.name = "Peer";
    record.platform = Platform::Linux;
    record.ip = "127.0.0.1";
    record.port = **port;
    record.fingerprint = peer_->identity().fingerprint;
    auto session = run_coro(runtime, sender_->session_manager()->connect(record));
    ASSERT_TRUE(session && *session);
    session_ = **session;
  }

  void TearDown() override {
    bridge_.reset();
    (void)run_coro(runtime, peer_tasks_.close());
    for (auto& service : {sender_, peer_}) {
      if (!service) continue;
      (void)run_coro(runtime, service->sender().engine_tasks()->close());
      (void)run_coro(runtime, service->session_manager()->close());
      (void)run_coro(runtime, service->discovery().close());
    }
  }

  asio::awaitable<void> on_peer_event(SessionEvent::Variant event) {
    if (auto* message = std::get_if<SessionEvent::MessageReceived>(&event)) {
      const json::Value& payload = message->envelope.payload;
      if (!payload.is_object()) co_return;
      if (message->envelope.type == MessageType::System) {
        if (payload.value("action", "") == "file_cancel") ++cancels_;
        co_return;
      }
      if (message->envelope.type != MessageType::File) co_return;
      // A retried offer is accepted; a first offer gets the answer of the
      // round.
      Answer answer = payload.value("auto_accept", false) ? Answer::Accept : answer_.load();
      if (answer == Answer::Ignore) co_return;
      std::string action = answer == Answer::Accept ? "file_accept" : "file_reject";
      (void)co_await peer_->session_manager()->send_system_message(message->session_id, std::move(action),
                                                                   payload.value("task_id", ""));
    } else if (auto* slot = std::get_if<SessionEvent::PoolSlotConnected>(&event)) {
      auto stream =
          co_await peer_->session_manager()->take_worker_stream(slot->stream_id, slot->session_id, slot->device_id);
      if (stream) peer_tasks_.spawn(serve(std::move(*stream)));
    }
  }

  // Serves one file after another on a slot until the sender closes it.
  asio::awaitable<void> serve(TlsStream stream) {
    test::ScriptedReceiver receiver{stream};
    test::Bytes file;
    for (;;) {
      auto ping = co_await stream.read_frame();
      if (!ping || ping->size() < 9 || (*ping)[0] != envelope::TAG_POOL_PING) co_return;
      auto nonce = envelope::decode_pool_ping_pong(std::span(*ping).subspan(1));
      co_await receiver.send_raw(envelope::build_pool_pong(nonce ? *nonce : 0));
      const BeginFile begin = co_await receiver.begin_file();
      const WorkerAssignment share = test::ScriptedReceiver::share_of(begin, MIB);
      co_await receiver.assign(share);
      for (const std::uint64_t index : share.chunks) {
        (void)co_await receiver.chunk();
        co_await receiver.ack(index);
      }
      (void)co_await receiver.end_file();
    }
  }

  fs::path source(int round) {
    const fs::path path = dir / ("round" + std::to_string(round) + ".bin");
    std::ofstream(path, std::ios::binary) << std::string(100 + static_cast<std::size_t>(round), 'x');
    return path;
  }

  std::string status_of(const std::string& message_id) {
    auto rows = sender_->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  }
  std::shared_ptr<Transfer> context(const std::string& task_id) {
    return run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr);
  }
  // The row reads `status` and the task's context is gone.
  bool ends(const std::string& message_id, const std::string& task_id, const std::string& status) {
    return EVENTUALLY(status_of(message_id) == status && !context(task_id));
  }

  std::pair<std::string, std::string> offer(int round) {
    auto offered = run_coro(runtime, sender_->sender().send_file_offer(session_, source(round), std::nullopt));
    EXPECT_TRUE(offered && *offered);
    return offered && *offered ? **offered : std::pair<std::string, std::string>{};
  }

  // Every round of `answer` ends in `final_status`; stops at the first
  // round that does not.
  void rounds(Answer answer, const std::string& final_status) {
    answer_ = answer;
    for (int round = 0; round < ROUNDS; ++round) {
      const auto [message_id, task_id] = offer(round);
      ASSERT_TRUE(ends(message_id, task_id, final_status)) << "round " << round << " reads " << status_of(message_id);
    }
    EXPECT_EQ(cancels_.load(), 0);
  }

  test::TempDir peer_dir_;
  std::shared_ptr<AppService> sender_;
  std::shared_ptr<AppService> peer_;
  std::optional<test::RunningBridge> bridge_;
  async::TaskGroup peer_tasks_{runtime.executor(), "peer"};
  std::string session_;
  std::atomic<Answer> answer_{Answer::Accept};
  std::atomic<int> cancels_{0};
};

TEST_F(InstantAnswerTest, AcceptedAtOnceEveryOfferCompletes) { rounds(Answer::Accept, "completed"); }

TEST_F(InstantAnswerTest, RejectedAtOnceEveryOfferIsRejected) { rounds(Answer::Reject, "rejected"); }

TEST_F(InstantAnswerTest, RetriedOffersAcceptedAtOnceComplete) {
  answer_ = Answer::Ignore;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto [message_id, task_id] = offer(round);
    // The first offer went unanswered and its send broke off.
    const std::shared_ptr<Transfer> first = context(task_id);
    ASSERT_TRUE(first && first->enter_terminal(TerminalReason::Failed));
    ASSERT_TRUE(run_coro(runtime, [&]() -> asio::awaitable<void> {
      std::vector<std::string> gone{task_id};
      co_await sender_->registry().remove_transfers(std::move(gone));
    }()));
    ASSERT_TRUE(sender_->db()->update_message_status(message_id, "failed"));

    auto retried = run_coro(runtime, sender_->sender().retry_send(session_, message_id));
    ASSERT_TRUE(retried && *retried) << (retried ? retried->error().display() : "timed out");
    ASSERT_TRUE(ends(message_id, task_id, "completed")) << "round " << round << " reads " << status_of(message_id);
  }
  EXPECT_EQ(cancels_.load(), 0);
}

}  // namespace
}  // namespace varrowick
