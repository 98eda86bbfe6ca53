/*
 * Admits or refuses a peer by comparing the certificate's fingerprint first with the peer's claim,
 * then with the stored pin. The claim comes first because it needs no database, and a mismatch
 * returns before anything can be pinned. An existing pin and one set by a concurrent connection
 * meet in the same final comparison.
 */
#include "core/session/verify.hpp"

#include <fmt/format.h>

#include "core/log_text.hpp"
#include "core/session/session_log.hpp"

namespace varrowick {

using session_detail::logger;

Result<void> verify_peer_identity(const Database* db, std::string_view device_id, std::string_view claimed_fingerprint,
                                  std::string_view cert_fingerprint) {
  if (!claimed_fingerprint.empty() && claimed_fingerprint != cert_fingerprint) {
    logger()->warn("Identity verification failed for {}: claimed fingerprint {} does not match cert fingerprint {}",
                   log::escape(device_id), log::escape(claimed_fingerprint), cert_fingerprint);
    return fail(error::TlsHandshakeFailed{fmt::format("peer {} fingerprint mismatch (claim vs cert)", device_id)});
  }
  if (db == nullptr) return {};

  auto pinned = db->get_trusted_fingerprint(device_id);
  // A failed read must stay distinct from an empty result, which leads to pinning.
  if (!pinned) return tl::unexpected(std::move(pinned).error());
  std::string pin;
  if (*pinned) {
    pin = std::move(**pinned);
  } else {
    auto tofu = db->trust_on_first_use(device_id, cert_fingerprint);
    if (!tofu) {
      logger()->warn("Failed to TOFU-trust device {}: {}; rejecting", log::escape(device_id),
                     log::escape(tofu.error().display()));
      return tl::unexpected(std::move(tofu).error());
    }
    if (tofu->newly_pinned) {
      logger()->info("TOFU: first-seen device {} trusted with fingerprint {}", log::escape(device_id),
                     cert_fingerprint);
      return {};
    }
    // Another connection of the same device pinned first; its pin decides.
    pin = std::move(tofu->fingerprint);
  }
  // If certificates A and B race and A is pinned first, B's call yields pin A and is refused here,
  // while a second connection presenting A passes.
  if (pin == cert_fingerprint) return {};
  logger()->warn(
      "Identity verification failed for {}: stored trusted fingerprint {} does not match cert fingerprint {}. "
      "Possible MITM or identity rotation — rejecting.",
      log::escape(device_id), pin, cert_fingerprint);
  return fail(error::TlsHandshakeFailed{fmt::format("peer {} fingerprint changed — re-pair required", device_id)});
}

}  // namespace varrowick
