/*
 * Announces, expiry, address bookkeeping and send limits are tested with instants passed in by
 * hand, so time-based rules are checked without sleeping. Listener takes a datagram through
 * parsing, pin lookup and apply_announce, and carries its table, peers and sessions from one call
 * to the next, so the order of hear calls in a test matters. The remaining tests call DeviceTable,
 * KnownPeers, is_unicast_tick and TokenBucket directly.
 */
#include "core/discovery/tables.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/discovery/announce.hpp"
#include "tests/core/discovery/test_packets.hpp"

namespace varrowick {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Kind = AnnounceOutcome::Kind;

// Given to read_announce as this device's own id; an announce that carries it is dropped as
// OwnAnnounce.
constexpr std::string_view kLocalId = "device_local";

// A fixed starting instant. The other times in these tests are this plus a duration.
const DiscoveryInstant t0{};

// The listener's path for one datagram, pin looked up in `pins`.
struct Listener {
  DeviceTable table;
  KnownPeers peers;
  // Ids with a live session, which eviction and expiry must spare. It starts empty, so a test opts
  // in by inserting an id.
  ActiveSessions active;
  // Maps a device id to its pinned fingerprint. An id without an entry is passed on as nullopt,
  // which means no fingerprint check.
  std::map<std::string, std::string> pins;

  explicit Listener(std::size_t table_cap = DEVICE_TABLE_CAP, std::size_t peers_cap = KNOWN_PEERS_CAP)
      : table(table_cap), peers(peers_cap) {}

  // A parse failure returns before apply_announce, so a dropped datagram leaves the table and the
  // peers untouched. A pin mismatch is different: it arrives as a successful result whose kind is
  // PinMismatch.
  tl::expected<AnnounceOutcome, AnnounceDrop> hear(const std::vector<std::uint8_t>& bytes, std::string_view from,
                                                   DiscoveryInstant now) {
    auto device = read_announce(bytes, ip::make_address_v4(from), kLocalId);
    if (!device) return tl::unexpected(device.error());
    std::optional<std::string> pinned;
    // The pin is found by the id the announce claims, not by its sender address, so a peer that
    // moves to another address is still held to its pin.
    if (auto it = pins.find(device->id); it != pins.end()) pinned = it->second;
    return apply_announce(*device, pinned, now, table, peers, active);
  }
  // Goes through serialize so that packet-based tests also exercise the real parser.
  tl::expected<AnnounceOutcome, AnnounceDrop> hear(const AnnouncePacket& p, std::string_view from,
                                                   DiscoveryInstant now) {
    return hear(p.serialize(), from, now);
  }
};

TEST(ListenerRules, NewChangedPortOnlyAndOwn) {
  Listener listener;
  auto first = test::announce_packet("device_peer");
  // A platform word that still gets the announce accepted; the entry is expected to store it as
  // Linux.
  first.platform = "freebsd";
  ASSERT_EQ(listener.hear(first, "192.168.1.7", t0)->kind, Kind::New);
  const DeviceEntry* entry = listener.table.find("device_peer");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->info.ip, "192.168.1.7");
  EXPECT_EQ(entry->info.platform, Platform::Linux);
  EXPECT_EQ(entry->info.port, 42425);
  EXPECT_EQ(entry->info.fingerprint, test::kPeerFingerprint);
  EXPECT_TRUE(listener.peers.contains("192.168.1.7"));

  struct Step {
    const char* what;
    AnnouncePacket heard;
    std::string from;
    Kind kind;
  };
  // Each packet is a copy of the one before with a single field altered, so a step's outcome can
  // be traced to that field.
  auto nickname = first;
  nickname.nickname = "Ada";
  auto port_only = nickname;
  port_only.port = 50000;
  auto other_fingerprint = port_only;
  other_fingerprint.fingerprint = std::string(64, 'b');
  auto avatar = other_fingerprint;
  avatar.avatar = "emoji:owl";
  // Nickname, avatar and address report Changed. Port and fingerprint alone report Refreshed
  // although they are stored. The fingerprint step passes because this listener holds no pin for
  // the device.
  const Step steps[] = {
      {"unchanged", first, "192.168.1.7", Kind::Refreshed},
      {"nickname", nickname, "192.168.1.7", Kind::Changed},
      {"port only", port_only, "192.168.1.7", Kind::Refreshed},
      {"fingerprint, unpinned", other_fingerprint, "192.168.1.7", Kind::Refreshed},
      {"avatar", avatar, "192.168.1.7", Kind::Changed},
      {"address", avatar, "192.168.1.8", Kind::Changed},
  };
  auto now = t0;
  for (const auto& step : steps) {
    // Time moves on with each step, which separates last_seen, which must follow, from first_seen,
    // which must stay at t0.
    now += 1s;
    auto outcome = listener.hear(step.heard, step.from, now);
    ASSERT_TRUE(outcome) << step.what;
    EXPECT_EQ(outcome->kind, step.kind) << step.what;
    // Looked up again after each announce, so the checks do not depend on a pointer taken before
    // the table was updated.
    entry = listener.table.find("device_peer");
    EXPECT_EQ(entry->first_seen, t0) << step.what;
    EXPECT_EQ(entry->last_seen, now) << step.what;
    EXPECT_EQ(entry->info.port, step.heard.port) << step.what << ": new values are stored even when silent";
    EXPECT_EQ(entry->info.fingerprint, step.heard.fingerprint) << step.what;
  }
  EXPECT_EQ(listener.table.size(), 1u);
  EXPECT_EQ(listener.peers.entries(), (std::vector<std::string>{"192.168.1.7", "192.168.1.8"}));

