#pragma once
// The pairing record of this device, which the service's pairing link
// carries (AppService::qr_payload_for_self, service/app/profile.cpp). A pure
// function, callable from any thread.

#include <cstdint>
#include <span>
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

}  // namespace varrowick::api
