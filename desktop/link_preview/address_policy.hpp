#pragma once
// Which addresses a link preview may connect to. A preview is asked for by
// whatever text a peer sends, so without a check any device on the LAN
// could make this one send requests to its router, a local server, the
// cloud metadata address or anything on loopback. The guarded client
// (guarded_http.hpp) asks the policy about the resolved address of every
// connection it opens, the first and each redirect, before the socket
// exists; a name that resolves to a refused address is caught the same way.
//
// The program uses `PublicAddressPolicy` only: public unicast addresses
// pass, and there is no exception and no switch. Tests give the client a
// policy of their own that allows their one loopback server.
//
// Thread-safe: policies are immutable.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace varrowick::desktop::link_preview {

class AddressPolicy {
 public:
  virtual ~AddressPolicy() = default;
  // None when a connection to `address`:`port` may be opened, else the
  // reason it may not, for the caller's error text.
  [[nodiscard]] virtual std::optional<std::string> refusal(const boost::asio::ip::address& address,
                                                           std::uint16_t port) const = 0;
};

// Refuses loopback (127.0.0.0/8, ::1), unspecified and "this network"
// (0.0.0.0/8, ::), private (10/8, 172.16/12, 192.168/16), link-local
// (169.254/16, fe80::/10), shared address space (100.64/10), multicast
// (224/4, ff00::/8), broadcast and reserved (240/4), unique-local IPv6
// (fc00::/7), and the IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible
// (::a.b.c.d) forms of every IPv4 range above.
class PublicAddressPolicy final : public AddressPolicy {
 public:
  [[nodiscard]] std::optional<std::string> refusal(const boost::asio::ip::address& address,
                                                   std::uint16_t port) const override;
};

// The kind of a non-public address ("loopback", "private", ...), or none
// for a public unicast address.
[[nodiscard]] std::optional<std::string> non_public_kind(const boost::asio::ip::address& address);

}  // namespace varrowick::desktop::link_preview
