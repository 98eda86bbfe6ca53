// Start-up (seeding, the order of its steps, the forwarders) and the
// shutdown notice, on a service whose io_context the test thread drives, so
// that what runs when is decided by the test.

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/async/task_group.hpp"
#include "service/app/app_service.hpp"
#include "service/app/bridge_host.hpp"
#include "service/app/startup.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/scoped_log_level.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::LogCapture;

std::size_t count_lines(const LogCapture& logs, std::string_view fragment) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) count += line.text.find(fragment) != std::string::npos;
  return count;
}

DeviceRecord device(std::string id, std::optional<std::string> last_ip, std::optional<std::string> bind = {}) {
  DeviceRecord record;
  record.id = std::move(id);
  record.last_ip = std::move(last_ip);
  record.preferred_bind_ip = std::move(bind);
  return record;
}

LocalSubnet subnet(const char* address, const char* mask) {
  return {asio::ip::make_address_v4(address), asio::ip::make_address_v4(mask)};
}

TEST(DiscoverySeedsTest, SeedsPeersOnALocalSubnetAndRestoresBinds) {
  test::ScopedLogLevel debug(spdlog::level::debug);
  LogCapture logs;
  const std::vector<DeviceRecord> devices = {
      device("d1", "10.1.2.3", "10.0.0.9"),
      device("d2", "192.168.1.20", "192.168.1.5"),  // off the subnet: not seeded, bind kept
      device("d3", std::nullopt, "10.0.0.7"),       // no last IP: nothing
      device("d4", "peer.local", "not-an-ip"),      // neither parses: nothing, silently
      device("d5", "10.200.0.1"),
  };
  const LocalSubnet subnets[] = {subnet("10.0.0.1", "255.0.0.0")};
  const DiscoverySeeds seeds = plan_discovery_seeds(devices, subnets);
  EXPECT_EQ(seeds.known_peers, (std::vector<std::string>{"10.1.2.3", "10.200.0.1"}));
  using Bind = std::pair<std::string, asio::ip::tcp::endpoint>;
  EXPECT_EQ(seeds.preferred_binds,
            (std::vector<Bind>{{"10.1.2.3", {asio::ip::make_address_v4("10.0.0.9"), 0}},
                               {"192.168.1.20", {asio::ip::make_address_v4("192.168.1.5"), 0}}}));
  EXPECT_TRUE(logs.contains("Skipping seed peer IP 192.168.1.20 (not on current subnet)", spdlog::level::debug));
  EXPECT_EQ(count_lines(logs, "Skipping seed peer IP"), 1u);

  EXPECT_TRUE(plan_discovery_seeds(devices, {}).known_peers.empty());
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options = test::test_options();
    options.session.idle = {1h, 2h};
    options.session.active = {1h, 2h};
    options.session.write_timeout = 1h;  // a stalled write stays stalled
    auto made =
        AppService::create(test::test_config(dir_), {io_.get_executor(), blocking_.get_executor()}, std::move(options));
    ASSERT_TRUE(made) << made.error().debug();
    service_ = *made;
    auto& hooks = service_->start_hooks();
    hooks.init_drain_task = [this] { ++drain_started_; };
    hooks.local_subnets = [] { return std::vector<LocalSubnet>{subnet("10.0.0.1", "255.0.0.0")}; };
  }

  template <class T>
  auto run(asio::awaitable<T> task, std::chrono::milliseconds deadline = test::kCoroDeadline) {
    return test::run_coro(io_, std::move(task), deadline);
  }

  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(run(service_->session_manager()->close()));
      EXPECT_TRUE(run(service_->discovery().close()));
    }
    io_.stop();
    service_.reset();
  }

  // Runs every handler that is ready, so that spawned tasks catch up.
  void settle() {
    io_.restart();
    io_.poll();
  }

  void store_device(const std::string& id, const std::string& ip, std::optional<std::string> bind = {}) {
    DeviceUpsert upsert{id, id, "linux", ip, 42425, "ab", std::nullopt, std::nullopt};
    ASSERT_TRUE(service_->db()->upsert_device(upsert));
    if (bind) {
      ASSERT_TRUE(service_->db()->update_preferred_bind_ip(id, bind));
    }
  }

  // A session of `peer` registered with the service, from the server end of
  // a loopback TLS connection; the raw client end is the peer.
  struct Peer {
    std::string session_id;
    std::unique_ptr<test::SslStream> remote;
  };
  std::optional<Peer> connect_peer(const Identity& peer, bool writable = true, bool small_buffers = false) {
    auto acceptor = service_->identity().tls_acceptor();
    auto connector = peer.tls_connector();
    if (!acceptor || !connector) return std::nullopt;
    auto pair = test::connect_tls_pair(io_, **acceptor, **connector);
    if (!pair.ok()) return std::nullopt;
    if (small_buffers) {
      pair.server->next_layer().set_option(asio::socket_base::send_buffer_size(4096));
      pair.client->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    }
    if (!writable) pair.server->next_layer().shutdown(asio::socket_base::shutdown_send);
    DeviceInfo info;
    info.id = peer.device_id;
    info.name = peer.device_name;
    info.ip = "127.0.0.1";
    info.fingerprint = peer.fingerprint;
    SessionRegistration registration{TlsStream(std::move(*pair.server), TlsStream::Form::Server), info, Uuid::new_v4(),
                                     SessionSide::Inbound, std::nullopt};
    auto id = run(service_->session_manager()->register_session(std::move(registration)));
    if (!id || !*id) return std::nullopt;
    return Peer{**id, std::move(pair.client)};
  }

  static Identity peer_identity(const std::string& name) { return *Identity::generate_with_id("device_" + name, name); }

  asio::io_context io_;
  asio::thread_pool blocking_{2};
  test::TempDir dir_;
  std::shared_ptr<AppService> service_;
  int drain_started_ = 0;
};