  // This device's own announce, from anywhere, and datagrams that are not
  // announces change nothing.
  EXPECT_EQ(listener.hear(test::announce_packet(std::string(kLocalId)), "192.168.1.99", now).error(),
            AnnounceDrop::OwnAnnounce);
  // Valid JSON with a version and an id but no other fields, so it is refused for its content and
  // not for its syntax.
  const std::string garbage = R"({"v":1,"id":"device_x"})";
  EXPECT_EQ(listener.hear(std::vector<std::uint8_t>(garbage.begin(), garbage.end()), "192.168.1.99", now).error(),
            AnnounceDrop::Malformed);
  EXPECT_EQ(listener.table.size(), 1u);
  EXPECT_FALSE(listener.peers.contains("192.168.1.99"));
}

TEST(ListenerRules, PinnedDeviceCannotBeRedirected) {
  Listener listener;
  // The same fingerprint that announce_packet fills in, so the first announce passes the pin
  // check.
  listener.pins["device_peer"] = test::kPeerFingerprint;
  ASSERT_EQ(listener.hear(test::announce_packet("device_peer"), "192.168.1.7", t0)->kind, Kind::New);

  // Keeps the id and the name of the listed device; the fingerprint, the port and the sender
  // address differ.
  auto forged = test::announce_packet("device_peer", "Study Mac");
  forged.fingerprint = std::string(64, 'f');
  forged.port = 6666;
  EXPECT_EQ(listener.hear(forged, "192.168.1.66", t0 + 1s)->kind, Kind::PinMismatch);
  const DeviceEntry* entry = listener.table.find("device_peer");
  EXPECT_EQ(entry->info.ip, "192.168.1.7");
  EXPECT_EQ(entry->info.port, 42425);
  EXPECT_EQ(entry->last_seen, t0) << "a forged announce must not keep the device alive either";
  EXPECT_FALSE(listener.peers.contains("192.168.1.66"));

  // Nor can a forged announce introduce a pinned device that is not listed.
  listener.pins["device_other"] = test::kPeerFingerprint;
  auto forged_other = test::announce_packet("device_other");
  forged_other.fingerprint = std::string(64, 'f');
  EXPECT_EQ(listener.hear(forged_other, "192.168.1.66", t0 + 1s)->kind, Kind::PinMismatch);
  EXPECT_EQ(listener.table.find("device_other"), nullptr);
}

