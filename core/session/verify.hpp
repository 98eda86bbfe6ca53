#pragma once
// Peer identity: may the device behind a TLS connection become a session?
//
// Peers use self-signed certificates; TLS only proves that the peer holds the
// key of the certificate it presented. Who it is follows from the
// certificate's fingerprint (SHA-256 of its DER bytes, 64 lowercase hex
// digits, compared byte for byte):
//
//   1. the fingerprint the peer claims in its handshake record, when not
//      empty, must equal the certificate's;
//   2. the certificate must equal the fingerprint pinned for the peer's
//      device id; with no pin yet, the certificate is pinned now (trust on
//      first use) in one atomic step, so of two racing first connections
//      with different certificates exactly one is accepted.
//
// Fails closed: a database that cannot read or store the pin refuses the
// connection (a pin that silently failed to stay would turn the next
// connection into a "first use" again). Refusals are `TlsHandshakeFailed`;
// database failures come back as they are.
//
// Without a database only step 1 applies. That form exists for tests; the
// service always runs with its database.
//
// Synchronous: the database calls block, so code on the async runtime runs
// this on the blocking pool (SessionManager::verify_peer does).

#include <string_view>

#include "core/db/database.hpp"
#include "core/error.hpp"

namespace varrowick {

[[nodiscard]] Result<void> verify_peer_identity(const Database* db, std::string_view device_id,
                                                std::string_view claimed_fingerprint,
                                                std::string_view cert_fingerprint);

}  // namespace varrowick
