// Start-up, the two event forwarders, the stale-transfer clean-up and the
// shutdown notice of AppService.

#include "service/app/startup.hpp"
#include "core/session/control_action.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>

#include "core/descriptor_limit.hpp"
#include "core/log_text.hpp"
#include "core/session/connect_device.hpp"
#include "service/app/api_log.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/stale.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

std::optional<asio::ip::address_v4> parse_ipv4(const std::string& text) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return address;
}

AppEvent wrap(DiscoveryEvent event) { return AppEvent{AppEvent::Discovery{std::move(event)}}; }
AppEvent wrap(SessionEvent event) { return AppEvent{AppEvent::Session{std::move(event)}}; }

// Feeds one source channel into the service's channel until the source
// closes. A reader that fell behind loses the oldest events; that is logged
// and forwarding goes on. `name` is a literal. The session events forwarded
// are for subscribers; the bridge acts on them from the dispatch road.
template <class Event>
asio::awaitable<void> forward_events(async::BroadcastReceiver<Event> source, async::BroadcastSender<AppEvent> sink,
                                     std::string_view name) {
  for (;;) {
    auto event = co_await source.recv();
    if (event) {
      (void)sink.send(wrap(std::move(*event)));
      continue;
    }
    if (event.error().kind == async::BroadcastRecvError::Kind::Lagged) {
      api_logger()->warn("{} forwarder lagged, dropped {} events", name, event.error().missed);
      continue;
    }
    co_return;
  }
}

// Seeds discovery and the dialler from the recently seen devices; without
// the device list start-up goes on unseeded.
asio::awaitable<void> seed_from_history(const Database& db, async::BlockingExecutor blocking,
                                        DiscoveryService& discovery, SessionManager& sessions,
                                        std::vector<LocalSubnet> subnets) {
  auto devices = co_await async::run_blocking(blocking, [&db] { return db.list_recent_devices(SEED_DEVICE_LIMIT); });
  if (!devices) co_return;
  DiscoverySeeds seeds = plan_discovery_seeds(*devices, subnets);
  for (std::string& ip : seeds.known_peers) co_await discovery.add_known_peer(std::move(ip));
  if (!seeds.known_peers.empty()) {
    api_logger()->info("Seeded discovery with {} known peer IPs (same subnet)", seeds.known_peers.size());
  }
  for (auto& [ip, local] : seeds.preferred_binds) co_await sessions.set_preferred_bind(std::move(ip), local);
  if (!seeds.preferred_binds.empty()) {
    api_logger()->info("Loaded {} preferred bind IPs from database", seeds.preferred_binds.size());
  }
}

}  // namespace

DiscoverySeeds plan_discovery_seeds(const std::vector<DeviceRecord>& devices, std::span<const LocalSubnet> subnets) {
  DiscoverySeeds seeds;
  for (const DeviceRecord& device : devices) {
    if (!device.last_ip) continue;
    const auto ip = parse_ipv4(*device.last_ip);
    if (!ip) continue;
    if (is_on_local_subnet(*ip, subnets)) {
      seeds.known_peers.push_back(*device.last_ip);
    } else {
      api_logger()->debug("Skipping seed peer IP {} (not on current subnet)", log::escape(*device.last_ip));
    }
  }
  for (const DeviceRecord& device : devices) {
    if (!device.last_ip || !device.preferred_bind_ip) continue;
    const auto local = parse_ipv4(*device.preferred_bind_ip);
    if (!local) continue;
    seeds.preferred_binds.emplace_back(*device.last_ip, asio::ip::tcp::endpoint(*local, 0));
  }
  return seeds;
}

asio::awaitable<Result<std::string>> AppService::connect_to_device(DeviceInfo dialled) {
  co_return co_await varrowick::connect_to_device(*discovery_, *session_manager_, *db_, std::move(dialled));
}

