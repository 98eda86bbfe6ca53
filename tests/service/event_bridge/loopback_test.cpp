// Two real services, each with its own event bridge, talking over loopback
// TLS: what one side sends arrives as UI events on the other.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/discovery/netif.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sanitizers.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BridgeLoopbackTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    sender_ = make_service(test::test_config(dir, "Sender"));
    receiver_ = make_service(test::test_config(receiver_dir_, "Receiver"));
    ASSERT_TRUE(sender_ && receiver_);
    // Loopback stands in for the LAN.
    sender_->start_hooks().local_subnets = [] {
      return std::vector<LocalSubnet>{
          {boost::asio::ip::make_address_v4("127.0.0.1"), boost::asio::ip::make_address_v4("255.0.0.0")}};
    };
    for (auto& service : {receiver_, sender_}) {
      ASSERT_TRUE(test::run_coro(runtime, service->start()).value_or(fail(error::Protocol{"start"})));
    }
    sender_bridge_.emplace(runtime, sender_);
    receiver_bridge_.emplace(runtime, receiver_);
  }

  void TearDown() override {
    sender_bridge_.reset();
    receiver_bridge_.reset();
    for (auto& service : {sender_, receiver_}) {
      if (!service) continue;
      (void)test::run_coro(runtime, service->sender().engine_tasks()->close());
      (void)test::run_coro(runtime, service->receiver().close_receiving());
      (void)test::run_coro(runtime, service->session_manager()->close());
      (void)test::run_coro(runtime, service->discovery().close());
    }
  }

  DeviceInfo receiver_device() const {
    DeviceInfo target;
    target.id = receiver_->identity().device_id;
    target.name = "Receiver";
    target.ip = "127.0.0.1";
    target.port = receiver_->listening_port();
    target.fingerprint = receiver_->identity().fingerprint;
    return target;
  }

  // Both bridges have seen the session come up.
  void connect() {
    auto session = test::run_coro(runtime, sender_->connect_to_device(receiver_device()));
    ASSERT_TRUE(session && *session);
    sender_session_ = **session;
    ASSERT_TRUE(receiver_bridge_->sink().wait_for_count("new-session"));
    ASSERT_TRUE(sender_bridge_->sink().wait_for_count("new-session"));
    receiver_session_ = receiver_bridge_->sink().payloads("new-session")[0]["session_id"];
  }

  fs::path write_source(const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The sender offers the file: (message id, task id).
  std::pair<std::string, std::string> offer_file(const fs::path& source) {
    auto sent = test::run_coro(runtime, sender_->sender().send_file_offer(sender_session_, source, std::nullopt));
    EXPECT_TRUE(sent && *sent);
    return sent && *sent ? **sent : std::pair<std::string, std::string>();
  }

  // The receiver's user answers the offer of `task_id`.
  void answer(const std::string& task_id, bool accept) {
    auto answered =
        test::run_coro(runtime, receiver_->receiver().respond_to_file(receiver_session_, task_id, accept, std::nullopt));
    ASSERT_TRUE(answered && *answered);
  }

  std::string status_on_sender(const std::string& id) {
    auto rows = sender_->db()->get_messages_by_ids({id});
    return rows && !rows->empty() ? rows->front().status : std::string();
  }

  test::TempDir receiver_dir_;
  std::shared_ptr<AppService> sender_;
  std::shared_ptr<AppService> receiver_;
  std::optional<test::RunningBridge> sender_bridge_;
  std::optional<test::RunningBridge> receiver_bridge_;
  std::string sender_session_;
  std::string receiver_session_;
};

TEST_F(BridgeLoopbackTest, TextArrivesStoredAndCounted) {
  connect();
  auto sent = test::run_coro(runtime, sender_->sender().send_text(sender_session_, "hello over there", std::nullopt));
  ASSERT_TRUE(sent && *sent);
  auto& sink = receiver_bridge_->sink();
  ASSERT_TRUE(sink.wait_for_count("incoming-message"));
  ASSERT_TRUE(sink.wait_for_count("unread-changed"));
  EXPECT_EQ(sink.payloads("unread-changed")[0], (json{{"device_id", sender_->identity().device_id}, {"count", 1}}));
  const auto message = sink.payloads("incoming-message")[0];
  EXPECT_EQ(message["message_id"], **sent);
  EXPECT_EQ(message["session_id"], receiver_session_);
  EXPECT_EQ(json::parse(message["payload"].get<std::string>())["text"], "hello over there");
  auto unread = receiver_->library().list_unread();
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->at(sender_->identity().device_id), 1U);
}

