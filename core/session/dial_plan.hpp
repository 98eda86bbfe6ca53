#pragma once
// The order in which an outgoing connection tries local source addresses.
//
// A device often has several interfaces at once (wired, wireless, a tunnel)
// and the default route does not always lead to the peer's network. A dial
// therefore tries, in this order:
//   1. the local address that last reached this peer (the cached bind), 5 s;
//   2. the default route, with the system's choice of source address, 5 s;
//   3. each usable local IPv4 address, bound with port 0 and pinned to its
//      interface, 3 s each: for an IPv4 peer those whose own subnet contains
//      the peer first, the rest after them, each group in the system's order.
//
// This module only computes that list; it is plain code over values, so the
// dialer (which walks the list, applies the time-outs and updates the cache)
// and its tests need no sockets. `dial_plan` gives the whole list from one
// interface snapshot; a dialer that wants the interfaces as they are after
// the first two attempts failed builds `leading_attempts` first and
// `interface_attempts` from a fresh `enumerate_interfaces` afterwards. Both
// give the same list for the same snapshot.
//
// The time-outs are the DIAL_* bounds of core/limits.hpp unless the caller
// passes others (tests use short ones).
//
// Pure functions, callable from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/discovery/netif.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"

namespace varrowick {

enum class DialStage : std::uint8_t {
  CachedBind,
  DefaultRoute,
  Interface,
};

struct DialAttempt {
  DialStage stage = DialStage::DefaultRoute;
  // Local address to bind before connecting; none for the default route.
  std::optional<boost::asio::ip::tcp::endpoint> bind;
  // The interface that owns `bind` (interface attempts only; for the logs).
  std::string interface_name;
  std::chrono::milliseconds timeout{0};

  friend bool operator==(const DialAttempt&, const DialAttempt&) = default;
};

// The time-out of one attempt per stage.
struct DialBounds {
  std::chrono::milliseconds cached_bind = DIAL_CACHED_BIND_TIMEOUT;
  std::chrono::milliseconds default_route = DIAL_DEFAULT_ROUTE_TIMEOUT;
  std::chrono::milliseconds interface = DIAL_INTERFACE_TIMEOUT;
};

// 0: the candidate's address is a local subnet's own address and that subnet
// contains the peer; 1: the text is an IPv4 address but not such a one (also
// with no subnets at all); 2: the text is not an IPv4 address.
[[nodiscard]] std::uint8_t candidate_rank(const LocalAddress& candidate, boost::asio::ip::address_v4 peer,
                                          std::span<const LocalSubnet> subnets);

// Sorts by rank, stably, for an IPv4 peer; an IPv6 peer keeps the list as is.
void order_candidates(std::vector<LocalAddress>& candidates, const boost::asio::ip::address& peer,
                      std::span<const LocalSubnet> subnets);

// The cached bind (when there is one), then the default route.
[[nodiscard]] std::vector<DialAttempt> leading_attempts(
    const std::optional<boost::asio::ip::tcp::endpoint>& cached_bind, const DialBounds& bounds = {});

// One attempt per usable local IPv4 address of `interfaces`, in candidate
// order; candidates whose text is not an IPv4 address are left out.
[[nodiscard]] std::vector<DialAttempt> interface_attempts(const boost::asio::ip::address& peer,
                                                          std::span<const InterfaceAddress> interfaces,
                                                          const DialBounds& bounds = {});

// `leading_attempts` followed by `interface_attempts`.
[[nodiscard]] std::vector<DialAttempt> dial_plan(const boost::asio::ip::address& peer,
                                                 const std::optional<boost::asio::ip::tcp::endpoint>& cached_bind,
                                                 std::span<const InterfaceAddress> interfaces,
                                                 const DialBounds& bounds = {});

// --- texts and addresses of a dial ------------------------------------------

// The peer's socket address from a device record's `ip` and `port`: the text
// "{ip}:{port}" read as a socket address, so the ip must be an IPv4 address
// or a bracketed IPv6 one; a host name or a bare IPv6 text fails (error::Io,
// invalid argument) before anything is dialled.
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> peer_socket_address(std::string_view ip, std::uint16_t port);

// "1.2.3.4:5", "[fd00::1]:5".
[[nodiscard]] std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// A bound as the logs and errors show it: whole seconds as "5s", anything
// finer (only test bounds are) as "250ms".
[[nodiscard]] std::string duration_text(std::chrono::milliseconds duration);

// "connect to {peer} timed out after {bound}": the error of an attempt that
// ran out of time (error::DeviceUnreachable).
[[nodiscard]] VarrowickError dial_timeout_error(const boost::asio::ip::tcp::endpoint& peer,
                                                std::chrono::milliseconds bound);

}  // namespace varrowick
