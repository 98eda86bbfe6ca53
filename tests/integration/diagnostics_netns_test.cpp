// The network self-check inside a network namespace of the test's own, so
// that its broadcast probe never leaves the machine: a veth pair whose two
// ends both sit in the namespace carries the default route. The checks run
// on a thread that joined the namespace, with an io_context of its own.
// Needs root, iproute2 and (for the dropping rule) nft; skips otherwise.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "service/app/diagnostics.hpp"
#include "service/commands/command.hpp"
#include "tests/integration/netns.hpp"
#include "tests/integration/process.hpp"

namespace varrowick::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using diagnostics::DiagnosticCheck;
using namespace std::chrono_literals;

// Runs `task` to its end on a new thread inside `ns`.
template <class T>
T run_in(const NetworkNamespace& ns, std::function<asio::awaitable<T>()> task) {
  // T must be default constructible. The worker writes result and failure, and this thread reads
  // them only after join(), so no lock is needed.
  T result{};
  std::string failure;
  // setns moves only the calling thread, so the test's own thread stays in its namespace, and the
  // worker ends without having to switch back.
  std::thread worker([&] {
    // `ip netns` keeps a handle for each named namespace under /run/netns.
    const int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot join the namespace";
      if (fd >= 0) ::close(fd);
      // The task has not run here, so the caller gets a default T along with the failure recorded
      // after the join.
      return;
    }
    ::close(fd);
    // Created after the switch: a socket belongs to the namespace its thread is in when it is
    // opened.
    asio::io_context io;
    auto done = asio::co_spawn(io, task(), asio::use_future);
    // Returns once the coroutine has finished and no work is left, so get() below finds its result
    // ready.
    io.run();
    result = done.get();
  });
  worker.join();
  if (!failure.empty()) ADD_FAILURE() << failure;
  return result;
}

