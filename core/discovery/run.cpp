/*
 * Announces this device over UDP and turns the datagrams heard from others into device events.
 * Long-running coroutines work on one `Shared` object: the listener reads a datagram, looks up the
 * fingerprint pinned for its id, applies it to the tables under their locks and queues the address
 * of a new device. `run_answers` empties that queue and sends the announce straight back. Bursts
 * and timed ticks send the same announce bytes to the broadcast targets and, on some passes, to
 * known peers on a local subnet, while a cleaner drops devices that fell silent.
 */
#include "core/discovery/run.hpp"

#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/timeout.hpp"
#include "core/db/database.hpp"
#include "core/discovery/netif.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace varrowick::discovery_detail {

namespace {

namespace ip = asio::ip;

// Receive errors are logged at the first and then at every 60th in a row.
constexpr std::uint32_t RECEIVE_ERROR_LOG_EVERY = 60;

std::shared_ptr<spdlog::logger> run_logger() {
  // Initialised on the first call, so the logger is fetched at first use and not during static
  // initialisation; later calls return the same one.
  static const auto instance = log::get("varrowick_core::discovery");
  return instance;
}

// ["192.168.1.255:42424", "255.255.255.255:42424"]
template <class Range>
std::string list_form(const Range& items) {
  std::vector<std::string> quoted;
  // Items are quoted but not escaped, which is enough for the address texts passed in here.
  for (const auto& item : items) quoted.push_back(fmt::format("\"{}\"", item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Asked for afresh on every pass, not kept between passes. A configured function replaces the
// interface look-up altogether and must set the ports itself, because only looked-up addresses get
// `announce_port` here.
std::vector<udp::endpoint> broadcast_targets(const DiscoveryConfig& config) {
  if (config.broadcast_targets) return config.broadcast_targets();
  auto targets = get_broadcast_addresses();
  for (auto& target : targets) target.port(config.announce_port);
  return targets;
}

// The `error_code` overload keeps a failed send from throwing, so one unreachable target can end
// neither the loop over the remaining targets nor the calling coroutine.
void send_quietly(udp::socket& socket, std::span<const std::uint8_t> bytes, const udp::endpoint& target) {
  boost::system::error_code ignored;
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), target, 0, ignored);
}

// The light pass, used on ticks without unicast: it reads no peer list, looks up no subnets and
// takes no lock.
void broadcast_once(udp::socket& socket, std::span<const std::uint8_t> bytes, const DiscoveryConfig& config) {
  for (const auto& target : broadcast_targets(config)) send_quietly(socket, bytes, target);
}

// One announce pass: every broadcast target, then every known peer on a
// local subnet.
asio::awaitable<void> send_announce(Shared& shared, udp::socket& socket, std::span<const std::uint8_t> bytes,
                                    bool log_targets) {
  const auto targets = broadcast_targets(shared.config);
  if (log_targets) {
    std::vector<std::string> texts;
    for (const auto& target : targets)
      texts.push_back(fmt::format("{}:{}", target.address().to_string(), target.port()));
    run_logger()->info("Discovery broadcast targets: {}", list_form(texts));
  }
  for (const auto& target : targets) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), target, 0, ec);
    // A failed target is only logged and the loop goes on, so the remaining targets are still
    // served.
    if (ec) run_logger()->debug("Broadcast to {} failed: {}", target.address().to_string(), ec.message());
  }

  std::vector<std::string> peers;
  {
    // The list is copied so that the lock is gone before the subnet look-up and the sends. A peer
    // added meanwhile waits for the next unicast pass.
    auto lock = co_await shared.peers_lock.read();
    peers = shared.peers.entries();
  }
  if (peers.empty()) co_return;
  // Fetched once and reused for the whole loop, instead of one look-up per peer.
  const auto subnets = get_local_subnets();
  std::vector<ip::address_v4> unicast;
  for (const auto& peer : peers) {
    boost::system::error_code ec;
    const auto address = ip::make_address_v4(peer, ec);
    // Peers are stored as text, so an entry that does not parse as IPv4 is passed over here just
    // like one on another subnet.
    if (!ec && is_on_local_subnet(address, subnets)) unicast.push_back(address);
  }
  if (log_targets) {
    std::vector<std::string> texts;
    for (const auto& address : unicast) texts.push_back(address.to_string());
    run_logger()->info("Discovery unicast targets (same subnet): {}", list_form(texts));
    // `unicast` gets at most one address per peer, so the subtraction cannot wrap below zero.
    if (peers.size() > unicast.size()) {
      run_logger()->info("Skipped {} peer IPs on other subnets", peers.size() - unicast.size());
    }
  }
  for (const auto& address : unicast) send_quietly(socket, bytes, udp::endpoint(address, shared.config.announce_port));
}

