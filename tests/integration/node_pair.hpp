#pragma once
// Two headless nodes on loopback, connected: A dialled B (at 127.0.0.2).
// With the small helpers the exchange tests share: random files with their
// digests, a scan for partial files and a bounded poll.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/node_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes `size` random bytes; returns their SHA-256.
inline std::string write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 15);
  std::ofstream out(path, std::ios::binary);
  Sha256 digest;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    digest.update(block.data(), n);
    left -= n;
  }
  return digest.hex();
}

inline bool has_partial_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".downloading") || name.ends_with(".manifest")) return true;
  }
  return false;
}

// A connected pair: A dialled B; both know the session id from their side.
class NodePair : public ::testing::Test {
 protected:
  NodePair() = default;
  // With `b_log` set, B's log goes to the file `b_log_path` instead of this
  // process's standard error.
  explicit NodePair(bool b_log)
      : b(dir, "Bravo",
          b_log ? std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", b_log_path}
                : std::vector<std::string>{},
          false) {}

  // B's log lines so far, when it goes to `b_log_path`.
  [[nodiscard]] std::vector<std::string> b_log() const {
    std::ifstream in(b_log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
  }

  void SetUp() override {
    ASSERT_TRUE(a.wait_ready());
    ASSERT_TRUE(b.wait_ready());
    const Json connected = a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", b.ready.value("port", 0)}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    a_session = connected["ok"].value("session_id", "");
    const Json seen = b.wait_event("new-session");
    b_session = seen.value("session_id", "");
    ASSERT_FALSE(b_session.empty());
  }

  // The incoming message of `type` on `node` whose payload names `needle`.
  static Json incoming(Node& node, const std::string& type, const std::string& needle) {
    return node.wait_event("incoming-message", [&](const Json& p) {
      return p.value("msg_type", "") == type && p.value("payload", "").find(needle) != std::string::npos;
    });
  }
  static Json status_update(Node& node, const std::string& status, const std::string& needle = "") {
    return node.wait_event(
        "message-updated",
        [&](const Json& p) {
          return p.value("status", "") == status && p.value("payload", "").find(needle) != std::string::npos;
        },
        120s);
  }
  // Offers `path` from A; returns its task id.
  std::string offer(const fs::path& path) {
    const Json sent = a.call("send_file", {{"sessionId", a_session}, {"filePath", path.string()}});
    EXPECT_TRUE(sent.contains("ok")) << sent.dump();
    return sent["ok"].value("task_id", "");
  }
  void respond(const std::string& task, bool accept) {
    const Json answered = b.call(
        "respond_to_file", {{"sessionId", b_session}, {"taskId", task}, {"accept", accept}, {"targetDir", nullptr}});
    EXPECT_TRUE(answered.contains("ok")) << answered.dump();
  }

  TempDir dir;
  const std::string b_log_path = (dir / "bravo.log").string();
  Node a{dir, "Alpha"};
  Node b{dir, "Bravo"};
  std::string a_session;
  std::string b_session;
  const fs::path b_received = dir / "Bravo" / "received";
};

}  // namespace varrowick::test
