// A receiver that dies mid-transfer and comes back: B is killed (SIGKILL)
// while a file or a folder is on its way and started again on the same data
// directory; A reconnects, sees the restart, and a retry resumes from what B
// had already written.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/node_pair.hpp"
#include "tests/support/sha256.hpp"

namespace varrowick::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MIB = 1024 * 1024;

class NodeRetryTest : public NodePair {
 protected:
  // Waits until B has taken `at_least` bytes of the task, then kills it.
  void kill_b_during(const std::string& task, std::uint64_t at_least) {
    const Json progress = b.wait_event("transfer-progress", [&](const Json& p) {
      return p.value("taskId", "") == task && p.value("bytesSent", 0ULL) >= at_least;
    }, 60s);
    ASSERT_FALSE(progress.is_null());
    ASSERT_LT(progress.value("bytesSent", 0ULL), progress.value("totalBytes", 0ULL)) << "finished before the kill";
    b.process().kill();
  }

  // B again, on the same data directory and under the same name; A dials
  // the new instance.
  void restart_b() {
    b_again.emplace(dir, "Bravo");
    ASSERT_TRUE(b_again->wait_ready());
    const Json connected =
        a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", b_again->ready.value("port", 0)}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    a_session_again = connected["ok"].value("session_id", "");
  }

  // A's row of the task reads "interrupted" with the peer-restart code.
  void expect_interrupted_by_restart(const std::string& task) {
    const Json updated = a.wait_event("message-updated", [&](const Json& p) {
      return p.value("status", "") == "interrupted" && p.value("payload", "").find(task) != std::string::npos &&
             p.value("payload", "").find("PEER_RESTARTED") != std::string::npos;
    });
    EXPECT_FALSE(updated.is_null());
  }

  void retry(const std::string& message_id) {
    const Json retried = a.call("retry_transfer", {{"sessionId", a_session_again}, {"messageId", message_id}});
    ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  }

  std::optional<Node> b_again;
  std::string a_session_again;
};

TEST_F(NodeRetryTest, AFileResumesFromWhatTheRestartedReceiverHolds) {
  const fs::path source = dir / "big.bin";
  const std::uint64_t size = 256 * MIB;
  const std::string digest = write_random(source, size, 7);
  const Json sent = a.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const std::string task = sent["ok"].value("task_id", "");
  const std::string message = sent["ok"].value("message_id", "");
  (void)incoming(b, "file", task);
  respond(task, true);
  kill_b_during(task, 16 * MIB);
  restart_b();
  expect_interrupted_by_restart(task);

  retry(message);
  // The restarted receiver accepts by itself and starts from its manifest.
  const Json first = b_again->wait_event("transfer-progress", [&](const Json& p) {
    return p.value("taskId", "") == task;
  });
  EXPECT_GT(first.value("bytesSent", 0ULL), 0u) << first.dump();
  EXPECT_LT(first.value("bytesSent", size), size) << first.dump();
  (void)status_update(*b_again, "completed", task);
  (void)status_update(a, "completed", task);
  EXPECT_EQ(sha256_file(b_received / "big.bin"), digest);
  EXPECT_FALSE(has_partial_files(b_received));
}

TEST_F(NodeRetryTest, AFolderRetriedWithAutomaticAcceptanceCompletesOnBothSides) {
  const fs::path root = dir / "album";
  std::vector<std::pair<std::string, std::string>> files;  // relative path, digest
  for (int i = 0; i < 36; ++i) {
    const std::string relative = (i % 3 == 0 ? "sub/" : "") + std::string("photo") + std::to_string(i) + ".raw";
    fs::create_directories((root / relative).parent_path());
    files.emplace_back(relative, write_random(root / relative, 4 * MIB + static_cast<std::uint64_t>(i) * 4099, 50 + i));
  }
  const Json sent = a.call("send_folder", {{"sessionId", a_session}, {"folderPath", root.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const std::string task = sent["ok"].value("task_id", "");
  const std::string message = sent["ok"].value("message_id", "");
  (void)incoming(b, "file", task);
  respond(task, true);
  kill_b_during(task, 24 * MIB);
  restart_b();
  expect_interrupted_by_restart(task);

  retry(message);
  (void)status_update(*b_again, "completed", task);
  (void)status_update(a, "completed", task);
  for (const auto& [relative, digest] : files) {
    EXPECT_EQ(sha256_file(b_received / "album" / relative), digest) << relative;
  }
  EXPECT_FALSE(has_partial_files(b_received));
}

}  // namespace
}  // namespace varrowick::test
