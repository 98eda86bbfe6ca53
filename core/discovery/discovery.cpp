/*
 * Turns calls on the service into state that the discovery tasks read, and starts and cancels
 * those tasks. What must outlive a run (tables, announce bytes, events) sits in `shared_` behind
 * its own awaitable locks; what belongs to one run (task group, burst sender, bound port) sits in
 * `run_` behind `run_mutex_`. `start` encodes the announce, claims `running_`, swaps in a new task
 * group, waits for the old one, and lets `spawn_run` open the sockets and connect the tasks by
 * queues. Later profile changes rewrite the stored bytes and then ask the announcer for a burst.
 * `stop` only cancels, so a `close` or the next `start` does the waiting.
 */
#include "core/discovery/discovery.hpp"

#include <utility>

#include <boost/asio/strand.hpp>

#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/async/timeout.hpp"
#include "core/discovery/announce.hpp"
#include "core/discovery/run.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace varrowick {

namespace asio = boost::asio;
using discovery_detail::BurstRequest;
using discovery_detail::Shared;

namespace {

// Burst requests waiting for the announcer; more than a few add nothing.
constexpr std::size_t BURST_QUEUE = 4;
// How long a new run waits for the cancelled tasks of the previous one.
constexpr std::chrono::seconds PREVIOUS_RUN_GRACE{2};

std::shared_ptr<spdlog::logger> discovery_logger() {
  static const auto instance = log::get("varrowick_core::discovery");
  return instance;
}

// Takes the profile by value so that its strings move into the packet; the only failure is the one
// `build_announce_bytes` reports.
Result<std::vector<std::uint8_t>> announce_bytes_for(const std::string& local_id, LocalProfile profile) {
  AnnouncePacket packet;
  packet.v = 1;
  packet.id = local_id;
  packet.name = std::move(profile.name);
  packet.platform = std::string(to_string(profile.platform));
  packet.port = profile.port;
  packet.fingerprint = std::move(profile.fingerprint);
  packet.nickname = std::move(profile.nickname);
  packet.avatar = std::move(profile.avatar);
  return build_announce_bytes(packet);
}

}  // namespace

// State of one run, replaced as a whole by the next `start`. The `tasks` pointer doubles as the
// run's identity: `spawn_run` compares it to learn whether its run is still the current one.
struct DiscoveryService::Run {
  std::shared_ptr<async::TaskGroup> tasks;
  std::optional<async::MpscSender<BurstRequest>> burst;
  std::optional<std::uint16_t> port;
};

DiscoveryService::DiscoveryService(std::string local_id, asio::any_io_executor executor,
                                   async::BlockingExecutor blocking, DiscoveryConfig config,
                                   std::shared_ptr<const Database> pins)
    : shared_(std::make_shared<Shared>(std::move(local_id), std::move(config), std::move(blocking), std::move(pins))),
      executor_(std::move(executor)),
      run_(std::make_unique<Run>()) {}

DiscoveryService::DiscoveryService(std::string local_id, async::Runtime& runtime, DiscoveryConfig config,
                                   std::shared_ptr<const Database> pins)
    : DiscoveryService(std::move(local_id), runtime.executor(), runtime.blocking_executor(), std::move(config),
                       std::move(pins)) {}

DiscoveryService::~DiscoveryService() { stop(); }

const std::string& DiscoveryService::local_id() const noexcept { return shared_->local_id; }

async::BroadcastReceiver<DiscoveryEvent> DiscoveryService::subscribe() const { return shared_->events.subscribe(); }

asio::awaitable<Result<void>> DiscoveryService::start(LocalProfile profile) {
  // Encoding comes before anything else, so a failure returns while `running_` and the stored
  // bytes are still untouched.
  auto bytes = announce_bytes_for(shared_->local_id, std::move(profile));
  if (!bytes) co_return tl::unexpected(std::move(bytes.error()));

  bool idle = false;
  // Of several concurrent starts, one turns false into true and begins the run; the others see
  // true and only refresh the announce.
  const bool begins_run = running_.compare_exchange_strong(idle, true);
  if (!begins_run) discovery_logger()->info("Discovery already running, retriggering announce burst");
  {
    // The new bytes are stored before a burst is requested or a task is spawned, so the sends that
    // follow find the new profile.
    auto lock = co_await shared_->announce_lock.write();
    shared_->announce_bytes = std::move(*bytes);
  }
  if (!begins_run) {
    request_burst(true);
    co_return Result<void>{};
  }

  // A fresh task group, and with it a fresh cancellation token: the tasks of
  // an earlier run were cancelled with its own token.
  std::shared_ptr<async::TaskGroup> previous;
  std::shared_ptr<async::TaskGroup> tasks;
  {
    // `stop` clears `running_` under this same mutex. If it ran after the exchange above, the
    // check reads false, no group is made, and `tasks` stays null. Without the second check the
    // start would spawn tasks that the earlier stop could no longer cancel.
    std::lock_guard lock(run_mutex_);
    if (running_) {
      // The old group is moved out before the reset below, which would otherwise drop the handle
      // needed to wait for its tasks.
      previous = std::move(run_->tasks);
      *run_ = Run{};
      run_->tasks = tasks = std::make_shared<async::TaskGroup>(executor_, "discovery");
    }
  }
  if (!tasks) co_return Result<void>{};  // a stop came first
  // The result of the wait is ignored: after at most two seconds the new run goes ahead. If the
  // old listener still holds the port by then, a failed bind is logged in `spawn_run` and the run
  // continues without a listener.
  if (previous) {
    // Its listener holds the port until it has ended.
    (void)co_await async::with_timeout(previous->close(), PREVIOUS_RUN_GRACE);
    previous.reset();
  }
  spawn_run(tasks);
  co_return Result<void>{};
}

