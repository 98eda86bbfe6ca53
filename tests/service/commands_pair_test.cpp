// Recalling a message between two real services: the sender's command, the
// receiver's event bridge applying it.

#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/commands/command.hpp"
#include "tests/service/commands_fixture.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/service/service_pair.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

// The pair of service_pair.hpp, with the receiver's event bridge running
// from before the session comes up (it stores what arrives).
class RecallPairTest : public test::ServicePairTest {
 protected:
  // The order matters: both services start, the bridge attaches to the receiver, and then the
  // session comes up. With the bridge attached after connect(), early events could pass before
  // anything stores them.
  void SetUp() override {
    sender_ = make_service(test::test_config(dir, "Sender"));
    receiver_ = make_service(test::test_config(receiver_dir_, "Receiver"));
    ASSERT_TRUE(sender_ && receiver_);
    for (auto& service : {receiver_, sender_}) {
      // A run that times out holds no result, so value_or() puts a failure in its place and the
      // assertion fails as it would for a failed start.
      ASSERT_TRUE(test::run_coro(runtime, service->start()).value_or(fail(error::Protocol{"start"})));
    }
    bridge_.emplace(runtime, receiver_);
    connect();
  }
  // The bridge works on the receiver, so it goes before the base class takes the services down.
  void TearDown() override {
    bridge_.reset();
    ServicePairTest::TearDown();
  }

  commands::CommandResult on_sender(const std::string& name, const std::string& args) {
    return test::call(runtime, registry_, sender_, name, args);
  }
  // The receiver's stored copy of a message, once the bridge has it.
  std::optional<MessageRecord> at_receiver(const std::string& id, const std::string& status) {
    // Keeps the last row seen, whatever its status. A row that never reaches the wanted status is
    // still returned once the wait ends, and the result is empty just when no row was seen;
    // callers that depend on the status check it again.
    std::optional<MessageRecord> found;
    (void)test::eventually("the receiver's row in that status", [&] {
      auto rows = receiver_->db()->get_messages_by_ids({id});
      if (rows && rows->size() == 1) found = rows->front();
      return found && found->status == status;
    });
    return found;
  }

  std::optional<test::RunningBridge> bridge_;
  commands::CommandRegistry registry_;
};

TEST_F(RecallPairTest, ATextIsRecalledOnBothSides) {
  const auto sent =
      on_sender("send_text", fmt::format(R"({{"sessionId":"{}","text":"oops","quote":null}})", sender_session_));
  ASSERT_TRUE(sent && sent->is_string()) << test::text_of(sent);
  const std::string id = sent->get<std::string>();
  // The recall must not overtake the message, so the test waits until the receiver has stored it.
  // Both sides keep the message under the same id.
  ASSERT_TRUE(at_receiver(id, "received"));

  EXPECT_EQ(test::text_of(on_sender("recall_message", fmt::format(R"({{"messageId":"{}"}})", id))), "null");
  const std::string recalled = R"({"original_type":"text","recalled":true})";
  auto mine = sender_->db()->get_messages_by_ids({id});
  ASSERT_TRUE(mine && mine->size() == 1);
  EXPECT_EQ(mine->front().status, "recalled");
  EXPECT_EQ(mine->front().payload_json, recalled);
  // The sender's own row is read at once, but the receiver's changes when the recall arrives and
  // its bridge applies it, so this one is waited for.
  const auto theirs = at_receiver(id, "recalled");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status, "recalled");
  EXPECT_EQ(theirs->payload_json, recalled);
}

TEST_F(RecallPairTest, AnUnansweredOfferIsCancelledThenRecalled) {
  const fs::path file = dir / "draft.txt";
  std::ofstream(file) << "draft";
  const auto offered =
      on_sender("send_file", fmt::format(R"({{"sessionId":"{}","filePath":"{}"}})", sender_session_, file.string()));
  ASSERT_TRUE(offered) << offered.error();
  const std::string id = offered->value("message_id", "");
  ASSERT_TRUE(at_receiver(id, "received"));
  // Nobody accepts or declines the offer, so the send still counts as active when the recall
  // comes.
  EXPECT_EQ(test::text_of(on_sender("get_active_transfer_count", "{}")), "1");

  EXPECT_EQ(test::text_of(on_sender("recall_message", fmt::format(R"({{"messageId":"{}"}})", id))), "null");
  // The pending send is gone, and both rows read recalled.
  EXPECT_EQ(test::text_of(on_sender("get_active_transfer_count", "{}")), "0");
  auto mine = sender_->db()->get_messages_by_ids({id});
  ASSERT_TRUE(mine && mine->size() == 1);
  EXPECT_EQ(mine->front().status, "recalled");
  EXPECT_EQ(mine->front().payload_json, R"({"original_type":"file","recalled":true})");
  const auto theirs = at_receiver(id, "recalled");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status, "recalled");
}

}  // namespace
}  // namespace varrowick
