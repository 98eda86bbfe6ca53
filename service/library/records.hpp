#pragma once
// Plain helpers behind the library's records (service/library/records.cpp)
// and the service's profile (service/app/profile.cpp): the pairing record of this device and the rule for
// file names taken from paths. Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/discovery/netif.hpp"
#include "core/identity.hpp"
#include "core/pairing.hpp"
#include "service/app/app_config.hpp"

namespace varrowick::api {

// Address put into the pairing record when no usable interface exists.
inline constexpr std::string_view QR_FALLBACK_IP = "127.0.0.1";

// The pairing record of this device: the first of `addresses` (the fallback
// when there is none), the configured port, device name and platform word,
// "sha256:" + the certificate fingerprint, this run's instance id.
[[nodiscard]] QrPayload self_qr_payload(const Identity& identity, const AppConfig& config,
                                        std::span<const LocalAddress> addresses, std::uint64_t issued_at_seconds);

// The last component of `path` ('/'-separated, trailing separators ignored)
// when it is a normal file name; none for an empty name, ".", "..", or a text
// holding NUL anywhere. Names from peers' payloads and from the front end go
// through this before they are joined to a local folder.
[[nodiscard]] std::optional<std::string> plain_file_name(std::string_view path);

}  // namespace varrowick::api