TEST_F(BridgeLoopbackTest, OffersAreAnsweredThroughTheBridges) {
  connect();
  const fs::path source = write_source("note.txt", "twelve bytes");
  auto offer = [&] { return offer_file(source); };
  auto& receiver_sink = receiver_bridge_->sink();
  auto& sender_sink = sender_bridge_->sink();

  // Refused: the sender's card becomes "rejected" and its context goes.
  std::string rejected_id, rejected_task;
  std::tie(rejected_id, rejected_task) = offer();
  ASSERT_TRUE(receiver_sink.wait_for_count("incoming-message", 1));
  EXPECT_EQ(receiver_sink.payloads("incoming-message")[0]["msg_type"], "file");
  answer(rejected_task, false);
  ASSERT_TRUE(sender_sink.wait_for_count("file-response", 1));
  EXPECT_EQ(sender_sink.payloads("file-response")[0],
            (json{{"task_id", rejected_task}, {"session_id", sender_session_}, {"accepted", false}}));
  EXPECT_TRUE(EVENTUALLY(status_on_sender(rejected_id) == "rejected"));
  EXPECT_FALSE(test::run_coro(runtime, sender_->registry().find_transfer(rejected_task)).value_or(nullptr));

  // Cancelled by the receiver before an answer.
  const auto [cancelled_id, cancelled_task] = offer();
  ASSERT_TRUE(receiver_sink.wait_for_count("incoming-message", 2));
  ASSERT_TRUE(test::run_coro(runtime, receiver_->session_manager()->send_system_message(receiver_session_,
                                                                                        "file_cancel", cancelled_task))
                  .value_or(fail(error::Protocol{"timeout"})));
  ASSERT_TRUE(sender_sink.wait_for_count("file-response", 2));
  EXPECT_EQ(sender_sink.payloads("file-response")[1],
            (json{{"task_id", cancelled_task}, {"session_id", sender_session_}, {"cancelled", true}}));
  EXPECT_EQ(status_on_sender(cancelled_id), "cancelled_by_peer");

  // Accepted: the sender starts and says so.
  const auto [accepted_id, accepted_task] = offer();
  ASSERT_TRUE(receiver_sink.wait_for_count("incoming-message", 3));
  answer(accepted_task, true);
  ASSERT_TRUE(sender_sink.wait_for_count("file-response", 3));
  EXPECT_EQ(sender_sink.payloads("file-response")[2],
            (json{{"task_id", accepted_task}, {"session_id", sender_session_}, {"accepted", true}}));
  (void)accepted_id;
}

// A window that takes nothing (its sink blocks) while the peer floods the
// session: every message is stored once and in order, the session stays up
// and answers, and the window lost only what it was to be shown.
TEST_F(BridgeLoopbackTest, AFloodWhileTheWindowIsStalledLosesNoMessage) {
  constexpr std::size_t kFlood = 20'000;
  connect();
  test::LogCapture logs;
  auto& receiver_sink = receiver_bridge_->sink();
  receiver_sink.stall();
  std::vector<std::string> ids(kFlood);
  for (auto& id : ids) id = test::new_message_id();
  auto flood = [&]() -> boost::asio::awaitable<bool> {
    auto session = co_await sender_->session_manager()->get_session(sender_session_);
    if (!session) co_return false;
    for (std::size_t i = 0; i < kFlood; ++i) {
      MessageEnvelope envelope{ids[i], sender_session_, MessageType::Text, "2026-01-01T00:00:00Z",
                               json{{"text", "flood " + std::to_string(i)}}};
      if (!co_await session->send_message(std::move(envelope))) co_return false;
    }
    co_return true;
  };
  ASSERT_EQ(test::run_coro(runtime, flood(), test::scaled(std::chrono::seconds(60))), std::optional<bool>(true));
  auto after = test::run_coro(runtime, sender_->sender().send_text(sender_session_, "after the flood", std::nullopt));
  ASSERT_TRUE(after && *after);
  const auto stored = [&](const std::string& id) {
    auto found = receiver_->db()->get_messages_by_ids({id});
    return found && found->size() == 1;
  };
  ASSERT_TRUE(EVENTUALLY(stored(**after)));

  auto rows = receiver_->db()->get_messages_by_ids(ids);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), kFlood);
  std::unordered_map<std::string, std::string> stored_at;
  for (const MessageRecord& row : *rows) {
    EXPECT_EQ(row.session_id, receiver_session_);
    stored_at.emplace(row.id, row.created_at);
  }
  for (std::size_t i = 1; i < kFlood; ++i) {
    ASSERT_LE(stored_at.at(ids[i - 1]), stored_at.at(ids[i])) << "message " << i << " was stored before " << i - 1;
  }
  auto all = receiver_->db()->list_messages(receiver_session_, kFlood + 10, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kFlood + 1);
  EXPECT_EQ(all->back().id, **after);
  // Still up on both sides, the window still stuck in its first event.
  EXPECT_TRUE(test::run_coro(runtime, receiver_->session_manager()->get_session(receiver_session_)).value_or(nullptr));
  EXPECT_TRUE(test::run_coro(runtime, sender_->session_manager()->get_session(sender_session_)).value_or(nullptr));
  EXPECT_EQ(receiver_sink.stalled_calls(), 1U);

  // Once it takes events again it learns how many it lost and gets the
  // newest.
  receiver_sink.resume();
  receiver_bridge_->sync();
  EXPECT_TRUE(logs.contains("event bridge lagged, dropped", spdlog::level::warn));
  const auto shown = receiver_sink.payloads("incoming-message");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back()["message_id"], **after);
  const auto unread = receiver_sink.payloads("unread-changed");
  ASSERT_FALSE(unread.empty());
  EXPECT_EQ(unread.back()["count"], kFlood + 1);
}

