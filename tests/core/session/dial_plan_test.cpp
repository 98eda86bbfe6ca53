/*
 * Checks which local addresses a dial tries and in what order, on interface lists made up here, so
 * no socket is opened. The ranking comes first: a candidate whose own subnet holds the peer leads,
 * other IPv4 addresses follow, and text that is no IPv4 address goes last, with ties left in
 * listed order. The plan tests then check the full sequence built on it: the cached bind if there
 * is one, the default route, then the usable interfaces by rank. The small helpers parse literals
 * and throw on a malformed one, so a typing slip fails the test.
 */
#include "core/session/dial_plan.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varrowick {
namespace {

namespace ip = boost::asio::ip;
using ::testing::ElementsAre;

// Keeps the interface's full address, host bits included, because the ranking looks for the entry
// whose address equals the candidate's before it applies the mask.
LocalSubnet subnet(std::string_view address, std::string_view netmask) {
  return {ip::make_address_v4(address), ip::make_address_v4(netmask)};
}

InterfaceAddress v4(std::string name, std::string_view address, std::string_view netmask) {
  return InterfaceAddress{std::move(name), ip::make_address(address), ip::make_address_v4(netmask), std::nullopt};
}

// Drops the interface names, so a case states its expected order by address alone.
std::vector<std::string> addresses_of(const std::vector<LocalAddress>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.address);
  return out;
}

// Port 0 leaves the choice of source port to the system; only the address is fixed by an interface
// attempt.
DialAttempt via(std::string_view address, std::string name) {
  return {DialStage::Interface, ip::tcp::endpoint(ip::make_address(address), 0), std::move(name),
          DIAL_INTERFACE_TIMEOUT};
}

TEST(CandidateOrder, Table) {
  struct Case {
    std::string_view name;
    std::string_view peer;
    std::vector<LocalAddress> candidates;
    std::vector<LocalSubnet> subnets;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"candidate on the peer's subnet first",
       "192.168.1.20",
       {{"10.0.0.5", "en1"}, {"192.168.1.7", "en0"}},
       {subnet("10.0.0.5", "255.0.0.0"), subnet("192.168.1.7", "255.255.255.0")},
       {"192.168.1.7", "10.0.0.5"}},
      {"two on the peer's subnet keep their order",
       "192.168.1.20",
       {{"10.0.0.5", "en1"}, {"192.168.1.7", "en0"}, {"192.168.1.9", "en2"}},
       {subnet("10.0.0.5", "255.0.0.0"), subnet("192.168.1.7", "255.255.255.0"), subnet("192.168.1.9", "255.255.0.0")},
       {"192.168.1.7", "192.168.1.9", "10.0.0.5"}},
      {"two on other subnets keep their order",
       "192.168.1.20",
       {{"172.16.0.4", "en3"}, {"192.168.1.7", "en0"}, {"10.0.0.5", "en1"}},
       {subnet("172.16.0.4", "255.255.0.0"), subnet("192.168.1.7", "255.255.255.0"), subnet("10.0.0.5", "255.0.0.0")},
       {"192.168.1.7", "172.16.0.4", "10.0.0.5"}},
      {"only the candidate's own subnet counts",
       "10.1.2.3",
       // 192.168.1.8 has no entry of its own; the entry of 192.168.1.7 holds
       // every address, the peer included, but does not lift 192.168.1.8.
       {{"192.168.1.8", "en0"}, {"10.0.0.5", "en1"}},
       {subnet("192.168.1.7", "0.0.0.0"), subnet("10.0.0.5", "255.0.0.0")},
       {"10.0.0.5", "192.168.1.8"}},
      {"no subnets: listed order",
       "192.168.1.20",
       {{"10.0.0.5", "en1"}, {"192.168.1.7", "en0"}},
       {},
       {"10.0.0.5", "192.168.1.7"}},
      {"IPv6 peer: listed order",
       "fd00::20",
       {{"10.0.0.5", "en1"}, {"192.168.1.7", "en0"}},
       {subnet("10.0.0.5", "255.0.0.0"), subnet("192.168.1.7", "255.255.255.0")},
       {"10.0.0.5", "192.168.1.7"}},
      {"text that is no IPv4 address goes last",
       "192.168.1.20",
       {{"fe80::1", "en0"}, {"not an address", "en9"}, {"10.0.0.5", "en1"}, {"192.168.1.7", "en0"}},
       {subnet("10.0.0.5", "255.0.0.0"), subnet("192.168.1.7", "255.255.255.0")},
       {"192.168.1.7", "10.0.0.5", "fe80::1", "not an address"}},
      {"a single candidate stays", "192.168.1.20", {{"bad", "en0"}}, {}, {"bad"}},
  };
  for (const Case& c : cases) {
    // The ordering works in place and the table is const, so each case sorts a copy.
    std::vector<LocalAddress> candidates = c.candidates;
    order_candidates(candidates, ip::make_address(c.peer), c.subnets);
    EXPECT_EQ(addresses_of(candidates), c.expected) << c.name;
  }
}

