// The history database under running services, two of them on loopback with
// a session between them and the real event bridge on the receiver: a file
// removed or replaced under the sender stops its new work with one clear
// error instead of a new, empty history, and nothing of that work reaches
// the peer; a receiver whose volume is full shows an incoming text as not
// saved, keeps it and stores it once there is room, and refuses an offer it
// cannot store, so that the sender's card fails too.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/commands/command.hpp"
#include "service/transfers/status.hpp"
#include "tests/service/commands_fixture.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/service/service_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class HistoryFileTest : public test::ServicePairTest {
 protected:
  void SetUp() override {
    ServicePairTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    receiver_bridge_.emplace(runtime, receiver_);
  }
  void TearDown() override {
    sender_bridge_.reset();
    receiver_bridge_.reset();
    ServicePairTest::TearDown();
  }

  test::RecordingSink& receiver_page() { return receiver_bridge_->sink(); }

  fs::path source(const std::string& name) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << std::string(4096, 'v');
    return path;
  }

  // Writes a text on the sender's session as any peer would, past the
  // sender's own history: once the receiver shows it, everything the sender
  // wrote before it has arrived (one connection keeps its order).
  void write_marker(const std::string& text) {
    auto session = test::run_coro(runtime, sender_->session_manager()->get_session(sender_session_));
    ASSERT_TRUE(session && *session);
    MessageEnvelope envelope{test::new_message_id(), sender_session_, MessageType::Text, api::now_iso(),
                             Json{{"text", text}}};
    auto written = test::run_coro(runtime, (*session)->send_message(std::move(envelope)));
    ASSERT_TRUE(written && *written);
  }

  // The incoming messages the receiver's page was shown, by text, in order.
  std::vector<std::string> shown_texts() {
    std::vector<std::string> out;
    for (const auto& shown : receiver_page().payloads("incoming-message")) {
      out.push_back(
          Json::parse(shown["payload"].get<std::string>()).value("text", "<" + shown.value("msg_type", "") + ">"));
    }
    return out;
  }

  // The sender's history removed or replaced, then every kind of new work
  // tried: each fails with the one error, and nothing reaches the peer.
  void lose_the_senders_history(bool replace) {
    // An offer from the receiver that the sender will try to accept.
    auto offered = test::run_coro(
        runtime, receiver_->sender().send_file_offer(receiver_session_, source("offer.bin"), std::nullopt));
    ASSERT_TRUE(offered && *offered) << (offered ? offered->error().display() : "");
    const std::string offered_task = (*offered)->second;
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "folder" / "a.txt") << "a";

    const fs::path history = sender_->config().data_dir / "varrowick.db";
    std::string replacement;
    test::LogCapture log;
    fs::remove(history);
    if (replace) {
      {
        auto stranger = Database::open_with_key(dir / "stranger.db", std::nullopt);
        ASSERT_TRUE(stranger);
        ASSERT_TRUE((*stranger)->set_setting("pin", "stranger"));
      }
      fs::rename(dir / "stranger.db", history);
      replacement = test::read_file(history);
    }
    const std::string lost = "Database error: history database " + history.string() +
                             " was removed or replaced while running; nothing more is read or stored until the "
                             "program restarts";

    auto text = test::run_coro(runtime, sender_->sender().send_text(sender_session_, "after the loss", std::nullopt));
    ASSERT_TRUE(text && !*text);
    EXPECT_EQ(text->error().display(), lost);
    auto file =
        test::run_coro(runtime, sender_->sender().send_file_offer(sender_session_, source("a.bin"), std::nullopt));
    ASSERT_TRUE(file && !*file);
    EXPECT_EQ(file->error().display(), lost);
    auto folder = test::run_coro(runtime, sender_->folder_sender().send_folder_offer(sender_session_, dir / "folder"));
    ASSERT_TRUE(folder && !*folder);
    EXPECT_EQ(folder->error().display(), lost);
    commands::CommandRegistry commands;
    const Json accept = {{"sessionId", sender_session_}, {"taskId", offered_task}, {"accept", true}};
    auto accepted = test::call(runtime, commands, sender_, "respond_to_file", accept.dump());
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error(), lost);

    write_marker("marker");
    ASSERT_TRUE(EVENTUALLY(shown_texts() == std::vector<std::string>{"marker"}))
        << ::testing::PrintToString(shown_texts());
    EXPECT_EQ(receiver_page().count("file-response"), 0u);

    if (replace) {
      EXPECT_EQ(test::read_file(history), replacement);
    } else {
      EXPECT_FALSE(fs::exists(history));
    }
    EXPECT_EQ(log.count("was removed or replaced while running"), 1u);
  }

  std::optional<test::RunningBridge> receiver_bridge_;
  std::optional<test::RunningBridge> sender_bridge_;
};

TEST_F(HistoryFileTest, AHistoryFileRemovedWhileRunningStopsNewWorkWithAClearError) { lose_the_senders_history(false); }

