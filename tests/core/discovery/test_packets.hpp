#pragma once
// Announces for discovery tests.

#include <string>

#include "core/discovery/announce.hpp"

namespace varrowick::test {

inline const std::string kPeerFingerprint(64, 'a');

// A valid announce of a Linux peer with session port 42425.
inline AnnouncePacket announce_packet(std::string id, std::string name = "Study Mac") {
  AnnouncePacket p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.platform = "linux";
  p.port = 42425;
  p.fingerprint = kPeerFingerprint;
  return p;
}

}  // namespace varrowick::test
