#pragma once
// What one frame on a session stream means, as plain code over bytes (the
// receive loop around it only reads, writes and logs).
//
//   first byte   name              rest                                   outcome
//   0xF1         PAUSE             JSON {"task_ids":[..],"reason":".."}   PauseReceived event
//   0xF2         RESUME            JSON {"task_ids":[..]}                 ResumeReceived event
//   0xF3         PING              >= 8 bytes, the first 8 the sender's   Reply: 0xF4 + those 8
//                                  wall clock (u64 big-endian ms)         bytes, unchanged
//   0xF4         PONG              >= 8 bytes, the echoed clock           RoundTrip (logged only)
//   0xF5         MANIFEST_APPLIED  JSON {"task_id":".."}                  ManifestApplied event
//   other/empty  envelope          the whole frame is a MessageEnvelope   MessageReceived event
//
// An envelope longer than `SESSION_SHORT_FRAME_CAP` is taken only for the
// message types that need the room, up to their own cap (`frame_cap_for`);
// a longer one is Malformed.
// Bytes after the first 8 of a PING or PONG are ignored. A frame that does
// not decode is Malformed: the loop logs it and reads on; it never ends the
// session. Pure functions, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/session/session_event.hpp"

namespace varrowick::session_frames {

// The clock value of a PING or PONG.
inline constexpr std::size_t CLOCK_LEN = 8;
// A built PING or PONG: the tag and the clock.
inline constexpr std::size_t PING_LEN = 1 + CLOCK_LEN;

using PingFrame = std::array<std::uint8_t, PING_LEN>;

enum class FrameKind : std::uint8_t { Pause, Resume, Ping, Pong, ManifestApplied, Envelope };

// "PAUSE", "RESUME", "PING", "PONG", "MANIFEST_APPLIED", "envelope".
[[nodiscard]] std::string_view kind_name(FrameKind kind);

[[nodiscard]] FrameKind classify(std::span<const std::uint8_t> frame);

// 0xF3 followed by `wall_ms` big-endian.
[[nodiscard]] PingFrame build_ping(std::uint64_t wall_ms);

// Raise this event.
struct Emit {
  SessionEvent event;
};
// Write this frame back (the answer to a PING).
struct Reply {
  PingFrame frame;
};
// A PONG came back: the round trip by the wall clock, 0 when the echoed
// value lies in the future.
struct RoundTrip {
  std::uint64_t ms = 0;
};
// The frame did not decode; `error` says why.
struct Malformed {
  FrameKind kind = FrameKind::Envelope;
  VarrowickError error;
};

using Outcome = std::variant<Emit, Reply, RoundTrip, Malformed>;

// The longest frame an envelope of this kind may come in: `OFFER_FRAME_CAP`
// for an offer ("file", which may carry a thumbnail), `SESSION_FRAME_CAP`
// for the system messages "folder_manifest" and "task_state_announce" (a
// list of tasks), `SESSION_SHORT_FRAME_CAP` for every other message (texts,
// and "image" and "screenshot", which are stored and shown as texts are).
[[nodiscard]] std::size_t frame_cap_for(const MessageEnvelope& envelope);

// The meaning of `frame`, received on the session `session_id` at wall-clock
// time `now_wall_ms`. Events carry `session_id`, whatever the frame says.
[[nodiscard]] Outcome interpret(std::string_view session_id, std::span<const std::uint8_t> frame,
                                std::uint64_t now_wall_ms);

}  // namespace varrowick::session_frames
