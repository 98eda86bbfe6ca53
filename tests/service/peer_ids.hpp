#pragma once
// The peer that service tests without a real one talk to.

namespace varrowick::test {

inline constexpr const char* kPeer = "dev_peer";
inline constexpr const char* kSession = "sess_peer";

}  // namespace varrowick::test
