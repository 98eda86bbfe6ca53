/*
 * Runs the discovery service over real UDP sockets on loopback and checks its device table, its
 * events and the announces it sends. The fixture supplies a config without broadcast targets or
 * short timers, and a test then changes just the interval, cap, port or target it is about. Tests
 * that watch events subscribe before they act and read the events in order. Several prove that
 * something raised no event by following it with an action that does, and expecting that event
 * next. Expiry is judged by a clock that the test moves by hand.
 */
#include "core/discovery/discovery.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/async/runtime.hpp"
#include "core/db/database.hpp"
#include "core/discovery/announce.hpp"
#include "tests/core/discovery/test_packets.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using namespace std::chrono_literals;

// Bounds each wait for an event or a datagram, so that a lost one fails the test and does not hang
// it.
constexpr std::chrono::milliseconds kEventDeadline = test::kEventuallyBound;

// Only the name varies between tests: the periodic announce test tells a renewed profile from the
// old one by it.
LocalProfile profile(std::string name = "This Laptop") {
  return LocalProfile{std::move(name), Platform::Linux, 42425, std::string(64, 'c'), std::nullopt, std::nullopt};
}

// A peer on loopback: sends datagrams, and receives announces when it is a
// broadcast target.
class LoopbackPeer {
 public:
  // Port 0 lets the system pick a free port, so several peers can exist at once, as the fixture's
  // and the flooding thread's do.
  LoopbackPeer() : socket_(io_, udp::endpoint(ip::address_v4::loopback(), 0)) {}

  // Gives the port the system picked, which a test needs to make this peer a broadcast target.
  [[nodiscard]] udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  void send(const AnnouncePacket& p, std::uint16_t port) { send(p.serialize(), port); }
  // Takes raw bytes and sends them synchronously, so the peer's `io_context` never has to run.
  void send(const std::vector<std::uint8_t>& bytes, std::uint16_t port) {
    socket_.send_to(asio::buffer(bytes), udp::endpoint(ip::address_v4::loopback(), port));
  }

  // The next datagram, or none within `deadline`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds deadline = kEventDeadline) {
    // `receive_from` would block for ever if nothing came, so the wait happens in `poll` first. It
    // returns 1 when the socket is readable; a timeout (0) and an error (-1) both end as no
    // datagram.
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buffer(4096);
    udp::endpoint from;
    const std::size_t length = socket_.receive_from(asio::buffer(buffer), from);
    // Cut to the length received: zero bytes left at the end would make the parser refuse the
    // datagram for trailing bytes.
    buffer.resize(length);
    return buffer;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  udp::socket socket_;
};

class DiscoveryServiceTest : public testing::Test {
 protected:
  // Nothing leaves loopback: no broadcast targets, no burst, no periodic
  // announce within a test, and answers go only to local subnets.
  DiscoveryConfig quiet_config() {
    DiscoveryConfig config;
    // The system picks the port, so tests must ask `port()` for it after each start.
    config.listen_port = 0;
    config.burst_sends = 0;
    // An hour is far longer than a test, so neither timer fires unless the test sets a shorter
    // one.
    config.announce_interval = std::chrono::hours(1);
    config.expiry_period = std::chrono::hours(1);
    config.broadcast_targets = [] { return std::vector<udp::endpoint>{}; };
    // The lambda holds its own shared pointer to the counter, so the time stays readable for as
    // long as the service keeps the function.
    config.clock = [offset = clock_] { return DiscoveryInstant(DiscoveryClock::duration(offset->load())); };
    return config;
  }

  // Atomic, because the service may read the clock on a runtime thread while the test moves it.
  void advance_clock(DiscoveryClock::duration by) { clock_->fetch_add(by.count()); }

  // The config is taken by value, so a test can still read its own copy afterwards. The fixture
  // keeps ownership; without `pins` the service has no pinned fingerprints to compare with.
  DiscoveryService& make_service(DiscoveryConfig config, std::shared_ptr<const Database> pins = nullptr) {
    service_ = std::make_unique<DiscoveryService>("device_local", runtime_, std::move(config), std::move(pins));
    return *service_;
  }

