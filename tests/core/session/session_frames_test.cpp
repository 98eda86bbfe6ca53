#include "core/session/session_frames.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varrowick {
namespace {

using Bytes = std::vector<std::uint8_t>;
using session_frames::FrameKind;

Bytes tagged(std::uint8_t tag, std::string_view rest) {
  Bytes out(1 + rest.size(), tag);
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::string_view kSession = "sess_here";
constexpr std::uint64_t kNow = 1'700'000'000'500;

TEST(SessionFrames, PingIsAnsweredWithItsOwnEightBytes) {
  const Bytes ping = {0xF3, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes longer = {0xF3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

  for (const Bytes& frame : {ping, longer}) {
    auto outcome = session_frames::interpret(kSession, frame, kNow);
    const auto* reply = std::get_if<session_frames::Reply>(&outcome);
    ASSERT_NE(reply, nullptr);
    const Bytes expected = {0xF4, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes(reply->frame.begin(), reply->frame.end()), expected);
  }
}

TEST(SessionFrames, PingCarriesTheWallClockBigEndian) {
  const auto ping = session_frames::build_ping(0x0102030405060708ULL);
  EXPECT_EQ(Bytes(ping.begin(), ping.end()), (Bytes{0xF3, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Our own PONG answer round-trips to the clock we sent.
  auto outcome = session_frames::interpret(kSession, Bytes(ping.begin(), ping.end()), kNow);
  auto reply = std::get<session_frames::Reply>(outcome);
  auto rtt =
      session_frames::interpret(kSession, Bytes(reply.frame.begin(), reply.frame.end()), 0x0102030405060708ULL + 25);
  EXPECT_EQ(std::get<session_frames::RoundTrip>(rtt).ms, 25u);
}

TEST(SessionFrames, PongRoundTripIsNeverNegative) {
  const auto future = session_frames::build_ping(kNow + 1000);
  Bytes pong(future.begin(), future.end());
  pong[0] = 0xF4;
  auto outcome = session_frames::interpret(kSession, pong, kNow);
  EXPECT_EQ(std::get<session_frames::RoundTrip>(outcome).ms, 0u);
}

TEST(SessionFrames, EventsCarryTheLoopsSessionId) {
  const std::string other_envelope =
      R"({"messageId":"msg_1","sessionId":"sess_other","type":"text","createdAt":"2026-03-01T10:15:30+00:00","payload":{"text":"hi"}})";
  struct Case {
    std::string_view name;
    Bytes frame;
    SessionEvent expected;
  };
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
    std::string_view error_fragment;
  };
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

}  // namespace
}  // namespace varrowick
