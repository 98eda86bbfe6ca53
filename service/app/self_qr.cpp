/*
 * Assembles the record from its arguments alone, reading neither the clock nor the network itself.
 */
#include "service/app/self_qr.hpp"

#include <string>

namespace varrowick::api {

QrPayload self_qr_payload(const Identity& identity, const AppConfig& config, std::span<const LocalAddress> addresses,
                          std::uint64_t issued_at_seconds) {
  QrPayload payload;
  payload.v = 1;
  // The empty test must come first, because front() on an empty span is undefined.
  payload.ip = addresses.empty() ? std::string(QR_FALLBACK_IP) : addresses.front().address;
  // May be 0 when the system picks the port; qr_payload_for_self overwrites it.
  payload.port = config.port;
  payload.device_id = identity.device_id;
  payload.name = config.device_name;
  payload.platform = std::string(to_string(config.platform));
  payload.fingerprint = "sha256:" + identity.fingerprint;
  payload.instance_id = identity.instance_id;
  payload.issued_at = issued_at_seconds;
  return payload;
}

}  // namespace varrowick::api