  void start(LocalProfile p = profile()) {
    auto started = test::run_coro(runtime_, service_->start(std::move(p)));
    // The outer result says whether the coroutine finished, the inner one whether the service
    // started. A failed assertion leaves just this helper, not the test that called it.
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << started->error().display();
  }

  // Without a listener this records a failure and returns 0, so call it only while the service is
  // listening.
  std::uint16_t port() {
    auto bound = service_->listener_port();
    EXPECT_TRUE(bound);
    return bound.value_or(0);
  }

  std::optional<DiscoveryEvent> next_event(async::BroadcastReceiver<DiscoveryEvent>& reader) {
    auto received = test::run_coro(runtime_, reader.recv(), kEventDeadline);
    // A timeout and a receive error both become no event; the caller decides how to report that.
    if (!received || !*received) return std::nullopt;
    return std::move(**received);
  }

  // The next event, which must be a `T`.
  template <class T>
  std::optional<T> next_as(async::BroadcastReceiver<DiscoveryEvent>& reader) {
    // The event is taken from the queue even if it is of another kind, so a mismatch also shifts
    // what later calls see.
    auto event = next_event(reader);
    if (!event) {
      ADD_FAILURE() << "no event";
      return std::nullopt;
    }
    if (auto* wanted = std::get_if<T>(&event->event)) return std::move(*wanted);
    ADD_FAILURE() << "another kind of event: " << event->event.index();
    return std::nullopt;
  }

  DeviceInfo next_discovered(async::BroadcastReceiver<DiscoveryEvent>& reader) {
    auto discovered = next_as<DiscoveryEvent::DeviceDiscovered>(reader);
    // After a failure the caller gets an empty device, so its own comparison on the id fails as
    // well and nothing reads a missing value.
    return discovered ? discovered->device : DeviceInfo{};
  }

  std::string next_lost(async::BroadcastReceiver<DiscoveryEvent>& reader) {
    auto lost = next_as<DiscoveryEvent::DeviceLost>(reader);
    return lost ? lost->device_id : std::string{};
  }

  std::vector<DeviceInfo> devices() {
    // A coroutine that did not finish gives an empty list, so tests check the size before they
    // index into it.
    return test::run_coro(runtime_, service_->get_devices()).value_or(std::vector<DeviceInfo>{});
  }

  void TearDown() override {
    if (service_) {
      // Closing is a coroutine and needs the runtime, so it is awaited here, before the members
      // are destroyed.
      EXPECT_TRUE(test::run_coro(runtime_, service_->close()));
    }
    service_.reset();
  }

  // Declared before the service, so it is destroyed after it: the service runs its work on this
  // runtime.
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  std::shared_ptr<std::atomic<DiscoveryClock::rep>> clock_ = std::make_shared<std::atomic<DiscoveryClock::rep>>(0);
  std::unique_ptr<DiscoveryService> service_;
  LoopbackPeer peer_;
};

TEST_F(DiscoveryServiceTest, ListenerKeepsTheTableAndRaisesEvents) {
  test::LogCapture logs;
  make_service(quiet_config());
  start();
  // Subscribed before the first datagram is sent, so that its event cannot be missed.
  auto events = service_->subscribe();

  // The id carries a terminal escape and the name a line break. Event and table must keep them as
  // sent, while the log must show them escaped, or a peer could write what looks like a log line
  // of its own.
  auto first = test::announce_packet("device_peer\x1b[2J", "Evil\nDiscovered new device: forged");
  peer_.send(first, port());
  DeviceInfo heard = next_discovered(events);
  EXPECT_EQ(heard.id, first.id);
  EXPECT_EQ(heard.name, first.name);
  // The address is that of the datagram's sender, but the port is the one named in the announce,
  // not the one the peer's socket sent from.
  EXPECT_EQ(heard.ip, "127.0.0.1");
  EXPECT_EQ(heard.port, 42425);
  // The line is written once the table's lock is released, after the event.
  EXPECT_TRUE(EVENTUALLY(logs.contains(
      R"(Discovered new device: "Evil\nDiscovered new device: forged" ("device_peer\u{1b}[2J") at 127.0.0.1)",
      spdlog::level::info)));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text;
  }

  // Neither this device's own announce nor a new port alone raises an event:
  // the next one is the nickname change.
  peer_.send(test::announce_packet("device_local"), port());
  auto port_only = first;
  // This change raises no event but is still stored: the event for the nickname below carries port
  // 50000.
  port_only.port = 50000;
  peer_.send(port_only, port());
  auto nickname = port_only;
  nickname.nickname = "Ada";
  peer_.send(nickname, port());
  heard = next_discovered(events);
  EXPECT_EQ(heard.nickname, std::optional<std::string>("Ada"));
  EXPECT_EQ(heard.port, 50000);

  const auto listed = devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], heard);
}

