// The public-address policy over a table of addresses: each refused range
// at its edges, in its IPv4-mapped and IPv4-compatible forms, and the
// public neighbours that pass.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/link_preview/address_policy.hpp"

namespace varrowick::desktop::link_preview {
namespace {

TEST(AddressPolicyTest, OnlyPublicUnicastAddressesPass) {
  struct Case {
    const char* address;
    std::optional<std::string> kind;  // none: allowed
  };
  const Case cases[] = {
      {"0.0.0.0", "unspecified or this-network address"},
      {"0.255.255.255", "unspecified or this-network address"},
      {"127.0.0.1", "loopback address"},
      {"127.255.255.254", "loopback address"},
      {"10.0.0.1", "private address"},
      {"10.255.255.255", "private address"},
      {"172.16.0.1", "private address"},
      {"172.31.255.255", "private address"},
      {"192.168.1.1", "private address"},
      {"169.254.169.254", "link-local address"},
      {"100.64.0.1", "shared address space"},
      {"100.127.255.255", "shared address space"},
      {"224.0.0.1", "multicast address"},
      {"239.255.255.250", "multicast address"},
      {"255.255.255.255", "broadcast address"},
      {"240.0.0.1", "reserved address"},
      {"::", "unspecified address"},
      {"::1", "loopback address"},
      {"fe80::1", "link-local address"},
      {"febf::1", "link-local address"},
      {"fc00::1", "unique-local address"},
      {"fd00::1", "unique-local address"},
      {"ff02::1", "multicast address"},
      {"::ffff:127.0.0.1", "loopback address (IPv4-mapped)"},
      {"::ffff:10.1.2.3", "private address (IPv4-mapped)"},
      {"::ffff:169.254.169.254", "link-local address (IPv4-mapped)"},
      {"::ffff:0.0.0.0", "unspecified or this-network address (IPv4-mapped)"},
      {"::127.0.0.1", "loopback address (IPv4-compatible)"},
      {"::192.168.0.1", "private address (IPv4-compatible)"},
      {"::100.64.0.1", "shared address space (IPv4-compatible)"},
      {"::2", "unspecified or this-network address (IPv4-compatible)"},
      // Public neighbours.
      {"1.1.1.1", std::nullopt},
      {"8.8.8.8", std::nullopt},
      {"11.0.0.1", std::nullopt},
      {"126.255.255.255", std::nullopt},
      {"128.0.0.1", std::nullopt},
      {"172.15.255.255", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"192.167.255.255", std::nullopt},
      {"169.253.0.1", std::nullopt},
      {"100.63.255.255", std::nullopt},
      {"100.128.0.1", std::nullopt},
      {"223.255.255.255", std::nullopt},
      {"2001:4860:4860::8888", std::nullopt},
      {"2606:4700::1111", std::nullopt},
      {"::ffff:8.8.8.8", std::nullopt},
  };
  const PublicAddressPolicy policy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(non_public_kind(address), c.kind);
    const auto refusal = policy.refusal(address, 443);
    EXPECT_EQ(refusal.has_value(), c.kind.has_value());
    if (refusal && c.kind) {
      EXPECT_EQ(*refusal, "connection to " + address.to_string() + " refused: " + *c.kind +
                              ", previews are fetched only from public addresses");
    }
  }
}

}  // namespace
}  // namespace varrowick::desktop::link_preview