TEST_F(StartupTest, StartsInOrderAndForwardsEvents) {
  LogCapture logs;
  store_device("device_near", "10.1.2.3", "10.0.0.9");
  store_device("device_far", "192.168.1.20");
  std::optional<std::uint16_t> listener_port;
  service_->start_hooks().start_listener = [&](std::uint16_t port) -> asio::awaitable<Result<void>> {
    listener_port = port;
    co_return Result<void>{};
  };
  auto app_events = service_->subscribe();

  const auto started = run(service_->start());
  ASSERT_TRUE(started && *started) << (started ? started->error().debug() : "did not finish");
  EXPECT_EQ(drain_started_, 1);
  EXPECT_EQ(listener_port, service_->config().port);
  EXPECT_TRUE(service_->discovery().is_running());
  EXPECT_TRUE(logs.contains("Seeded discovery with 1 known peer IPs (same subnet)"));
  EXPECT_TRUE(logs.contains("Loaded 1 preferred bind IPs from database"));
  EXPECT_EQ(*run(service_->session_manager()->get_preferred_bind("10.1.2.3")),
            asio::ip::tcp::endpoint(asio::ip::make_address_v4("10.0.0.9"), 0));
  const std::string& fingerprint = service_->identity().fingerprint;
  EXPECT_TRUE(logs.contains("AppService started: device=Test Device, port=" + std::to_string(service_->config().port) +
                            ", fingerprint=" + fingerprint.substr(0, 16)));
  EXPECT_FALSE(logs.contains(fingerprint));

  // Both sources reach the service's channel unchanged.
  const SessionEvent applied{SessionEvent::ManifestApplied{"sess_near", "task_near"}};
  service_->session_manager()->emit_event(applied);
  DeviceInfo found;
  found.id = "device_found";
  found.name = "Found";
  EXPECT_TRUE(run(service_->discovery().register_device(found)));
  settle();
  std::vector<AppEvent> forwarded;
  for (auto got = app_events.try_recv(); got; got = app_events.try_recv()) forwarded.push_back(std::move(*got));
  ASSERT_EQ(forwarded.size(), 2u);
  const auto* session = std::get_if<AppEvent::Session>(&forwarded[0].event);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->event, applied);
  const auto* discovery = std::get_if<AppEvent::Discovery>(&forwarded[1].event);
  ASSERT_TRUE(discovery);
  const auto* discovered = std::get_if<DiscoveryEvent::DeviceDiscovered>(&discovery->event.event);
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->device.id, "device_found");
}

