#pragma once
// The tasks of one discovery run and the state they share with the service.
// Internal to core/discovery: the service (discovery.cpp) creates the sockets
// and channels and spawns these coroutines into the run's TaskGroup, which
// cancels them; each ends at its next wait once cancelled.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/async/blocking.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/rwlock.hpp"
#include "core/discovery/discovery.hpp"
#include "core/discovery/tables.hpp"
#include "core/error.hpp"

namespace varrowick::discovery_detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The 4096-byte receive buffer holds any announce; a longer datagram is cut
// by the socket and then fails to read.
inline constexpr std::size_t RECEIVE_BUFFER_LEN = 4096;

struct BurstRequest {};

// Owned jointly by the service and the tasks of its runs; outlives both.
struct Shared {
  Shared(std::string id, DiscoveryConfig cfg, async::BlockingExecutor pool, std::shared_ptr<const Database> db);

  const std::string local_id;
  const DiscoveryConfig config;
  const async::BlockingExecutor blocking;
  const std::shared_ptr<const Database> pins;
  const async::BroadcastSender<DiscoveryEvent> events;

  // Lock order: table_lock, then active_lock, then peers_lock; every other
  // holder takes one of them alone. None is held across network I/O or a
  // database call.
  async::AsyncRwLock table_lock;
  DeviceTable table;
  async::AsyncRwLock active_lock;
  ActiveSessions active;
  async::AsyncRwLock peers_lock;
  KnownPeers peers;
  async::AsyncRwLock announce_lock;
  std::vector<std::uint8_t> announce_bytes;  // empty until the first start

  [[nodiscard]] DiscoveryInstant now() const;
  [[nodiscard]] asio::awaitable<std::vector<std::uint8_t>> announce_copy();
};

// The listener's socket: 0.0.0.0:`port`, SO_REUSEADDR and SO_BROADCAST.
[[nodiscard]] Result<udp::socket> bind_listener_socket(const asio::any_io_executor& executor, std::uint16_t port);
// The announcer's socket: 0.0.0.0:0, SO_BROADCAST, non-blocking sends (a
// full send buffer drops the datagram rather than stalling the strand).
[[nodiscard]] Result<udp::socket> open_announcer_socket(const asio::any_io_executor& executor);

// Announcer parts; all three must run on one strand, as they share `socket`.
asio::awaitable<void> run_bursts(std::shared_ptr<Shared> shared, std::shared_ptr<udp::socket> socket,
                                 async::MpscReceiver<BurstRequest> requests);
asio::awaitable<void> run_announce_ticks(std::shared_ptr<Shared> shared, std::shared_ptr<udp::socket> socket);
asio::awaitable<void> run_answers(std::shared_ptr<Shared> shared, std::shared_ptr<udp::socket> socket,
                                  async::MpscReceiver<asio::ip::address_v4> new_peers);

asio::awaitable<void> run_listener(std::shared_ptr<Shared> shared, udp::socket socket,
                                   async::MpscSender<asio::ip::address_v4> new_peers);

asio::awaitable<void> run_ttl_cleaner(std::shared_ptr<Shared> shared);

}  // namespace varrowick::discovery_detail