class DiagnosticsInNamespace : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test body. The process id in the namespace's name keeps test
  // processes running at the same time apart.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!on_path("ip")) GTEST_SKIP() << "needs iproute2 (the `ip` command)";
    ns_ = std::make_unique<NetworkNamespace>("vwk_diag_" + std::to_string(::getpid()));
    if (!ns_->ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns_->error();
    // Loopback starts out down in a new namespace, and the tests need 127.0.0.1.
    ASSERT_TRUE(ip_in(*ns_, {"link", "set", "lo", "up"}));
  }

  // v0 (10.78.0.1/24) and its peer v1, both in the namespace; the default
  // route goes out of v0, so a broadcast has somewhere to go.
  void add_lan() {
    ASSERT_TRUE(ip_in(*ns_, {"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(ip_in(*ns_, {"addr", "add", "10.78.0.1/24", "brd", "+", "dev", "v0"}));
    ASSERT_TRUE(ip_in(*ns_, {"link", "set", "v0", "up"}));
    // A veth end has a carrier only while its peer is up too.
    ASSERT_TRUE(ip_in(*ns_, {"link", "set", "v1", "up"}));
    // Comes after the links are up, because the kernel refuses a route through a device that is
    // down.
    ASSERT_TRUE(ip_in(*ns_, {"route", "add", "default", "dev", "v0"}));
  }

  std::unique_ptr<NetworkNamespace> ns_;
};

TEST_F(DiagnosticsInNamespace, CommandGivesThreePassingRecordsWithNullCodes) {
  add_lan();
  const commands::CommandRegistry registry;
  // No service is passed: the command has to work with a null one.
  const auto result = run_in<commands::CommandResult>(
      *ns_, [&] { return registry.invoke(nullptr, "run_diagnostics", json::Value::object()); });
  ASSERT_TRUE(result.has_value()) << result.error();
  // Without a target there is no reachability record; the run with a target further down has four.
  ASSERT_EQ(result->size(), 3U) << result->dump();
  const std::vector<std::string> names{"UDP Broadcast", "TCP Listen", "Network Interfaces"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& record = (*result)[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // Compares vectors, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "passed", "detail", "error_code"}));
    EXPECT_EQ(record["name"], names[i]);
    EXPECT_EQ(record["passed"], true) << record.dump();
    EXPECT_TRUE(record["error_code"].is_null()) << record.dump();
  }
  EXPECT_EQ((*result)[0]["detail"], "UDP broadcast is available");
  const std::string listen = (*result)[1]["detail"];
  EXPECT_TRUE(listen.starts_with("TCP listener available (tested on port ")) << listen;
  // A port of 0 would be the one asked for, not the one the system assigned.
  EXPECT_NE(listen, "TCP listener available (tested on port 0)");
}

TEST_F(DiagnosticsInNamespace, BroadcastWithNoRouteFailsOnTheSendNotTheBind) {
  // Only loopback: 255.255.255.255 has no route.
  const auto check = run_in<DiagnosticCheck>(*ns_, [] { return diagnostics::check_udp_broadcast(); });
  // add_lan() is not called here, so there is no default route, and the error text has to name the
  // send as the step that failed.
  EXPECT_FALSE(check.passed);
  EXPECT_TRUE(check.detail.starts_with("Cannot send UDP broadcast: ")) << check.detail;
  EXPECT_EQ(check.error_code, "DISCOVERY_TIMEOUT");
}

TEST_F(DiagnosticsInNamespace, ReachabilityOfAListenerAClosedPortAndADroppingRule) {
  add_lan();
  // Collects five records: four from the run with a target, at indexes 0 to 3, and then at index 4
  // the single check of the same port once it is closed.
  const auto checks = run_in<std::vector<DiagnosticCheck>>(*ns_, []() -> asio::awaitable<std::vector<DiagnosticCheck>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<DiagnosticCheck> out;
    // Port 0 lets the system choose a free one. Nothing accepts, and nothing needs to: the kernel
    // completes the handshake for a listening socket by itself.
    tcp::acceptor listener(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read before close(), since a closed acceptor has no local endpoint to give.
    const tcp::endpoint open = listener.local_endpoint();
    auto with_target = co_await diagnostics::run_diagnostics(open);
    out.insert(out.end(), with_target.begin(), with_target.end());
    listener.close();
    out.push_back(co_await diagnostics::check_tcp_reachable(open));  // now closed
    co_return out;
  });
  ASSERT_EQ(checks.size(), 5U);
  EXPECT_EQ(checks[2].name, "TCP Reachability");
  EXPECT_TRUE(checks[2].passed) << checks[2].detail;
  EXPECT_TRUE(checks[2].detail.starts_with("Target 127.0.0.1:")) << checks[2].detail;
  EXPECT_TRUE(checks[2].detail.ends_with(" is reachable")) << checks[2].detail;
  EXPECT_EQ(checks[3].name, "Network Interfaces");
  EXPECT_FALSE(checks[4].passed);
  EXPECT_TRUE(checks[4].detail.starts_with("Cannot connect to 127.0.0.1:")) << checks[4].detail;
  EXPECT_NE(checks[4].detail.find("Connection refused"), std::string::npos) << checks[4].detail;
  EXPECT_EQ(checks[4].error_code, "DEVICE_UNREACHABLE");

  // The checks above have already run by now, so a failure in them still counts when the rest is
  // skipped.
  if (!on_path("nft")) GTEST_SKIP() << "needs nft for the dropping rule";
  // The order is needed: the chain goes into the table, and the rule into the chain.
  const std::vector<std::vector<std::string>> rules{
      {"add", "table", "inet", "vwk_diag"},
      {"add", "chain", "inet", "vwk_diag", "out", "{ type filter hook output priority 0 ; }"},
      {"add", "rule", "inet", "vwk_diag", "out", "tcp", "dport", "9", "drop"}};
  // Copies each rule, because the command that enters the namespace is inserted in front of it.
  for (auto rule : rules) {
    rule.insert(rule.begin(), {"ip", "netns", "exec", ns_->name(), "nft"});
    const auto added = run_command(rule);
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  const auto started = std::chrono::steady_clock::now();
  // Port 9 is the one the rule drops. A dropped packet gets no answer, unlike the refusal from a
  // closed port, so the attempt has to run into its time limit.
  const auto dropped = run_in<DiagnosticCheck>(
      *ns_, [] { return diagnostics::check_tcp_reachable(tcp::endpoint(asio::ip::make_address("10.78.0.1"), 9)); });
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(dropped.passed);
  EXPECT_EQ(dropped.detail, "Connection to 10.78.0.1:9 timed out (5s)");
  EXPECT_EQ(dropped.error_code, "DEVICE_UNREACHABLE");
  // Shows that the limit was really waited out; 4.9 s leaves a little slack below the 5 s named in
  // the message.
  EXPECT_GE(waited, 4900ms);
}

}  // namespace
}  // namespace varrowick::test