TEST_F(StartupTest, NoSeedLogsWithoutSomethingToSeed) {
  LogCapture logs;
  store_device("device_far", "192.168.1.20");
  const auto started = run(service_->start());
  ASSERT_TRUE(started && *started);
  EXPECT_FALSE(logs.contains("Seeded discovery"));
  EXPECT_FALSE(logs.contains("preferred bind IPs"));
  EXPECT_TRUE(logs.contains("AppService started: "));
}

// The port is taken: start-up ends there. The drain loop runs; discovery,
// the forwarders and the started line do not happen.
TEST_F(StartupTest, AFailedListenerEndsStartUp) {
  LogCapture logs;
  service_->start_hooks().start_listener = [](std::uint16_t) -> asio::awaitable<Result<void>> {
    co_return tl::unexpected(VarrowickError::io(std::make_error_code(std::errc::address_in_use)));
  };
  auto app_events = service_->subscribe();
  const auto started = run(service_->start());
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().kind(), ErrorKind::Io);
  EXPECT_EQ(drain_started_, 1);
  EXPECT_FALSE(service_->discovery().is_running());
  EXPECT_FALSE(logs.contains("AppService started"));
  service_->session_manager()->emit_event(SessionEvent{SessionEvent::ManifestApplied{"s", "t"}});
  settle();
  EXPECT_EQ(app_events.try_recv().error().kind, async::BroadcastRecvError::Kind::Empty);
}

// Discovery finds a device while it is being started, and the bridge's task
// only gets to run after start-up: the device still reaches the bridge,
// because the forwarders subscribed before discovery started and the bridge
// subscribed when it was made.
TEST_F(StartupTest, ADeviceFoundDuringStartUpReachesABridgeMadeBeforeIt) {
  service_->start_hooks().start_listener = [](std::uint16_t) -> asio::awaitable<Result<void>> {
    co_return Result<void>{};
  };
  DeviceInfo early;
  early.id = "device_early";
  early.name = "Early";
  early.ip = "192.168.77.5";  // off the local subnets: shown, never dialled
  service_->start_hooks().start_discovery = [this, early](LocalProfile) -> asio::awaitable<Result<void>> {
    co_await service_->discovery().register_device(early);
    co_return Result<void>{};
  };
  auto sink = std::make_shared<test::RecordingSink>();
  asio::awaitable<void> bridge = event_bridge::run_event_bridge(service_, sink);

  const auto started = run(service_->start());
  ASSERT_TRUE(started && *started);
  async::TaskGroup tasks(io_.get_executor(), "bridge");
  tasks.spawn(std::move(bridge));
  EXPECT_TRUE(test::eventually("a device-discovered event", [&] {
    settle();
    return sink->count("device-discovered") != 0;
  }));
  const auto found = sink->payloads("device-discovered");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].value("id", ""), "device_early");
  tasks.cancel();
  EXPECT_TRUE(run(tasks.close()));
}

// The real listener on a port another socket listens on: start-up ends with
// the bind error after the drain loop started; the rest never runs.
TEST_F(StartupTest, ThePortInUseEndsStartUpAfterTheDrainLoop) {
  asio::ip::tcp::acceptor taken(io_, {asio::ip::address_v4::any(), 0});
  taken.listen();
  test::TempDir other_dir;
  auto config = test::test_config(other_dir);
  config.port = taken.local_endpoint().port();
  auto made =
      AppService::create(std::move(config), {io_.get_executor(), blocking_.get_executor()}, test::test_options());
  ASSERT_TRUE(made) << made.error().debug();
  auto other = *made;
  int drained = 0;
  other->start_hooks().init_drain_task = [&drained] { ++drained; };
  LogCapture logs;
  const auto started = run(other->start());
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().kind(), ErrorKind::Io);
  EXPECT_EQ(drained, 1);
  EXPECT_FALSE(other->discovery().is_running());
  EXPECT_FALSE(logs.contains("AppService started"));
  EXPECT_TRUE(run(other->session_manager()->close()));
}

