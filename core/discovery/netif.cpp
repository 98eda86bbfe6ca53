/*
 * Reads the system's interface addresses into plain values and derives subnets, address texts and
 * broadcast targets from them. `enumerate_interfaces` copies the system list,
 * `classify_interface_address` judges each entry, and the `get_` functions keep the usable ones in
 * list order. The overloads without a list take a fresh snapshot through `system_interfaces` and
 * pass it to the overload that does the work. No state is kept between calls.
 */
#include "core/discovery/netif.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/log.hpp"

namespace varrowick {

namespace {

namespace ip = boost::asio::ip;

ip::address_v4 ipv4_of(const sockaddr* sa) {
  sockaddr_in sin{};
#if defined(__APPLE__)
  // Darwin shortens netmask records to their significant bytes (sa_len); the
  // bytes left out are zero.
  std::memcpy(&sin, sa, std::min<std::size_t>(sa->sa_len, sizeof sin));
#else
  std::memcpy(&sin, sa, sizeof sin);
#endif
  return ip::address_v4(ntohl(sin.sin_addr.s_addr));
}

// The address bytes stay in network order, as `address_v6` expects. The scope id is kept because a
// link-local address is ambiguous without its interface.
ip::address_v6 ipv6_of(const sockaddr* sa) {
  sockaddr_in6 sin6{};
  std::memcpy(&sin6, sa, sizeof sin6);
  ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
  return ip::address_v6(bytes, sin6.sin6_scope_id);
}

bool is_loopback_address(const ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == ip::address_v6::loopback();
}

bool in_benchmark_range(ip::address_v4 address) {
  // 198.18.0.0/15: first octet 198, second 18 or 19.
  return (address.to_uint() & 0xFFFE0000u) == 0xC6120000u;
}

// The enumeration error ends here: callers see an empty list, so every subnet test built on it
// answers false.
std::vector<InterfaceAddress> system_interfaces() {
  auto listed = enumerate_interfaces();
  if (!listed) return {};
  return std::move(*listed);
}

}  // namespace

Result<std::vector<InterfaceAddress>> enumerate_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "getifaddrs"));
  // Frees the system list on every way out. That is sound because names and addresses are copied
  // into `out`, and nothing returned points into the list.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // `getifaddrs` may list an interface that has no address, with a null `ifa_addr`.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name;
    if (it->ifa_addr->sa_family == AF_INET) {
      entry.address = ipv4_of(it->ifa_addr);
      if (it->ifa_netmask != nullptr) entry.netmask = ipv4_of(it->ifa_netmask);
      // The same field holds the peer of a point-to-point link; only the
      // broadcast flag makes it a broadcast address.
      if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
          it->ifa_broadaddr->sa_family == AF_INET) {
        entry.broadcast = ipv4_of(it->ifa_broadaddr);
      }
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      entry.address = ipv6_of(it->ifa_addr);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Only the start of the name counts, so "utun" needs its own entry beside "tun". The dash in "br-"
// matters: "br-1a2b" is virtual, while "br0" and "bridge0" are not.
bool is_virtual_interface(std::string_view name) {
  static constexpr std::array<std::string_view, 9> prefixes = {
      "utun", "tun", "tap", "docker", "br-", "veth", "vmnet", "vboxnet", "wg",
  };
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

// The order of the tests matters. `to_v4` throws for an IPv6 address, so the benchmark test must
// follow the IPv4 one. An IPv6 address on "utun3" gives `VirtualInterface`, not `NotIpv4`, and is
// therefore logged by `get_broadcast_addresses`.
AddressVerdict classify_interface_address(const InterfaceAddress& entry) {
  if (is_loopback_address(entry.address)) return AddressVerdict::Loopback;
  if (is_virtual_interface(entry.name)) return AddressVerdict::VirtualInterface;
  if (!entry.address.is_v4()) return AddressVerdict::NotIpv4;
  if (in_benchmark_range(entry.address.to_v4())) return AddressVerdict::BenchmarkRange;
  return AddressVerdict::Usable;
}

bool LocalSubnet::contains(ip::address_v4 ip) const {
  return ((ip.to_uint() ^ address.to_uint()) & netmask.to_uint()) == 0;
}

std::vector<LocalSubnet> get_local_subnets(std::span<const InterfaceAddress> interfaces) {
  std::vector<LocalSubnet> out;
  for (const InterfaceAddress& entry : interfaces) {
    if (classify_interface_address(entry) != AddressVerdict::Usable) continue;
    // `to_v4` cannot throw here, because a `Usable` verdict implies IPv4.
    out.push_back(LocalSubnet{entry.address.to_v4(), entry.netmask});
  }
  return out;
}

// The temporary list lives until the full expression ends, and the result holds copies, so the
// span does not outlast its data.
std::vector<LocalSubnet> get_local_subnets() { return get_local_subnets(system_interfaces()); }

bool is_on_local_subnet(ip::address_v4 ip, std::span<const LocalSubnet> subnets) {
  return std::any_of(subnets.begin(), subnets.end(), [ip](const LocalSubnet& s) { return s.contains(ip); });
}

bool is_on_local_subnet(ip::address_v4 ip) { return is_on_local_subnet(ip, get_local_subnets()); }

std::vector<LocalAddress> get_local_ipv4_addresses(std::span<const InterfaceAddress> interfaces) {
  std::vector<LocalAddress> out;
  for (const InterfaceAddress& entry : interfaces) {
    if (classify_interface_address(entry) != AddressVerdict::Usable) continue;
    out.push_back(LocalAddress{entry.address.to_v4().to_string(), entry.name});
  }
  return out;
}

std::vector<LocalAddress> get_local_ipv4_addresses() { return get_local_ipv4_addresses(system_interfaces()); }

std::vector<ip::udp::endpoint> get_broadcast_addresses(std::span<const InterfaceAddress> interfaces) {
  const auto logger = log::get("varrowick_core::discovery");
  std::vector<ip::udp::endpoint> out;
  const auto already_listed = [&out](const ip::udp::endpoint& target) {
    return std::find(out.begin(), out.end(), target) != out.end();
  };

  for (const InterfaceAddress& entry : interfaces) {
    switch (classify_interface_address(entry)) {
      case AddressVerdict::Loopback:
      case AddressVerdict::NotIpv4:
        // Inside this switch `continue` moves on to the next interface, while the `break` of
        // `Usable` leaves only the switch and reaches the code below.
        continue;
      case AddressVerdict::VirtualInterface:
        logger->debug("Skipping virtual interface: {} ({})", entry.name, entry.address.to_string());
        continue;
      case AddressVerdict::BenchmarkRange:
        logger->debug("Skipping virtual address: {} on {}", entry.address.to_string(), entry.name);
        continue;
      case AddressVerdict::Usable:
        break;
    }
    if (!entry.broadcast) continue;
    const ip::udp::endpoint target(*entry.broadcast, DISCOVERY_PORT);
    if (already_listed(target)) continue;
    logger->debug("Using broadcast address {} from interface {} (ip={})", entry.broadcast->to_string(), entry.name,
                  entry.address.to_string());
    out.push_back(target);
  }

  // Appended even when no interface qualified, so a caller still has one target after a failed
  // enumeration.
  const ip::udp::endpoint limited(ip::address_v4::broadcast(), DISCOVERY_PORT);
  if (!already_listed(limited)) out.push_back(limited);
  return out;
}

std::vector<ip::udp::endpoint> get_broadcast_addresses() { return get_broadcast_addresses(system_interfaces()); }

}  // namespace varrowick
