#pragma once
// The pairing link that the front end shows as a QR code, so that another
// device can learn how to reach this one: "varrowick://connect/v1?data="
// followed by the URL-safe Base64 (no padding) of a compact JSON record.
// This device only writes the link; nothing here reads one back.
//
// The service fills the record for the local device when the front end asks
// for the link. Pure code, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace varrowick {

// Fields in the order of the keys of its JSON object.
struct QrPayload {
  std::uint32_t v = 1;     // format version
  std::string ip;          // an IPv4 address of this device, dotted decimal
  std::uint16_t port = 0;  // this device's session listener
  std::string device_id;
  std::string name;
  std::string platform;         // the platform word: "windows", "macos", "linux", "ios", "android"
  std::string fingerprint;      // SHA-256 of this device's certificate, lowercase hex
  Uuid instance_id;             // the identity's instance id of this run
  std::uint64_t issued_at = 0;  // seconds since the Unix epoch

  // Compact JSON, keys in field order; invalid UTF-8 in a text becomes U+FFFD.
  [[nodiscard]] std::string to_json() const;
};

namespace pairing {

inline constexpr std::string_view LINK_PREFIX = "varrowick://connect/v1?data=";

// The link for `payload`; cannot fail.
[[nodiscard]] std::string build(const QrPayload& payload);

}  // namespace pairing

}  // namespace varrowick