TEST(CandidateOrder, Ranks) {
  const std::vector<LocalSubnet> subnets = {subnet("192.168.1.7", "255.255.255.0")};
  const auto peer = ip::make_address_v4("192.168.1.20");
  EXPECT_EQ(candidate_rank({"192.168.1.7", "en0"}, peer, subnets), 0);
  // On the peer's network by its digits, but without an entry of its own there is no mask to
  // apply, so it gets the middle rank.
  EXPECT_EQ(candidate_rank({"192.168.1.8", "en0"}, peer, subnets), 1);
  EXPECT_EQ(candidate_rank({"192.168.1.7", "en0"}, ip::make_address_v4("192.168.2.1"), subnets), 1);
  EXPECT_EQ(candidate_rank({"192.168.1.7", "en0"}, peer, {}), 1);
  // Three parts do not parse as IPv4, which ranks below a valid address that merely lacks a match.
  EXPECT_EQ(candidate_rank({"192.168.1", "en0"}, peer, subnets), 2);
  EXPECT_EQ(candidate_rank({"", "en0"}, peer, subnets), 2);
}

TEST(DialPlan, CachedBindThenDefaultRouteThenInterfacesByRank) {
  // 10.0.0.5 on a /8 listed before 192.168.1.20 on a /24; peer on the /24.
  const std::vector<InterfaceAddress> interfaces = {
      v4("lo0", "127.0.0.1", "255.0.0.0"),
      v4("en1", "10.0.0.5", "255.0.0.0"),
      v4("utun4", "10.8.0.2", "255.255.255.0"),
      v4("en0", "192.168.1.20", "255.255.255.0"),
  };
  const ip::tcp::endpoint cached(ip::make_address("192.168.1.20"), 0);
  // The loopback lo0 and the tunnel utun4 get no attempt, and en0 overtakes en1 because its /24
  // holds the peer. The cached address appears again as an interface attempt: having been tried
  // first does not remove it from the later stage.
  EXPECT_THAT(dial_plan(ip::make_address("192.168.1.7"), cached, interfaces),
              ElementsAre(DialAttempt{DialStage::CachedBind, cached, {}, std::chrono::seconds(5)},
                          DialAttempt{DialStage::DefaultRoute, std::nullopt, {}, std::chrono::seconds(5)},
                          via("192.168.1.20", "en0"), via("10.0.0.5", "en1")));
  // The expected interface attempts are built with this same constant, so they would match at any
  // value; this line pins it.
  EXPECT_EQ(DIAL_INTERFACE_TIMEOUT, std::chrono::seconds(3));

  EXPECT_THAT(dial_plan(ip::make_address("192.168.1.7"), std::nullopt, interfaces),
              ElementsAre(DialAttempt{DialStage::DefaultRoute, std::nullopt, {}, DIAL_DEFAULT_ROUTE_TIMEOUT},
                          via("192.168.1.20", "en0"), via("10.0.0.5", "en1")));
  // An IPv4 mask says nothing about an IPv6 peer, so the interfaces stay in listed order, en1
  // before en0, but are still tried.
  EXPECT_THAT(dial_plan(ip::make_address("fd00::7"), std::nullopt, interfaces),
              ElementsAre(DialAttempt{DialStage::DefaultRoute, std::nullopt, {}, DIAL_DEFAULT_ROUTE_TIMEOUT},
                          via("10.0.0.5", "en1"), via("192.168.1.20", "en0")));
}

TEST(DialPlan, NoUsableInterfaceLeavesOnlyTheLeadingAttempts) {
  const std::vector<InterfaceAddress> interfaces = {v4("lo", "127.0.0.1", "255.0.0.0"),
                                                    v4("docker0", "172.17.0.1", "255.255.0.0")};
  // docker0 is left out even though the peer lies on its /16: the filter on interfaces outweighs a
  // subnet match.
  EXPECT_THAT(dial_plan(ip::make_address("172.17.0.2"), std::nullopt, interfaces),
              ElementsAre(DialAttempt{DialStage::DefaultRoute, std::nullopt, {}, DIAL_DEFAULT_ROUTE_TIMEOUT}));
  EXPECT_TRUE(interface_attempts(ip::make_address("172.17.0.2"), std::vector<InterfaceAddress>{}).empty());
}

}  // namespace
}  // namespace varrowick