void DiscoveryService::spawn_run(const std::shared_ptr<async::TaskGroup>& tasks) {
  const std::uint16_t wanted_port = shared_->config.listen_port;
  auto listener = discovery_detail::bind_listener_socket(executor_, wanted_port);
  std::optional<std::uint16_t> port;
  if (listener) {
    boost::system::error_code ec;
    // Asks the socket rather than the config, because a configured port of 0 lets the system
    // choose; `listener_port` then reports the real number.
    port = listener->local_endpoint(ec).port();
    discovery_logger()->info("Discovery listener bound to 0.0.0.0:{}", *port);
  } else {
    discovery_logger()->error(
        "Discovery listener FAILED to bind port {}: {}. Another instance may be running. Device will NOT be "
        "discoverable by others!",
        wanted_port, listener.error().display());
  }

  auto [burst_tx, burst_rx] = async::mpsc_channel<BurstRequest>(BURST_QUEUE);
  auto [peer_tx, peer_rx] = async::mpsc_channel<asio::ip::address_v4>(shared_->config.new_peer_queue);
  {
    std::lock_guard lock(run_mutex_);
    // While `start` waited for the old run, a `close` may have taken this group away or a later
    // start replaced it. The fields then belong to another run and must not be overwritten.
    if (run_->tasks == tasks) {
      run_->burst = burst_tx;
      run_->port = port;
    }
  }

  // The three announcer coroutines share ownership of one socket, and the common strand keeps them
  // from touching it at the same time.
  if (auto announcer = discovery_detail::open_announcer_socket(executor_)) {
    auto socket = std::make_shared<asio::ip::udp::socket>(std::move(*announcer));
    auto strand = asio::make_strand(executor_);
    tasks->spawn(strand, discovery_detail::run_bursts(shared_, socket, std::move(burst_rx)));
    tasks->spawn(strand, discovery_detail::run_announce_ticks(shared_, socket));
    // The listener is the one source of `peer_rx`, so without it there is nothing to answer.
    if (listener) tasks->spawn(strand, discovery_detail::run_answers(shared_, socket, std::move(peer_rx)));
  } else {
    // The run goes on hearing others; a later start tries again.
    discovery_logger()->error("Announcer error: {}", announcer.error().display());
    // Clearing `running_` lets a later `start` win the exchange and open the socket again. The
    // group stays in `run_`, so the listener and the cleaner spawned below can still be cancelled
    // by `stop`. Dropping the sender makes `request_burst` return early.
    std::lock_guard lock(run_mutex_);
    if (run_->tasks == tasks) {
      running_ = false;
      run_->burst.reset();
    }
  }
  if (listener) tasks->spawn(discovery_detail::run_listener(shared_, std::move(*listener), std::move(peer_tx)));
  tasks->spawn(discovery_detail::run_ttl_cleaner(shared_));
}

// Leaves the cancelled group in `run_`, because `close` or the next `start` needs it to wait for
// the tasks. Calling it twice, or before any start, is harmless.
void DiscoveryService::stop() {
  std::lock_guard lock(run_mutex_);
  if (run_->tasks) run_->tasks->cancel();
  run_->burst.reset();
  run_->port.reset();
  running_ = false;
}

asio::awaitable<void> DiscoveryService::close() {
  stop();
  std::shared_ptr<async::TaskGroup> tasks;
  {
    std::lock_guard lock(run_mutex_);
    // Moved out under the lock and awaited after it, since a `std::mutex` must not be held across
    // a suspension. A second `close` finds null and returns without waiting.
    tasks = std::move(run_->tasks);
  }
  if (tasks) co_await tasks->close();
}

