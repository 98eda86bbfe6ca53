/*
 * Sorts an IP address into a named non-public kind, or none, and turns a kind into the public
 * policy's refusal text. `PublicAddressPolicy::refusal` asks `non_public_kind`, which picks the
 * IPv4 or the IPv6 rules; the IPv6 rules hand embedded IPv4 addresses back to the IPv4 ones.
 * Nothing is stored between calls.
 */
#include "desktop/link_preview/address_policy.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varrowick::desktop::link_preview {

namespace {

namespace ip = boost::asio::ip;

std::optional<std::string> v4_kind(const ip::address_v4& address) {
  const ip::address_v4::bytes_type b = address.to_bytes();
  if (b[0] == 0) return "unspecified or this-network address";
  if (b[0] == 127) return "loopback address";
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return "private address";
  if (b[0] == 169 && b[1] == 254) return "link-local address";
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return "shared address space";
  if ((b[0] & 0xF0) == 224) return "multicast address";
  // Asked before the reserved range, whose mask would also match 255.
  if (b == ip::address_v4::bytes_type{255, 255, 255, 255}) return "broadcast address";
  if ((b[0] & 0xF0) == 240) return "reserved address";
  return std::nullopt;
}

std::optional<std::string> v6_kind(const ip::address_v6& address) {
  const ip::address_v6::bytes_type b = address.to_bytes();
  if (address.is_unspecified()) return "unspecified address";
  if (address.is_loopback()) return "loopback address";
  if (b[0] == 0xFF) return "multicast address";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link-local address";
  if ((b[0] & 0xFE) == 0xFC) return "unique-local address";
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; });
  if (first_ten_zero && b[10] == 0xFF && b[11] == 0xFF) {
    if (auto kind = v4_kind(ip::make_address_v4(ip::v4_mapped, address))) return *kind + " (IPv4-mapped)";
  } else if (first_ten_zero && b[10] == 0 && b[11] == 0) {
    const ip::address_v4 embedded(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
    if (auto kind = v4_kind(embedded)) return *kind + " (IPv4-compatible)";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> non_public_kind(const ip::address& address) {
  return address.is_v4() ? v4_kind(address.to_v4()) : v6_kind(address.to_v6());
}

std::optional<std::string> PublicAddressPolicy::refusal(const ip::address& address, std::uint16_t /*port*/) const {
  if (auto kind = non_public_kind(address)) {
    return fmt::format("connection to {} refused: {}, previews are fetched only from public addresses",
                       address.to_string(), *kind);
  }
  return std::nullopt;
}

}  // namespace varrowick::desktop::link_preview
