// Profile and settings commands on a started service whose discovery
// announces to one loopback socket of the test: the device record, the
// nickname, the receive folder, the pairing link, and which settings writes
// re-announce the profile.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/discovery/announce.hpp"
#include "core/discovery/netif.hpp"
#include "core/limits.hpp"
#include "core/pairing.hpp"
#include "tests/service/commands_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using test::text_of;

// A UDP socket on 127.0.0.1 that stands in for the LAN's broadcast address.
class AnnounceCatcher {
 public:
  AnnounceCatcher() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // The port stays zero here, so bind() picks a free one and getsockname() tells which. Test
    // runs side by side therefore do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~AnnounceCatcher() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  AnnounceCatcher(const AnnounceCatcher&) = delete;
  AnnounceCatcher& operator=(const AnnounceCatcher&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The `expected` announcements, each waited for as long as a loaded
  // machine may take, then any more that come within a short while: a
  // correct run sends no more, so the short look can only find a fault.
  std::vector<std::string> take(std::size_t expected) {
    // Packets that arrived before the call wait in the socket and are counted too, so a test has
    // to take each step's announcements before the next step. The result can be shorter or longer
    // than expected, and callers check its size. take(0) goes straight to the short look and so
    // checks for silence.
    std::vector<std::string> out;
    while (out.size() < expected) {
      auto got = next(test::kEventuallyBound);
      if (!got) break;
      out.push_back(std::move(*got));
    }
    while (auto extra = next(std::chrono::milliseconds(300))) out.push_back(std::move(*extra));
    return out;
  }

 private:
  // Waits for one datagram. The time limit is set on the socket anew for each call, and `within`
  // must be above zero, because a zero SO_RCVTIMEO means to wait without end.
  std::optional<std::string> next(std::chrono::milliseconds within) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(within).count();
    // Whole seconds and the rest in microseconds: 300 ms is 300,000 microseconds, which gives 0 s
    // and 300,000.
    timeval timeout{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // recv() takes one datagram at a time and drops what does not fit in the buffer.
    char buffer[2048];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A timeout and a real socket error both come back as -1 and are treated alike, as nothing
    // received.
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  int fd_;
  std::uint16_t port_ = 0;
};

// Runs a started service with its own options in place of the idle one of CommandsFixture.
// Announcements are counted packet by packet, so the options make each burst a single packet and
// keep timed ones out of the test.
class ProfileCommandsTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceOptions options = test::test_options();
    // The port is copied into the callback, which therefore does not refer back to the fixture.
    options.discovery.broadcast_targets = [port = catcher_.port()] {
      return std::vector<boost::asio::ip::udp::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), port}};
    };
    options.discovery.burst_sends = 1;
    // With an hour between regular announcements, those that arrive during a test come from what
    // the test does.
    options.discovery.announce_interval = std::chrono::hours(1);
    auto service = AppService::create(test::test_config(dir), runtime, std::move(options));
    ASSERT_TRUE(service) << service.error().debug();
    service_ = *service;
    ASSERT_TRUE(test::run_coro(runtime, service_->start()).value_or(fail(error::Protocol{"start"})));
    // Taken here so that it does not count towards a test's first take().
    ASSERT_EQ(catcher_.take(1).size(), 1U);  // the first burst
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, and then there may be no
    // service to close.
    if (!service_) return;
    (void)test::run_coro(runtime, service_->session_manager()->close());
    (void)test::run_coro(runtime, service_->discovery().close());
  }

  std::string answer(const std::string& name, const std::string& args = "{}") {
    return text_of(test::call(runtime, registry_, service_, name, args));
  }
  // Building the arguments as a JSON value escapes whatever the key and value contain. The answer
  // is "null" on success and starts with "error: " on a refusal.
  std::string set(const std::string& key, const std::string& value) {
    return answer("set_setting_value", nlohmann::json{{"key", key}, {"value", value}}.dump());
  }

  // Declared before the service, so it is destroyed after it, and its port is known when SetUp
  // builds the options.
  AnnounceCatcher catcher_;
  std::shared_ptr<AppService> service_;
  commands::CommandRegistry registry_;
};