bool DiscoveryService::is_running() const noexcept { return running_; }

std::optional<std::uint16_t> DiscoveryService::listener_port() const {
  std::lock_guard lock(run_mutex_);
  return run_->port;
}

void DiscoveryService::request_burst(bool log) {
  std::optional<async::MpscSender<BurstRequest>> sender;
  {
    std::lock_guard lock(run_mutex_);
    // Copies the sender so that the send happens outside the mutex; no sender means no run with a
    // working announcer.
    sender = run_->burst;
  }
  if (!sender) return;
  auto queued = sender->try_send(BurstRequest{});
  if (queued || !log) return;
  // A full queue loses nothing of use: the requests already waiting will cause bursts anyway.
  if (queued.error() == async::TrySendError::Full) {
    discovery_logger()->debug("burst already queued, skipping");
  } else {
    discovery_logger()->warn("burst channel closed (announcer exited?)");
  }
}

asio::awaitable<void> DiscoveryService::add_known_peer(std::string ip) {
  auto lock = co_await shared_->peers_lock.write();
  shared_->peers.add(std::move(ip));
}

asio::awaitable<void> DiscoveryService::mark_session_active(std::string device_id) {
  auto lock = co_await shared_->active_lock.write();
  shared_->active.insert(std::move(device_id));
}

asio::awaitable<void> DiscoveryService::mark_session_inactive(std::string device_id) {
  auto lock = co_await shared_->active_lock.write();
  shared_->active.erase(device_id);
}

asio::awaitable<void> DiscoveryService::register_device(DeviceInfo device) {
  if (device.id == shared_->local_id) co_return;
  UpsertResult result;
  {
    // Locks the table first, then the active set; code that took both in the opposite order could
    // deadlock with this. The upsert needs the active ids to apply its rules.
    auto table = co_await shared_->table_lock.write();
    auto active = co_await shared_->active_lock.read();
    result = shared_->table.upsert(device, shared_->now(), ChangeRule::Session, shared_->active);
    // Events go out while the table lock is held, so their order matches the order of table
    // changes and a concurrent `forget_device` cannot announce a loss before the discovery. When a
    // full table gives up an entry, its loss is sent before the newcomer.
    if (result.evicted) shared_->events.send(DiscoveryEvent{DiscoveryEvent::DeviceLost{*result.evicted}});
    if (result.kind != Upsert::Refreshed)
      shared_->events.send(DiscoveryEvent{DiscoveryEvent::DeviceDiscovered{device}});
  }
  // Logging waits until both locks are released and uses only the local result and `device`.
  switch (result.kind) {
    case Upsert::New:
      discovery_logger()->info("Registered device via TCP: {} ({})", utf8::debug_quoted(device.name),
                               utf8::debug_quoted(device.id));
      break;
    case Upsert::Changed:
      discovery_logger()->info("Device info updated via TCP: {} ({})", utf8::debug_quoted(device.name),
                               utf8::debug_quoted(device.id));
      break;
    case Upsert::Refreshed:
      discovery_logger()->debug("Refreshed last_seen for existing device via TCP: {}", utf8::debug_quoted(device.id));
      break;
  }
}

asio::awaitable<void> DiscoveryService::forget_device(std::string device_id) {
  auto table = co_await shared_->table_lock.write();
  // An id that is not in the table sends no event, so a repeated farewell is reported once.
  if (shared_->table.remove(device_id)) {
    shared_->events.send(DiscoveryEvent{DiscoveryEvent::DeviceLost{std::move(device_id)}});
  }
}

asio::awaitable<void> DiscoveryService::set_announced_profile(std::string name, std::optional<std::string> nickname,
                                                              std::optional<std::string> avatar) {
  {
    auto lock = co_await shared_->announce_lock.write();
    // Reads the current announce back from its bytes, so id, platform, port and fingerprint carry
    // over without a second copy of the profile. The write lock spans the read and the
    // replacement, which keeps two updates from losing one another. If parsing or encoding fails,
    // the old bytes stay.
    if (auto packet = AnnouncePacket::parse(shared_->announce_bytes)) {
      packet->name = std::move(name);
      packet->nickname = std::move(nickname);
      packet->avatar = std::move(avatar);
      if (auto bytes = build_announce_bytes(*packet)) shared_->announce_bytes = std::move(*bytes);
    }
  }
  // Asked for after the lock is released, so the announcer can read the new bytes at once. Having
  // no run is normal here and passes silently.
  request_burst(false);
}

asio::awaitable<std::vector<DeviceInfo>> DiscoveryService::get_devices() const {
  auto lock = co_await shared_->table_lock.read();
  co_return shared_->table.devices();
}

}  // namespace varrowick
