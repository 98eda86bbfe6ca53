#pragma once
// Which local network interfaces count, and what discovery and the dialer
// take from them: IPv4 subnets, addresses as text, broadcast targets.
//
// One rule decides which interface addresses are usable, tested in order:
// not a loopback address (judged by the address, not by interface flags), not
// on a virtual interface (tunnels, VPNs, container and VM bridges: see
// `is_virtual_interface`), IPv4, and not in 198.18.0.0/15 (the benchmarking
// range that VPN and proxy tools hand out to their own virtual adapters).
// Every function below applies that rule through `classify_interface_address`.
//
// The machine's interface list is a plain value (`InterfaceAddress`, one entry
// per address) produced by `enumerate_interfaces`. Each computation takes such
// a list, so tests and callers that need one consistent snapshot pass their
// own; the no-argument forms read the system afresh at every call and keep no
// cache, so interfaces that come and go are seen at the next call. A failed
// enumeration is never reported by them: it reads as an empty list (and the
// broadcast list then holds only 255.255.255.255).
//
// Plain synchronous functions without shared state; callable from any thread.
// The system read is one `getifaddrs` call, cheap enough for a dial or an
// announce tick.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"

namespace varrowick {

// UDP port of discovery: every announce, broadcast or unicast, goes to it.
inline constexpr std::uint16_t DISCOVERY_PORT = 42424;

// One address of one interface, as the system lists it. An interface with
// several addresses appears once per address, in the system's order.
struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
  // IPv4 only. When the system reports no mask the entry covers just its own
  // address, so that a missing mask never makes every peer look local.
  boost::asio::ip::address_v4 netmask = boost::asio::ip::address_v4::broadcast();
  // IPv4 only, and only when the interface has the broadcast flag (a
  // point-to-point link reports its peer in the same place, not a broadcast).
  std::optional<boost::asio::ip::address_v4> broadcast;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The system's interface addresses (IPv4 and IPv6 only; link-layer entries
// are left out). Fails with `error::Io` when the list cannot be read.
[[nodiscard]] Result<std::vector<InterfaceAddress>> enumerate_interfaces();

// Why an interface address is or is not usable, in the order the rule tests.
enum class AddressVerdict : std::uint8_t {
  Usable,
  Loopback,          // 127.0.0.0/8 or ::1
  VirtualInterface,  // `is_virtual_interface` holds for the name
  NotIpv4,
  BenchmarkRange,  // 198.18.0.0/15
};

[[nodiscard]] AddressVerdict classify_interface_address(const InterfaceAddress& entry);

// True when `name` begins, byte for byte, with "utun", "tun", "tap",
// "docker", "br-", "veth", "vmnet", "vboxnet" or "wg". "bridge0", "en0" and
// "awdl0" are real interfaces.
[[nodiscard]] bool is_virtual_interface(std::string_view name);

// A usable interface's own IPv4 address and its netmask.
struct LocalSubnet {
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask;

  // ((ip XOR address) AND netmask) == 0.
  [[nodiscard]] bool contains(boost::asio::ip::address_v4 ip) const;

  friend bool operator==(const LocalSubnet&, const LocalSubnet&) = default;
};

// A usable interface's IPv4 address in dotted-decimal text and the name of
// the interface that owns it.
struct LocalAddress {
  std::string address;
  std::string interface_name;

  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

// Every usable address as (address, netmask), in list order.
[[nodiscard]] std::vector<LocalSubnet> get_local_subnets(std::span<const InterfaceAddress> interfaces);
[[nodiscard]] std::vector<LocalSubnet> get_local_subnets();

// True when some subnet contains `ip`; false for an empty list.
[[nodiscard]] bool is_on_local_subnet(boost::asio::ip::address_v4 ip, std::span<const LocalSubnet> subnets);
[[nodiscard]] bool is_on_local_subnet(boost::asio::ip::address_v4 ip);

// Every usable address as (text, interface name), in list order, duplicates
// kept.
[[nodiscard]] std::vector<LocalAddress> get_local_ipv4_addresses(std::span<const InterfaceAddress> interfaces);
[[nodiscard]] std::vector<LocalAddress> get_local_ipv4_addresses();

// The broadcast addresses of the usable interfaces with the discovery port,
// each once, in first-seen order, then 255.255.255.255 unless an interface
// already named it. Never empty. Skipped virtual interfaces and addresses are
// logged at debug level, as is every target taken.
[[nodiscard]] std::vector<boost::asio::ip::udp::endpoint> get_broadcast_addresses(
    std::span<const InterfaceAddress> interfaces);
[[nodiscard]] std::vector<boost::asio::ip::udp::endpoint> get_broadcast_addresses();

}  // namespace varrowick