TEST_F(DiscoveryServiceTest, ForgedAnnounceForPinnedDeviceIsIgnored) {
  test::TempDir dir;
  auto database = Database::open_with_key(dir / "varrowick.db", std::nullopt);
  ASSERT_TRUE(database) << database.error().display();
  // Pins the fingerprint that the test's genuine announces carry, so only an announce with that
  // value may speak for this id.
  ASSERT_TRUE((*database)->trust_on_first_use("device_pinned", test::kPeerFingerprint));
  make_service(quiet_config(), *database);
  start();
  auto events = service_->subscribe();

  // The forged announce, sent first, is dropped: the first event is the
  // genuine one.
  auto forged = test::announce_packet("device_pinned", "Study Mac");
  // Well formed and of the usual length, so the packet can be refused only because it differs from
  // the pinned value.
  forged.fingerprint = std::string(64, 'f');
  forged.port = 6666;
  peer_.send(forged, port());
  peer_.send(test::announce_packet("device_pinned"), port());
  DeviceInfo heard = next_discovered(events);
  EXPECT_EQ(heard.fingerprint, test::kPeerFingerprint);
  EXPECT_EQ(heard.port, 42425);

  // Once listed, a forged announce changes nothing about it; the next event
  // is the unpinned device sent after it.
  forged.name = "Redirected";
  peer_.send(forged, port());
  peer_.send(test::announce_packet("device_unpinned"), port());
  EXPECT_EQ(next_discovered(events).id, "device_unpinned");
  // Searches by id, so the check does not depend on the order in which devices are listed.
  for (const auto& device : devices()) {
    if (device.id == "device_pinned") {
      EXPECT_EQ(device.name, "Study Mac");
    }
  }
}

TEST_F(DiscoveryServiceTest, StopThenStartHearsAgain) {
  make_service(quiet_config());
  start();
  // This one subscription is used across all three runs: neither `stop` nor `close` may end it.
  auto events = service_->subscribe();
  peer_.send(test::announce_packet("device_one"), port());
  EXPECT_EQ(next_discovered(events).id, "device_one");

  service_->stop();
  EXPECT_FALSE(service_->is_running());
  EXPECT_FALSE(service_->listener_port());
  start();
  EXPECT_TRUE(service_->is_running());
  // `port()` is asked again because each run binds anew and the system may pick another number.
  peer_.send(test::announce_packet("device_two"), port());
  EXPECT_EQ(next_discovered(events).id, "device_two");

  // Unlike `stop`, this is awaited; after it, too, the service must be able to start again.
  ASSERT_TRUE(test::run_coro(runtime_, service_->close()));
  start();
  peer_.send(test::announce_packet("device_three"), port());
  EXPECT_EQ(next_discovered(events).id, "device_three");
  EXPECT_EQ(devices().size(), 3u) << "the table outlives the runs";
}