// Events sent while the forwarder could not run overflow its source; it says
// how many it lost and goes on forwarding.
TEST_F(StartupTest, AForwarderThatFellBehindLogsTheLossAndGoesOn) {
  LogCapture logs;
  const auto started = run(service_->start());
  ASSERT_TRUE(started && *started);
  auto app_events = service_->subscribe();
  for (std::uint32_t i = 0; i < SESSION_EVENT_CAPACITY + 10; ++i) {
    service_->session_manager()->emit_event(SessionEvent{SessionEvent::ManifestApplied{"s", std::to_string(i)}});
  }
  settle();
  EXPECT_TRUE(logs.contains("session forwarder lagged, dropped 10 events", spdlog::level::warn));
  std::optional<std::string> first;
  std::size_t received = 0;
  for (auto got = app_events.try_recv(); got; got = app_events.try_recv()) {
    const auto& session = std::get<AppEvent::Session>(got->event);
    if (!first) first = session.event.get<SessionEvent::ManifestApplied>()->task_id;
    ++received;
  }
  EXPECT_EQ(first, "10");
  EXPECT_EQ(received, SESSION_EVENT_CAPACITY);
}

TEST_F(StartupTest, ShutdownNoticeReachesEverySessionAndCountsFailures) {
  LogCapture logs;
  EXPECT_TRUE(run(service_->announce_shutdown()));
  EXPECT_EQ(count_lines(logs, "announce_shutdown"), 0u) << "no session: nothing to say";

  auto a = connect_peer(peer_identity("a"));
  auto b = connect_peer(peer_identity("b"));
  auto broken = connect_peer(peer_identity("broken"), /*writable=*/false);
  ASSERT_TRUE(a && b && broken);
  EXPECT_TRUE(run(service_->announce_shutdown()));

  for (const auto* peer : {&*a, &*b}) {
    EXPECT_TRUE(logs.contains("[announce_shutdown] sent peer_shutdown to session=" + peer->session_id));
  }
  EXPECT_TRUE(
      logs.contains("[announce_shutdown] failed for session=" + broken->session_id + ": ", spdlog::level::warn));
  EXPECT_TRUE(logs.contains("[announce_shutdown] notified 3 session(s)"));

  // What the peer reads: a system message carrying this device's id.
  TlsStream remote(std::move(*a->remote), TlsStream::Form::Client);
  const auto frame = run(remote.read_frame());
  ASSERT_TRUE(frame && *frame);
  const auto envelope = nlohmann::json::parse((*frame)->begin(), (*frame)->end());
  EXPECT_EQ(envelope["type"], "system");
  EXPECT_EQ(envelope["sessionId"], a->session_id);
  EXPECT_EQ(envelope["payload"],
            (nlohmann::json{{"action", "peer_shutdown"}, {"task_id", service_->identity().device_id}}));
}

// One peer stopped reading and its session's writer is stuck in a large
// write: the notice to it cannot go out, the others' do, and the call returns
// at its bound, leaving that send to finish or fail on its own.
TEST_F(StartupTest, ShutdownNoticeEndsAtItsBoundWhenAPeerHangs) {
  LogCapture logs;
  auto healthy = connect_peer(peer_identity("healthy"));
  auto stuck = connect_peer(peer_identity("stuck"), /*writable=*/true, /*small_buffers=*/true);
  ASSERT_TRUE(healthy && stuck);
  auto& stuck_socket = stuck->remote->next_layer();

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    async::TaskGroup bulk(io_.get_executor(), "bulk writer");
    bulk.spawn([&]() -> asio::awaitable<void> {
      const json::Value blob = {{"blob", std::string(4 << 20, 'x')}};
      (void)co_await service_->session_manager()->send_system_message(stuck->session_id, "bulk", "t", blob);
    });
    // Bytes at the peer mean the large write holds the session's writer.
    EXPECT_TRUE(CO_EVENTUALLY(stuck_socket.available() > 0));
    co_await service_->announce_shutdown(150ms);
    // Ending the sessions releases the stuck writer and the notice behind it.
    co_await service_->session_manager()->close();
    co_await bulk.close();
  }()));

  EXPECT_TRUE(logs.contains("[announce_shutdown] sent peer_shutdown to session=" + healthy->session_id));
  EXPECT_TRUE(
      logs.contains("[announce_shutdown] timed out after 150ms (some sessions may not have received peer_shutdown)",
                    spdlog::level::warn));
  EXPECT_FALSE(logs.contains("[announce_shutdown] notified"));
  EXPECT_FALSE(logs.contains("sent peer_shutdown to session=" + stuck->session_id));
}

}  // namespace
}  // namespace varrowick
