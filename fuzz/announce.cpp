// The discovery datagram that any host on the LAN may send.
#include "core/discovery/announce.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

// Input that does not parse ends the run early; a packet that was read must survive the round
// trips below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = AnnouncePacket::parse(fuzz::bytes(data, size));
  if (!packet) return 0;
  const auto written = packet->serialize();
  auto again = AnnouncePacket::parse(written);
  fuzz::require(again.has_value(), "a read announce reads again once written");
  // Compares packets, not bytes, so the input may be written back in a different form.
  fuzz::require(*again == *packet, "an announce survives writing and reading");
  (void)parse_platform(packet->platform);
  if (auto sent = build_announce_bytes(*packet)) {
    auto heard = AnnouncePacket::parse(*sent);
    fuzz::require(heard.has_value(), "a built datagram reads");
    // Over the limit is accepted only without an avatar.
    fuzz::require(sent->size() <= ANNOUNCE_MAX_LEN || !heard->avatar, "a long datagram goes without its avatar");
  }
  return 0;
}
