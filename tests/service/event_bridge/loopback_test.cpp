// Two real services, each with its own event bridge, talking over loopback
// TLS: what one side sends arrives as UI events on the other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/discovery/netif.hpp"
#include "core/identity.hpp"
#include "core/limits.hpp"
#include "core/utf8.hpp"
#include "service/commands/command.hpp"
#include "service/receive/refusal.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/service/fake_recv_clock.hpp"
#include "tests/support/ext4_volume.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sanitizers.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class BridgeLoopbackTest : public test::ServiceFixture {
 protected:
  // The options the receiver is built with; a fixture overrides them for a
  // clock of its own.
  virtual ServiceOptions receiver_options() const { return test::test_options(); }
  virtual ServiceOptions sender_options() const { return test::test_options(); }

  void SetUp() override {
    sender_ = make_service(test::test_config(dir, "Sender"), sender_options());
    receiver_ = make_service(test::test_config(receiver_dir_, "Receiver"), receiver_options());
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

  // The sender offers the folder `root`, and the receiver applies its
  // manifest: (sender's message id, task id, receiver's row id), empty when
  // either did not happen.
  std::tuple<std::string, std::string, std::string> offer_folder(const fs::path& root) {
    auto offered = test::run_coro(runtime, sender_->folder_sender().send_folder_offer(sender_session_, root));
    EXPECT_TRUE(offered && *offered);
    if (!offered || !*offered) return {};
    const auto [message_id, task_id] = **offered;
    std::string row_id;
    const bool applied = test::eventually("the folder's manifest on the receiver", [&] {
      auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, task_id);
      if (!row || !*row) return false;
      row_id = (*row)->id;
      return Json::parse((*row)->payload_json).value("manifest_ready", false);
    });
    EXPECT_TRUE(applied);
    if (!applied) return {};
    return {message_id, task_id, row_id};
  }

  // The receiver's user answers the offer of `task_id`.
  void answer(const std::string& task_id, bool accept) {
    auto answered = test::run_coro(
        runtime, receiver_->receiver().respond_to_file(receiver_session_, task_id, accept, std::nullopt));
    ASSERT_TRUE(answered && *answered);
  }

  // A row's payload and status on either side.
  static Json row_payload(const std::shared_ptr<AppService>& service, const std::string& message_id) {
    auto rows = service->db()->get_messages_by_ids({message_id});
    if (!rows || rows->size() != 1) return nullptr;
    return Json::parse(rows->front().payload_json, nullptr, false);
  }
  static std::string row_status(const std::shared_ptr<AppService>& service, const std::string& message_id) {
    auto rows = service->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front().status : std::string();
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
  EXPECT_EQ(sink.payloads("unread-changed")[0], (Json{{"device_id", sender_->identity().device_id}, {"count", 1}}));
  const auto message = sink.payloads("incoming-message")[0];
  EXPECT_EQ(message["message_id"], **sent);
  EXPECT_EQ(message["session_id"], receiver_session_);
  EXPECT_EQ(Json::parse(message["payload"].get<std::string>())["text"], "hello over there");
  auto unread = receiver_->db()->unread_counts();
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
            (Json{{"task_id", rejected_task}, {"session_id", sender_session_}, {"accepted", false}}));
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
            (Json{{"task_id", cancelled_task}, {"session_id", sender_session_}, {"cancelled", true}}));
  EXPECT_EQ(status_on_sender(cancelled_id), "cancelled_by_peer");

  // Accepted: the sender starts and says so.
  const auto [accepted_id, accepted_task] = offer();
  ASSERT_TRUE(receiver_sink.wait_for_count("incoming-message", 3));
  answer(accepted_task, true);
  ASSERT_TRUE(sender_sink.wait_for_count("file-response", 3));
  EXPECT_EQ(sender_sink.payloads("file-response")[2],
            (Json{{"task_id", accepted_task}, {"session_id", sender_session_}, {"accepted", true}}));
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
                               Json{{"text", "flood " + std::to_string(i)}}};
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
  // The receiver stores the 20,000 texts one commit each, behind the last
  // one written: on a machine whose disk is busy with others' syncs that
  // takes over a minute, and the bound only ends a hang.
  ASSERT_TRUE(test::eventually(
      "the text after the flood stored", [&] { return stored(**after); }, test::scaled(std::chrono::minutes(3))));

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
  EXPECT_EQ(test::run_coro(runtime, sender_->session_manager()->list_session_ids())
                .value_or(std::vector<std::string>{})
                .size(),
            1U);
  EXPECT_EQ(test::run_coro(runtime, receiver_->session_manager()->list_session_ids())
                .value_or(std::vector<std::string>{})
                .size(),
            1U);
}