TEST_F(ProfileCommandsTest, EachAvatarKeyWriteReannouncesOnceAndOtherKeysDoNot) {
  struct Write {
    const char* key;
    const char* value;
    std::size_t announcements;
  };
  // The order counts: the thumbnail comes last, when the type is already custom, so the last
  // announcement carries the finished avatar "custom:AAAA".
  const Write writes[] = {
      {"nickname", "Nina", 0},
      {"avatar", "builtin:7", 0},
      {"theme", "dark", 0},
      {"avatar_type", "custom", 1},
      {"avatar_value", "custom_avatar.png", 1},
      {"avatar_thumbnail", "AAAA", 1},
  };
  std::vector<std::string> last;
  for (const Write& write : writes) {
    ASSERT_EQ(set(write.key, write.value), "null") << write.key;
    // For the first three writes this is take(0), which fails the size check below if a packet
    // turns up within the short look.
    const std::vector<std::string> seen = catcher_.take(write.announcements);
    EXPECT_EQ(seen.size(), write.announcements) << write.key;
    if (!seen.empty()) last = seen;
  }
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last.back().find("custom:AAAA"), std::string::npos) << last.back();
  // The profile followed every write, announced or not.
  const std::string info = answer("get_device_info");
  EXPECT_NE(info.find(R"("name":"Nina")"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("avatar":"custom:AAAA")"), std::string::npos) << info;
  // The file name is stored under its key, while the profile shows the thumbnail.
  EXPECT_EQ(answer("get_setting_value", R"({"key":"avatar_value"})"), R"("custom_avatar.png")");
}

TEST_F(ProfileCommandsTest, TheWindowWritesOnlyThePagesKeys) {
  // Each refusal must name the key in quotes, the empty key included, and leave nothing stored:
  // reading the key back gives an empty text.
  for (const char* key : {"transfer.max_concurrent_tasks", "receive_dir", "remote_control", ""}) {
    const std::string refused = set(key, "1");
    EXPECT_TRUE(refused.starts_with("error: ")) << key;
    EXPECT_NE(refused.find(fmt::format("\"{}\"", key)), std::string::npos) << refused;
    EXPECT_EQ(answer("get_setting_value", nlohmann::json{{"key", key}}.dump()), R"("")") << key;
  }
  // The refusal for this key points to the command that does set the folder.
  EXPECT_NE(set("receive_dir", "/tmp").find("set_receive_dir"), std::string::npos);
  for (const char* key : {"auto_save", "animations", "language"}) EXPECT_EQ(set(key, "x"), "null") << key;

  // The node's registry takes every key, so tests can tune transfers.
  const commands::CommandRegistry any({}, {.settable = commands::SettingKeys::Any});
  const std::string args = R"({"key":"transfer.max_concurrent_tasks","value":"3"})";
  EXPECT_EQ(text_of(test::call(runtime, any, service_, "set_setting_value", args)), "null");
  // The write takes effect on the running service, with the text "3" read as a number.
  EXPECT_EQ(service_->tuning().max_concurrent_tasks(), 3U);
}

TEST_F(ProfileCommandsTest, NicknameIsStoredAndAnnounced) {
  EXPECT_EQ(answer("get_nickname"), R"("")");
  ASSERT_EQ(answer("set_nickname", R"({"nickname":"Nora"})"), "null");
  const std::vector<std::string> seen = catcher_.take(1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_NE(seen.front().find("Nora"), std::string::npos);
  const Identity& me = service_->identity();
  // The record is compared as one text, so the order of the keys counts as well, and so does a
  // missing avatar being null and not an empty text.
  EXPECT_EQ(answer("get_device_info"),
            fmt::format(R"({{"id":"{}","name":"Nora","platform":"linux","ip":"","port":{},"fingerprint":"{}",)"
                        R"("nickname":"Nora","avatar":null,"is_pinned":false,"is_muted":false,"is_hidden":false}})",
                        me.device_id, service_->listening_port(), me.fingerprint));
  // An empty nickname clears it. The name falls back to the configured "Test Device" and the
  // record's nickname becomes null, while get_nickname answers with an empty text.
  ASSERT_EQ(answer("set_nickname", R"({"nickname":""})"), "null");
  EXPECT_EQ(answer("get_nickname"), R"("")");
  const std::string cleared = answer("get_device_info");
  EXPECT_NE(cleared.find(R"("name":"Test Device")"), std::string::npos) << cleared;
  EXPECT_NE(cleared.find(R"("nickname":null)"), std::string::npos) << cleared;
  // This text has to change together with the app's version.
  EXPECT_EQ(answer("get_app_version"), R"("0.7.3")");
}

// The page may give this device no longer a nickname than a peer would
// take from it: 60,000 bytes through either command are stored, shown,
// announced and handed to later handshakes cut at a character boundary.
TEST_F(ProfileCommandsTest, ALongNicknameIsCutToTheCapEverywhere) {
  std::string huge;
  for (int i = 0; i < 20'000; ++i) huge += "\u20AC";  // three bytes each
  // Integer division rounds the cap down to whole three-byte characters: a cap of 64 bytes would
  // keep 63, which is 21 of them.
  const std::string kept = huge.substr(0, MAX_NICKNAME_BYTES / 3 * 3);
  const auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  for (const std::string command : {"set_nickname", "set_setting_value"}) {
    SCOPED_TRACE(command);
    const std::string sent =
        command == "set_nickname" ? answer(command, nlohmann::json{{"nickname", huge}}.dump()) : set("nickname", huge);
    ASSERT_EQ(sent, "null");
    EXPECT_EQ(answer("get_nickname"), quoted(kept));
    const auto info = nlohmann::json::parse(answer("get_device_info"));
    EXPECT_EQ(info["nickname"], kept);
    EXPECT_EQ(info["name"], kept);
    EXPECT_EQ(service_->session_manager()->local_info().nickname, kept);
    // Clearing the nickname keeps the second command from passing on what the first one stored.
    ASSERT_EQ(answer("set_nickname", R"({"nickname":""})"), "null");
  }
  // set_nickname announced each of its three writes; the setting's write
  // announces nothing.
  (void)catcher_.take(3);
  // The last of the packets just dropped carried the cleared name, so the nickname is set once
  // more to get a single packet with the long one.
  ASSERT_EQ(answer("set_nickname", nlohmann::json{{"nickname", huge}}.dump()), "null");
  const std::vector<std::string> seen = catcher_.take(1);
  ASSERT_EQ(seen.size(), 1U);
  const auto announced = AnnouncePacket::parse(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(seen.front().data()), seen.front().size()));
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->nickname, kept);
  // Even with the longest nickname the whole packet stays within the limit for an announcement.
  EXPECT_LE(seen.front().size(), ANNOUNCE_MAX_LEN);
}

TEST_F(ProfileCommandsTest, DiscoveryStopsAndStartsAgainWithABurst) {
  EXPECT_EQ(answer("stop_discovery"), "null");
  EXPECT_FALSE(service_->discovery().is_running());
  // Nothing more is sent once the stop command has answered.
  EXPECT_TRUE(catcher_.take(0).empty());
  EXPECT_EQ(answer("start_discovery"), "null");
  EXPECT_TRUE(service_->discovery().is_running());
  EXPECT_EQ(catcher_.take(1).size(), 1U);
  // Running already: one more burst.
  EXPECT_EQ(answer("start_discovery"), "null");
  EXPECT_EQ(catcher_.take(1).size(), 1U);
}

TEST_F(ProfileCommandsTest, TheReceiveFolderMustBeAbsoluteAndCreatable) {
  const std::string before = answer("get_receive_dir");
  // A plain file cannot have a folder below it, so creating a_file/in fails whatever rights the
  // test runs with.
  std::ofstream(dir / "a_file") << "x";
  const std::string relative = answer("set_receive_dir", R"({"dir":"Downloads/in"})");
  EXPECT_TRUE(relative.starts_with("error: The receive folder must be an absolute path")) << relative;
  const std::string blocked =
      answer("set_receive_dir", nlohmann::json{{"dir", (dir / "a_file" / "in").string()}}.dump());
  EXPECT_TRUE(blocked.starts_with("error: IO error: ")) << blocked;
  // Neither refusal has changed the folder in use.
  EXPECT_EQ(answer("get_receive_dir"), before);

  // None of these three levels exists yet; the command creates the whole chain before it answers.
  const fs::path nested = dir / "new" / "chain" / "in";
  EXPECT_EQ(answer("set_receive_dir", nlohmann::json{{"dir", nested.string()}}.dump()), "null");
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(answer("get_receive_dir"), nlohmann::json(nested.string()).dump());
  // The folder is stored under the very key that set_setting_value refuses, so it can be read
  // there but not written.
  EXPECT_EQ(answer("get_setting_value", R"({"key":"receive_dir"})"), nlohmann::json(nested.string()).dump());
}

TEST_F(ProfileCommandsTest, ThePairingLinkDecodesToThisDevice) {
  const auto before = std::chrono::system_clock::now();
  const commands::CommandResult link = test::call(runtime, registry_, service_, "qr_payload_for_self", "{}");
  ASSERT_TRUE(link && link->is_string());
  const std::string text = link->get<std::string>();
  ASSERT_TRUE(text.starts_with(pairing::LINK_PREFIX)) << text;
  const auto bytes =
      base64::decode(std::string_view(text).substr(pairing::LINK_PREFIX.size()), base64::Alphabet::UrlSafe);
  ASSERT_TRUE(bytes);
  const std::string decoded(bytes->begin(), bytes->end());
  // Parsed just to get issued_at, the one field the test cannot know beforehand. It is checked
  // against the clock and then put into the expected text; a missing field would read as 0 and
  // fail that check.
  const auto parsed = nlohmann::ordered_json::parse(decoded);
  const std::uint64_t issued_at = parsed.value("issued_at", std::uint64_t{0});
  // Both bounds are cut to whole seconds, so a link issued within the same second as `before`
  // still passes.
  const auto seconds = [](auto t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(issued_at, seconds(before));
  EXPECT_LE(issued_at, seconds(std::chrono::system_clock::now()));

  const auto addresses = get_local_ipv4_addresses();
  const Identity& me = service_->identity();
  EXPECT_EQ(decoded,
            fmt::format(R"({{"v":1,"ip":"{}","port":{},"device_id":"{}","name":"Test Device",)"
                        R"("platform":"linux","fingerprint":"sha256:{}","instance_id":"{}","issued_at":{}}})",
                        addresses.empty() ? "127.0.0.1" : addresses.front().address, service_->listening_port(),
                        me.device_id, me.fingerprint, me.instance_id.to_string(), issued_at));

  // The ordered type keeps "ip" before "iface", where plain nlohmann::json would sort the keys the
  // other way round. Starting from array() makes an empty list print as [] and not as null.
  nlohmann::ordered_json expected_ips = nlohmann::ordered_json::array();
  for (const LocalAddress& address : addresses) {
    expected_ips.push_back({{"ip", address.address}, {"iface", address.interface_name}});
  }
  EXPECT_EQ(answer("get_local_ips"), expected_ips.dump());
}

}  // namespace
}  // namespace varrowick
