#pragma once
// LAN discovery: devices on one network find each other by UDP announces,
// without a server.
//
// `DiscoveryService` holds what discovery knows (the device table, the known
// peer addresses, the device ids with a live session, the current announce
// bytes) and the `DiscoveryEvent` broadcast. `start` begins a run of tasks,
// all children of one TaskGroup with a fresh cancellation token per run:
//
//   announcer  three coroutines on one strand sharing one UDP socket
//              (0.0.0.0:0, broadcast): a burst of announces at the start of
//              the run and on request; a periodic announce on a fixed-rate
//              timer (work in between cannot postpone it), by broadcast and,
//              thinned as the set grows, by unicast to known peers on a local
//              subnet; and an immediate unicast answer to the address of a
//              newly heard device, only on a local subnet and rate-limited.
//   listener   receives announces on the discovery port (SO_REUSEADDR,
//              SO_BROADCAST), checks the fingerprint pin of each announced id
//              on the blocking pool, and updates the device table and the
//              known peers (rules in core/discovery/tables.hpp).
//   expiry     drops devices silent for longer than the TTL that have no live
//              session, with a DeviceLost event each.
//
// Everything a peer can make grow is bounded: the device table and the known
// peers by their caps, the listener-to-announcer queue of new addresses by
// its capacity (full: the answer is skipped, the periodic announce still
// reaches the peer), the receive buffer by its length.
//
// `stop` cancels the run and keeps the tables; `close` also waits for its
// tasks. A start after a stop begins a new run (it first waits for the old
// run's tasks, so the port is free again); a start while running only
// refreshes the announce bytes and asks for a burst.
//
// Threads: every member may be called from any thread or task; the
// coroutine members run on the caller's executor, which must be a strand when
// the context has several threads (Runtime::spawn and TaskGroup give one).
// Tasks hold shared handles to the state, never the service; still, owners
// should `co_await close()` before destroying the service from a runtime
// thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/broadcast.hpp"
#include "core/discovery/netif.hpp"
#include "core/discovery/tables.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace varrowick {

class Database;

namespace async {
class Runtime;
class TaskGroup;
}  // namespace async

// What the event broadcast carries; every receiver gets its own copy.
struct DiscoveryEvent {
  // A device entered the table, or its entry changed.
  struct DeviceDiscovered {
    DeviceInfo device;
  };
  // The device expired, or was dropped from a full table.
  struct DeviceLost {
    std::string device_id;
  };

  std::variant<DeviceDiscovered, DeviceLost> event;
};

inline constexpr std::size_t DISCOVERY_EVENT_CAPACITY = 1024;

// The timings and bounds of discovery. The defaults are the protocol's;
// tests use other ports (0: any free one) and short intervals.
struct DiscoveryConfig {
  // Port the listener binds; 0 lets the system choose (see `listener_port`).
  std::uint16_t listen_port = DISCOVERY_PORT;
  // Destination port of every announce, broadcast and unicast.
  std::uint16_t announce_port = DISCOVERY_PORT;
  std::chrono::milliseconds announce_interval{2000};
  // Sends per burst, and the pause between two of them.
  unsigned burst_sends = 3;
  std::chrono::milliseconds burst_gap{300};
  std::chrono::milliseconds expiry_period{5000};
  // A device silent for longer than this (strictly) expires.
  std::chrono::milliseconds device_ttl{15000};
  // Pause of the listener after a receive error.
  std::chrono::milliseconds receive_error_pause{1000};
  std::size_t device_table_cap = DEVICE_TABLE_CAP;
  std::size_t known_peers_cap = KNOWN_PEERS_CAP;
  // Newly heard addresses waiting for their unicast answer.
  std::size_t new_peer_queue = 16;
  // Unicast answers: at most `answer_burst` at once, one more per
  // `answer_refill`.
  std::size_t answer_burst = 8;
  std::chrono::milliseconds answer_refill{250};
  // Where broadcasts go; empty: `get_broadcast_addresses()` with
  // `announce_port`, read afresh for every announce.
  std::function<std::vector<boost::asio::ip::udp::endpoint>()> broadcast_targets;
  // The clock of first_seen, last_seen and expiry; empty: the steady clock.
  // (Timers and the answer rate limit always run on the steady clock.)
  std::function<DiscoveryInstant()> clock;
};