// A peer whose handshake carries a 60,000-byte nickname (a foreign or
// hostile program: this one never sends one that long) reaches the page's
// event and the database with it cut to its cap at a character boundary.
TEST_F(BridgeLoopbackTest, APeersLongNicknameIsCutBeforeItIsShownOrStored) {
  std::string huge;
  for (int i = 0; i < 20'000; ++i) huge += "\u20AC";
  const std::string kept = huge.substr(0, MAX_NICKNAME_BYTES / 3 * 3);
  sender_->session_manager()->set_local_profile(kept.substr(0, 30), huge, std::nullopt);
  connect();
  const Json shown = receiver_bridge_->sink().payloads("new-session")[0];
  EXPECT_EQ(shown["device_nickname"], kept);
  EXPECT_EQ(shown["device_name"], kept.substr(0, 30));
  ASSERT_TRUE(test::eventually("the receiver's device row of the sender", [&] {
    auto device = receiver_->db()->get_device(sender_->identity().device_id);
    return device && *device && (*device)->nickname == kept;
  }));
}

// --- offers refused as they arrive ------------------------------------------------------------

// A sender whose names follow other rules than this device's (or a hostile
// one): its card and live context are what `send_file_offer` makes, the
// offer on the wire carries `wire` as given.
class RefusedOfferTest : public BridgeLoopbackTest {
 protected:
  struct Offer {
    std::string message_id;
    std::string task_id;
  };

  // A device that offers to the receiver: its service, its bridge, its
  // session with the receiver and the receiver's session with it.
  struct Offerer {
    std::shared_ptr<AppService> service;
    test::RunningBridge* bridge = nullptr;
    std::string session;
    std::string receiver_session;
  };
  Offerer sender_side() { return {sender_, &*sender_bridge_, sender_session_, receiver_session_}; }

  Offer offer_raw(Json wire) { return offer_raw(std::move(wire), sender_side()); }
  // `task_id`: the offer's, else a new one.
  Offer offer_raw(Json wire, const Offerer& from, std::optional<std::string> task_id = std::nullopt) {
    Offer offer{test::new_message_id(), task_id.value_or(test::new_task_id())};
    wire["task_id"] = offer.task_id;
    const std::string name = wire.value("file_name", std::string("x"));
    const std::uint64_t size = wire.contains("file_size") ? api::stated_size(wire["file_size"]).value_or(0) : 0;
    auto context =
        Transfer::new_send(offer.task_id, offer.message_id, from.session, dir / "source", name, size, std::nullopt);
    auto place = [&]() -> boost::asio::awaitable<bool> {
      { (void)co_await from.service->registry().insert_transfer(context); }
      MessageRecord row{offer.message_id, from.session,           "file",    wire.dump(),
                        "pending_accept", "2026-01-01T00:00:00Z", "outgoing"};
      if (!from.service->db()->insert_message(row)) co_return false;
      auto session = co_await from.service->session_manager()->get_session(from.session);
      if (!session) co_return false;
      // Named, not a temporary in the co_await expression: the compiler
      // destroys such temporaries twice.
      MessageEnvelope envelope{offer.message_id, from.session, MessageType::File, row.created_at, wire};
      auto sent = co_await session->send_message(std::move(envelope));
      co_return sent.has_value();
    };
    EXPECT_EQ(test::run_coro(runtime, place()), std::optional<bool>(true));
    return offer;
  }

  Offer offer_named(const std::string& name) { return offer_raw(Json{{"file_name", name}, {"file_size", 12}}); }

  Offer offer_folder(const std::string& name) {
    return offer_raw(Json{{"file_name", name}, {"folder_name", name}, {"is_folder", true}, {"file_size", 12}});
  }

  void send_manifest(const Offer& offer, Json manifest) {
    ASSERT_TRUE(test::run_coro(runtime, sender_->session_manager()->send_system_message(
                                            sender_session_, "folder_manifest", offer.task_id, std::move(manifest)))
                    .value_or(fail(error::Protocol{"timeout"})));
  }

  // The receiver's card of the offer: shown, then failed with `code` and a
  // reason that names the broken rule; the sender's card failed with the
  // same code; an acceptance is refused with the reason.
  void expect_refused_on_both_cards(const Offer& offer, std::string_view code_view, std::string_view reason_part) {
    expect_refused_on_both_cards(offer, code_view, reason_part, sender_side());
  }
  void expect_refused_on_both_cards(const Offer& offer, std::string_view code_view, std::string_view reason_part,
                                    const Offerer& from) {
    const std::string code(code_view);
    auto& receiver_sink = receiver_bridge_->sink();
    auto& sender_sink = from.bridge->sink();
    const auto receiver_row = [&]() -> std::optional<MessageRecord> {
      auto row = receiver_->db()->find_incoming_file_by_task_id(from.receiver_session, offer.task_id);
      return row && *row ? **row : std::optional<MessageRecord>();
    };
    ASSERT_TRUE(test::eventually("the receiver's row failed", [&] {
      auto row = receiver_row();
      return row && row->status == "failed";
    }));
    const MessageRecord row = *receiver_row();
    const Json stored = Json::parse(row.payload_json);
    EXPECT_EQ(stored["error_reason"]["code"], code);
    const std::string reason = stored["error_reason"]["message"].get<std::string>();
    EXPECT_NE(reason.find(reason_part), std::string::npos) << reason;
    ASSERT_TRUE(test::eventually("the refusal shown on the receiver's card", [&] {
      for (const Json& shown : receiver_sink.payloads("message-updated")) {
        if (shown["message_id"] == row.id && shown["status"] == "failed") return true;
      }
      return false;
    }));
    bool shown_first = false;
    for (const Json& incoming : receiver_sink.payloads("incoming-message"))
      shown_first |= incoming["message_id"] == row.id;
    EXPECT_TRUE(shown_first);

    ASSERT_TRUE(EVENTUALLY(row_status(from.service, offer.message_id) == "failed"));
    EXPECT_EQ(row_payload(from.service, offer.message_id)["error_reason"]["code"], code);
    ASSERT_TRUE(test::eventually("the sender's file-response", [&] {
      for (const Json& response : sender_sink.payloads("file-response")) {
        if (response["task_id"] == offer.task_id) {
          return response ==
                 Json{{"task_id", offer.task_id}, {"session_id", from.session}, {"failed", true}, {"code", code}};
        }
      }
      return false;
    }));
    EXPECT_FALSE(test::run_coro(runtime, from.service->registry().find_transfer(offer.task_id)).value_or(nullptr));

    auto accepted = test::run_coro(
        runtime, receiver_->receiver().respond_to_file(from.receiver_session, offer.task_id, true, std::nullopt));
    ASSERT_TRUE(accepted);
    ASSERT_FALSE(*accepted);
    EXPECT_TRUE(accepted->error().display().starts_with("File write failed: offer refused: "))
        << accepted->error().display();
    EXPECT_EQ(row_status(receiver_, row.id), "failed");
  }
};

TEST_F(RefusedOfferTest, ANameTheRulesRefuseFailsBothCardsAtOnce) {
  connect();
  struct Case {
    std::string name;
    std::string_view reason;
  };
  const Case cases[] = {
      {"..", "contains '..'"},
      {"a/../../etc/passwd", "contains '..'"},
      {"/etc/passwd", "absolute path"},
      {std::string("a\0b.txt", 7), "contains NUL byte"},
      {"bell\x07.txt", "control character"},
      {"next\xC2\x85line", "control character"},
      {"con.txt", "Windows-reserved name"},
      {"LPT1", "Windows-reserved name"},
      {"C:evil.txt", "drive letter"},
      {std::string(300, 'a'), "component too long"},
      {"photo\u202Egpj.exe", "invisible or bidirectional format character"},
      {"a\u202Ab", "invisible or bidirectional format character"},
      {"a\u202Bb", "invisible or bidirectional format character"},
      {"a\u202Cb", "invisible or bidirectional format character"},
      {"a\u202Db", "invisible or bidirectional format character"},
      {"a\u2066b", "invisible or bidirectional format character"},
      {"a\u2067b", "invisible or bidirectional format character"},
      {"a\u2068b", "invisible or bidirectional format character"},
      {"a\u2069b", "invisible or bidirectional format character"},
      {"zero\u200Bwidth", "invisible or bidirectional format character"},
      {"\uFEFFbom.txt", "invisible or bidirectional format character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8::debug_quoted(c.name));
    const Offer offer = offer_named(c.name);
    expect_refused_on_both_cards(offer, api::NAME_REFUSED_CODE, c.reason);
    if (c.name != "photo\u202Egpj.exe") continue;
    // The receiver shows the name as sent, not as it would read: on the
    // card from its first event on and in the conversation list.
    const std::string shown = "photo\\u{202e}gpj.exe";
    auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, offer.task_id);
    EXPECT_EQ(Json::parse((*row)->payload_json)["file_name"], shown);
    const Json first = receiver_bridge_->sink().payloads("incoming-message").back();
    EXPECT_EQ(Json::parse(first["payload"].get<std::string>())["file_name"], shown);
    auto conversation = receiver_->db()->get_session(receiver_session_);
    ASSERT_TRUE(conversation && *conversation);
    EXPECT_EQ((*conversation)->last_message_preview, "[" + shown + "]");
  }
  // A folder whose own name is refused.
  expect_refused_on_both_cards(offer_folder("pics\u202Egpj.exe"), api::NAME_REFUSED_CODE,
                               "rejected file name: invisible or bidirectional format character");
  // An ordinary name on the same session is still offered for the user to answer.
  const Offer plain = offer_named("plain.txt");
  ASSERT_TRUE(test::eventually("the plain offer's row", [&] {
    auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, plain.task_id);
    return row && *row;
  }));
  receiver_bridge_->sync();
  auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, plain.task_id);
  EXPECT_EQ((*row)->status, "received");
  EXPECT_EQ(row_status(sender_, plain.message_id), "pending_accept");
}