// Answers reach the sender's dispatcher while its window is stalled and a
// burst of progress overflows every queue the window reads.
TEST_F(BridgeLoopbackTest, AnswersAreActedOnDuringAProgressBurst) {
  connect();
  const fs::path source = write_source("burst.txt", "answered under load");
  const auto [cancelled_id, cancelled_task] = offer_file(source);
  const auto [accepted_id, accepted_task] = offer_file(source);
  ASSERT_TRUE(receiver_bridge_->sink().wait_for_count("incoming-message", 2));

  sender_bridge_->sink().stall();
  const auto burst = [&] {
    TransferProgress progress;
    progress.task_id = accepted_task;
    for (std::size_t i = 0; i < 2 * APP_EVENT_CAPACITY; ++i) {
      progress.completed_chunks = static_cast<std::uint32_t>(i);
      sender_->broadcast_app_event(AppEvent{AppEvent::TransferProgress{progress}});
    }
  };
  burst();
  ASSERT_TRUE(test::run_coro(runtime, receiver_->session_manager()->send_system_message(receiver_session_,
                                                                                        "file_cancel", cancelled_task))
                  .value_or(fail(error::Protocol{"timeout"})));
  answer(accepted_task, true);
  burst();
  EXPECT_TRUE(EVENTUALLY(status_on_sender(cancelled_id) == "cancelled_by_peer"));
  EXPECT_TRUE(EVENTUALLY(status_on_sender(accepted_id) == "completed"));
  EXPECT_TRUE(test::eventually("burst.txt received whole", [&] {
    std::ifstream in(receiver_dir_ / "received" / "burst.txt");
    return std::string(std::istreambuf_iterator<char>(in), {}) == "answered under load";
  }));
  sender_bridge_->sink().resume();
}

TEST_F(BridgeLoopbackTest, DiscoveredDeviceIsDialledOnceAutomatically) {
  const DeviceInfo target = receiver_device();
  sender_->broadcast_app_event(AppEvent{AppEvent::Discovery{DiscoveryEvent{DiscoveryEvent::DeviceDiscovered{target}}}});
  ASSERT_TRUE(sender_bridge_->sink().wait_for_count("new-session"));
  ASSERT_TRUE(receiver_bridge_->sink().wait_for_count("new-session"));
  // With the session up, another report is only shown.
  sender_->broadcast_app_event(AppEvent{AppEvent::Discovery{DiscoveryEvent{DiscoveryEvent::DeviceDiscovered{target}}}});
  sender_bridge_->sync();
  receiver_bridge_->sync();
  EXPECT_EQ(sender_bridge_->sink().count("device-discovered"), 2U);
  EXPECT_EQ(sender_bridge_->sink().count("new-session"), 1U);
  EXPECT_EQ(receiver_bridge_->sink().count("new-session"), 1U);
  EXPECT_EQ(test::run_coro(runtime, sender_->session_manager()->list_session_ids()).value_or(std::vector<std::string>{}).size(), 1U);
  EXPECT_EQ(test::run_coro(runtime, receiver_->session_manager()->list_session_ids()).value_or(std::vector<std::string>{}).size(), 1U);
}

}  // namespace
}  // namespace varrowick
