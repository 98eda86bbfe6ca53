/*
 * Turns a peer address, a cached bind and a snapshot of the interfaces into an ordered list of
 * dial attempts, and formats the addresses and time-outs that logs and errors show. Local IPv4
 * addresses are ranked against the peer, sorted, and turned into attempts that carry their stage's
 * time-out. The list comes in two halves, of which only the second needs interface data.
 */
#include "core/session/dial_plan.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace varrowick {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address_v4> parse_ipv4(const std::string& text) {
  boost::system::error_code ec;
  // With an error code passed in, bad text is reported through `ec`; the overload without one
  // throws.
  const ip::address_v4 address = ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::uint8_t candidate_rank(const LocalAddress& candidate, ip::address_v4 peer, std::span<const LocalSubnet> subnets) {
  const auto address = parse_ipv4(candidate.address);
  if (!address) return 2;
  // Only the candidate's own subnet counts: another interface's subnet holding
  // the peer says nothing about the route from this one.
  const bool on_peer_subnet = std::any_of(subnets.begin(), subnets.end(), [&](const LocalSubnet& subnet) {
    return subnet.address == *address && subnet.contains(peer);
  });
  return on_peer_subnet ? 0 : 1;
}

void order_candidates(std::vector<LocalAddress>& candidates, const ip::address& peer,
                      std::span<const LocalSubnet> subnets) {
  // Also guards the conversion below: to_v4() throws for an IPv6 address.
  if (!peer.is_v4() || candidates.size() < 2) return;
  const ip::address_v4 peer_v4 = peer.to_v4();
  std::vector<std::pair<std::uint8_t, LocalAddress>> ranked;
  ranked.reserve(candidates.size());
  for (LocalAddress& candidate : candidates) {
    const std::uint8_t rank = candidate_rank(candidate, peer_v4, subnets);
    // The rank is computed before the move, because it reads the candidate's address text.
    ranked.emplace_back(rank, std::move(candidate));
  }
  // Ranks 1, 0, 1, 0 come out as the second, fourth, first and third candidate; an unstable sort
  // could swap equals and lose the system's order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < ranked.size(); ++i) candidates[i] = std::move(ranked[i].second);
}

std::vector<DialAttempt> leading_attempts(const std::optional<ip::tcp::endpoint>& cached_bind,
                                          const DialBounds& bounds) {
  // Without a cached bind the default route stands alone, so the result is never empty.
  std::vector<DialAttempt> out;
  if (cached_bind) out.push_back(DialAttempt{DialStage::CachedBind, cached_bind, {}, bounds.cached_bind});
  out.push_back(DialAttempt{DialStage::DefaultRoute, std::nullopt, {}, bounds.default_route});
  return out;
}

std::vector<DialAttempt> interface_attempts(const ip::address& peer, std::span<const InterfaceAddress> interfaces,
                                            const DialBounds& bounds) {
  std::vector<LocalAddress> candidates = get_local_ipv4_addresses(interfaces);
  if (peer.is_v4()) order_candidates(candidates, peer, get_local_subnets(interfaces));

  std::vector<DialAttempt> out;
  out.reserve(candidates.size());
  for (LocalAddress& candidate : candidates) {
    const auto address = parse_ipv4(candidate.address);
    if (!address) continue;
    out.push_back(DialAttempt{DialStage::Interface, ip::tcp::endpoint(*address, 0), std::move(candidate.interface_name),
                              bounds.interface});
  }
  return out;
}

std::vector<DialAttempt> dial_plan(const ip::address& peer, const std::optional<ip::tcp::endpoint>& cached_bind,
                                   std::span<const InterfaceAddress> interfaces, const DialBounds& bounds) {
  std::vector<DialAttempt> out = leading_attempts(cached_bind, bounds);
  std::vector<DialAttempt> rest = interface_attempts(peer, interfaces, bounds);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

Result<ip::tcp::endpoint> peer_socket_address(std::string_view ip_text, std::uint16_t port) {
  const std::string text = fmt::format("{}:{}", ip_text, port);
  auto invalid = [&] {
    return tl::unexpected(VarrowickError::io(std::make_error_code(std::errc::invalid_argument),
                                             fmt::format("invalid socket address {:?}", text)));
  };
  // Split at the last colon: "[v6]:port" or "v4:port". An unbracketed IPv6
  // text leaves part of itself before that colon and is refused below.
  const std::string_view whole(text);
  // The format above puts in a colon, so one is found. "[fd00::1]:5" gives the host "[fd00::1]"; a
  // bare "fd00::1" with port 5 gives "fd00::1", which the IPv4 parser refuses.
  const std::size_t colon = whole.rfind(':');
  std::string_view host = whole.substr(0, colon);
  boost::system::error_code ec;
  ip::address address;
  // The size test has to come first: front() and back() need a non-empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return invalid();
  return ip::tcp::endpoint(address, port);
}

std::string endpoint_text(const ip::tcp::endpoint& endpoint) {
  // The brackets keep the port apart from the address's own colons, and peer_socket_address
  // expects the same form.
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string duration_text(std::chrono::milliseconds duration) {
  // 3000 ms gives "3s" and 1500 ms gives "1500ms"; zero counts as whole seconds and gives "0s".
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

VarrowickError dial_timeout_error(const ip::tcp::endpoint& peer, std::chrono::milliseconds bound) {
  return error::DeviceUnreachable{
      fmt::format("connect to {} timed out after {}", endpoint_text(peer), duration_text(bound))};
}

}  // namespace varrowick
