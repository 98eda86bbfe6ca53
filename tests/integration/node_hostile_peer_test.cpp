// A trusted peer that misbehaves, against a headless node on loopback (B at
// 127.0.0.2) beside an honest one (A): what B keeps of the hostile peer's
// offers is what it reads of them, within its bounds; the frames that do not
// decode cost B a line an interval; and A's text still arrives.

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/limits.hpp"
#include "tests/integration/hostile_peer.hpp"
#include "tests/integration/node_pair.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {
namespace {

using namespace std::chrono_literals;

class HostilePeerNode : public NodePair {
 protected:
  HostilePeerNode() : NodePair(true) {}
};

TEST_F(HostilePeerNode, KeepsWhatItReadsOfAHostilePeerAndServesTheHonestOne) {
  constexpr int kFat = 3;
  constexpr int kCapped = 20;
  constexpr int kLongNames = 10;
  constexpr std::size_t kUndecodable = 20'000;
  auto peer =
      HostilePeer::connect("127.0.0.2", static_cast<std::uint16_t>(b.ready.value("port", 0)), "device_test_hostile");
  ASSERT_TRUE(peer) << peer.error();
  const std::string hostile = b.wait_event("new-session", [&](const Json& p) {
                                 return p.value("session_id", "") != b_session;
                               }).value("session_id", "");
  ASSERT_FALSE(hostile.empty());
  const auto started = std::chrono::steady_clock::now();

  // Past the offer frame's cap: skipped as frames, nothing kept.
  for (int i = 0; i < kFat; ++i) {
    ASSERT_TRUE((*peer)->send_message("file", hostile_offer(fmt::format("fat_{}.bin", i), 10, 2, 7'900'000)));
  }
  // At the cap, with extra fields and a thumbnail: kept as what is read.
  for (int i = 0; i < kCapped; ++i) {
    json::Value offer = hostile_offer(fmt::format("capped_{}.jpg", i), 10, 2, (OFFER_FRAME_CAP - 4'096) / 2 - 64);
    offer["thumbnail"] = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
    ASSERT_TRUE((*peer)->send_message("file", offer));
  }
  // Names past their bound: refused as they arrive.
  for (int i = 0; i < kLongNames; ++i) {
    ASSERT_TRUE((*peer)->send_message("file", hostile_offer(std::string(5'000, 'm'), 10)));
  }
  ASSERT_TRUE((*peer)->send_cycle({{}, {0xF3, 1, 2}}, kUndecodable));

  // The honest peer is served meanwhile.
  const Json sent = a.call("send_text", {{"sessionId", a_session}, {"text", "still here"}, {"quote", nullptr}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  (void)b.wait_event("incoming-message",
                     [](const Json& p) { return p.value("payload", "").find("still here") != std::string::npos; });

  // The hostile conversation as the window opens it: one row an offer, each
  // what was read of it.
  std::vector<Json> rows;
  for (int tries = 0; tries < 600 && rows.size() < kCapped + kLongNames; ++tries) {
    const Json listed = b.call("list_messages", {{"sessionId", hostile}, {"limit", 100}, {"offset", 0}});
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    rows = listed["ok"].get<std::vector<Json>>();
    if (rows.size() < kCapped + kLongNames) b.drain_for(100ms);
  }
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kCapped + kLongNames));
  std::size_t refused = 0;
  for (const Json& row : rows) {
    const std::string text = row.value("payload", "");
    EXPECT_LE(text.size(), OFFER_STORED_MAX_BYTES);
    const Json payload = Json::parse(text, nullptr, false);
    ASSERT_TRUE(payload.is_object()) << text.substr(0, 200);
    EXPECT_FALSE(payload.contains("x_0"));
    EXPECT_FALSE(payload.contains("thumbnail"));
    if (payload.value("file_name", "").starts_with("capped_")) {
      EXPECT_TRUE(payload.contains("pending_thumbnail_path")) << text;
    } else {
      ++refused;
      EXPECT_LE(payload.value("file_name", "").size(), MAX_QUOTED_NAME_BYTES + 3) << text.substr(0, 400);
    }
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(kLongNames));

  // The peer goes: B's read loop ends and writes what it left out.
  peer->reset();
  (void)b.wait_event("session-disconnected", [&](const Json& p) { return p.value("session_id", "") == hostile; });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  b.drain_for(200ms);
  const std::regex count(fmt::format("(\\d+) more warnings of session {} left out", hostile));
  std::size_t written = 0;
  std::uint64_t left_out = 0;
  for (const std::string& line : b_log()) {
    if (line.find("Failed to parse frame in session " + hostile + ":") != std::string::npos ||
        line.find("Session " + hostile + " malformed ") != std::string::npos) {
      ++written;
    }
    std::smatch found;
    if (std::regex_search(line, found, count)) left_out += std::stoull(found[1].str());
  }
  EXPECT_EQ(written + left_out, kUndecodable + kFat);
  EXPECT_LE(written, 1 + static_cast<std::size_t>(elapsed / REPEATED_WARNING_INTERVAL));
  for (const std::string& line : b_log()) EXPECT_LT(line.size(), 8U * 1024) << line.substr(0, 200);
}

}  // namespace
}  // namespace varrowick::test
