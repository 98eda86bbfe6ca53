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
  // Waits until B has taken `at_least` bytes of the task and made a chunk
  // of them durable, then kills it. The bytes alone may all still be in
  // flight (every slot has two chunks on the wire), and a restart then
  // finds nothing acked.
  void kill_b_during(const std::string& task, std::uint64_t at_least) {
    const Json progress = b.wait_event("transfer-progress", [&](const Json& p) {
      return p.value("taskId", "") == task && p.value("bytesSent", 0ULL) >= at_least &&
             p.value("completedChunks", 0ULL) >= 1;
    });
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

  // A's row of the task reads "interrupted". A kill on loopback resets the
  // connections at once, so A sees the session drop before the restarted
  // B's handshake: a file's send ends with "SESSION_DROPPED", a folder's
  // children find the peer gone ("DEVICE_UNREACHABLE"). The restart
  // clean-up then finds the row already settled (it flips only rows still
  // in flight, to "PEER_RESTARTED").
  void expect_interrupted(const std::string& task) {
    const Json updated = a.wait_event("message-updated", [&](const Json& p) {
      if (p.value("status", "") != "interrupted") return false;
      const Json payload = Json::parse(p.value("payload", ""), nullptr, false);
      if (!payload.is_object() || payload.value("task_id", "") != task) return false;
      const std::string code = payload.contains("error_reason") ? payload["error_reason"].value("code", "") : "";
      return code == "SESSION_DROPPED" || code == "DEVICE_UNREACHABLE" || code == "PEER_RESTARTED";
    });
    EXPECT_FALSE(updated.is_null());
  }

  // Retries once the restarted B has settled its own row of the task, which
  // it does on A's task-state announcement after the new handshake: only a
  // row that broke off after an acceptance is resumed without asking. A
  // spawns that announcement beside its restart clean-up; the clean-up may
  // still be running when the retry is offered, and leaves it alone.
  void retry(const std::string& task, const std::string& message_id) {
    const Json settled = b_again->wait_event("message-updated", [&](const Json& p) {
      return p.value("status", "") == "interrupted" && p.value("payload", "").find(task) != std::string::npos;
    });
    ASSERT_FALSE(settled.is_null());
    const Json retried = a.call("retry_transfer", {{"sessionId", a_session_again}, {"messageId", message_id}});
    ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  }

  // The offer A answered with (`offered`: its task and message ids) is
  // accepted on B; B is killed once it holds `at_least` bytes and started
  // again, A's row reads "interrupted", and A retries. Returns the task id.
  std::string restart_b_during_and_retry(const Json& offered, std::uint64_t at_least) {
    const std::string task = offered.value("task_id", "");
    const std::string message = offered.value("message_id", "");
    (void)incoming(b, "file", task);
    respond(task, true);
    kill_b_during(task, at_least);
    if (HasFatalFailure()) return task;
    restart_b();
    if (HasFatalFailure()) return task;
    expect_interrupted(task);
    retry(task, message);
    return task;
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
  const std::string task = restart_b_during_and_retry(sent["ok"], 16 * MIB);
  ASSERT_FALSE(HasFatalFailure());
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
  // A counted the chunks in flight at the kill, which B asks for again: the
  // retry's progress goes on from what B holds, never past the file.
  for (const Json& p : a.payloads_of("transfer-progress")) {
    if (p.value("taskId", "") != task) continue;
    EXPECT_LE(p.value("bytesSent", 0ULL), p.value("totalBytes", 0ULL)) << p.dump();
    EXPECT_LE(p.value("completedChunks", 0ULL), p.value("totalChunks", 0ULL)) << p.dump();
  }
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
  const std::string task = restart_b_during_and_retry(sent["ok"], 24 * MIB);
  ASSERT_FALSE(HasFatalFailure());
  (void)status_update(*b_again, "completed", task);
  (void)status_update(a, "completed", task);
  // A receiver never writes into a directory it did not make itself, so the
  // restarted B receives the retried folder beside what the killed one left.
  const fs::path again = b_received / "album (1)";
  for (const auto& [relative, digest] : files) {
    EXPECT_EQ(sha256_file(again / relative), digest) << relative;
  }
  EXPECT_FALSE(has_partial_files(again));
}

}  // namespace
}  // namespace varrowick::test