TEST_F(DiscoveryServiceTest, ExpiresSilentDevicesByTheInjectedClock) {
  auto config = quiet_config();
  // The sweep runs every 10 ms of real time, but a device's age is measured on the test's clock,
  // which stands still until it is moved.
  config.expiry_period = 10ms;
  make_service(config);
  start();
  auto events = service_->subscribe();
  DeviceInfo quiet;
  quiet.id = "device_quiet";
  DeviceInfo busy;
  busy.id = "device_busy";
  ASSERT_TRUE(test::run_coro(runtime_, service_->register_device(quiet)));
  ASSERT_TRUE(test::run_coro(runtime_, service_->register_device(busy)));
  // Must come before the clock moves, or the sweep could take this device along with the quiet
  // one.
  ASSERT_TRUE(test::run_coro(runtime_, service_->mark_session_active("device_busy")));
  EXPECT_EQ(next_discovered(events).id, "device_quiet");
  EXPECT_EQ(next_discovered(events).id, "device_busy");

  // Just over 15 seconds of silence is enough to lose a device; the one with an active session is
  // as silent but stays.
  advance_clock(15s + 1ms);
  EXPECT_EQ(next_lost(events), "device_quiet");
  const auto listed = devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "device_busy");

  // The clock is not moved again: ending the session does not count as a sign of life, so the
  // silence already past expires the device at a later sweep.
  ASSERT_TRUE(test::run_coro(runtime_, service_->mark_session_inactive("device_busy")));
  EXPECT_EQ(next_lost(events), "device_busy");
  EXPECT_TRUE(devices().empty());
}

TEST_F(DiscoveryServiceTest, RegisteredDevicesRaiseEventsOnlyWhenNewOrChanged) {
  // The service is never started here: registering devices and raising events work without a run.
  make_service(quiet_config());
  auto events = service_->subscribe();
  DeviceInfo device;
  device.id = "device_peer";
  device.name = "Desk";
  device.ip = "192.168.1.7";
  device.port = 42425;
  const auto register_device = [&](DeviceInfo d) {
    ASSERT_TRUE(test::run_coro(runtime_, service_->register_device(std::move(d))));
  };
  register_device(device);
  EXPECT_EQ(next_discovered(events), device);

  register_device(device);
  auto other_fingerprint = device;
  other_fingerprint.fingerprint = "other";
  // Neither a new fingerprint nor a new platform raises an event, though both are stored, as the
  // last comparisons show.
  other_fingerprint.platform = Platform::Android;
  register_device(other_fingerprint);
  auto local = device;
  local.id = "device_local";
  register_device(local);
  // For a registered device a new port alone is an event, unlike for one heard through an
  // announce.
  auto new_port = other_fingerprint;
  new_port.port = 50000;
  register_device(new_port);
  EXPECT_EQ(next_discovered(events), new_port) << "only the port change was an event";
  // A single entry also proves that the device with the local id was not listed.
  EXPECT_EQ(devices(), std::vector<DeviceInfo>{new_port});
}

TEST_F(DiscoveryServiceTest, FloodOverTheSocketStaysWithinTheCap) {
  auto config = quiet_config();
  config.device_table_cap = 8;
  make_service(config);
  start();
  auto events = service_->subscribe();
  constexpr int kFlood = 100;
  for (int i = 0; i < kFlood; ++i) peer_.send(test::announce_packet(fmt::format("device_forged_{}", i)), port());
  // Sent last from the same socket, so its event tells the loop below that the flood has been
  // handled.
  peer_.send(test::announce_packet("device_marker"), port());

  int lost = 0;
  for (;;) {
    auto event = next_event(events);
    ASSERT_TRUE(event) << "the marker never arrived";
    if (std::holds_alternative<DiscoveryEvent::DeviceLost>(event->event)) {
      ++lost;
    } else if (std::get<DiscoveryEvent::DeviceDiscovered>(event->event).device.id == "device_marker") {
      break;
    }
  }
  // 101 devices were announced and 8 may stay, so 93 must go. The count is taken when the marker
  // is discovered, so the loss that made room for it must be reported before that.
  EXPECT_EQ(lost, kFlood + 1 - 8);
  const auto listed = devices();
  EXPECT_EQ(listed.size(), 8u);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const DeviceInfo& d) { return d.id == "device_marker"; }));
}