// Pauses lie between passes only: 3 sends make 2 gaps, and a count of 0 sends nothing.
asio::awaitable<void> burst(Shared& shared, udp::socket& socket) {
  for (unsigned i = 0; i < shared.config.burst_sends; ++i) {
    // Copied again for each pass, so an announce replaced during the burst goes out from the next
    // pass on. Only the first pass logs its targets, which keeps a burst to one set of log lines.
    const auto bytes = co_await shared.announce_copy();
    co_await send_announce(shared, socket, bytes, i == 0);
    if (i + 1 < shared.config.burst_sends) co_await async::sleep_for(shared.config.burst_gap);
  }
}

// The fingerprint pinned for `device_id`, looked up on the blocking pool.
asio::awaitable<Result<std::optional<std::string>>> pinned_fingerprint(const Shared& shared, std::string device_id) {
  // Without a database nothing counts as pinned, and the empty optional makes `apply_announce`
  // accept whatever fingerprint was announced.
  if (!shared.pins) co_return std::optional<std::string>{};
  // The lambda owns the id and a share of the database, so the work on the pool does not lean on
  // this coroutine's frame.
  auto lookup = [pins = shared.pins, id = std::move(device_id)] { return pins->get_trusted_fingerprint(id); };
  co_return co_await async::run_blocking(shared.blocking, std::move(lookup));
}

// The order of the steps matters. Reading comes first, so malformed datagrams and this device's
// own announces cost no database call. The pin look-up follows with no lock held, and only then
// are the tables changed and the events sent in one locked step. The outcome is logged and the
// answer queued after the locks are released.
asio::awaitable<void> handle_datagram(Shared& shared, std::span<const std::uint8_t> datagram, ip::address_v4 source,
                                      const async::MpscSender<ip::address_v4>& new_peers) {
  auto device = read_announce(datagram, source, shared.local_id);
  if (!device) co_return;
  auto pinned = co_await pinned_fingerprint(shared, device->id);
  // A failed look-up is not treated as "no pin": that would let a database error admit a pinned id
  // under a different fingerprint. The device gets another chance with its next announce.
  if (!pinned) {
    run_logger()->debug("Announce ignored, pin look-up failed: id={} error={}", utf8::debug_quoted(device->id),
                        pinned.error().display());
    co_return;
  }

  AnnounceOutcome outcome;
  {
    auto table = co_await shared.table_lock.write();
    // A read lock is enough, since the sessions are only consulted when a full table has to choose
    // whom to drop; the other two structures are modified and need write locks.
    auto active = co_await shared.active_lock.read();
    auto peers = co_await shared.peers_lock.write();
    outcome = apply_announce(*device, *pinned, shared.now(), shared.table, shared.peers, shared.active);
    // Sent under the table lock, so that events come in the order of the
    // table's changes (sending never waits).
    if (outcome.evicted) {
      run_logger()->debug("Device table full, dropped the longest silent device: {}",
                          utf8::debug_quoted(*outcome.evicted));
      // The loss is sent before the discovery that caused it, matching the table, where the old
      // entry is erased before the new one goes in.
      shared.events.send(DiscoveryEvent{DiscoveryEvent::DeviceLost{*outcome.evicted}});
    }
    // A pin mismatch left the tables untouched, and a refresh has nothing to report, so neither
    // sends an event.
    if (outcome.kind == AnnounceOutcome::Kind::New || outcome.kind == AnnounceOutcome::Kind::Changed) {
      shared.events.send(DiscoveryEvent{DiscoveryEvent::DeviceDiscovered{*device}});
    }
  }

  switch (outcome.kind) {
    case AnnounceOutcome::Kind::PinMismatch:
      run_logger()->debug("Announce ignored, fingerprint differs from the pinned one: id={} from={}",
                          utf8::debug_quoted(device->id), device->ip);
      break;
    case AnnounceOutcome::Kind::New:
      run_logger()->info("Discovered new device: {} ({}) at {}", utf8::debug_quoted(device->name),
                         utf8::debug_quoted(device->id), device->ip);
      // A full queue skips the answer; the periodic announce follows anyway.
      (void)new_peers.try_send(source);
      break;
    case AnnounceOutcome::Kind::Changed:
      run_logger()->info("Device info updated: {} ({})", utf8::debug_quoted(device->name),
                         utf8::debug_quoted(device->id));
      break;
    case AnnounceOutcome::Kind::Refreshed:
      break;
  }
}

}  // namespace

