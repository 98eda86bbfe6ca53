/*
 * Hand-built interface lists go into the classification, subnet, address and broadcast functions,
 * and the tests compare what comes out, order included. The v4 and v6 helpers build the list
 * entries, and target builds the endpoints expected back. The verdict cases matter to the later
 * tests, because an entry not judged Usable adds no subnet, address or broadcast target there. The
 * last test reads the host's real list, so it checks relations between results instead of fixed
 * values.
 */
#include "core/discovery/netif.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_log_level.hpp"

namespace varrowick {
namespace {

namespace ip = boost::asio::ip;

// The mask defaults to 24 bits and the broadcast stays empty unless given, so a test spells out
// just what matters to it. make_address accepts either family, so callers must pass IPv4 text;
// malformed text throws and fails the test.
InterfaceAddress v4(std::string name, std::string_view address, std::string_view netmask = "255.255.255.0",
                    std::optional<std::string_view> broadcast = std::nullopt) {
  InterfaceAddress entry{std::move(name), ip::make_address(address), ip::make_address_v4(netmask), std::nullopt};
  if (broadcast) entry.broadcast = ip::make_address_v4(*broadcast);
  return entry;
}

InterfaceAddress v6(std::string name, std::string_view address) {
  return InterfaceAddress{std::move(name), ip::make_address(address), {}, std::nullopt};
}

// Endpoints compare address and port together, so an expected target also checks that the port is
// DISCOVERY_PORT.
ip::udp::endpoint target(std::string_view address) { return {ip::make_address(address), DISCOVERY_PORT}; }

// A match needs the whole prefix at the start of the name, in the same case. A bare prefix such as
// utun is enough, and tunnel7 matches through tun.
TEST(InterfaceRule, VirtualNamesByPrefix) {
  for (const char* name :
       {"utun3", "tun0", "tap1", "docker0", "br-1a2b", "veth9", "vmnet8", "vboxnet0", "wg0", "utun", "wg", "tunnel7"}) {
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  }
  // Near misses: br0 and bridge100 lack the hyphen of br-1a2b, Tun0 differs in case, and w and ut
  // stop short of wg and utun.
  for (const char* name : {"en0", "eth0", "bridge100", "awdl0", "lo0", "br0", "Tun0", "w", "ut", "", "lan0"}) {
    EXPECT_FALSE(is_virtual_interface(name)) << name;
  }
}

TEST(InterfaceRule, VerdictPerAddress) {
  struct Case {
    InterfaceAddress entry;
    AddressVerdict verdict;
  };
  const Case cases[] = {
      {v4("en0", "192.168.1.20"), AddressVerdict::Usable},
      {v4("lo0", "127.0.0.1", "255.0.0.0"), AddressVerdict::Loopback},
      // Loopback is judged by the address, not by the name or flags.
      {v4("en5", "127.3.4.5", "255.0.0.0"), AddressVerdict::Loopback},
      {v4("lo", "10.1.2.3"), AddressVerdict::Usable},
      {v6("lo", "::1"), AddressVerdict::Loopback},
      // Loopback is tested before the virtual name.
      {v4("utun0", "127.0.0.1"), AddressVerdict::Loopback},
      {v4("utun3", "10.8.0.2"), AddressVerdict::VirtualInterface},
      {v6("docker0", "fe80::1"), AddressVerdict::VirtualInterface},
      {v6("en0", "fe80::1c2d:3e4f"), AddressVerdict::NotIpv4},
      {v6("en0", "2001:db8::7"), AddressVerdict::NotIpv4},
      {v4("en0", "198.18.0.1"), AddressVerdict::BenchmarkRange},
      {v4("en0", "198.19.4.2"), AddressVerdict::BenchmarkRange},
      {v4("en0", "198.20.0.1"), AddressVerdict::Usable},
      {v4("en0", "198.17.255.255"), AddressVerdict::Usable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_interface_address(c.entry), c.verdict) << c.entry.name << " " << c.entry.address.to_string();
  }
}

// Four of the eight entries survive. The loopback, IPv6, utun2 and benchmark-range entries drop
// out, and the rest keep their list order with nothing merged or sorted.
TEST(LocalInterfaces, SubnetsAndAddressesFollowTheRuleInListOrder) {
  const std::vector<InterfaceAddress> list = {
      v4("lo0", "127.0.0.1", "255.0.0.0"),
      v4("en0", "192.168.1.20", "255.255.255.0", "192.168.1.255"),
      v6("en0", "fe80::1"),
      v4("utun2", "10.8.0.2", "255.255.255.255"),
      v4("en1", "10.0.0.5", "255.0.0.0"),
      v4("en0", "192.168.7.3", "255.255.255.0"),  // a second address on en0
      v4("bridge100", "198.18.0.1"),
      v4("en1", "10.0.0.5", "255.0.0.0"),  // listed twice by the system: kept twice
  };
  EXPECT_THAT(
      get_local_subnets(list),
      ::testing::ElementsAre(LocalSubnet{ip::make_address_v4("192.168.1.20"), ip::make_address_v4("255.255.255.0")},
                             LocalSubnet{ip::make_address_v4("10.0.0.5"), ip::make_address_v4("255.0.0.0")},
                             LocalSubnet{ip::make_address_v4("192.168.7.3"), ip::make_address_v4("255.255.255.0")},
                             LocalSubnet{ip::make_address_v4("10.0.0.5"), ip::make_address_v4("255.0.0.0")}));
  EXPECT_THAT(get_local_ipv4_addresses(list),
              ::testing::ElementsAre(LocalAddress{"192.168.1.20", "en0"}, LocalAddress{"10.0.0.5", "en1"},
                                     LocalAddress{"192.168.7.3", "en0"}, LocalAddress{"10.0.0.5", "en1"}));
  EXPECT_TRUE(get_local_subnets(std::vector<InterfaceAddress>{}).empty());
  EXPECT_TRUE(get_local_ipv4_addresses(std::vector<InterfaceAddress>{}).empty());
}

TEST(LocalInterfaces, IsOnLocalSubnet) {
  // The utun1 entry is filtered out while the subnets are built, so the membership check never
  // sees its mask.
  const auto subnets = get_local_subnets(std::vector<InterfaceAddress>{
      v4("en0", "192.168.1.20", "255.255.255.0"),
      v4("utun1", "172.16.0.2", "255.255.0.0"),  // a VPN's subnet does not count as local
  });
  struct Case {
    std::string_view ip;
    bool local;
  };
  const Case cases[] = {
      {"192.168.1.200", true}, {"192.168.1.20", true}, {"192.168.1.0", true}, {"192.168.1.255", true},
      {"192.168.2.1", false},  {"172.16.5.5", false},  {"10.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_on_local_subnet(ip::make_address_v4(c.ip), subnets), c.local) << c.ip;
  EXPECT_FALSE(is_on_local_subnet(ip::make_address_v4("192.168.1.200"), std::vector<LocalSubnet>{}));
}

TEST(BroadcastAddresses, UsableInterfacesOnceEachThenLimitedBroadcast) {
  // The expected lines are logged at debug, so both the level and the capture must be in place
  // before get_broadcast_addresses runs.
  test::ScopedLogLevel debug(spdlog::level::debug);
  test::LogCapture logs;
  const std::vector<InterfaceAddress> list = {
      v4("lo0", "127.0.0.1", "255.0.0.0", "127.255.255.255"),
      v4("en0", "192.168.1.20", "255.255.255.0", "192.168.1.255"),
      v4("docker0", "172.17.0.1", "255.255.0.0", "172.17.255.255"),
      v6("en0", "fe80::1"),
      v4("en1", "198.19.4.2", "255.255.255.0", "198.19.4.255"),
      v4("en2", "10.0.0.5", "255.0.0.0"),                           // no broadcast flag
      v4("en3", "192.168.1.30", "255.255.255.0", "192.168.1.255"),  // same broadcast as en0
      v4("en4", "10.9.0.7", "255.255.0.0", "10.9.255.255"),
  };
  EXPECT_THAT(get_broadcast_addresses(list),
              ::testing::ElementsAre(target("192.168.1.255"), target("10.9.255.255"), target("255.255.255.255")));
  EXPECT_TRUE(logs.contains("Skipping virtual interface: docker0 (172.17.0.1)", spdlog::level::debug));
  EXPECT_TRUE(logs.contains("Skipping virtual address: 198.19.4.2 on en1", spdlog::level::debug));
  EXPECT_TRUE(logs.contains("Using broadcast address 192.168.1.255 from interface en0 (ip=192.168.1.20)",
                            spdlog::level::debug));
  int using_lines = 0;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("Using broadcast address 192.168.1.255")) ++using_lines;
    EXPECT_EQ(line.text.find("127.0.0.1"), std::string::npos) << "loopback is skipped silently";
  }
  EXPECT_EQ(using_lines, 1);
}

TEST(BroadcastAddresses, NeverEmptyAndLimitedBroadcastOnlyOnce) {
  EXPECT_THAT(get_broadcast_addresses(std::vector<InterfaceAddress>{}),
              ::testing::ElementsAre(target("255.255.255.255")));
  EXPECT_THAT(get_broadcast_addresses(std::vector<InterfaceAddress>{
                  v4("lo", "127.0.0.1", "255.0.0.0"), v4("wg0", "10.2.0.1", "255.255.255.0", "10.2.0.255")}),
              ::testing::ElementsAre(target("255.255.255.255")));
  // An interface that names the limited broadcast itself keeps its place.
  EXPECT_THAT(get_broadcast_addresses(
                  std::vector<InterfaceAddress>{v4("en0", "10.0.0.5", "255.0.0.0", "255.255.255.255"),
                                                v4("en1", "192.168.1.20", "255.255.255.0", "192.168.1.255")}),
              ::testing::ElementsAre(target("255.255.255.255"), target("192.168.1.255")));
}

TEST(SystemInterfaces, EnumerationMatchesTheRule) {
  // The host's own list: only properties that hold on any machine.
  const auto listed = enumerate_interfaces();
  ASSERT_TRUE(listed) << listed.error().display();
  for (const InterfaceAddress& entry : *listed) {
    EXPECT_FALSE(entry.name.empty());
    // Checked in one direction only, since an IPv4 interface may also lack a broadcast address.
    if (!entry.address.is_v4()) {
      EXPECT_FALSE(entry.broadcast) << entry.name;
    }
  }
  const auto addresses = get_local_ipv4_addresses(*listed);
  for (const LocalAddress& local : addresses) {
    EXPECT_NE(local.address.rfind("127.", 0), 0u) << local.address;
    // This holds whatever the host's masks are, because an address masked by its own netmask
    // equals itself masked the same way.
    EXPECT_TRUE(is_on_local_subnet(ip::make_address_v4(local.address), get_local_subnets(*listed)));
  }
  // The other targets depend on the host, so the test asks for the limited broadcast without
  // fixing the whole list.
  EXPECT_THAT(get_broadcast_addresses(), ::testing::Contains(target("255.255.255.255")));
}

}  // namespace
}  // namespace varrowick