TEST_F(RefusedOfferTest, AFolderManifestThatCannotBeReceivedFailsBothCards) {
  connect();
  const auto child = [](const std::string& path) {
    return Json{{"path", path}, {"size", 1}, {"task_id", test::new_task_id()}};
  };
  // Children and empty directories under the name rules.
  struct Case {
    Json manifest;
    std::string_view reason;
  };
  const Case cases[] = {
      {Json{{"files", {child("ok.txt"), child("../escape.txt")}}, {"empty_dirs", Json::array()}}, "contains '..'"},
      {Json{{"files", {child("sub/photo\u202Egpj.exe")}}}, "invisible or bidirectional format character"},
      {Json{{"files", {child("ok.txt")}}, {"empty_dirs", {"fine", "/abs"}}}, "absolute path"},
      {Json{{"files", {child("a/" + std::string(300, 'b'))}}}, "component too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.dump().substr(0, 120));
    const Offer offer = offer_folder("pics");
    ASSERT_TRUE(test::eventually("the refused offer's row", [&] {
      auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, offer.task_id);
      return row && *row;
    }));
    send_manifest(offer, c.manifest);
    expect_refused_on_both_cards(offer, api::NAME_REFUSED_CODE, c.reason);
  }

  // One entry over the limit of a manifest: answered, and neither the
  // manifest nor a partial list of it is stored.
  const Offer big = offer_folder("big");
  ASSERT_TRUE(test::eventually("the large offer's row", [&] {
    auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, big.task_id);
    return row && *row;
  }));
  Json files = Json::array();
  // Entries as a sender writes them: the frame stays within the reader's
  // budget, so the refusal is the entry count's.
  for (std::size_t i = 0; i <= FOLDER_MANIFEST_MAX_ENTRIES; ++i)
    files.push_back(child("photos/" + std::to_string(i) + ".jpg"));
  send_manifest(big, Json{{"files", std::move(files)}, {"empty_dirs", Json::array()}});
  expect_refused_on_both_cards(big, api::MANIFEST_TOO_LARGE_CODE, "100001 entries, more than 100000");
  auto stored = receiver_->db()->get_folder_manifest(big.task_id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(!*stored || (**stored)["files"].empty());
}

// A refused manifest that overtakes its offer: the peer is told at once and
// the offer, when it comes, is refused as it arrives.
TEST_F(RefusedOfferTest, ARefusedManifestBeforeItsOfferRefusesTheOffer) {
  connect();
  const Offer offer{test::new_message_id(), test::new_task_id()};
  MessageRecord row{
      offer.message_id, sender_session_,
      "file",           Json{{"file_name", "late"}, {"is_folder", true}, {"task_id", offer.task_id}}.dump(),
      "pending_accept", "2026-01-01T00:00:00Z",
      "outgoing"};
  ASSERT_TRUE(sender_->db()->insert_message(row));
  send_manifest(offer, Json{{"files", {{{"path", "x\u2067y"}, {"size", 1}}}}});
  ASSERT_TRUE(sender_bridge_->sink().wait_for_count("file-response"));
  EXPECT_EQ(row_status(sender_, offer.message_id), "failed");
  const std::size_t answers = sender_bridge_->sink().count("file-response");
  auto placed = test::run_coro(runtime, [&]() -> boost::asio::awaitable<bool> {
    auto session = co_await sender_->session_manager()->get_session(sender_session_);
    Json wire{{"file_name", "late"},
              {"folder_name", "late"},
              {"is_folder", true},
              {"file_size", 1},
              {"task_id", offer.task_id}};
    if (!session) co_return false;
    MessageEnvelope envelope{test::new_message_id(), sender_session_, MessageType::File, "2026-01-01T00:00:00Z", wire};
    auto sent = co_await session->send_message(std::move(envelope));
    co_return sent.has_value();
  }());
  ASSERT_EQ(placed, std::optional<bool>(true));
  expect_refused_on_both_cards(offer, api::NAME_REFUSED_CODE, "invisible or bidirectional format character");
  receiver_bridge_->sync();
  sender_bridge_->sync();
  // The peer was answered once, when its manifest was refused.
  EXPECT_EQ(sender_bridge_->sink().count("file-response"), answers);
}

// Sizes that are no number of bytes (2^64 reads as a fraction on the wire):
// no BeginFile of such an offer could ever be served, so it is refused as it
// arrives and nothing is made.
TEST_F(RefusedOfferTest, AnOfferThatStatesNoSizeInBytesFailsBothCardsAtOnce) {
  connect();
  const Json sizes[] = {Json::parse("18446744073709551616"), -1, 1.5, "10", nullptr};
  for (const Json& size : sizes) {
    SCOPED_TRACE(size.dump());
    expect_refused_on_both_cards(offer_raw(Json{{"file_name", "big.bin"}, {"file_size", size}}), api::SIZE_REFUSED_CODE,
                                 "is not a number of bytes from 0 to 18446744073709551615");
  }
  expect_refused_on_both_cards(offer_raw(Json{{"file_name", "big.bin"}}), api::SIZE_REFUSED_CODE,
                               "offered size none is not a number of bytes");
  expect_refused_on_both_cards(
      offer_raw(Json{{"file_name", "pics"}, {"folder_name", "pics"}, {"is_folder", true}, {"file_size", -1}}),
      api::SIZE_REFUSED_CODE, "offered size -1 is not a number of bytes");
  EXPECT_TRUE(fs::is_empty(receiver_->storage()->receive_dir()));
}