TEST_F(DiscoveryServiceTest, PeriodicAnnounceKeepsItsRateUnderANewDeviceFlood) {
  test::LogCapture logs;
  auto config = quiet_config();
  config.announce_interval = 100ms;
  // The endpoint is copied into the lambda, which makes the fixture's peer the one receiver of the
  // announces.
  config.broadcast_targets = [target = peer_.endpoint()] { return std::vector<udp::endpoint>{target}; };
  make_service(config);
  start();
  const std::uint16_t listen_port = port();

  // New devices, far more often than the announce interval, until the test
  // has heard its announces.
  std::atomic<bool> flooding = true;
  std::thread flooder([&] {
    // The thread has a socket of its own, so the fixture's peer is used by the test's thread
    // alone.
    LoopbackPeer sender;
    for (int i = 0; flooding; ++i) {
      sender.send(test::announce_packet(fmt::format("device_new_{}", i)), listen_port);
      // About twenty new devices in each 100 ms interval. If each one restarted the announce
      // timer, it would never run out and no announce would be heard.
      std::this_thread::sleep_for(5ms);
    }
  });
  int announces = 0;
  for (; announces < 3; ++announces) {
    auto datagram = peer_.receive();
    if (!datagram) break;
    auto heard = AnnouncePacket::parse(*datagram);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->id, "device_local");
    EXPECT_EQ(heard->name, "This Laptop");
  }
  // Cleared before the join, which would otherwise wait for ever on a loop that does not end.
  flooding = false;
  flooder.join();
  EXPECT_EQ(announces, 3);

  // A start while running only replaces the announce; a profile update
  // changes nickname, avatar and (for a non-empty nickname) the name.
  const auto next_announce_named = [&](const std::string& name) -> std::optional<AnnouncePacket> {
    // Announces with the old name may still wait in the socket, so they are skipped; the limit of
    // 50 keeps a name that never comes from looping on.
    for (int i = 0; i < 50; ++i) {
      auto datagram = peer_.receive();
      if (!datagram) return std::nullopt;
      auto heard = AnnouncePacket::parse(*datagram);
      if (heard && heard->name == name) return *heard;
    }
    return std::nullopt;
  };
  start(profile("Renamed"));
  EXPECT_TRUE(logs.contains("Discovery already running, retriggering announce burst", spdlog::level::info));
  EXPECT_TRUE(next_announce_named("Renamed"));
  ASSERT_TRUE(
      test::run_coro(runtime_, service_->set_announced_profile("Ada", std::string("Ada"), std::string("emoji:owl"))));
  auto updated = next_announce_named("Ada");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->nickname, std::optional<std::string>("Ada"));
  EXPECT_EQ(updated->avatar, std::optional<std::string>("emoji:owl"));
  // The update did not touch the platform, which still comes from the profile given to `start`.
  EXPECT_EQ(updated->platform, "linux");
}

TEST_F(DiscoveryServiceTest, TakenPortLeavesARunWithoutListener) {
  asio::io_context io;
  // Bound to all addresses, so the port is taken whichever local address the service asks for.
  udp::socket holder(io, udp::endpoint(ip::address_v4::any(), 0));  // no SO_REUSEADDR: exclusive
  test::LogCapture logs;
  auto config = quiet_config();
  config.listen_port = holder.local_endpoint().port();
  make_service(config);
  // The helper requires success: a port that cannot be bound is logged as an error but does not
  // make `start` fail.
  start();
  EXPECT_TRUE(service_->is_running());
  EXPECT_FALSE(service_->listener_port());
  EXPECT_TRUE(
      logs.contains(fmt::format("Discovery listener FAILED to bind port {}", config.listen_port), spdlog::level::err));
}

TEST_F(DiscoveryServiceTest, ForgettingADeviceReportsItsLossOnce) {
  make_service(quiet_config());
  auto events = service_->subscribe();
  DeviceInfo device;
  device.id = "device_leaving";
  ASSERT_TRUE(test::run_coro(runtime_, service_->register_device(device)));
  EXPECT_EQ(next_discovered(events).id, "device_leaving");
  ASSERT_TRUE(test::run_coro(runtime_, service_->forget_device("device_leaving")));
  EXPECT_EQ(next_lost(events), "device_leaving");
  EXPECT_TRUE(devices().empty());
  // Forgetting a device that is already gone, or was never known, must complete without raising
  // another loss.
  ASSERT_TRUE(test::run_coro(runtime_, service_->forget_device("device_leaving")));
  ASSERT_TRUE(test::run_coro(runtime_, service_->forget_device("device_unknown")));
  EXPECT_FALSE(events.try_recv()) << "nothing to lose the second time";
}

}  // namespace
}  // namespace varrowick
