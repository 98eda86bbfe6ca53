#pragma once
// The discovery announce: one compact JSON object per UDP datagram, saying who
// this device is and where its session listener is.
//
//   {"v":1,"id":"device_…","name":"…","platform":"macos","port":42425,
//    "fingerprint":"…","nickname":"…","avatar":"…"}
//
// Keys in that order; "nickname" and "avatar" are left out when absent (never
// written as null). A datagram should stay within 1200 bytes so that it fits
// one packet on any LAN without fragmentation: `build_announce_bytes` drops
// the avatar (and only the avatar) from a longer packet and sends the rest
// even when it is still longer.
//
// The reader is strict and cheap to fail: one object, white space after it
// only, required keys "v" to "fingerprint", no key twice, unknown keys
// skipped, "nickname" and "avatar" absent or null for none. It does not
// compare "v" with 1, so later versions that keep these keys are still heard.
// Peers' announces are untrusted input: a failed read drops the datagram and
// its error text goes nowhere.
//
// Plain values and pure functions (one info log line when the avatar is
// dropped); callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace varrowick {

// Largest announce that is sent with its avatar, in bytes.
inline constexpr std::size_t ANNOUNCE_MAX_LEN = 1200;

struct AnnouncePacket {
  std::uint8_t v = 1;  // format version; this program writes 1
  std::string id;      // the sender's device id
  std::string name;    // the sender's display name
  // The sender's platform as its lowercase word; `parse_platform` maps it.
  std::string platform;
  std::uint16_t port = 0;  // the sender's TCP session port
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;

  // The compact JSON object as bytes.
  [[nodiscard]] std::vector<std::uint8_t> serialize() const;
  // Reads one whole datagram; `error::Json` when it is not an announce.
  [[nodiscard]] static Result<AnnouncePacket> parse(std::span<const std::uint8_t> datagram);

  friend bool operator==(const AnnouncePacket&, const AnnouncePacket&) = default;
};

// The datagram for `packet`: its JSON when that is at most ANNOUNCE_MAX_LEN
// bytes, else the JSON of a copy without the avatar (logged at info level with
// both lengths).
[[nodiscard]] Result<std::vector<std::uint8_t>> build_announce_bytes(const AnnouncePacket& packet);

// "windows", "macos", "ios" and "android" exactly; every other word, "linux"
// included, is Linux. Never fails: a peer with a platform this program does
// not know is still listed.
[[nodiscard]] Platform parse_platform(std::string_view word);

}  // namespace varrowick