// A folder that could never arrive whole: a file "d" and a file "d/e.txt"
// (whichever comes first, the other can never be made), a child of no size,
// a child listed twice.
TEST_F(RefusedOfferTest, AFolderWhoseEntriesCannotAllBeReceivedFailsBothCards) {
  connect();
  const auto child = [](const std::string& path, Json size = 1) {
    return Json{{"path", path}, {"size", std::move(size)}, {"task_id", test::new_task_id()}};
  };
  Json twice = child("one.txt");
  Json again = child("two.txt");
  again["task_id"] = twice["task_id"];
  struct Case {
    Json manifest;
    std::string_view code;
    std::string reason;
  };
  const Case cases[] = {
      {Json{{"files", {child("d"), child("d/e.txt")}}, {"empty_dirs", Json::array()}}, api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "d" as a file for "d" and as a folder for "d/e.txt")"},
      {Json{{"files", {child("ok.txt"), child("big.bin", -1)}}}, api::SIZE_REFUSED_CODE,
       R"(folder child "big.bin" states size -1)"},
      {Json{{"files", {twice, again}}}, api::ENTRY_CONFLICT_CODE, "twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.dump());
    const Offer offer = offer_folder("pics");
    ASSERT_TRUE(test::eventually("the folder offer's row", [&] {
      auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, offer.task_id);
      return row && *row;
    }));
    send_manifest(offer, c.manifest);
    expect_refused_on_both_cards(offer, c.code, c.reason);
    auto stored = receiver_->db()->get_folder_manifest(offer.task_id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(!*stored || (**stored)["files"].empty());
  }
  EXPECT_TRUE(fs::is_empty(receiver_->storage()->receive_dir()));
}

// A third device that offers a card under the task id of another peer's
// offer: the receiver serves a task's slots only for the device whose
// conversation it is and holds one receive per task id, so that card could
// never be received and, accepted, would stand in the other's way. It is
// refused as it arrives; the other peer's offer goes on untouched.
class ThirdDeviceOfferTest : public RefusedOfferTest {
 protected:
  void SetUp() override {
    RefusedOfferTest::SetUp();
    if (HasFatalFailure()) return;
    // A device of its own: the services of one machine share its device id.
    const AppConfig config = test::test_config(third_dir_, "Third");
    ASSERT_TRUE(identity::create_with_id_unless_present(config.data_dir, "device_" + std::string(32, '3'), "Third"));
    third_ = make_service(config);
    ASSERT_TRUE(third_);
    third_->start_hooks().local_subnets = [] {
      return std::vector<LocalSubnet>{
          {boost::asio::ip::make_address_v4("127.0.0.1"), boost::asio::ip::make_address_v4("255.0.0.0")}};
    };
    ASSERT_TRUE(test::run_coro(runtime, third_->start()).value_or(fail(error::Protocol{"start"})));
    third_bridge_.emplace(runtime, third_);
  }

  void TearDown() override {
    third_bridge_.reset();
    if (third_) {
      (void)test::run_coro(runtime, third_->sender().engine_tasks()->close());
      (void)test::run_coro(runtime, third_->receiver().close_receiving());
      (void)test::run_coro(runtime, third_->session_manager()->close());
      (void)test::run_coro(runtime, third_->discovery().close());
    }
    RefusedOfferTest::TearDown();
  }

  // The sender's session first, then the third device's.
  void connect_both() {
    connect();
    auto session = test::run_coro(runtime, third_->connect_to_device(receiver_device()));
    ASSERT_TRUE(session);
    ASSERT_TRUE(*session) << session->error().display();
    third_side_ = Offerer{third_, &*third_bridge_, **session, {}};
    ASSERT_TRUE(receiver_bridge_->sink().wait_for_count("new-session", 2));
    for (const Json& shown : receiver_bridge_->sink().payloads("new-session")) {
      if (shown["session_id"] != receiver_session_) third_side_.receiver_session = shown["session_id"];
    }
    ASSERT_FALSE(third_side_.receiver_session.empty());
  }

  std::vector<std::string> received_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(receiver_->storage()->receive_dir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir third_dir_;
  std::shared_ptr<AppService> third_;
  std::optional<test::RunningBridge> third_bridge_;
  Offerer third_side_;
};

TEST_F(ThirdDeviceOfferTest, ACardUnderAnotherPeersTaskIdIsRefusedAndTheirTransferGoesOn) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  const auto [peer_message, task_id] = offer_file(write_source("note.txt", "twelve bytes"));
  ASSERT_TRUE(test::eventually("the peer's offer on the receiver", [&] {
    auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, task_id);
    return row && *row;
  }));
  const Offer stolen = offer_raw(Json{{"file_name", "note.txt"}, {"file_size", 12}}, third_side_, task_id);
  expect_refused_on_both_cards(stolen, api::TASK_CONFLICT_CODE, "is already a task of another device's conversation",
                               third_side_);

  // The peer whose task it is: its card waits for an answer, and once
  // accepted its file arrives.
  auto peer_row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, task_id);
  ASSERT_TRUE(peer_row && *peer_row);
  EXPECT_EQ((*peer_row)->status, "received");
  EXPECT_EQ(status_on_sender(peer_message), "pending_accept");
  answer(task_id, true);
  ASSERT_TRUE(EVENTUALLY(status_on_sender(peer_message) == "completed"));
  ASSERT_TRUE(EVENTUALLY(row_status(receiver_, (*peer_row)->id) == "completed"));
  EXPECT_EQ(received_names(), std::vector<std::string>{"note.txt"});
  EXPECT_EQ(row_status(third_, stolen.message_id), "failed");
}

// Cards of one task id that two conversations already hold (stored before
// such offers were refused as they arrive): the acceptance of one while the
// other's receive is accepted and may still run is refused the same way.
TEST_F(ThirdDeviceOfferTest, AcceptingACardWhoseTaskIsUnderWayWithAnotherPeerIsRefused) {
  ASSERT_NO_FATAL_FAILURE(connect_both());
  const Offer card = offer_raw(Json{{"file_name", "other.txt"}, {"file_size", 5}}, third_side_);
  ASSERT_TRUE(test::eventually("the third device's card on the receiver", [&] {
    auto row = receiver_->db()->find_incoming_file_by_task_id(third_side_.receiver_session, card.task_id);
    return row && *row && (*row)->status == "received";
  }));
  const Json accepted_there{
      {"task_id", card.task_id}, {"file_name", "other.txt"}, {"file_size", 5}, {"receiver_accepted", true}};
  const std::string held_id = test::new_message_id();
  ASSERT_TRUE(receiver_->db()->insert_message(
      {held_id, receiver_session_, "file", accepted_there.dump(), "sending", api::now_iso(), "incoming"}));

  auto accepted = test::run_coro(
      runtime, receiver_->receiver().respond_to_file(third_side_.receiver_session, card.task_id, true, std::nullopt));
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted);
  EXPECT_TRUE(accepted->error().display().starts_with("File write failed: offer refused: "))
      << accepted->error().display();
  auto row = receiver_->db()->find_incoming_file_by_task_id(third_side_.receiver_session, card.task_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "failed");
  EXPECT_EQ(Json::parse((*row)->payload_json)["error_reason"]["code"], api::TASK_CONFLICT_CODE);
  ASSERT_TRUE(EVENTUALLY(row_status(third_, card.message_id) == "failed"));
  EXPECT_EQ(row_payload(third_, card.message_id)["error_reason"]["code"], api::TASK_CONFLICT_CODE);
  EXPECT_EQ(row_status(receiver_, held_id), "sending");
  EXPECT_TRUE(received_names().empty());
}

// The receiver's watch tasks run on a clock the test moves.
class RecvClockLoopbackTest : public BridgeLoopbackTest {
 protected:
  ServiceOptions receiver_options() const override {
    ServiceOptions options = test::test_options();
    options.timings.recv_watch = RecvWatchOptions{clock_, RecvWatchLimits{}};
    return options;
  }

  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
};

// A folder whose last child never comes: here the sender lost its source
// and gave the child up. The sender tells the receiver at once ("file_error"
// with "STALL_TIMEOUT"): the receiver ends the folder interrupted as its own
// stall would, without waiting out its stall watch (its clock never moves
// here), and keeps what arrived and what the child that began holds.
class FolderStallTest : public RecvClockLoopbackTest {};

TEST_F(FolderStallTest, AFolderTheSenderGaveAChildUpEndsInterruptedOnBothSidesAtOnce) {
  connect();
  const fs::path album = dir / "album";
  fs::create_directories(album / "sub");
  std::ofstream(album / "a.txt", std::ios::binary) << "alpha";
  std::ofstream(album / "sub" / "b.txt", std::ios::binary) << "beta";
  const auto [message_id, task_id, row_id] = offer_folder(album);
  ASSERT_FALSE(row_id.empty());
  fs::remove(album / "sub" / "b.txt");
  // Answered as the window answers: the row shows "sending" at once.
  ASSERT_TRUE(receiver_->db()->update_message_status(row_id, "sending"));
  answer(task_id, true);

  // The sender gives the child up; the receiver holds the other.
  const fs::path root = receiver_->storage()->receive_dir() / "album";
  ASSERT_TRUE(EVENTUALLY(status_on_sender(message_id) == "interrupted"));
  EXPECT_EQ(row_payload(sender_, message_id)["error_reason"]["code"], "DEVICE_UNREACHABLE");
  auto receiver_status = [&] {
    auto rows = receiver_->db()->get_messages_by_ids({row_id});
    return rows && !rows->empty() ? rows->front().status : std::string();
  };
  ASSERT_TRUE(EVENTUALLY(receiver_status() == "interrupted")) << receiver_status();
  EXPECT_EQ(row_payload(receiver_, row_id)["error_reason"]["code"], "STALL_TIMEOUT");
  EXPECT_TRUE(EVENTUALLY(!test::run_coro(runtime, receiver_->registry().find_transfer(task_id)).value_or(nullptr)));
  EXPECT_EQ(status_on_sender(message_id), "interrupted");

  // What arrived stays, and so does what the child that began holds, for a
  // retry to resume from.
  std::vector<std::string> kept;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    kept.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept,
            (std::vector<std::string>{"a.txt", "sub", "sub/b.txt.downloading", "sub/b.txt.downloading.manifest"}));
  std::ifstream arrived(root / "a.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arrived), {}), "alpha");
}

