#pragma once
// Two headless nodes on a virtual LAN of their own: network namespaces a
// (10.77.0.1) and b (10.77.0.2) joined by veth, Alpha started in a and
// Bravo in b. The fixture skips the test where namespaces cannot be made
// (not root, no iproute2, no namespace support).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/netns.hpp"
#include "tests/integration/node_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {

// The node flag for the service's short clocks (--test-timings), or none when
// VARROWICK_DEVICE_TIMINGS is set in the environment: then the tests that
// take it wait out a device's own minutes (bench/device_timings.sh).
inline std::vector<std::string> short_clocks_unless_device_timings() {
  const char* device = std::getenv("VARROWICK_DEVICE_TIMINGS");
  if (device != nullptr && *device != '\0') return {};
  return {"--test-timings"};
}

class NodesOnALan : public ::testing::Test {
 protected:
  // `discovery`: the nodes announce themselves and connect by themselves;
  // `node_flags` go to both nodes (--test-timings: the service's short
  // clocks).
  explicit NodesOnALan(bool discovery, std::vector<std::string> node_flags = {})
      : discovery_(discovery), node_flags_(std::move(node_flags)) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!on_path("ip")) GTEST_SKIP() << "needs iproute2 (the `ip` command)";
    const std::string suffix = std::to_string(::getpid());
    ns_a.emplace("vwk_node_a_" + suffix);
    ns_b.emplace("vwk_node_b_" + suffix);
    if (!ns_a->ok() || !ns_b->ok()) {
      GTEST_SKIP() << "cannot create network namespaces here: " << ns_a->error() << ns_b->error();
    }
    ASSERT_TRUE(join_by_lan(*ns_a, *ns_b));
    a.emplace(dir, "Alpha", std::vector<std::string>{"ip", "netns", "exec", ns_a->name()}, discovery_, node_flags_);
    b.emplace(dir, "Bravo", std::vector<std::string>{"ip", "netns", "exec", ns_b->name()}, discovery_, node_flags_);
    ASSERT_TRUE(a->wait_ready());
    ASSERT_TRUE(b->wait_ready());
  }

  // Offers `source` from A on `a_session` and has B accept it on
  // `b_session`; returns the task id (empty when the offer failed).
  std::string send_accepted(const std::filesystem::path& source, const std::string& a_session,
                            const std::string& b_session) {
    const Json sent = a->call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
    EXPECT_TRUE(sent.contains("ok")) << sent.dump();
    if (!sent.contains("ok")) return "";
    const std::string task = sent["ok"].value("task_id", "");
    (void)b->wait_event("incoming-message",
                        [&](const Json& p) { return p.value("payload", "").find(task) != std::string::npos; });
    const Json answered = b->call(
        "respond_to_file", {{"sessionId", b_session}, {"taskId", task}, {"accept", true}, {"targetDir", nullptr}});
    EXPECT_TRUE(answered.contains("ok")) << answered.dump();
    return task;
  }

  // Declared before the nodes, so the nodes end before their namespaces go.
  std::optional<NetworkNamespace> ns_a;
  std::optional<NetworkNamespace> ns_b;
  TempDir dir;
  std::optional<Node> a;
  std::optional<Node> b;

 private:
  bool discovery_;
  std::vector<std::string> node_flags_;
};

}  // namespace varrowick::test