// Members are initialised in the order the struct declares them. `config` must stay declared
// before `table` and `peers`, because both take their caps from it.
Shared::Shared(std::string id, DiscoveryConfig cfg, async::BlockingExecutor pool, std::shared_ptr<const Database> db)
    : local_id(std::move(id)),
      config(std::move(cfg)),
      blocking(std::move(pool)),
      pins(std::move(db)),
      // The first receiver goes at once: events sent before anyone
      // subscribed are dropped.
      events(async::broadcast_channel<DiscoveryEvent>(DISCOVERY_EVENT_CAPACITY).first),
      table(config.device_table_cap),
      peers(config.known_peers_cap) {}

// A configured clock governs the instants in the device table only. Timers, sleeps and the answer
// rate limit in this namespace do not go through it.
DiscoveryInstant Shared::now() const { return config.clock ? config.clock() : DiscoveryClock::now(); }

// The copy is made while the read lock is held, and the lock ends with this coroutine. Callers can
// therefore send at leisure, and replacing the announce does not disturb bytes already being sent.
asio::awaitable<std::vector<std::uint8_t>> Shared::announce_copy() {
  auto lock = co_await announce_lock.read();
  co_return announce_bytes;
}

Result<udp::socket> bind_listener_socket(const asio::any_io_executor& executor, std::uint16_t port) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  if (socket.open(udp::v4(), ec); ec) return fail(VarrowickError::io(ec, "open discovery socket"));
  // This has to precede `bind`, since the option decides whether binding to a port already in use
  // can succeed.
  if (socket.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return fail(VarrowickError::io(ec, "SO_REUSEADDR"));
  }
  if (socket.set_option(asio::socket_base::broadcast(true), ec); ec)
    return fail(VarrowickError::io(ec, "SO_BROADCAST"));
  if (socket.bind(udp::endpoint(ip::address_v4::any(), port), ec); ec) return fail(VarrowickError::io(ec));
  return socket;
}

Result<udp::socket> open_announcer_socket(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  if (socket.open(udp::v4(), ec); ec) return fail(VarrowickError::io(ec, "open announcer socket"));
  // Port 0 lets the system choose a free port, so the announcer does not compete with the
  // listener. The source port need not be known to others: answers go to `announce_port` at the
  // sender's address.
  if (socket.bind(udp::endpoint(ip::address_v4::any(), 0), ec); ec) return fail(VarrowickError::io(ec, "bind"));
  if (socket.set_option(asio::socket_base::broadcast(true), ec); ec)
    return fail(VarrowickError::io(ec, "SO_BROADCAST"));
  // Applies to the synchronous `send_to` calls as well: they then report would_block as an error,
  // which the senders log or drop.
  if (socket.non_blocking(true, ec); ec) return fail(VarrowickError::io(ec, "non-blocking"));
  return socket;
}

// The first burst goes out before any request is awaited. Requests queued during a burst are
// served one after another, each with a full burst, and an empty result from `receive` ends the
// task.
asio::awaitable<void> run_bursts(std::shared_ptr<Shared> shared, std::shared_ptr<udp::socket> socket,
                                 async::MpscReceiver<BurstRequest> requests) {
  run_logger()->info("Discovery announcer started");
  co_await burst(*shared, *socket);
  for (;;) {
    // (Not `while (co_await requests.receive())`: g++ 12 miscompiles a bare
    // co_await condition that uses a coroutine parameter.)
    auto request = co_await requests.receive();
    if (!request) co_return;
    run_logger()->info("Discovery restart burst triggered");
    co_await burst(*shared, *socket);
  }
}

asio::awaitable<void> run_announce_ticks(std::shared_ptr<Shared> shared, std::shared_ptr<udp::socket> socket) {
  const auto interval = std::chrono::duration_cast<DiscoveryClock::duration>(shared->config.announce_interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Fixed rate: each deadline follows the previous one, whatever else the
  // announcer did meanwhile. After a stall (a sleeping machine) the missed
  // ticks are skipped, not sent in a volley.
  auto deadline = std::chrono::steady_clock::now() + interval;
  // The first tick comes one whole interval after the start, and `tick` counts each pass whether
  // or not it includes unicast.
  for (std::uint64_t tick = 0;; ++tick) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    deadline += interval;
    // With a 5 s interval and a deadline at 10 s, waking at 12 s leaves the next deadline at 15 s,
    // so lateness does not add up. Waking at 27 s finds 15 s already past and moves the deadline
    // to 32 s.
    if (const auto now = std::chrono::steady_clock::now(); deadline <= now) deadline = now + interval;

    const auto bytes = co_await shared->announce_copy();
    std::size_t known = 0;
    {
      auto lock = co_await shared->peers_lock.read();
      known = shared->peers.size();
    }
    // With 15 known peers, ticks 0, 3 and 6 go to broadcast and unicast targets, while ticks 1, 2,
    // 4 and 5 are broadcast only.
    if (is_unicast_tick(known, tick)) {
      co_await send_announce(*shared, *socket, bytes, false);
    } else {
      broadcast_once(*socket, bytes, shared->config);
    }
  }
}