// The receiver's stall watchdog gives up on a transfer the sender is still
// sending: the receiver holds its write of the transfer's chunk 1 (so no
// byte is written any more) while its clock moves past the stall time. The
// transfer is interrupted, not cancelled and not failed: the sender's card
// goes straight to "interrupted" with the receiver's cause, the receiver
// keeps what it received, and a retry resumes the transfer to its end.
class ReceiverStallTest : public RecvClockLoopbackTest {
 protected:
  void SetUp() override {
    RecvClockLoopbackTest::SetUp();
    // One slot: the sender's chunks come one after the other, at most two
    // of them on their way, so the test knows when none is.
    ASSERT_TRUE(sender_->set_setting("transfer.pool_base_workers", "1"));
    ASSERT_TRUE(sender_->set_setting("transfer.big_file_workers", "1"));
    receiver_->receiver().set_recv_file_op_observer([held = held_](const parallel_transfer::RecvFileStep& step) {
      if (step.op == parallel_transfer::RecvFileOp::DataWritten && step.chunk_index == 1) held->hold();
    });
    connect();
  }

  void TearDown() override {
    held_->release();
    RecvClockLoopbackTest::TearDown();
  }

  // The receiver's write of a chunk 1, held on the blocking pool until
  // released (the file's later chunks wait behind it).
  struct HeldWrite {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;   // guarded by mutex
    bool released = false;  // guarded by mutex

    void hold() {
      std::unique_lock lock(mutex);
      reached = true;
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

  // The receiver's row of `task_id` once its offer is there, answered as
  // the window answers.
  std::string accept_on_receiver(const std::string& task_id, bool folder) {
    std::string row_id;
    EXPECT_TRUE(test::eventually("the offer on the receiver", [&] {
      auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, task_id);
      if (!row || !*row) return false;
      row_id = (*row)->id;
      return !folder || Json::parse((*row)->payload_json).value("manifest_ready", false);
    }));
    EXPECT_TRUE(receiver_->db()->update_message_status(row_id, "sending"));
    answer(task_id, true);
    return row_id;
  }

  // Once the receive of `task_id` holds `bytes` (chunk data read, acked or
  // not) and its chunk 1 is held: nothing of it is on its way any more.
  std::shared_ptr<Transfer> held_receive(const std::string& task_id, std::uint64_t bytes) {
    std::shared_ptr<Transfer> held;
    EXPECT_TRUE(test::eventually("the receive held with every chunk on its way read", [&] {
      held = test::run_coro(runtime, receiver_->registry().find_transfer(task_id)).value_or(nullptr);
      return held && held->kind.recv_file() && held->kind.recv_file()->inflight_bytes->load() >= bytes &&
             held_->was_reached();
    }));
    return held;
  }

  // The folder "album" of a.txt ("alpha") and b.bin (`content`) offered and
  // accepted, once the receive of b.bin holds `bytes` and its chunk 1 is
  // held. Empty ids when any of that did not happen.
  struct HeldFolder {
    std::string message_id;
    std::string task_id;
    std::string row_id;
    std::string child;  // b.bin's task id
  };
  HeldFolder offer_held_album(const std::string& content, std::uint64_t bytes) {
    const fs::path album = dir / "album";
    fs::create_directories(album);
    std::ofstream(album / "a.txt", std::ios::binary) << "alpha";
    std::ofstream(album / "b.bin", std::ios::binary) << content;
    auto offered = test::run_coro(runtime, sender_->folder_sender().send_folder_offer(sender_session_, album));
    EXPECT_TRUE(offered && *offered);
    if (!offered || !*offered) return {};
    HeldFolder held{(**offered).first, (**offered).second, "", ""};
    held.row_id = accept_on_receiver(held.task_id, true);
    const auto folder = test::run_coro(runtime, receiver_->registry().find_transfer(held.task_id)).value_or(nullptr);
    EXPECT_TRUE(folder && folder->kind.recv_folder());
    if (!folder || !folder->kind.recv_folder()) return {};
    EXPECT_TRUE(test::eventually("b.bin's receive", [&] {
      for (const std::string& id : folder->kind.recv_folder()->child_task_ids) {
        auto live = test::run_coro(runtime, receiver_->registry().find_transfer(id)).value_or(nullptr);
        if (live && live->kind.recv_file() && live->kind.recv_file()->offered_name == "b.bin") held.child = id;
      }
      return !held.child.empty();
    }));
    if (held.child.empty() || !held_receive(held.child, bytes)) return {};
    return held;
  }

  // Moves the receiver's clock on one watchdog period at a time, each once
  // `watchdogs` watch tasks have begun their next sleep, until the row
  // `row_id` reads "interrupted" (with the stall's code).
  void stall_until_interrupted(const std::string& row_id, int watchdogs) {
    const auto interrupted = [&] { return row_status(receiver_, row_id) == "interrupted"; };
    for (int look = 0; look < 60 && !interrupted(); ++look) {
      const int sleeping = clock_->sleeps();
      clock_->advance(RecvWatchLimits{}.check_period);
      ASSERT_TRUE(EVENTUALLY(clock_->sleeps() >= sleeping + watchdogs || interrupted()));
    }
    ASSERT_TRUE(interrupted());
    EXPECT_EQ(row_payload(receiver_, row_id)["error_reason"]["code"], "STALL_TIMEOUT");
  }

  // Once the sender has let the transfer go: every status its card was
  // shown with after it began sending is "interrupted" with `code`.
  void expect_sender_interrupted(const std::string& message_id, const std::string& task_id, const std::string& code) {
    ASSERT_TRUE(test::eventually("the sender let go", [&] {
      return !test::run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr);
    }));
    sender_bridge_->sync();
    std::vector<std::pair<std::string, std::string>> shown;  // status, code
    for (const Json& update : sender_bridge_->sink().payloads("message-updated")) {
      if (update["message_id"] != message_id) continue;
      const std::string status = update["status"];
      if (status == "pending_accept" || status == "sending") continue;
      const Json payload = Json::parse(update["payload"].get<std::string>(), nullptr, false);
      shown.emplace_back(status, payload.is_object() ? payload.value("/error_reason/code"_json_pointer, "") : "");
    }
    ASSERT_FALSE(shown.empty());
    for (const auto& [status, shown_code] : shown) {
      EXPECT_EQ(status, "interrupted");
      EXPECT_EQ(shown_code, code) << status;
    }
    EXPECT_EQ(row_status(sender_, message_id), "interrupted");
    EXPECT_EQ(row_payload(sender_, message_id)["error_reason"]["code"], code);
  }

  // The sender's retry of `message_id`, the held write let go: both rows
  // end "completed".
  void retry_to_the_end(const std::string& message_id, const std::string& row_id) {
    receiver_->receiver().set_recv_file_op_observer({});
    held_->release();
    auto retried = test::run_coro(runtime, sender_->sender().retry_send(sender_session_, message_id));
    ASSERT_TRUE(retried && *retried) << (retried ? retried->error().display() : "timed out");
    ASSERT_TRUE(EVENTUALLY(row_status(receiver_, row_id) == "completed")) << row_status(receiver_, row_id);
    EXPECT_TRUE(EVENTUALLY(row_status(sender_, message_id) == "completed")) << row_status(sender_, message_id);
  }

