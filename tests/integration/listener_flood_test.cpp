// Strangers on one address cannot lock the listener: three network
// namespaces, Bravo's node in b, joined to a (10.77.0.1, Alpha's node and an
// honest newcomer) and to c (10.78.0.1, the flood). The flood holds 2,000
// idle, 200 trickling and 20 TLS-then-silent connections and re-opens each
// one Bravo closes; meanwhile a newcomer from a connects ten times and Alpha
// sends Bravo a file of 32 MiB. Needs root and iproute2; skips itself
// otherwise.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/flood_node.hpp"
#include "tests/integration/netns.hpp"
#include "tests/integration/node_harness.hpp"
#include "tests/integration/node_pair.hpp"
#include "tests/integration/process.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/sha256.hpp"

namespace varrowick::test {
namespace {

using namespace std::chrono_literals;

constexpr int kHonestConnects = 10;

// Open descriptors of a process; 0 when it cannot be read.
std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// The node's own process: `ip netns exec` runs it in its place.
pid_t node_pid(ChildProcess& process) { return process.pid(); }

TEST(ListenerUnderFlood, StrangersOnOneAddressLockNobodyOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (!on_path("ip")) GTEST_SKIP() << "needs iproute2 (the `ip` command)";
  const std::string suffix = std::to_string(::getpid());
  NetworkNamespace ns_a("vwk_flood_a_" + suffix);
  NetworkNamespace ns_b("vwk_flood_b_" + suffix);
  NetworkNamespace ns_c("vwk_flood_c_" + suffix);
  if (!ns_a.ok() || !ns_b.ok() || !ns_c.ok()) GTEST_SKIP() << "cannot create network namespaces here";
  ASSERT_TRUE(join_by_lan(ns_a, ns_b));
  ASSERT_TRUE(ip_in(ns_c, {"link", "add", "lan2", "type", "veth", "peer", "name", "lan3", "netns", ns_b.name()}));
  ASSERT_TRUE(ip_in(ns_c, {"addr", "add", "10.78.0.1/24", "dev", "lan2"}));
  ASSERT_TRUE(ip_in(ns_b, {"addr", "add", "10.78.0.2/24", "dev", "lan3"}));
  ASSERT_TRUE(ip_in(ns_c, {"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip_in(ns_c, {"link", "set", "lan2", "up"}));
  ASSERT_TRUE(ip_in(ns_b, {"link", "set", "lan3", "up"}));

  TempDir dir;
  Node alpha(dir, "Alpha", {"ip", "netns", "exec", ns_a.name()}, false);
  Node bravo(dir, "Bravo", {"ip", "netns", "exec", ns_b.name()}, false);
  ASSERT_TRUE(alpha.wait_ready());
  ASSERT_TRUE(bravo.wait_ready());
  const int port = bravo.ready.value("port", 0);
  const Json connected = alpha.call("connect_by_ip", {{"ip", "10.77.0.2"}, {"port", port}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const std::string a_session = connected["ok"].value("session_id", "");
  const std::string b_session = bravo.wait_event("new-session").value("session_id", "");
  ASSERT_FALSE(b_session.empty());
  const std::string bravo_pid = std::to_string(node_pid(bravo.process()));
  const std::size_t descriptors_before = descriptors_of(node_pid(bravo.process()));
  const std::size_t memory_before = status_bytes("VmRSS", bravo_pid);
  ASSERT_GT(descriptors_before, 0U);
  ASSERT_GT(memory_before, 0U);

  const std::filesystem::path source = dir / "big.bin";
  const std::string digest = write_random(source, 32U << 20, 40);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string env = std::string(kFloodNodeEnv) + "=";
  ChildProcess flood({"ip", "netns", "exec", ns_c.name(), self},
                     {env + "flood 10.78.0.2 " + std::to_string(port) + " 2000 200 20"});
  ASSERT_TRUE(flood.started());
  ASSERT_TRUE(flood.wait_for_line("flooding", scaled(120s))) << flood.transcript();

  // The file, while the flood goes on.
  const Json sent = alpha.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const std::string task = sent["ok"].value("task_id", "");
  (void)bravo.wait_event("incoming-message",
                         [&](const Json& p) { return p.value("payload", "").find(task) != std::string::npos; });
  const Json answered = bravo.call(
      "respond_to_file", {{"sessionId", b_session}, {"taskId", task}, {"accept", true}, {"targetDir", nullptr}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();

  // The newcomer's connects, meanwhile; both nodes' output is read on the way
  // so that neither blocks on a full pipe.
  ChildProcess honest({"ip", "netns", "exec", ns_a.name(), self},
                      {env + "honest 10.77.0.2 " + std::to_string(port) + " " + std::to_string(kHonestConnects)});
  ASSERT_TRUE(honest.started());
  int succeeded = 0;
  std::vector<std::string> attempts;
  const auto until = std::chrono::steady_clock::now() + scaled(180s);
  while (std::chrono::steady_clock::now() < until) {
    auto line = honest.read_line(100ms);
    alpha.drain();
    bravo.drain();
    if (!line) continue;
    if (*line == "done") break;
    attempts.push_back(*line);
    if (line->starts_with("connect ok ")) ++succeeded;
  }
  std::string report;
  for (const std::string& attempt : attempts) report += attempt + "\n";
  std::printf("honest connects during the flood (ms):\n%s", report.c_str());
  EXPECT_EQ(attempts.size(), static_cast<std::size_t>(kHonestConnects)) << report;
  EXPECT_GE(succeeded, 9) << report;

  const Json done = bravo.wait_event(
      "message-updated",
      [&](const Json& p) {
        return p.value("status", "") == "completed" && p.value("payload", "").find(task) != std::string::npos;
      },
      180s);
  EXPECT_FALSE(done.is_null());
  const std::filesystem::path received = dir / "Bravo" / "received" / "big.bin";
  EXPECT_EQ(sha256_file(received), digest);

  // The flood ends: the listener's descriptors come back to their level (the
  // transfer's worker slots stay open, hence the room), and so does the
  // node's memory (the room is what the transfer's chunk buffers and the
  // allocator's caches may keep).
  ASSERT_TRUE(flood.write_line("count"));
  const auto opened = flood.read_line(scaled(10s));
  EXPECT_TRUE(opened && opened->starts_with("opened ")) << flood.transcript();
  std::printf("flood: %s connections\n", opened.value_or("?").c_str());
  (void)flood.finish(scaled(10s));
  (void)honest.finish(scaled(10s));
  std::size_t descriptors_after = 0;
  const auto settle = std::chrono::steady_clock::now() + scaled(30s);
  do {
    bravo.drain_for(200ms);
    descriptors_after = descriptors_of(node_pid(bravo.process()));
  } while (descriptors_after > descriptors_before + 16 && std::chrono::steady_clock::now() < settle);
  EXPECT_LE(descriptors_after, descriptors_before + 16) << "before the flood " << descriptors_before;
  const std::size_t memory_after = status_bytes("VmRSS", bravo_pid);
  std::printf("node memory: %zu KiB before the flood, %zu KiB after, %zu KiB at the peak\n", memory_before >> 10,
              memory_after >> 10, status_bytes("VmHWM", bravo_pid) >> 10);
  EXPECT_LE(memory_after, memory_before + (32U << 20));
}

}  // namespace
}  // namespace varrowick::test