TEST_F(HistoryFileTest, AHistoryFileReplacedWhileRunningStopsNewWorkWithAClearError) { lose_the_senders_history(true); }

// The receiver's data folder (its history) on a small volume of its own.
class HistoryDiskFullTest : public HistoryFileTest {
 protected:
  void SetUp() override {
    if (!test::private_mounts_refused().empty()) GTEST_SKIP() << test::private_mounts_refused();
    volume_ = receiver_dir_ / "data";
    fs::create_directories(volume_);
    ASSERT_EQ(::mount("tmpfs", volume_.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    mounted_ = true;
    HistoryFileTest::SetUp();
    if (HasFatalFailure()) return;
    sender_bridge_.emplace(runtime, sender_);
  }
  void TearDown() override {
    HistoryFileTest::TearDown();
    if (mounted_) (void)::umount2(volume_.c_str(), MNT_DETACH);
  }

  // Takes every byte left on the volume.
  void fill_volume() {
    const int fd = ::open((volume_ / "filler").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    int error = 0;
    for (;;) {
      const ssize_t written = ::write(fd, block.data(), block.size());
      if (written < 0) {
        error = errno;
        break;
      }
      if (written == 0) break;
    }
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
  }

  std::optional<MessageRecord> receiver_row(const std::string& id) {
    auto rows = receiver_->db()->get_messages_by_ids({id});
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }

  fs::path volume_;
  bool mounted_ = false;
};

// A text the receiver cannot store is shown marked as not saved (the
// protocol has no answer that would tell the sender, whose row says
// "sent"), kept, and stored with its own id and time once a store succeeds
// again, which the page learns as the message's update without the mark.
// An offer it cannot store is refused as the disk being full: its card and
// the sender's fail with that code.
TEST_F(HistoryDiskFullTest, AMessageThatCannotBeStoredIsShownNotSavedAndStoredOnceThereIsRoom) {
  fill_volume();

  auto kept = test::run_coro(runtime, sender_->sender().send_text(sender_session_, "kept", std::nullopt));
  ASSERT_TRUE(kept && *kept) << (kept ? kept->error().display() : "");
  const std::string kept_id = **kept;
  ASSERT_TRUE(receiver_page().wait_for_count("incoming-message"));
  const Json shown = receiver_page().payloads("incoming-message")[0];
  EXPECT_EQ(shown["message_id"], kept_id);
  EXPECT_EQ(Json::parse(shown["payload"].get<std::string>()), (Json{{"not_saved", true}, {"text", "kept"}}));
  EXPECT_FALSE(receiver_row(kept_id));

  auto offered =
      test::run_coro(runtime, sender_->sender().send_file_offer(sender_session_, source("b.bin"), std::nullopt));
  ASSERT_TRUE(offered && *offered) << (offered ? offered->error().display() : "");
  const std::string offer_id = (*offered)->first;
  const std::string task_id = (*offered)->second;
  ASSERT_TRUE(receiver_page().wait_for_count("message-updated"));
  const Json refused = receiver_page().payloads("message-updated")[0];
  EXPECT_EQ(refused["status"], "failed");
  const Json card = Json::parse(refused["payload"].get<std::string>());
  EXPECT_EQ(card["not_saved"], true);
  EXPECT_EQ(card["error_reason"]["code"], "INSUFFICIENT_DISK_SPACE");
  EXPECT_EQ(card["task_id"], task_id);
  auto senders_card = [&]() -> Json {
    auto rows = sender_->db()->get_messages_by_ids({offer_id});
    if (!rows || rows->empty() || rows->front().status != "failed") return nullptr;
    return Json::parse(rows->front().payload_json);
  };
  ASSERT_TRUE(EVENTUALLY(senders_card() != nullptr));
  EXPECT_EQ(senders_card()["error_reason"]["code"], "INSUFFICIENT_DISK_SPACE");

  fs::remove(volume_ / "filler");
  auto next = test::run_coro(runtime, sender_->sender().send_text(sender_session_, "next", std::nullopt));
  ASSERT_TRUE(next && *next);
  ASSERT_TRUE(EVENTUALLY(receiver_row(kept_id).has_value()));
  ASSERT_TRUE(receiver_page().wait_for_count("message-updated", 2));
  const Json stored = receiver_page().payloads("message-updated")[1];
  EXPECT_EQ(stored["message_id"], kept_id);
  EXPECT_EQ(stored["status"], "received");
  EXPECT_EQ(Json::parse(stored["payload"].get<std::string>()), (Json{{"text", "kept"}}));
  EXPECT_EQ(receiver_row(kept_id)->created_at, shown["created_at"].get<std::string>());

  auto rows = receiver_->db()->list_messages(receiver_session_, 50, 0);
  ASSERT_TRUE(rows);
  std::vector<std::string> texts;
  for (const MessageRecord& row : *rows) {
    EXPECT_EQ(row.status, "received");
    texts.push_back(Json::parse(row.payload_json).value("text", ""));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"kept", "next"}));
}

}  // namespace
}  // namespace varrowick
