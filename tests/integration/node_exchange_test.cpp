// Two headless nodes on loopback (B dialled at 127.0.0.2) exchanging what
// people send: texts both ways with their unread counts, files accepted,
// refused and cancelled, and a peer that shuts down; then a burst of files
// at the task limit.

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/node_lan.hpp"
#include "tests/integration/node_pair.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {
namespace {

using namespace std::chrono_literals;

TEST_F(NodePair, TextsTravelBothWaysAndCountAsUnread) {
  const Json sent = a.call("send_text", {{"sessionId", a_session}, {"text", "hello from A"}, {"quote", nullptr}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const Json arrived = incoming(b, "text", "hello from A");
  EXPECT_EQ(arrived.value("device_id", ""), a.ready.value("device_id", "?"));
  const Json unread = b.wait_event("unread-changed", [](const Json& p) { return p.value("count", 0) == 1; });
  EXPECT_EQ(unread.value("device_id", ""), a.ready.value("device_id", "?"));

  ASSERT_TRUE(b.call("send_text", {{"sessionId", b_session}, {"text", "and back"}, {"quote", nullptr}}).contains("ok"));
  (void)incoming(a, "text", "and back");

  const Json listed = b.call("list_messages", {{"sessionId", b_session}, {"limit", 10}, {"offset", 0}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][0].value("direction", ""), "incoming");
  EXPECT_EQ(listed["ok"][1].value("direction", ""), "outgoing");
  const Json sessions = b.call("list_sessions");
  ASSERT_TRUE(sessions.contains("ok")) << sessions.dump();
  EXPECT_EQ(sessions["ok"].size(), 1u) << sessions.dump();
}

TEST_F(NodePair, AFileIsAcceptedRefusedAndCancelled) {
  const fs::path accepted = dir / "report.bin";
  const std::string digest = write_random(accepted, 5 << 20, 1);
  const std::string task = offer(accepted);
  (void)incoming(b, "file", task);
  respond(task, true);
  (void)status_update(b, "completed", task);
  (void)status_update(a, "completed", task);
  EXPECT_EQ(sha256_file(b_received / "report.bin"), digest);

  const fs::path refused = dir / "refused.bin";
  (void)write_random(refused, 1000, 2);
  const std::string refused_task = offer(refused);
  (void)incoming(b, "file", refused_task);
  respond(refused_task, false);
  const Json answer =
      a.wait_event("file-response", [&](const Json& p) { return p.value("task_id", "") == refused_task; });
  EXPECT_EQ(answer.value("accepted", true), false);
  (void)status_update(a, "rejected", refused_task);
  EXPECT_FALSE(fs::exists(b_received / "refused.bin"));

  // Cancelled by the sender right after the receiver accepted: the receiver
  // ends it as cancelled by its peer and keeps no partial data.
  const fs::path big = dir / "big.bin";
  (void)write_random(big, 200 << 20, 3);
  const std::string big_task = offer(big);
  (void)incoming(b, "file", big_task);
  respond(big_task, true);
  EXPECT_TRUE(a.call("cancel_transfer", {{"taskId", big_task}, {"sessionId", a_session}}).contains("ok"));
  (void)status_update(a, "cancelled", big_task);
  (void)status_update(b, "cancelled_by_peer", big_task);
  EXPECT_TRUE(EVENTUALLY(!has_partial_files(b_received)));
  EXPECT_FALSE(fs::exists(b_received / "big.bin"));
}

// The status B's card ends on: the front end applies B's file-response and
// message-updated events for the task in the order they came.
std::string card_status(const Node& node, const std::string& task) {
  std::string status;
  for (const Json& event : node.all_events()) {
    const Json& p = event["payload"];
    const std::string name = event.value("event", "");
    if (name == "file-response" && p.value("task_id", "") == task) {
      if (p.value("cancelled", false))
        status = "cancelled_by_peer";
      else if (p.value("failed", false))
        status = "failed";
    } else if (name == "message-updated" && p.value("payload", "").find(task) != std::string::npos) {
      status = p.value("status", "");
    }
  }
  return status;
}

// Cancelled by the sender midway: the slot streams break and the cancel
// arrives in either order, and the receiver ends cancelled by its peer.
TEST_F(NodePair, AFileCancelledMidwayEndsCancelledByThePeerOnTheReceiver) {
  const fs::path huge = dir / "huge.bin";
  std::ofstream(huge).close();
  fs::resize_file(huge, 3ULL << 30);
  const std::string task = offer(huge);
  (void)incoming(b, "file", task);
  respond(task, true);
  ASSERT_FALSE(
      a.wait_event(
           "transfer-progress",
           [&](const Json& p) { return p.value("taskId", "") == task && p.value("bytesSent", 0ULL) >= (64ULL << 20); },
           60s)
          .is_null());
  EXPECT_TRUE(a.call("cancel_transfer", {{"taskId", task}, {"sessionId", a_session}}).contains("ok"));
  (void)status_update(a, "cancelled", task);
  (void)b.wait_event("message-updated", [&](const Json& p) {
    const std::string status = p.value("status", "");
    return p.value("payload", "").find(task) != std::string::npos &&
           (status == "cancelled_by_peer" || status == "cancelled" || status == "failed");
  });
  b.drain_for(2s);
  EXPECT_EQ(card_status(b, task), "cancelled_by_peer");
  const Json listed = b.call("list_messages", {{"sessionId", b_session}, {"limit", 10}, {"offset", 0}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0].value("status", ""), "cancelled_by_peer");
  EXPECT_TRUE(EVENTUALLY(!has_partial_files(b_received)));
}

TEST_F(NodePair, APeerThatShutsDownIsSeenAsDisconnected) {
  EXPECT_EQ(a.request(R"({"id":99,"cmd":"quit"})", 99).dump(), R"({"id":99,"ok":null})");
  const Json gone = b.wait_event("session-disconnected");
  EXPECT_EQ(gone.value("session_id", ""), b_session);
  EXPECT_EQ(a.process().finish(), std::optional<int>(0));
}

TEST_F(NodePair, TwentyFilesAtOnceAllCompleteAtTheTaskLimit) {
  ASSERT_TRUE(a.call("set_setting_value", {{"key", "transfer.max_concurrent_tasks"}, {"value", "3"}}).contains("ok"));
  ASSERT_TRUE(b.call("set_setting_value", {{"key", "transfer.max_concurrent_tasks"}, {"value", "3"}}).contains("ok"));
  const std::vector<std::uint64_t> sizes{0,        1,        4096,     65536,    1 << 20,  (1 << 20) + 1, 3 << 20,
                                         5 << 20,  8 << 20,  12 << 20, 16 << 20, 20 << 20, 24 << 20,      32 << 20,
                                         40 << 20, 48 << 20, 56 << 20, 64 << 20, 777,      123457};
  std::vector<std::string> digests;
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path file = dir / ("file" + std::to_string(i) + ".bin");
    digests.push_back(write_random(file, sizes[i], 100 + i));
    tasks.push_back(offer(file));
  }
  for (const auto& task : tasks) {
    (void)incoming(b, "file", task);
    respond(task, true);
  }
  for (const auto& task : tasks) (void)status_update(b, "completed", task);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sha256_file(b_received / ("file" + std::to_string(i) + ".bin")), digests[i]) << "file " << i;
  }
  // The limit was reached, so tasks queued, and the queue drained.
  const Json queued = a.wait_event("task-queued", [](const Json&) { return true; });
  EXPECT_FALSE(queued.is_null());
  (void)a.wait_event("task-dequeued",
                     [&](const Json& p) { return p.value("task_id", "") == queued.value("task_id", "?"); });
  const Json active = a.call("get_active_transfer_count");
  EXPECT_TRUE(EVENTUALLY(a.call("get_active_transfer_count").value("ok", 1) == 0)) << active.dump();
}