  static std::string content_of(std::size_t size, int seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * seed + i / 4096);
    return content;
  }
  static std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::shared_ptr<HeldWrite> held_ = std::make_shared<HeldWrite>();
};

// The chunks the sender had on their way reach the receiver after its
// watchdog gave the file up, and are refused with the watchdog's reason.
TEST_F(ReceiverStallTest, AStalledFileIsShownInterruptedNeverFailedAndResumes) {
  const std::string content = content_of(20 << 20, 13);
  const fs::path source = write_source("big.bin", content);
  const auto [message_id, task_id] = offer_file(source);
  const std::string row_id = accept_on_receiver(task_id, false);
  // Chunk 0 acked, chunk 1 held, chunk 2 read.
  const std::shared_ptr<Transfer> receive =
      held_receive(task_id, 3 * std::uint64_t{sender_->tuning().parallel_chunk_size()});
  ASSERT_TRUE(receive);
  // The fake clock runs years behind the real time chunk 0 was stamped
  // with: the stamp is put on the fake clock's now.
  receive->kind.clone_last_byte_advance_at()->store(clock_->unix_ms());
  stall_until_interrupted(row_id, 1);
  held_->release();
  expect_sender_interrupted(message_id, task_id, "RECV_WATCHDOG_INTERRUPTED");
  // The receiver was not told to give up what it has.
  EXPECT_EQ(row_status(receiver_, row_id), "interrupted");
  EXPECT_TRUE(fs::exists(receiver_->storage()->receive_dir() / "big.bin.downloading.manifest"));

  retry_to_the_end(message_id, row_id);
  EXPECT_EQ(read_all(receiver_->storage()->receive_dir() / "big.bin"), content);
}

// The receiver's folder watchdog tells the sender "file_error" with
// "STALL_TIMEOUT".
TEST_F(ReceiverStallTest, AStalledFolderIsShownInterruptedNeverCancelledAndResumes) {
  const std::string content = content_of(5 << 20, 7);
  // b.bin's three chunks are all here, chunk 1 held; a.txt came or waits.
  const auto [message_id, task_id, row_id, child] = offer_held_album(content, content.size());
  ASSERT_FALSE(child.empty());
  // The folder's watchdog and b.bin's.
  stall_until_interrupted(row_id, 2);
  expect_sender_interrupted(message_id, task_id, "STALL_TIMEOUT");

  retry_to_the_end(message_id, row_id);
  const fs::path root = receiver_->storage()->receive_dir() / "album";
  EXPECT_EQ(read_all(root / "a.txt"), "alpha");
  EXPECT_EQ(read_all(root / "b.bin"), content);
}

// The sender's folder watchdog gives up on a folder the receiver holds
// still (its write of a child's chunk 1 held, as above) and tells the
// receiver "file_error" with "STALL_TIMEOUT". The receiver ends the folder
// interrupted as its own stall would: what the child under way holds stays
// in the root, and the sender's retry resumes the folder there to its end.
class SenderStallTest : public ReceiverStallTest {
 protected:
  ServiceOptions sender_options() const override {
    ServiceOptions options = test::test_options();
    // The hard limit must not pass between two chunks on a loaded machine,
    // nor while the slots are dialled before the first: twice the usual
    // margin, since the retry runs under it too.
    options.timings.folder_send.stall_soft_ms = static_cast<std::uint64_t>(test::kMustNotFire.count());
    options.timings.folder_send.stall_hard_ms = 2 * static_cast<std::uint64_t>(test::kMustNotFire.count());
    return options;
  }
};

TEST_F(SenderStallTest, AFolderTheSenderGaveUpKeepsWhatArrivedAndResumes) {
  // Larger than the chunks one slot has on their way: the sender's
  // progress stops short of the folder's size. Chunk 0 acked, chunk 1
  // held, chunk 2 read.
  const std::string content = content_of(20 << 20, 11);
  const auto [message_id, task_id, row_id, child] =
      offer_held_album(content, 3 * std::uint64_t{sender_->tuning().parallel_chunk_size()});
  ASSERT_FALSE(child.empty());
  const fs::path root = receiver_->storage()->receive_dir() / "album";

  // The receiver's card shows the sender's word once it has acted on it.
  ASSERT_TRUE(test::eventually("the sender's stall on the receiver's card", [&] {
    for (const Json& response : receiver_bridge_->sink().payloads("file-response")) {
      if (response["task_id"] == task_id && response.value("code", "") == "STALL_TIMEOUT") return true;
    }
    return false;
  }));
  EXPECT_EQ(row_status(receiver_, row_id), "interrupted");
  EXPECT_EQ(row_payload(receiver_, row_id)["error_reason"]["code"], "STALL_TIMEOUT");
  EXPECT_FALSE(test::run_coro(runtime, receiver_->registry().find_transfer(task_id)).value_or(nullptr));
  EXPECT_FALSE(test::run_coro(runtime, receiver_->registry().find_transfer(child)).value_or(nullptr));
  // (a.txt came or waits behind b.bin for the one slot: a finished
  // child's file staying is shown by CancelTest.)
  EXPECT_TRUE(fs::exists(root / "b.bin.downloading"));
  EXPECT_TRUE(fs::exists(root / "b.bin.downloading.manifest"));
  ASSERT_TRUE(EVENTUALLY(row_status(sender_, message_id) == "interrupted"));
  EXPECT_EQ(row_payload(sender_, message_id)["error_reason"]["code"], "STALL_TIMEOUT");

  retry_to_the_end(message_id, row_id);
  EXPECT_EQ(read_all(root / "a.txt"), "alpha");
  EXPECT_EQ(read_all(root / "b.bin"), content);
  std::vector<std::string> roots;
  for (const auto& entry : fs::directory_iterator(receiver_->storage()->receive_dir())) {
    roots.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(roots, std::vector<std::string>{"album"});
}

// One side pauses a file under way (its receive held as above) and the
// other side's user cancels it: the paused side's transfer ends on the
// peer's cancel too, its card reads "cancelled_by_peer", and nothing counts
// it in flight any more (the quit dialog asks that count).
class PausedThenCancelledTest : public ReceiverStallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PausedThenCancelledTest, ThePeersCancelEndsThePausedTransfer) {
  const bool receiver_pauses = GetParam();
  const fs::path source = write_source("big.bin", content_of(20 << 20, 5));
  const auto [message_id, task_id] = offer_file(source);
  const std::string row_id = accept_on_receiver(task_id, false);
  ASSERT_TRUE(held_receive(task_id, 3 * std::uint64_t{sender_->tuning().parallel_chunk_size()}));

  const std::shared_ptr<AppService>& pausing = receiver_pauses ? receiver_ : sender_;
  const std::shared_ptr<AppService>& cancelling = receiver_pauses ? sender_ : receiver_;
  const std::string& pausing_row = receiver_pauses ? row_id : message_id;
  const std::shared_ptr<Transfer> paused =
      test::run_coro(runtime, pausing->registry().find_transfer(task_id)).value_or(nullptr);
  ASSERT_TRUE(paused);
  auto pause =
      test::run_coro(runtime, pausing->control().mark_paused_local(
                                  receiver_pauses ? receiver_session_ : sender_session_, PauseReason::ScreenLocked));
  ASSERT_TRUE(pause && *pause);
  ASSERT_EQ(paused->state.load().kind, State::Kind::PausedLocal);
  ASSERT_TRUE(EVENTUALLY(row_status(cancelling, receiver_pauses ? message_id : row_id) == "paused_peer"));

