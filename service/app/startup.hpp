#pragma once
// What start-up takes from the history to get going quickly: discovery is
// seeded with the last addresses of recently seen peers that lie on one of
// this machine's subnets (so they hear our unicast announces at once), and
// the dialler gets back the local address that last reached each peer.
//
// Pure planning over database records; `AppService::start` applies the
// plan. Callable from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/db/records.hpp"
#include "core/discovery/netif.hpp"

namespace varrowick {

// How many recently seen devices start-up reads.
inline constexpr std::uint32_t SEED_DEVICE_LIMIT = 50;

struct DiscoverySeeds {
  // Last IPs on a local subnet, in device order.
  std::vector<std::string> known_peers;
  // Peer IP text -> the local address (IPv4, port 0) to bind when dialling it.
  std::vector<std::pair<std::string, boost::asio::ip::tcp::endpoint>> preferred_binds;
};

// For each device in order: its last IP, when it parses as IPv4 and lies on
// one of `subnets` (one off the subnets is logged at debug level); and, when
// it has a last IP, its stored preferred bind IP when that parses as IPv4.
[[nodiscard]] DiscoverySeeds plan_discovery_seeds(const std::vector<DeviceRecord>& devices,
                                                  std::span<const LocalSubnet> subnets);

}  // namespace varrowick