// Two nodes on a virtual LAN of their own, discovery on: they find each
// other, connect by themselves and move a big file intact.
class NodesAcrossNamespaces : public NodesOnALan {
 protected:
  NodesAcrossNamespaces() : NodesOnALan(true) {}
};

TEST_F(NodesAcrossNamespaces, DiscoverConnectAndExchangeABigFile) {
  Node& a = *this->a;
  Node& b = *this->b;
  const std::string a_id = a.ready.value("device_id", "");
  const std::string b_id = b.ready.value("device_id", "");
  // B may be found within milliseconds of A's start, before anything read
  // A's output: the event is still there, because the bridge subscribed
  // before discovery started.
  const Json found = a.wait_event(
      "device-discovered", [&](const Json& p) { return p.value("id", "") == b_id; }, 60s);
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found.value("ip", ""), "10.77.0.2");
  const Json a_side = a.wait_event(
      "new-session", [&](const Json& p) { return p.value("device_id", "") == b_id; }, 60s);
  const Json b_side = b.wait_event(
      "new-session", [&](const Json& p) { return p.value("device_id", "") == a_id; }, 60s);
  ASSERT_TRUE(a_side.is_object());
  ASSERT_TRUE(b_side.is_object());
  const std::string a_session = a_side.value("session_id", "");
  const std::string b_session = b_side.value("session_id", "");
  ASSERT_FALSE(a_session.empty());
  ASSERT_FALSE(b_session.empty());

  const fs::path source = dir / "movie.bin";
  const std::string digest = write_random(source, 200ULL << 20, 42);
  const std::string task = send_accepted(source, a_session, b_session);
  ASSERT_FALSE(task.empty());
  (void)b.wait_event(
      "message-updated",
      [&](const Json& p) {
        return p.value("status", "") == "completed" && p.value("payload", "").find(task) != std::string::npos;
      },
      300s);
  EXPECT_EQ(sha256_file(dir / "Bravo" / "received" / "movie.bin"), digest);
  EXPECT_EQ(a.process().finish(), std::optional<int>(0));
  EXPECT_EQ(b.process().finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace varrowick::test