  test::run_coro(
      runtime, cancelling->registry().cancel_transfer(task_id, receiver_pauses ? sender_session_ : receiver_session_));
  ASSERT_TRUE(EVENTUALLY(row_status(pausing, pausing_row) == "cancelled_by_peer")) << row_status(pausing, pausing_row);
  EXPECT_TRUE(EVENTUALLY(test::run_coro(runtime, commands::active_transfer_count(*pausing)).value_or(1) == 0));
  EXPECT_EQ(paused->state.load(), State::terminal_with(TerminalReason::CancelledByPeer));
  EXPECT_TRUE(paused->cancel.is_cancelled());
  auto pause_rows = pausing->db()->list_all_paused_messages();
  ASSERT_TRUE(pause_rows);
  EXPECT_TRUE(pause_rows->empty()) << "the pause ended with the transfer";
}

INSTANTIATE_TEST_SUITE_P(EitherSidePauses, PausedThenCancelledTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ReceiverPausesSenderCancels" : "SenderPausesReceiverCancels");
});

// The test's own network namespace, entered before the fixture's runtime
// starts its threads (so every socket of the services is made in it) and
// left once they have ended. Its loopback is the only link, and dropping
// every TCP packet on it is a link that stops answering while each
// connection stays open.
class InOwnNetworkNamespace {
 protected:
  InOwnNetworkNamespace() {
    if (::geteuid() != 0) {
      refused_ = "needs root to make a network namespace";
      return;
    }
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      refused_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (std::system("ip link set lo up") != 0) refused_ = "cannot bring the namespace's loopback up";
  }
  ~InOwnNetworkNamespace() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }

  // Drops (or lets through again) every TCP packet between the services.
  static ::testing::AssertionResult stop_the_link() {
    if (std::system("nft add table inet vwk_link && nft add chain inet vwk_link out "
                    "'{ type filter hook output priority 0; policy accept; }' && "
                    "nft add rule inet vwk_link out meta l4proto tcp drop") == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "nft could not drop the link's packets";
  }
  static ::testing::AssertionResult carry_again() {
    if (std::system("nft delete table inet vwk_link") == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "nft could not take the drop away";
  }

  std::string refused_;  // why the namespace is not there
  bool entered_ = false;

 private:
  int home_ = -1;
};

// The link between the two services stops answering for a while, shorter
// than the sessions outlive a silence, in the middle of a folder: the
// children whose slots time out wait for the link (the sender pauses the
// session's transfers for an unstable network and its probe resumes them)
// instead of giving the folder up, and the folder completes on both sides.
// The pool stays below the four slots whose redials would make the session
// look unstable by themselves, so only the children's own waiting keeps the
// folder; the sender's waits are short, so that three quick attempts are
// over long before the link carries again.
class LinkDropTest : public InOwnNetworkNamespace, public BridgeLoopbackTest {
 protected:
  ServiceOptions sender_options() const override {
    using std::chrono::milliseconds;
    ServiceOptions options = test::test_options();
    options.session.dial = DialBounds{milliseconds(1'000), milliseconds(1'000), milliseconds(1'000)};
    options.session.interface_attempts = [](const boost::asio::ip::address&) { return std::vector<DialAttempt>{}; };
    options.timings.pool_send.slot.frame_io_timeout = milliseconds(1'000);
    options.timings.pool_send.slot.ack_drain_timeout = milliseconds(200);
    options.timings.pool_send.slot.pre_send_ping_timeout = milliseconds(500);
    options.timings.pool_send.slot.chunk_retry_backoff = {milliseconds(100), milliseconds(200), milliseconds(300)};
    options.timings.pool_send.reconnect.backoff = {milliseconds(100), milliseconds(200), milliseconds(300),
                                                   milliseconds(400)};
    options.timings.folder_send.child_retry_base = milliseconds(100);
    options.timings.pause.probe_interval = milliseconds(1'000);
    options.timings.pause.probe_connect_timeout = milliseconds(1'000);
    options.timings.pause.writable_slot_wait = milliseconds(500);
    return options;
  }

  void SetUp() override {
    if (!refused_.empty()) GTEST_SKIP() << refused_;
    if (std::system("nft list tables > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft for the link's drop";
    BridgeLoopbackTest::SetUp();
    for (const auto& [key, value] :
         {std::pair{"transfer.pool_base_workers", "2"}, std::pair{"transfer.big_file_workers", "1"},
          std::pair{"transfer.max_concurrent_files", "3"}}) {
      ASSERT_TRUE(sender_->set_setting(key, value));
    }
    connect();
  }

  void TearDown() override {
    if (dropped_) (void)carry_again();
    BridgeLoopbackTest::TearDown();
  }

  // The statuses `bridge` showed for `message_id`.
  static std::vector<std::string> statuses_shown(test::RunningBridge& bridge, const std::string& message_id) {
    std::vector<std::string> shown;
    for (const Json& update : bridge.sink().payloads("message-updated")) {
      if (update["message_id"] == message_id) shown.push_back(update["status"]);
    }
    return shown;
  }

  std::atomic<bool> stopped_once_{false};
  std::atomic<bool> dropped_{false};  // the drop is in place
};

TEST_F(LinkDropTest, AFolderWaitsOutALinkThatStopsForAWhileAndCompletes) {
  const fs::path album = dir / "album";
  fs::create_directories(album / "sub");
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  for (int i = 0; i < 10; ++i) {
    const std::string relative = (i % 2 == 0 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".bin";
    const std::size_t size = i < 6 ? (6u << 20) + static_cast<std::size_t>(i) * 999 : 10'000u + i;
    std::string content(size, '\0');
    for (std::size_t b = 0; b < size; ++b) content[b] = static_cast<char>(b * (i + 3) + b / 8191);
    std::ofstream(album / relative, std::ios::binary) << content;
    files.emplace_back(relative, std::move(content));
  }
  // The link stops once the receiver has written a chunk of the folder.
  receiver_->receiver().set_recv_file_op_observer([this](const parallel_transfer::RecvFileStep& step) {
    if (step.op == parallel_transfer::RecvFileOp::DataWritten && !stopped_once_.exchange(true)) {
      EXPECT_TRUE(stop_the_link());
      dropped_.store(true);
    }
  });
  const auto [message_id, task_id, row_id] = offer_folder(album);
  ASSERT_FALSE(row_id.empty());
  ASSERT_TRUE(receiver_->db()->update_message_status(row_id, "sending"));
  answer(task_id, true);

  // The children that lost their slots pause the folder for the unstable
  // network rather than end it.
  const auto status = [&] { return row_status(sender_, message_id); };
  ASSERT_TRUE(EVENTUALLY(status() == "paused_network_unstable" || status() == "interrupted" || status() == "failed" ||
                         status() == "completed"));
  ASSERT_EQ(status(), "paused_network_unstable") << row_payload(sender_, message_id).dump();
  ASSERT_TRUE(carry_again());
  dropped_.store(false);

  ASSERT_TRUE(EVENTUALLY(row_status(receiver_, row_id) == "completed")) << row_status(receiver_, row_id);
  ASSERT_TRUE(EVENTUALLY(status() == "completed")) << status();
  const fs::path root = receiver_->storage()->receive_dir() / "album";
  for (const auto& [relative, content] : files) {
    std::ifstream in(root / relative, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content) << relative;
  }
  sender_bridge_->sync();
  receiver_bridge_->sync();
  for (const std::string& shown : statuses_shown(*sender_bridge_, message_id)) {
    EXPECT_TRUE(shown != "interrupted" && shown != "failed") << shown;
  }
  for (const std::string& shown : statuses_shown(*receiver_bridge_, row_id)) {
    EXPECT_TRUE(shown != "interrupted" && shown != "failed") << shown;
  }
}

// The receiver's disk fails under a transfer between two whole services:
// each side's card ends "failed" with the fault's own code (the sender's
// through the receiver's "file_error"), within the transfer, and what was
// received stays for a retry.
class ReceiveFaultTest : public BridgeLoopbackTest {
 protected:
  void SetUp() override {
    volume_.emplace(receiver_dir_.path() / "received");
    if (!volume_->refused().empty()) GTEST_SKIP() << volume_->refused();
    BridgeLoopbackTest::SetUp();
  }
  void TearDown() override {
    BridgeLoopbackTest::TearDown();
    volume_.reset();
  }

  // The offer of `source`, answered on the receiver as the window answers:
  // (sender's message id, task id, receiver's row id).
  std::tuple<std::string, std::string, std::string> offer_and_accept(const fs::path& source,
                                                                     const std::function<void()>& before_answer) {
    const auto [message_id, task_id] = offer_file(source);
    std::string row_id;
    EXPECT_TRUE(test::eventually("the offer on the receiver", [&] {
      auto row = receiver_->db()->find_incoming_file_by_task_id(receiver_session_, task_id);
      if (!row || !*row) return false;
      row_id = (*row)->id;
      return true;
    }));
    if (before_answer) before_answer();
    EXPECT_TRUE(receiver_->db()->update_message_status(row_id, "sending"));
    answer(task_id, true);
    return {message_id, task_id, row_id};
  }

  // Both cards of the transfer read "failed" with `code` once both sides
  // let the transfer go (the sender's own end of the send writes last),
  // and the receiver's card still does after it heard whatever the sender
  // said on ending it.
  void both_fail_with(const std::string& sender_message, const std::string& receiver_row, const std::string& task_id,
                      const std::string& code) {
    ASSERT_TRUE(EVENTUALLY(row_status(receiver_, receiver_row) == "failed")) << row_status(receiver_, receiver_row);
    EXPECT_EQ(row_payload(receiver_, receiver_row)["error_reason"]["code"], code);
    for (const auto& service : {sender_, receiver_}) {
      ASSERT_TRUE(test::eventually("the transfer let go", [&] {
        return !test::run_coro(runtime, service->registry().find_transfer(task_id)).value_or(nullptr);
      }));
    }
    EXPECT_EQ(row_status(sender_, sender_message), "failed");
    EXPECT_EQ(row_payload(sender_, sender_message)["error_reason"]["code"], code)
        << row_payload(sender_, sender_message).dump();
    receiver_heard_the_sender();
    EXPECT_EQ(row_status(receiver_, receiver_row), "failed");
    EXPECT_EQ(row_payload(receiver_, receiver_row)["error_reason"]["code"], code)
        << row_payload(receiver_, receiver_row).dump();
    // Nor was the receiver told of another cause.
    receiver_bridge_->sync();
    for (const Json& response : receiver_bridge_->sink().payloads("file-response")) {
      if (response["task_id"] != task_id) continue;
      EXPECT_EQ(response.value("code", code), code) << response.dump();
    }
  }

  // A text from the sender, until the receiver's bridge shows it: by then
  // it has handled whatever the sender said on the session before.
  void receiver_heard_the_sender() {
    auto sent = test::run_coro(runtime, sender_->sender().send_text(sender_session_, "after", std::nullopt));
    ASSERT_TRUE(sent && *sent);
    const std::string text_id = **sent;
    ASSERT_TRUE(test::eventually("the text shown on the receiver", [&] {
      const auto shown = receiver_bridge_->sink().payloads("incoming-message");
      return std::any_of(shown.begin(), shown.end(),
                         [&](const Json& message) { return message["message_id"] == text_id; });
    }));
  }

  fs::path received() const { return receiver_->storage()->receive_dir(); }

  std::optional<test::Ext4Volume> volume_;
};

TEST_F(ReceiveFaultTest, AVolumeTurnedReadOnlyFailsBothCardsOnThatCause) {
  connect();
  const fs::path source = write_source("ro.bin", std::string(3 << 20, 'r'));
  const auto [message_id, task_id, row_id] = offer_and_accept(source, [&] {
    ASSERT_EQ(::mount(nullptr, received().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  });
  both_fail_with(message_id, row_id, task_id, "READ_ONLY_FS");
  EXPECT_TRUE(fs::is_empty(received()));
}

TEST_F(ReceiveFaultTest, ADiskThatFailsMidTransferFailsBothCardsOnTheWriteFault) {
  connect();
  std::string content(12 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  const fs::path source = write_source("eio.bin", content);
  auto synced = std::make_shared<std::atomic<int>>(0);
  auto shut = std::make_shared<std::atomic<bool>>(false);
  receiver_->receiver().set_recv_file_op_observer([this, synced, shut](const parallel_transfer::RecvFileStep& step) {
    if (step.op == parallel_transfer::RecvFileOp::ManifestSynced && ++*synced == 2) shut->store(volume_->shut_down());
  });
  const auto [message_id, task_id, row_id] = offer_and_accept(source, {});
  both_fail_with(message_id, row_id, task_id, "FILE_WRITE_FAILED");
  EXPECT_TRUE(shut->load());
  receiver_->receiver().set_recv_file_op_observer({});
  ASSERT_TRUE(volume_->remount());
  EXPECT_EQ(test::listing(received()),
            (std::vector<std::string>{"eio.bin.downloading", "eio.bin.downloading.manifest"}));
}

// The receiver's disk fails under a folder: the receiver fails the folder on
// the write fault and tells the sender, whose card takes that cause; the
// sender's own end of the folder does not answer with a failure of its own,
// so the receiver's card keeps blaming its disk.
TEST_F(ReceiveFaultTest, ADiskThatFailsUnderAFolderFailsBothCardsOnTheWriteFault) {
  connect();
  const fs::path album = dir / "album";
  fs::create_directories(album / "sub");
  std::string content(12 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 5 + i / 4096);
  std::ofstream(album / "sub" / "eio.bin", std::ios::binary) << content;
  auto synced = std::make_shared<std::atomic<int>>(0);
  auto shut = std::make_shared<std::atomic<bool>>(false);
  receiver_->receiver().set_recv_file_op_observer([this, synced, shut](const parallel_transfer::RecvFileStep& step) {
    if (step.op == parallel_transfer::RecvFileOp::ManifestSynced && ++*synced == 2) shut->store(volume_->shut_down());
  });
  const auto [message_id, task_id, row_id] = offer_folder(album);
  ASSERT_FALSE(row_id.empty());
  ASSERT_TRUE(receiver_->db()->update_message_status(row_id, "sending"));
  answer(task_id, true);
  both_fail_with(message_id, row_id, task_id, "FILE_WRITE_FAILED");
  EXPECT_TRUE(shut->load());
  receiver_->receiver().set_recv_file_op_observer({});
  ASSERT_TRUE(volume_->remount());
}

}  // namespace
}  // namespace varrowick
