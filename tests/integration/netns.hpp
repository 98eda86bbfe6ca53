#pragma once
// Network namespaces that a test makes for itself, and `ip` run inside one.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/process.hpp"

namespace varrowick::test {

// A network namespace for the life of the object, deleted (with the
// interfaces in it) however the test ends.
class NetworkNamespace {
 public:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {
    auto created = run_command({"ip", "netns", "add", name_});
    ok_ = created.exit_code == 0;
    error_ = created.output;
  }
  ~NetworkNamespace() {
    if (ok_) (void)run_command({"ip", "netns", "del", name_});
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// Runs `ip -n <ns> <args...>`; the failure message names the command.
inline ::testing::AssertionResult ip_in(const NetworkNamespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-n", ns.name()});
  auto result = run_command(args);
  if (result.exit_code == 0) return ::testing::AssertionSuccess();
  std::string command;
  for (const auto& arg : args) command += arg + " ";
  return ::testing::AssertionFailure() << command << "failed: " << result.output;
}

// Two namespaces joined by a veth pair lan0 (10.77.0.1/24 in `a`) and lan1
// (10.77.0.2/24 in `b`), both up with their loopback.
inline ::testing::AssertionResult join_by_lan(const NetworkNamespace& a, const NetworkNamespace& b) {
  const std::vector<std::pair<const NetworkNamespace*, std::vector<std::string>>> steps{
      {&a, {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", b.name()}},
      {&a, {"addr", "add", "10.77.0.1/24", "brd", "+", "dev", "lan0"}},
      {&b, {"addr", "add", "10.77.0.2/24", "brd", "+", "dev", "lan1"}},
      {&a, {"link", "set", "lo", "up"}},
      {&b, {"link", "set", "lo", "up"}},
      {&a, {"link", "set", "lan0", "up"}},
      {&b, {"link", "set", "lan1", "up"}}};
  for (const auto& [ns, args] : steps) {
    if (auto done = ip_in(*ns, args); !done) return done;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace varrowick::test