asio::awaitable<void> run_answers(std::shared_ptr<Shared> shared, std::shared_ptr<udp::socket> socket,
                                  async::MpscReceiver<ip::address_v4> new_peers) {
  // The bucket belongs to this coroutine alone, so it needs no lock, and it starts full each time
  // the task starts.
  TokenBucket limit(shared->config.answer_burst,
                    std::chrono::duration_cast<DiscoveryClock::duration>(shared->config.answer_refill),
                    std::chrono::steady_clock::now());
  for (;;) {
    auto address = co_await new_peers.receive();
    if (!address) co_return;
    // The rate limit first, so that a flood costs no interface look-ups.
    if (!limit.try_take(std::chrono::steady_clock::now())) {
      run_logger()->debug("Unicast answer skipped, rate limit reached: {}", address->to_string());
      continue;
    }
    // Only the LAN gets answers: a forged source address elsewhere must not
    // make this device send datagrams to it.
    if (!is_on_local_subnet(*address)) {
      run_logger()->debug("Unicast answer skipped, not on a local subnet: {}", address->to_string());
      continue;
    }
    // Fetched when the answer is sent, not when it was queued, so a waiting peer gets the current
    // announce.
    const auto bytes = co_await shared->announce_copy();
    send_quietly(*socket, bytes, udp::endpoint(*address, shared->config.announce_port));
  }
}

asio::awaitable<void> run_listener(std::shared_ptr<Shared> shared, udp::socket socket,
                                   async::MpscSender<ip::address_v4> new_peers) {
  // One buffer serves all datagrams. `handle_datagram` works on a span into it and is awaited to
  // its end before the next receive overwrites the bytes, so datagrams are handled strictly one at
  // a time. Running it in parallel would need a buffer per datagram.
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_LEN);
  std::uint32_t errors = 0;
  udp::endpoint source;
  for (;;) {
    auto [ec, length] =
        co_await socket.async_receive_from(asio::buffer(buffer), source, asio::as_tuple(asio::use_awaitable));
    // Cancellation arrives as this error and not as an exception because of `as_tuple`; it ends
    // the task without a warning or a pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // The count stops at its maximum. Wrapping to 0 would make a later error in the same run
      // look like the first.
      if (errors < std::numeric_limits<std::uint32_t>::max()) ++errors;
      if (errors == 1 || errors % RECEIVE_ERROR_LOG_EVERY == 0) {
        run_logger()->warn("Discovery recv error (count={}): {}", errors, ec.message());
      }
      // Without the pause, a socket that fails at once every time would keep this loop spinning.
      co_await async::sleep_for(shared->config.receive_error_pause);
      continue;
    }
    errors = 0;
    // Must come before `to_v4`, which throws for an address that is not IPv4.
    if (!source.address().is_v4()) continue;
    co_await handle_datagram(*shared, std::span<const std::uint8_t>(buffer.data(), length), source.address().to_v4(),
                             new_peers);
  }
}

// Devices are checked once per `expiry_period`, so one may outlive its limit by up to about that
// long: with a 30 s limit and a 5 s period it goes between 30 and 35 s of silence. The locks are
// taken after the sleep and released at the end of each round. Known peers are not touched, so an
// expired device's address can still get unicast announces.
asio::awaitable<void> run_ttl_cleaner(std::shared_ptr<Shared> shared) {
  const auto ttl = std::chrono::duration_cast<DiscoveryClock::duration>(shared->config.device_ttl);
  for (;;) {
    co_await async::sleep_for(shared->config.expiry_period);
    auto table = co_await shared->table_lock.write();
    auto active = co_await shared->active_lock.read();
    for (auto& id : shared->table.expire(shared->now(), ttl, shared->active)) {
      shared->events.send(DiscoveryEvent{DiscoveryEvent::DeviceLost{std::move(id)}});
    }
  }
}

}  // namespace varrowick::discovery_detail