// This device as it announces itself.
struct LocalProfile {
  std::string name;
  Platform platform = Platform::Linux;
  std::uint16_t port = 0;  // TCP session port
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
};

namespace discovery_detail {
struct Shared;
}

class DiscoveryService {
 public:
  // `executor` runs the tasks (each on a strand of its own); `blocking` runs
  // the pin look-ups in `pins`. Without `pins` announces are not checked
  // against pinned fingerprints.
  DiscoveryService(std::string local_id, boost::asio::any_io_executor executor, async::BlockingExecutor blocking,
                   DiscoveryConfig config = {}, std::shared_ptr<const Database> pins = nullptr);
  // The runtime's io_context and blocking pool.
  DiscoveryService(std::string local_id, async::Runtime& runtime, DiscoveryConfig config = {},
                   std::shared_ptr<const Database> pins = nullptr);
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;
  // Stops the run (see the note above on waiting for it).
  ~DiscoveryService();

  [[nodiscard]] const std::string& local_id() const noexcept;

  // A new receiver of the events sent from now on (capacity 1024; a reader
  // that falls further behind gets a Lagged notice).
  [[nodiscard]] async::BroadcastReceiver<DiscoveryEvent> subscribe() const;

  // Builds the announce from `profile` and begins a run, or, while running,
  // refreshes the announce and asks for a burst. Fails only when the
  // announce cannot be encoded (error::Json), changing nothing. A listener
  // that cannot bind is logged and the run goes on without it.
  [[nodiscard]] boost::asio::awaitable<Result<void>> start(LocalProfile profile);
  // Cancels the run's tasks at once, without waiting; the tables stay.
  void stop();
  // Stops and waits until the run's tasks have ended.
  [[nodiscard]] boost::asio::awaitable<void> close();
  [[nodiscard]] bool is_running() const noexcept;
  // The port the current run's listener is bound to.
  [[nodiscard]] std::optional<std::uint16_t> listener_port() const;

  // Adds a peer address for unicast announces; a full set drops the address
  // added longest ago. Nothing is validated here: addresses that are not
  // IPv4 on a local subnet are simply never sent to.
  [[nodiscard]] boost::asio::awaitable<void> add_known_peer(std::string ip);
  // Device ids with a live session do not expire.
  [[nodiscard]] boost::asio::awaitable<void> mark_session_active(std::string device_id);
  [[nodiscard]] boost::asio::awaitable<void> mark_session_inactive(std::string device_id);
  // A device learned over a session (trusted by its TLS handshake): inserted
  // or refreshed, with a DeviceDiscovered event when new or changed (name,
  // nickname, avatar, ip or port). The local id is ignored.
  [[nodiscard]] boost::asio::awaitable<void> register_device(DeviceInfo device);
  // Drops the device from the table (a peer that announced its shutdown),
  // with a DeviceLost event when it was there.
  [[nodiscard]] boost::asio::awaitable<void> forget_device(std::string device_id);
  // Replaces name, nickname and avatar in the announce together (so a
  // cleared nickname can give the name back its default), drops the avatar
  // when the announce would exceed ANNOUNCE_MAX_LEN, and asks for a burst.
  // Before the first start there is no announce to change.
  [[nodiscard]] boost::asio::awaitable<void> set_announced_profile(std::string name,
                                                                   std::optional<std::string> nickname,
                                                                   std::optional<std::string> avatar);
  // Every device in the table, in no particular order.
  [[nodiscard]] boost::asio::awaitable<std::vector<DeviceInfo>> get_devices() const;

 private:
  struct Run;

  // Queues one burst request without waiting; `log` says whether a full or
  // closed queue is logged.
  void request_burst(bool log);
  // Binds the sockets of a new run and spawns its tasks into `tasks`.
  void spawn_run(const std::shared_ptr<async::TaskGroup>& tasks);

  std::shared_ptr<discovery_detail::Shared> shared_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> running_{false};
  // Guards `run_`; never held across a co_await.
  mutable std::mutex run_mutex_;
  std::unique_ptr<Run> run_;
};

}  // namespace varrowick
