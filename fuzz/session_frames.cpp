// What one frame on a session stream means: control tags, heartbeats, or a
// message envelope.
#include <algorithm>

#include "core/session/session_frames.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Draw draw(fuzz::bytes(data, size));
  // The first eight bytes are the clock, most significant byte first, and the rest is the frame.
  // An input of eight bytes or fewer leaves an empty frame.
  const auto now = draw.number<std::uint64_t>();
  const auto frame = draw.rest();
  const auto kind = session_frames::classify(frame);
  // Both calls get the same bytes, so the kind from classify can serve as the yardstick for the
  // outcome below.
  const auto outcome = session_frames::interpret("session-under-test", frame, now);
  if (const auto* reply = std::get_if<session_frames::Reply>(&outcome)) {
    fuzz::require(kind == session_frames::FrameKind::Ping, "only a PING is answered");
    fuzz::require(reply->frame[0] == 0xF4, "the answer is a PONG");
    // Byte 0 is the tag, which differs between PING and PONG, so the comparison starts at byte 1.
    fuzz::require(std::equal(reply->frame.begin() + 1, reply->frame.end(), frame.begin() + 1),
                  "the PONG echoes the clock unchanged");
  }
  if (std::holds_alternative<session_frames::RoundTrip>(outcome)) {
    fuzz::require(kind == session_frames::FrameKind::Pong, "only a PONG measures a round trip");
  }
  if (const auto* malformed = std::get_if<session_frames::Malformed>(&outcome)) {
    fuzz::require(malformed->kind == kind, "a malformed frame keeps its kind");
  }
  return 0;
}
