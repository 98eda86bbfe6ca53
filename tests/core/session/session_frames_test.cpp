/*
 * Feeds raw frames of the session stream to session_frames::interpret and checks which outcome
 * comes back: a reply to send, a round-trip time, an event to emit or a malformed-frame report.
 * The first byte selects the kind of frame, and what matches no known tag is read as a JSON
 * envelope. Session id and clock are passed in with every call, so the tests need no connection
 * and no real time. The last part builds envelopes of an exact size to test the length limit of
 * each message kind on both sides.
 */
#include "core/session/session_frames.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/limits.hpp"
#include "core/types.hpp"
#include "tests/support/bytes.hpp"

namespace varrowick {
namespace {

using test::bytes;
using test::tagged;

using session_frames::FrameKind;
using test::Bytes;

constexpr std::string_view kSession = "sess_here";
// A fixed clock in milliseconds, the unit of RoundTrip::ms.
constexpr std::uint64_t kNow = 1'700'000'000'500;

TEST(SessionFrames, PingIsAnsweredWithItsOwnEightBytes) {
  const Bytes ping = {0xF3, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes longer = {0xF3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

  // The longer frame has twelve bytes after its tag, yet the answer stays at nine: the tag 0xF4
  // and the first eight bytes.
  for (const Bytes& frame : {ping, longer}) {
    auto outcome = session_frames::interpret(kSession, frame, kNow);
    const auto* reply = std::get_if<session_frames::Reply>(&outcome);
    ASSERT_NE(reply, nullptr);
    const Bytes expected = {0xF4, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes(reply->frame.begin(), reply->frame.end()), expected);
  }
}

TEST(SessionFrames, PingCarriesTheWallClockBigEndian) {
  // Eight different bytes, so a wrong byte order would show.
  const auto ping = session_frames::build_ping(0x0102030405060708ULL);
  EXPECT_EQ(Bytes(ping.begin(), ping.end()), (Bytes{0xF3, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Our own PONG answer round-trips to the clock we sent.
  auto outcome = session_frames::interpret(kSession, Bytes(ping.begin(), ping.end()), kNow);
  auto reply = std::get<session_frames::Reply>(outcome);
  // The reply carries the sending time back, and the clock is now 25 ms later, so the difference
  // is 25.
  auto rtt =
      session_frames::interpret(kSession, Bytes(reply.frame.begin(), reply.frame.end()), 0x0102030405060708ULL + 25);
  EXPECT_EQ(std::get<session_frames::RoundTrip>(rtt).ms, 25u);
}

TEST(SessionFrames, PongRoundTripIsNeverNegative) {
  // A sending time one second ahead of the clock, as when the clock was set back in between. The
  // plain difference would be -1000, which wraps to a huge number in an unsigned type; the result
  // has to be 0.
  const auto future = session_frames::build_ping(kNow + 1000);
  Bytes pong(future.begin(), future.end());
  // PING and PONG share one layout, so changing the tag is enough to make the answer.
  pong[0] = 0xF4;
  auto outcome = session_frames::interpret(kSession, pong, kNow);
  EXPECT_EQ(std::get<session_frames::RoundTrip>(outcome).ms, 0u);
}

TEST(SessionFrames, EventsCarryTheLoopsSessionId) {
  // Names a session other than kSession, to show that the id inside a message does not decide
  // where its event belongs.
  const std::string other_envelope =
      R"({"messageId":"msg_1","sessionId":"sess_other","type":"text","createdAt":"2026-03-01T10:15:30+00:00","payload":{"text":"hi"}})";
  struct Case {
    std::string_view name;
    Bytes frame;
    SessionEvent expected;
  };
  // The envelope within the event is expected just as parsed, still naming sess_other; the event's
  // own session_id is the loop's.
  MessageEnvelope envelope = *MessageEnvelope::parse(other_envelope);
  const Case cases[] = {
      {"pause",
       tagged(0xF1, R"({"task_ids":["t1","t2"],"reason":"system_sleep"})"),
       {SessionEvent::PauseReceived{"sess_here", {"t1", "t2"}, PauseReason::SystemSleep}}},
      {"resume", tagged(0xF2, R"({"task_ids":["t1"]})"), {SessionEvent::ResumeReceived{"sess_here", {"t1"}}}},
      {"manifest applied",
       tagged(0xF5, R"({"task_id":"task_9"})"),
       {SessionEvent::ManifestApplied{"sess_here", "task_9"}}},
      {"envelope naming another session",
       bytes(other_envelope),
       {SessionEvent::MessageReceived{"sess_here", envelope}}},
  };
  for (const auto& c : cases) {
    auto outcome = session_frames::interpret(kSession, c.frame, kNow);
    const auto* emit = std::get_if<session_frames::Emit>(&outcome);
    ASSERT_NE(emit, nullptr) << c.name;
    EXPECT_EQ(emit->event, c.expected) << c.name;
  }
}

TEST(SessionFrames, MalformedFramesAreReportedNotFatal) {
  struct Case {
    std::string_view name;
    Bytes frame;
    FrameKind kind;
    // Looked for anywhere in the error text, so a row can give a prefix and leave out the JSON
    // reader's own wording.
    std::string_view error_fragment;
  };
  // The lengths reported leave out the tag: {0xF3, 1, 2, 3} has a payload of 3. Tags belonging to
  // other streams, such as 0x10 and 0xF7, get no kind of their own here and are reported as failed
  // envelopes.
  const Case cases[] = {
      {"bare PING", {0xF3}, FrameKind::Ping, "Protocol error: Ping payload too short: 0 < 8"},
      {"short PING", {0xF3, 1, 2, 3}, FrameKind::Ping, "Ping payload too short: 3 < 8"},
      {"short PONG", {0xF4, 1}, FrameKind::Pong, "Pong payload too short: 1 < 8"},
      {"PAUSE not JSON", tagged(0xF1, "nope"), FrameKind::Pause, "decode pause: "},
      {"RESUME without task ids", tagged(0xF2, "{}"), FrameKind::Resume, "decode resume: "},
      {"MANIFEST_APPLIED wrong type", tagged(0xF5, R"({"task_id":3})"), FrameKind::ManifestApplied,
       "ManifestApplied decode: "},
      {"empty frame", {}, FrameKind::Envelope, ""},
      {"begin-file tag on the session stream", tagged(0x10, "{}"), FrameKind::Envelope, ""},
      {"pool ping on the session stream", {0xF7, 0, 0, 0, 0, 0, 0, 0, 1}, FrameKind::Envelope, ""},
      {"JSON that is no envelope", bytes(R"({"messageId":"m"})"), FrameKind::Envelope, "sessionId"},
  };
  for (const auto& c : cases) {
    auto outcome = session_frames::interpret(kSession, c.frame, kNow);
    const auto* bad = std::get_if<session_frames::Malformed>(&outcome);
    ASSERT_NE(bad, nullptr) << c.name;
    EXPECT_EQ(bad->kind, c.kind) << c.name;
    EXPECT_NE(bad->error.display().find(c.error_fragment), std::string::npos) << c.name << ": " << bad->error.display();
  }
}

// An envelope of `type` (and system `action`) serialised to exactly `size`
// bytes, padded by strings of at most 1 MiB (the reader takes no string
// past MAX_JSON_STRING_BYTES).
Bytes envelope_of_size(MessageType type, std::string_view action, std::size_t size) {
  constexpr std::size_t kPiece = 1U << 20;
  json::Value payload = {{"task_id", "task_1"}, {"pad", json::Value::array()}};
  if (!action.empty()) payload["action"] = std::string(action);
  MessageEnvelope envelope{"msg_1", "sess_here", type, "2026-03-01T10:15:30+00:00", payload};
  // Bytes still to be filled. `size` must equal the unpadded envelope's length or exceed it by at
  // least 2, the cost of an empty string; otherwise the unsigned subtractions wrap.
  std::size_t left = size - envelope.serialize().size();
  json::Value& pad = envelope.payload["pad"];
  while (left > 0) {
    const std::size_t quotes = pad.empty() ? 2 : 3;  // and a comma before all but the first
    std::size_t piece = left - quotes;
    if (piece > kPiece) {
      piece = kPiece;
      // A remainder of 1 or 2 bytes could not hold another string, which costs 3 for comma and
      // quotes. With 1,048,580 bytes left at the start, a full piece would leave 2; cut to
      // 1,048,573 it leaves 5, which the next string fills with 3 bytes of punctuation and 2 of
      // text.
      if (const std::size_t rest = left - quotes - piece; rest > 0 && rest < 3) piece -= 3;
    }
    // 'x' needs no escaping, so each character adds exactly one byte.
    pad.push_back(std::string(piece, 'x'));
    left -= piece + quotes;
  }
  const std::string text = envelope.serialize();
  // Confirms the padding sum on the real text, so that a mistake in it is not taken for a wrong
  // cap.
  EXPECT_EQ(text.size(), size);
  return bytes(text);
}

// Each kind of message has the frame it needs and no more: an offer room for
// its thumbnail, a folder manifest or task list the session's whole cap,
// every other message (texts, and images and screenshots, which are shown as
// texts are) a short frame.
TEST(SessionFrames, EachMessageKindHasItsFrameCap) {
  struct Case {
    MessageType type;
    std::string_view action;
    std::size_t cap;
  };
  const Case cases[] = {
      {MessageType::File, "", OFFER_FRAME_CAP},
      {MessageType::Text, "", SESSION_SHORT_FRAME_CAP},
      {MessageType::Image, "", SESSION_SHORT_FRAME_CAP},
      {MessageType::Screenshot, "", SESSION_SHORT_FRAME_CAP},
      {MessageType::System, "file_accept", SESSION_SHORT_FRAME_CAP},
      {MessageType::System, "folder_manifest", SESSION_FRAME_CAP},
      {MessageType::System, "task_state_announce", SESSION_FRAME_CAP},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("{} {}", to_string(c.type), c.action);
    // The cap is inclusive: a frame of exactly that size is accepted, and one byte more is
    // refused.
    auto at_cap = session_frames::interpret(kSession, envelope_of_size(c.type, c.action, c.cap), kNow);
    EXPECT_TRUE(std::holds_alternative<session_frames::Emit>(at_cap)) << name;
    if (c.cap == SESSION_FRAME_CAP) continue;  // a longer frame is never read
    auto past = session_frames::interpret(kSession, envelope_of_size(c.type, c.action, c.cap + 1), kNow);
    const auto* bad = std::get_if<session_frames::Malformed>(&past);
    ASSERT_NE(bad, nullptr) << name;
    const std::string why = bad->error.display();
    EXPECT_NE(why.find(fmt::format("a {}-byte frame is too long for a {}", c.cap + 1, to_string(c.type))),
              std::string::npos)
        << why;
    // Start and end of the message are checked separately; what stands between the type and
    // "message" is left open.
    EXPECT_TRUE(why.ends_with(fmt::format("message (at most {})", c.cap))) << why;
  }
  // Were the two equal, the File row would leave the loop early and its refusal would go untested.
  EXPECT_LT(OFFER_FRAME_CAP, SESSION_FRAME_CAP);
}

}  // namespace
}  // namespace varrowick