asio::awaitable<Result<void>> AppService::start() {
  // Before any peer can reach this device: every connection, worker slot
  // and received file takes a descriptor.
  if (const auto limit = raise_descriptor_limit()) {
    if (limit->error) {
      api_logger()->warn("open file limit stays at {}: raising it failed: {}", limit->before,
                         std::error_code(*limit->error, std::generic_category()).message());
    } else if (limit->after != limit->before) {
      api_logger()->info("open file limit raised from {} to {}", limit->before, limit->after);
    }
  }
  sender().install_send_dispatch();
  // The receiving side's half of the drain dispatch: queued accepts.
  receiver().bind_receiver_admit();
  if (start_hooks_.init_drain_task) {
    start_hooks_.init_drain_task();
  } else {
    registry().init_drain_task();
  }

  // What an earlier run left unfinished is settled before any peer can
  // reach this device: a row a crash left `Sending` reads `Interrupted`, so
  // the peer's retry of it is recognised as a resume, and partial files no
  // row can resume any more are removed.
  auto settled = co_await async::run_blocking(executors_.blocking, [this] { return registry().fix_stale_transfers(); });
  if (!settled) {
    api_logger()->warn("start-up clean-up of stale transfers failed: {}", settled.error().display());
  }
  // Manifests held for offers that expired with the earlier run go too.
  const std::size_t let_go =
      co_await async::run_blocking(executors_.blocking, [this] { return db_->sweep_held_folder_manifests(); });
  if (let_go > 0) api_logger()->info("start-up let {} held folder manifest(s) go", let_go);

  if (start_hooks_.start_listener) {
    auto listening = co_await start_hooks_.start_listener(config_.port);
    if (!listening) co_return tl::unexpected(std::move(listening).error());
  } else {
    auto listening = co_await session_manager_->start_listener(config_.port);
    if (!listening) co_return tl::unexpected(std::move(listening).error());
    // Port 0 (tests, the headless node) asks the system for a free one; what
    // it gave is the port this device announces.
    listening_port_.store(*listening);
  }

  std::vector<LocalSubnet> subnets = start_hooks_.local_subnets ? start_hooks_.local_subnets() : get_local_subnets();
  co_await seed_from_history(*db_, executors_.blocking, *discovery_, *session_manager_, std::move(subnets));

  // The forwarders subscribe before discovery starts: a device that discovery
  // finds milliseconds after it starts must still reach the event stream.
  background_.spawn(forward_events(discovery_->subscribe(), event_tx_, "discovery"));
  background_.spawn(forward_events(session_manager_->subscribe(), event_tx_, "session"));

  LocalProfile profile;
  profile.name = display_name();
  profile.platform = config_.platform;
  profile.port = listening_port();
  profile.fingerprint = identity_.fingerprint;
  profile.nickname = local_nickname();
  profile.avatar = local_avatar();
  if (start_hooks_.start_discovery) {
    auto discovering = co_await start_hooks_.start_discovery(std::move(profile));
    if (!discovering) co_return tl::unexpected(std::move(discovering).error());
  } else {
    auto discovering = co_await discovery_->start(std::move(profile));
    if (!discovering) co_return tl::unexpected(std::move(discovering).error());
  }

  api_logger()->info("AppService started: device={}, port={}, fingerprint={}", log::escape(identity_.device_name),
                     listening_port(), identity_.fingerprint.substr(0, 16));

  // The pause sweeper (every 300 s) and the network-unstable sweeper (every
  // 60 s).
  control().start_pause_sweepers();
  co_return Result<void>{};
}

asio::awaitable<void> AppService::close() {
  // No queued request is admitted while the rest winds down.
  co_await registry().close_drain();
  co_await receiver().close_receiving();
  co_await session_manager_->close();
  co_await discovery_->close();
  co_await folder_sender().folder_tasks()->close();
  co_await sender().send_tasks()->close();
  co_await engine_tasks_->close();
}

asio::awaitable<void> AppService::announce_shutdown(std::chrono::milliseconds deadline) {
  std::vector<std::string> ids = co_await session_manager_->list_session_ids();
  if (ids.empty()) co_return;

  // One task per session; each says it ended through its one-shot (a task
  // that ends abnormally drops it unsent, which counts as ended too).
  std::vector<async::OneshotReceiver<bool>> ended;
  ended.reserve(ids.size());
  for (const std::string& id : ids) {
    auto [done, wait] = async::oneshot<bool>();
    ended.push_back(std::move(wait));
    background_.spawn([manager = session_manager_, id, device_id = identity_.device_id,
                       done = std::move(done)]() mutable -> asio::awaitable<void> {
      auto sent = co_await manager->send_system_message(id, wire_text(ControlAction::PeerShutdown), device_id);
      if (sent) {
        api_logger()->info("[announce_shutdown] sent peer_shutdown to session={}", log::escape(id));
      } else {
        api_logger()->warn("[announce_shutdown] failed for session={}: {}", log::escape(id), sent.error().display());
      }
      done.send(true);
    });
  }

  const auto until = std::chrono::steady_clock::now() + deadline;
  for (auto& wait : ended) {
    const auto left = until - std::chrono::steady_clock::now();
    bool in_time = false;
    if (left > std::chrono::steady_clock::duration::zero()) {
      auto outcome = co_await async::with_timeout(wait.receive(), left);
      in_time = outcome.has_value();
    }
    if (!in_time) {
      api_logger()->warn("[announce_shutdown] timed out after {} (some sessions may not have received peer_shutdown)",
                         duration_text(deadline));
      co_return;
    }
  }
  api_logger()->info("[announce_shutdown] notified {} session(s)", ids.size());
}

}  // namespace varrowick