// The table fills after 62 of the forged devices, since 62 + 2 = 64. Number 62 is the first to
// need room and pushes out device_quiet; from then on each newcomer evicts one entry. At the end
// device_busy and the forged devices 9937 to 9999 remain.
TEST(ListenerRules, FloodStaysWithinCaps) {
  Listener listener(/*table_cap=*/64);
  listener.active.insert("device_busy");
  ASSERT_EQ(listener.hear(test::announce_packet("device_busy"), "10.0.0.1", t0)->kind, Kind::New);
  // Heard 1 ms after device_busy, so device_busy is the older of the two. That device_quiet still
  // goes first proves that the session exemption works.
  ASSERT_EQ(listener.hear(test::announce_packet("device_quiet"), "10.0.0.2", t0 + 1ms)->kind, Kind::New);

  std::vector<std::string> evicted;
  for (int i = 0; i < 10'000; ++i) {
    const auto from = fmt::format("10.{}.{}.{}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    auto outcome = listener.hear(test::announce_packet(fmt::format("device_forged_{}", i)), from, t0 + 1s + i * 1ms);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Kind::New);
    if (outcome->evicted) evicted.push_back(*outcome->evicted);
  }
  EXPECT_EQ(listener.table.size(), 64u);
  EXPECT_EQ(listener.peers.size(), KNOWN_PEERS_CAP);
  // 10,002 insertions less the 64 entries kept makes 9,938 evictions.
  EXPECT_EQ(evicted.size(), 10'000u + 2 - 64);
  // The longest silent device goes first; a device with a live session stays.
  ASSERT_FALSE(evicted.empty());
  EXPECT_EQ(evicted.front(), "device_quiet");
  EXPECT_NE(listener.table.find("device_busy"), nullptr);
  EXPECT_NE(listener.table.find("device_forged_9999"), nullptr);
  EXPECT_EQ(listener.table.find("device_forged_0"), nullptr);
}

// Both devices are last seen at t0. The one with a live session outlasts even an hour of silence,
// then expires at that same instant once its session is gone.
TEST(DeviceTable, ExpiresStrictlyAfterTtlExceptLiveSessions) {
  DeviceTable table;
  ActiveSessions active{"device_live"};
  DeviceInfo device;
  for (const char* id : {"device_a", "device_live"}) {
    device.id = id;
    (void)table.upsert(device, t0, ChangeRule::Announce, active);
  }
  EXPECT_TRUE(table.expire(t0 + 15s, 15s, active).empty()) << "an age of exactly the TTL stays";
  // One nanosecond past the limit is enough, so the comparison is strictly greater.
  EXPECT_THAT(table.expire(t0 + 15s + 1ns, 15s, active), testing::ElementsAre("device_a"));
  EXPECT_TRUE(table.expire(t0 + 1h, 15s, active).empty());
  active.clear();
  EXPECT_THAT(table.expire(t0 + 1h, 15s, active), testing::ElementsAre("device_live"));
  EXPECT_EQ(table.size(), 0u);
}

// Under the Session rule a new port reports Changed, while a new fingerprint or platform is stored
// but reports Refreshed. The last step moves the port from 1001 to 1002 under the Announce rule,
// where the same kind of change is silent.
TEST(DeviceTable, SessionRuleCountsThePort) {
  DeviceTable table;
  const ActiveSessions none;
  DeviceInfo device;
  device.id = "device_peer";
  device.port = 1000;
  EXPECT_EQ(table.upsert(device, t0, ChangeRule::Session, none).kind, Upsert::New);
  device.fingerprint = "changed";
  device.platform = Platform::Windows;
  EXPECT_EQ(table.upsert(device, t0, ChangeRule::Session, none).kind, Upsert::Refreshed);
  EXPECT_EQ(table.find("device_peer")->info.platform, Platform::Windows);
  device.port = 1001;
  EXPECT_EQ(table.upsert(device, t0, ChangeRule::Session, none).kind, Upsert::Changed);
  device.port = 1002;
  EXPECT_EQ(table.upsert(device, t0, ChangeRule::Announce, none).kind, Upsert::Refreshed);
}

// Relies on the default capacity being 30. The loop fills the set, adding .5 again evicts nothing,
// and the new address .200 pushes out .0, the first one added.
TEST(KnownPeers, FullSetDropsTheOldestNewAddress) {
  KnownPeers peers;
  for (int i = 0; i < 30; ++i) peers.add(fmt::format("192.168.1.{}", i));
  peers.add("192.168.1.5");
  EXPECT_EQ(peers.size(), 30u);
  EXPECT_TRUE(peers.contains("192.168.1.0")) << "an address already present removes nothing";
  peers.add("192.168.1.200");
  EXPECT_EQ(peers.size(), 30u);
  EXPECT_FALSE(peers.contains("192.168.1.0"));
  EXPECT_TRUE(peers.contains("192.168.1.200"));
}

TEST(AnnouncerRules, UnicastThinning) {
  struct Case {
    std::size_t peers;
    std::vector<std::uint64_t> unicast_ticks;  // of ticks 0 to 10
  };
  // The counts sit on the edges of the steps: up to 10 peers every tick is unicast, from 11 every
  // third, from 21 every fifth. Tick 0 qualifies in each case, so the first round reaches peers
  // directly.
  const Case cases[] = {
      {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {11, {0, 3, 6, 9}},
      {20, {0, 3, 6, 9}},
      {21, {0, 5, 10}},
      {30, {0, 5, 10}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for (std::uint64_t tick = 0; tick <= 10; ++tick) {
      if (is_unicast_tick(c.peers, tick)) got.push_back(tick);
    }
    EXPECT_EQ(got, c.unicast_ticks) << c.peers << " peers";
  }
}

TEST(AnnouncerRules, AnswerRateLimit) {
  // Holds at most 3 tokens, starts full and gains one per 250 ms.
  TokenBucket bucket(3, 250ms, t0);
  EXPECT_TRUE(bucket.try_take(t0));
  EXPECT_TRUE(bucket.try_take(t0));
  EXPECT_TRUE(bucket.try_take(t0));
  // The refused take must not restart the refill interval, or the take at 250 ms would fail as
  // well.
  EXPECT_FALSE(bucket.try_take(t0 + 249ms));
  EXPECT_TRUE(bucket.try_take(t0 + 250ms));
  EXPECT_FALSE(bucket.try_take(t0 + 250ms));
  // A long quiet spell refills to the burst, not beyond.
  const auto later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.try_take(later)) << i;
  EXPECT_FALSE(bucket.try_take(later));
}

}  // namespace
}  // namespace varrowick
