#include "core/pairing.hpp"

#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace varrowick {

std::string QrPayload::to_json() const {
  nlohmann::ordered_json record;
  record["v"] = v;
  record["ip"] = ip;
  record["port"] = port;
  record["device_id"] = device_id;
  record["name"] = name;
  record["platform"] = platform;
  record["fingerprint"] = fingerprint;
  record["instance_id"] = instance_id.to_string();
  record["issued_at"] = issued_at;
  // Replacing bad bytes keeps the writer infallible; a host name is the only
  // text here that does not come from this program.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace pairing {

std::string build(const QrPayload& payload) {
  std::string link(LINK_PREFIX);
  link += base64::encode(payload.to_json(), base64::Alphabet::UrlSafe, base64::Padding::Unpadded);
  return link;
}

}  // namespace pairing

}  // namespace varrowick
