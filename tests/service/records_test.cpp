/*
 * Checks that what is written through the service arrives everywhere it is used: the settings
 * table, the device profile, the session manager, the pairing link, events and discovery
 * announcements. A setting written through the service is visible in the profile and the session
 * manager at once, while discovery learns of it through a separate profile sync. Most cases
 * therefore write, then compare the stored keys with what each reader reports. The announcement
 * tests go one step further and read real UDP packets from a loopback socket, where each sync has
 * to change the packet to be noticed.
 */
#include "service/app/self_qr.hpp"

#include <poll.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base64.hpp"
#include "core/discovery/announce.hpp"
#include "core/json.hpp"
#include "service/app/app_service.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using test::ServiceFixture;
using test::TempDir;
using test::test_config;

using Settings = std::vector<std::pair<std::string, std::string>>;
using Text = std::optional<std::string>;

class RecordsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    service = make_service();
    ASSERT_TRUE(service);
  }
  // Keeps two cases apart: an empty optional means the key was never stored, an empty string means
  // it was stored as "". A failed read is not turned into either of them.
  Text setting(std::string_view key) const { return service->db()->get_setting(key).value(); }

  std::shared_ptr<AppService> service;
};

// The colon is required and the prefix is case-sensitive. With nothing after the colon the value
// is empty but present, while text without a known prefix leaves both parts unset. The "file"
// prefix comes back as type "custom".
TEST(MobileAvatarTest, SplitsBuiltinAndFileForms) {
  struct Case {
    std::string text;
    Text type;
    Text value;
  };
  const std::vector<Case> cases = {
      {"builtin:7", "builtin", "7"},
      {"builtin:", "builtin", ""},
      {"file:me.png", "custom", "me.png"},
      {"file:", "custom", ""},
      {"builtin", {}, {}},
      {"file", {}, {}},
      {"", {}, {}},
      {"emoji:owl", {}, {}},
      {"Builtin:7", {}, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = Library::parse_mobile_avatar(c.text);
    EXPECT_EQ(parsed.type, c.type) << c.text;
    EXPECT_EQ(parsed.value, c.value) << c.text;
    EXPECT_FALSE(parsed.thumbnail) << c.text;
  }
}

// One setting written through the service, on top of stored ones: what the
// avatar keys hold afterwards and what the profile (the service's and the
// session manager's) carries.
TEST_F(ServiceFixture, AvatarSettingsReachTheProfile) {
  // `before` is stored first, then the one key is written. The next three fields are the avatar
  // keys expected in the table, where {} means absent, and the last is the avatar composed from
  // them.
  struct Case {
    Settings before;
    std::string key;
    std::string value;
    Text type;
    Text value_key;
    Text thumbnail;
    Text avatar;
  };
  // A builtin avatar is composed from the type and the value, a custom one from the type and the
  // thumbnail. So "file:me.png" on top of thumbnail "T" gives "custom:T", and plain "custom"
  // without a thumbnail. Text that cannot be split overwrites the old type and value with "", so
  // "fox" does not survive and no avatar is left. An unrelated key such as "theme" creates none of
  // the avatar keys.
  const std::vector<Case> cases = {
      {{}, "avatar", "builtin:7", "builtin", "7", {}, "builtin:7"},
      {{{"avatar_thumbnail", "T"}}, "avatar", "file:me.png", "custom", "me.png", "T", "custom:T"},
      {{}, "avatar", "file:me.png", "custom", "me.png", {}, "custom"},
      {{{"avatar_type", "builtin"}, {"avatar_value", "fox"}}, "avatar", "builtin", "", "", {}, {}},
      {{{"avatar_type", "builtin"}, {"avatar_value", "fox"}}, "avatar", "file", "", "", {}, {}},
      {{{"avatar_type", "builtin"}, {"avatar_value", "fox"}}, "avatar", "", "", "", {}, {}},
      {{{"avatar_value", "fox"}}, "avatar_type", "builtin", "builtin", "fox", {}, "builtin:fox"},
      {{{"avatar_type", "custom"}}, "avatar_thumbnail", "data:x", "custom", {}, "data:x", "custom:data:x"},
      {{{"avatar_type", "builtin"}}, "avatar_value", "cat", "builtin", "cat", {}, "builtin:cat"},
      {{}, "theme", "dark", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // A new directory for each row keeps one row's settings out of the next. It is declared before
    // the service and so is removed after the service has been released.
    TempDir fresh;
    auto service = make_service(test_config(fresh));
    ASSERT_TRUE(service);
    // Seeded directly in the database, past the service's own avatar handling, so the effects
    // checked below come from the single write that follows.
    for (const auto& [key, value] : c.before) ASSERT_TRUE(service->db()->set_setting(key, value));
    ASSERT_TRUE(service->set_setting(c.key, c.value));
    // The written key keeps its raw text as well: "avatar" still reads "builtin:7" after it has
    // been split into type and value.
    EXPECT_EQ(service->db()->get_setting(c.key).value(), c.value);
    EXPECT_EQ(service->db()->get_setting("avatar_type").value(), c.type);
    EXPECT_EQ(service->db()->get_setting("avatar_value").value(), c.value_key);
    EXPECT_EQ(service->db()->get_setting("avatar_thumbnail").value(), c.thumbnail);
    EXPECT_EQ(service->local_avatar(), c.avatar);
    EXPECT_EQ(service->device_info().avatar, c.avatar);
    EXPECT_EQ(service->session_manager()->local_info().avatar, c.avatar);
  }
}

TEST_F(RecordsTest, NicknameSetAndClearReachTheSessionManager) {
  // Set first so that the end of the test can show that clearing the nickname leaves the avatar
  // alone.
  ASSERT_TRUE(service->set_setting("avatar", "builtin:3"));
  ASSERT_TRUE(service->set_setting("nickname", "Kestrel"));
  DeviceInfo info = service->device_info();
  EXPECT_EQ(info.id, service->identity().device_id);
  // A nickname replaces the name as well as filling its own field, so a reader that looks at the
  // name alone still shows it.
  EXPECT_EQ(info.name, "Kestrel");
  EXPECT_EQ(info.nickname, Text("Kestrel"));
  EXPECT_EQ(info.avatar, Text("builtin:3"));
  EXPECT_EQ(info.fingerprint, service->identity().fingerprint);
  EXPECT_EQ(info.ip, "");
  DeviceInfo local = service->session_manager()->local_info();
  EXPECT_EQ(local.name, "Kestrel");
  EXPECT_EQ(local.nickname, Text("Kestrel"));

  // Clearing is a write of "". The key stays in the table with that value, but the profile treats
  // it as no nickname and the name falls back to the configured one.
  ASSERT_TRUE(service->set_setting("nickname", ""));
  EXPECT_EQ(setting("nickname"), Text(""));
  info = service->device_info();
  EXPECT_EQ(info.name, "Test Device");
  EXPECT_FALSE(info.nickname);
  EXPECT_EQ(service->display_name(), "Test Device");
  // Fetched again because `local` is a copy taken before the nickname was cleared.
  local = service->session_manager()->local_info();
  EXPECT_EQ(local.name, "Test Device");
  EXPECT_FALSE(local.nickname);
  EXPECT_EQ(local.avatar, Text("builtin:3"));
}

TEST_F(RecordsTest, PairingLinkCarriesThisDevice) {
  const std::vector<LocalAddress> two = {{"192.168.1.20", "en0"}, {"10.0.0.5", "en1"}};
  // The first address of the list is the one that goes into the payload.
  EXPECT_EQ(api::self_qr_payload(service->identity(), service->config(), two, 1).ip, "192.168.1.20");
  // With no address at all the payload falls back to loopback; the issue time is passed through
  // unchanged.
  const auto fallback = api::self_qr_payload(service->identity(), service->config(), {}, 1700000000);
  EXPECT_EQ(fallback.ip, "127.0.0.1");
  EXPECT_EQ(fallback.issued_at, 1700000000u);

  // The link itself: the configured name even with a nickname set.
  ASSERT_TRUE(service->set_setting("nickname", "Kestrel"));
  const std::string link = service->qr_payload_for_self();
  ASSERT_TRUE(link.starts_with(pairing::LINK_PREFIX));
  // The prefix was checked just above, so cutting it off here leaves the encoded record. It uses
  // the URL-safe alphabet, and the decoded bytes are JSON.
  const auto bytes = base64::decode(link.substr(pairing::LINK_PREFIX.size()), base64::Alphabet::UrlSafe);
  ASSERT_TRUE(bytes);
  const auto record = json::parse_strict(std::string(bytes->begin(), bytes->end()));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["v"], 1);
  EXPECT_EQ((*record)["device_id"], service->identity().device_id);
  EXPECT_EQ((*record)["name"], "Test Device");
  EXPECT_EQ((*record)["platform"], "linux");
  EXPECT_EQ((*record)["port"], service->config().port);
  // The link names the hash in front of the fingerprint, while the identity holds the bare value.
  EXPECT_EQ((*record)["fingerprint"], "sha256:" + service->identity().fingerprint);
  EXPECT_EQ((*record)["instance_id"], service->identity().instance_id.to_string());
  // No address list is passed in for the link, so its value is not fixed by the test and just the
  // type is checked.
  EXPECT_TRUE((*record)["ip"].is_string());
}

TEST_F(RecordsTest, MarkReadClearsUnreadAndReportsZero) {
  auto& db = *service->db();
  ASSERT_TRUE(db.upsert_session(SessionRecord{"sess_1", "device_peer", std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(db.insert_message(MessageRecord{"msg_1", "sess_1", "text", R"({"text":"hi"})", "received",
                                              "2024-01-01T00:00:00+00:00", "incoming"}));
  // Counts are keyed by the peer's device id, not by the session, so "sess_1" shows up as
  // "device_peer".
  EXPECT_EQ(service->db()->unread_counts().value(), (std::map<std::string, std::uint32_t>{{"device_peer", 1}}));

  auto reader = service->subscribe();
  // The second peer has no session and nothing to clear, yet its reader still gets an event with
  // zero. try_recv() does not wait, so the event must be out before mark_read() returns.
  for (const std::string peer : {"device_peer", "device_without_sessions"}) {
    ASSERT_TRUE(service->library().mark_read(peer));
    auto got = reader.try_recv();
    ASSERT_TRUE(got) << peer;
    const auto* unread = std::get_if<AppEvent::UnreadChanged>(&got->event);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->device_id, peer);
    EXPECT_EQ(unread->count, 0u);
  }
  // A peer with nothing unread drops out of the map instead of staying with a zero.
  EXPECT_TRUE(service->db()->unread_counts().value().empty());
}

TEST_F(RecordsTest, ReceiveDirSwitchesThenIsStored) {
  // Two levels below the test directory, so the parent has to be created along with the directory
  // itself.
  const auto target = dir / "elsewhere" / "inbox";
  ASSERT_TRUE(service->set_receive_dir(target.string()));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(service->get_receive_dir(), target.string());
  EXPECT_EQ(setting("receive_dir"), Text(target.string()));

  // A directory that cannot be made leaves both the storage and the setting.
  std::ofstream(dir / "plain_file") << "x";
  // A regular file stands where a parent directory is needed, so creating "sub" fails whatever the
  // permissions. The directory must therefore be made before the switch and the write of the
  // setting, or the old values checked below would be lost.
  const auto refused = service->set_receive_dir((dir / "plain_file" / "sub").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(service->get_receive_dir(), target.string());
  EXPECT_EQ(setting("receive_dir"), Text(target.string()));
}

// Discovery running on loopback: every announce goes to one local socket.
class AnnouncementTest : public ServiceFixture {
 protected:
  void SetUp() override {
    auto options = test::test_options();
    // The socket is bound to port 0, so the system picks the port and it has to be read back. The
    // endpoint is captured by value because the lambda is used after SetUp() has returned.
    const udp::endpoint target = peer_.local_endpoint();
    options.discovery.broadcast_targets = [target] { return std::vector<udp::endpoint>{target}; };
    // One packet per burst and an hour between announces: after the first burst, a packet that
    // arrives during a test comes from a profile sync.
    options.discovery.burst_sends = 1;
    options.discovery.announce_interval = std::chrono::hours(1);
    auto created = AppService::create(test_config(dir), runtime, std::move(options));
    ASSERT_TRUE(created) << created.error().debug();
    service = *created;
    const LocalProfile profile{service->display_name(),
                               service->config().platform,
                               service->config().port,
                               service->identity().fingerprint,
                               std::nullopt,
                               std::nullopt};
    const auto started = test::run_coro(runtime, service->discovery().start(profile));
    ASSERT_TRUE(started && *started);
    // Taken here so that it is not mistaken for the result of the first sync. It also becomes the
    // packet the next one is compared with.
    ASSERT_TRUE(receive_next());  // the run's first burst
  }
  void TearDown() override {
    // TearDown() also runs after a failed SetUp(), when there may be no service yet.
    if (service) {
      EXPECT_TRUE(test::run_coro(runtime, service->discovery().close()));
    }
  }

  // Syncs the profile, then returns the announce it led to.
  std::optional<std::vector<std::uint8_t>> sync_and_receive() {
    if (!test::run_coro(runtime, service->sync_profile_to_discovery())) return std::nullopt;
    return receive_next();
  }
  // The next announce that differs from the previous one.
  std::optional<std::vector<std::uint8_t>> receive_next() {
    // At most ten packets are looked at, so a stream of repeats ends in an empty result instead of
    // an endless loop.
    for (int i = 0; i < 10; ++i) {
      pollfd fd{peer_.native_handle(), POLLIN, 0};
      // receive_from() would block for good if nothing came. A timeout after 5 s or an error gives
      // a result other than 1 and ends the search.
      if (::poll(&fd, 1, 5000) != 1) return std::nullopt;
      std::vector<std::uint8_t> buffer(65536);
      udp::endpoint from;
      // The buffer starts larger than any UDP payload and is cut to the received length once the
      // packet is in it. Without the cut, comparing and parsing would include the trailing zeros.
      buffer.resize(peer_.receive_from(asio::buffer(buffer), from));
      if (buffer != last_) return last_ = buffer;
    }
    return std::nullopt;
  }
  AnnouncePacket packet(const std::vector<std::uint8_t>& bytes) { return AnnouncePacket::parse(bytes).value(); }

  asio::io_context io_;
  // Declared after io_, which it needs for its construction and must not outlive.
  udp::socket peer_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<std::uint8_t> last_;
  std::shared_ptr<AppService> service;
};

TEST_F(AnnouncementTest, NicknameSetAndClearReachTheAnnouncement) {
  ASSERT_TRUE(service->set_setting("nickname", "Kestrel"));
  ASSERT_TRUE(service->set_setting("avatar", "builtin:2"));
  // One sync after two writes: a single packet has to carry both the nickname and the avatar.
  auto bytes = sync_and_receive();
  ASSERT_TRUE(bytes);
  auto announced = packet(*bytes);
  EXPECT_EQ(announced.name, "Kestrel");
  EXPECT_EQ(announced.nickname, Text("Kestrel"));
  EXPECT_EQ(announced.avatar, Text("builtin:2"));
  EXPECT_EQ(announced.id, service->identity().device_id);

  ASSERT_TRUE(service->set_setting("nickname", ""));
  bytes = sync_and_receive();
  ASSERT_TRUE(bytes);
  announced = packet(*bytes);
  EXPECT_EQ(announced.name, "Test Device");
  EXPECT_FALSE(announced.nickname);
  EXPECT_EQ(announced.avatar, Text("builtin:2"));
}

TEST_F(AnnouncementTest, AvatarIsDroppedOnlyBeyond1200Bytes) {
  ASSERT_TRUE(service->set_setting("avatar_type", "custom"));
  // An empty thumbnail still gives "custom:" with the colon, whereas an absent one gives "custom".
  // From this base each further 'x' adds exactly one byte to the packet.
  ASSERT_TRUE(service->set_setting("avatar_thumbnail", ""));
  auto bytes = sync_and_receive();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(packet(*bytes).avatar, Text("custom:"));
  ASSERT_LT(bytes->size(), ANNOUNCE_MAX_LEN);
  // The assertion above keeps this unsigned subtraction from wrapping. A base packet of 300 bytes,
  // for example, would leave 900 for the thumbnail; the other fields must keep their length
  // between the syncs for this to hold.
  const std::size_t room = ANNOUNCE_MAX_LEN - bytes->size();

  ASSERT_TRUE(service->set_setting("avatar_thumbnail", std::string(room, 'x')));
  bytes = sync_and_receive();
  ASSERT_TRUE(bytes);
  // A packet of exactly the maximum length is still sent whole.
  EXPECT_EQ(bytes->size(), ANNOUNCE_MAX_LEN);
  EXPECT_EQ(packet(*bytes).avatar, Text("custom:" + std::string(room, 'x')));

  // One byte over the limit. The avatar is left out entirely, not shortened, and the rest of the
  // announcement still goes out.
  ASSERT_TRUE(service->set_setting("avatar_thumbnail", std::string(room + 1, 'x')));
  bytes = sync_and_receive();
  ASSERT_TRUE(bytes);
  const auto announced = packet(*bytes);
  EXPECT_FALSE(announced.avatar);
  EXPECT_EQ(announced.name, "Test Device");
  // The profile itself keeps the avatar; only the announcement drops it.
  EXPECT_EQ(service->local_avatar(), Text("custom:" + std::string(room + 1, 'x')));
}

}  // namespace
}  // namespace varrowick
