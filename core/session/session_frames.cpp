/*
 * Turns the bytes of one received frame into an outcome for the receive loop, and builds outgoing
 * PING frames. interpret picks a kind from the first byte through classify, strips that byte
 * unless the frame is an envelope, and lets the matching decoder produce an event, a reply, a
 * round trip or an error. An envelope is parsed before its length is judged, because frame_cap_for
 * needs its type and action. Nothing is kept between calls, and decode errors come back as
 * Malformed values.
 */
#include "core/session/session_frames.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/types.hpp"

namespace varrowick::session_frames {

namespace {

// Needs at least CLOCK_LEN bytes; the Pong branch of interpret checks that first. Each step moves
// the value up one byte, so six zeros followed by 0x01 0x2C give 300.
std::uint64_t read_be64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < CLOCK_LEN; ++i) value = (value << 8) | bytes[i];
  return value;
}

VarrowickError too_short(std::string_view what, std::size_t have) {
  return error::Protocol{fmt::format("{} payload too short: {} < {}", what, have, CLOCK_LEN)};
}

// The "action" text of a system message's payload; empty when there is none.
std::string_view system_action(const MessageEnvelope& envelope) {
  if (!envelope.payload.is_object()) return {};
  const auto it = envelope.payload.find("action");
  if (it == envelope.payload.end() || !it->is_string()) return {};
  // The view points into the string inside the envelope, so it is valid only while the envelope
  // lives unchanged.
  return it->get_ref<const std::string&>();
}

// "text", or "system "folder_manifest"" for a system message (the action
// cut short: it is the peer's text, escaped where it is logged).
std::string describe(const MessageEnvelope& envelope) {
  std::string out(to_string(envelope.type));
  if (envelope.type == MessageType::System) {
    const std::string_view action = system_action(envelope);
    out += " \"";
    out += action.substr(0, 64);
    out += '"';
  }
  return out;
}

}  // namespace

std::string_view kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::Pause:
      return "PAUSE";
    case FrameKind::Resume:
      return "RESUME";
    case FrameKind::Ping:
      return "PING";
    case FrameKind::Pong:
      return "PONG";
    case FrameKind::ManifestApplied:
      return "MANIFEST_APPLIED";
    case FrameKind::Envelope:
      break;
  }
  return "envelope";
}

FrameKind classify(std::span<const std::uint8_t> frame) {
  // front() on an empty span is undefined, so this test must come first.
  if (frame.empty()) return FrameKind::Envelope;
  switch (frame.front()) {
    case envelope::TAG_PAUSE:
      return FrameKind::Pause;
    case envelope::TAG_RESUME:
      return FrameKind::Resume;
    case envelope::TAG_PING:
      return FrameKind::Ping;
    case envelope::TAG_PONG:
      return FrameKind::Pong;
    case envelope::TAG_MANIFEST_APPLIED:
      return FrameKind::ManifestApplied;
    default:
      return FrameKind::Envelope;
  }
}

PingFrame build_ping(std::uint64_t wall_ms) {
  PingFrame frame{};
  frame[0] = envelope::TAG_PING;
  for (std::size_t i = 0; i < CLOCK_LEN; ++i) {
    // Highest byte first: for 300 the shifts of 8 and 0 put 0x01 in frame[7] and 0x2C in frame[8],
    // and the clock bytes before them are 0.
    frame[1 + i] = static_cast<std::uint8_t>(wall_ms >> (8 * (CLOCK_LEN - 1 - i)));
  }
  return frame;
}

Outcome interpret(std::string_view session_id, std::span<const std::uint8_t> frame, std::uint64_t now_wall_ms) {
  const FrameKind kind = classify(frame);
  const auto body = kind == FrameKind::Envelope ? frame : frame.subspan(1);
  std::string id(session_id);
  switch (kind) {
    case FrameKind::Pause: {
      auto pause = envelope::decode_pause(body);
      if (!pause) return Malformed{kind, std::move(pause).error()};
      return Emit{{SessionEvent::PauseReceived{std::move(id), std::move(pause->task_ids), pause->reason}}};
    }
    case FrameKind::Resume: {
      auto resume = envelope::decode_resume(body);
      if (!resume) return Malformed{kind, std::move(resume).error()};
      return Emit{{SessionEvent::ResumeReceived{std::move(id), std::move(resume->task_ids)}}};
    }
    case FrameKind::Ping: {
      // The size excludes the tag: a PING of 8 bytes in all has 7 here and is Malformed.
      if (body.size() < CLOCK_LEN) return Malformed{kind, too_short("Ping", body.size())};
      Reply reply{};
      reply.frame[0] = envelope::TAG_PONG;
      std::copy_n(body.begin(), CLOCK_LEN, reply.frame.begin() + 1);
      return reply;
    }
    case FrameKind::Pong: {
      if (body.size() < CLOCK_LEN) return Malformed{kind, too_short("Pong", body.size())};
      const std::uint64_t sent = read_be64(body);
      // The values are unsigned, so after the clock was set back a plain subtraction would wrap to
      // a huge number: sent 940 at 1000 gives 60, sent 1005 at 1000 gives 0.
      return RoundTrip{sent > now_wall_ms ? 0 : now_wall_ms - sent};
    }
    case FrameKind::ManifestApplied: {
      auto applied = ManifestApplied::decode_after_tag(body);
      if (!applied) return Malformed{kind, std::move(applied).error()};
      return Emit{{SessionEvent::ManifestApplied{std::move(id), std::move(applied->task_id)}}};
    }
    case FrameKind::Envelope:
      break;
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = MessageEnvelope::parse(text);
  if (!parsed) return Malformed{kind, std::move(parsed).error()};
  // The length compared is that of the raw frame, and a frame of exactly the cap still passes.
  if (const std::size_t cap = frame_cap_for(*parsed); body.size() > cap) {
    return Malformed{kind, error::Protocol{fmt::format("a {}-byte frame is too long for a {} message (at most {})",
                                                       body.size(), describe(*parsed), cap)}};
  }
  return Emit{{SessionEvent::MessageReceived{std::move(id), std::move(*parsed)}}};
}

std::size_t frame_cap_for(const MessageEnvelope& envelope) {
  switch (envelope.type) {
    case MessageType::File:
      return OFFER_FRAME_CAP;  // an offer, with its thumbnail
    case MessageType::System: {
      // A missing or non-text action comes back empty and so gets the short cap.
      const std::string_view action = system_action(envelope);
      const bool long_list = action == "folder_manifest" || action == "task_state_announce";
      return long_list ? SESSION_FRAME_CAP : SESSION_SHORT_FRAME_CAP;
    }
    default:
      return SESSION_SHORT_FRAME_CAP;
  }
}

}  // namespace varrowick::session_frames
