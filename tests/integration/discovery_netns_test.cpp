// Two discovery services on a real (virtual) LAN: two network namespaces
// joined by a veth pair named lan0/lan1 (discovery skips "veth*" names), one
// node process in each. Needs root and iproute2; skips itself otherwise.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/discovery_node.hpp"
#include "tests/integration/netns.hpp"
#include "tests/integration/process.hpp"
#include "tests/support/sanitizers.hpp"

namespace varrowick::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kSeeDeadline = scaled(60s);
// TTL 1.5 s and a sweep every 0.2 s in the nodes, with room for a loaded host.
constexpr auto kLoseDeadline = scaled(60s);

TEST(DiscoveryAcrossNamespaces, PeersFindEachOtherAndNoticeWhenOneStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (!on_path("ip")) GTEST_SKIP() << "needs iproute2 (the `ip` command)";
  const std::string suffix = std::to_string(::getpid());
  NetworkNamespace ns_a("vwk_disc_a_" + suffix);
  NetworkNamespace ns_b("vwk_disc_b_" + suffix);
  if (!ns_a.ok() || !ns_b.ok()) {
    GTEST_SKIP() << "cannot create network namespaces here: " << ns_a.error() << ns_b.error();
  }

  ASSERT_TRUE(join_by_lan(ns_a, ns_b));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto node_env = [](const char* id) {
    return std::vector<std::string>{std::string(kDiscoveryNodeEnv) + "=" + id};
  };
  ChildProcess node_a({"ip", "netns", "exec", ns_a.name(), self}, node_env("device_node_a"));
  ChildProcess node_b({"ip", "netns", "exec", ns_b.name(), self}, node_env("device_node_b"));
  ASSERT_TRUE(node_a.started());
  ASSERT_TRUE(node_b.started());

  EXPECT_TRUE(node_a.wait_for_line("discovered device_node_b 10.77.0.2", kSeeDeadline)) << node_a.transcript();
  EXPECT_TRUE(node_b.wait_for_line("discovered device_node_a 10.77.0.1", kSeeDeadline)) << node_b.transcript();

  EXPECT_EQ(node_b.finish(), 0) << "node b did not stop cleanly";
  EXPECT_TRUE(node_a.wait_for_line("lost device_node_b", kLoseDeadline)) << node_a.transcript();
  EXPECT_EQ(node_a.finish(), 0) << "node a did not stop cleanly";
}

}  // namespace
}  // namespace varrowick::test
