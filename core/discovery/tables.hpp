#pragma once
// The plain state of discovery and the rules that change it, free of sockets,
// locks and clocks so that every rule can be driven directly with bytes, a
// source address and an instant.
//
// - `DeviceTable`: the devices heard from, keyed by device id, with the
//   instants they were first and last heard. Bounded: a full table makes room
//   for a new id by dropping the device silent for longest (devices with a
//   live session are kept while another can go), so a flood of forged ids
//   cannot grow it.
// - `KnownPeers`: the peer addresses that also get announces by unicast.
//   Bounded the same way on every path that inserts (callers and listener):
//   a full set drops the address inserted longest ago.
// - `read_announce` and `apply_announce`: what the listener does with one
//   datagram. Reading is pure; applying changes the tables. Between the two
//   the listener looks up the fingerprint pinned for the device id (a
//   database call, made off the network threads), and an announce that
//   claims a pinned device with another fingerprint changes nothing, so a
//   forged packet cannot point a known device at another address.
// - `TokenBucket`: the rate limit of the immediate unicast answers.
//
// Owners: the discovery service keeps each table behind its own async
// read-write lock (device table before known peers or active sessions); these
// classes are not synchronised themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <tl/expected.hpp>

#include "core/types.hpp"

namespace varrowick {

// The clock of discovery's first-seen and last-seen instants.
using DiscoveryClock = std::chrono::steady_clock;
using DiscoveryInstant = DiscoveryClock::time_point;

// Most peer addresses that get unicast announces.
inline constexpr std::size_t KNOWN_PEERS_CAP = 30;
// Most devices the table keeps. Far above any real LAN; a bound for floods.
inline constexpr std::size_t DEVICE_TABLE_CAP = 512;

// Device ids with a live session: never expired, evicted only as a last
// resort.
using ActiveSessions = std::set<std::string, std::less<>>;

struct DeviceEntry {
  DeviceInfo info;
  DiscoveryInstant first_seen;
  DiscoveryInstant last_seen;
};

// Which differences make a stored device "changed" (worth an event).
enum class ChangeRule : std::uint8_t {
  // Heard by announce: name, nickname, avatar, ip. A new port alone is
  // stored silently.
  Announce,
  // Learned over a session: name, nickname, avatar, ip and port.
  Session,
};

enum class Upsert : std::uint8_t {
  New,        // the id entered the table
  Changed,    // a field of the rule differs
  Refreshed,  // only last_seen (and fields outside the rule) moved
};

struct UpsertResult {
  Upsert kind = Upsert::New;
  // The id dropped to make room for a new one.
  std::optional<std::string> evicted;
};

class DeviceTable {
 public:
  explicit DeviceTable(std::size_t cap = DEVICE_TABLE_CAP);

  // Stores `info` under its id with last_seen = `now`, keeping first_seen of
  // an existing entry.
  UpsertResult upsert(const DeviceInfo& info, DiscoveryInstant now, ChangeRule rule, const ActiveSessions& active);

  // Removes every entry without a live session whose last_seen lies more
  // than `ttl` before `now` (an age of exactly `ttl` stays); returns the ids.
  [[nodiscard]] std::vector<std::string> expire(DiscoveryInstant now, DiscoveryClock::duration ttl,
                                                const ActiveSessions& active);

  // Removes the entry; false when there was none.
  bool remove(std::string_view id);

  [[nodiscard]] std::vector<DeviceInfo> devices() const;
  [[nodiscard]] const DeviceEntry* find(std::string_view id) const;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::size_t cap_;
  std::map<std::string, DeviceEntry, std::less<>> entries_;
};

class KnownPeers {
 public:
  explicit KnownPeers(std::size_t cap = KNOWN_PEERS_CAP);

  // Inserts `ip` (no change when present); a full set first drops the
  // address inserted longest ago.
  void add(std::string ip);

  [[nodiscard]] bool contains(std::string_view ip) const;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // In insertion order.
  [[nodiscard]] const std::vector<std::string>& entries() const noexcept { return entries_; }

 private:
  std::size_t cap_;
  std::vector<std::string> entries_;  // at most KNOWN_PEERS_CAP: a scan is cheaper than an index
};

// Why a datagram is not a device.
enum class AnnounceDrop : std::uint8_t {
  Malformed,    // not an announce
  OwnAnnounce,  // this device's own (looped back, or from another address)
};

// The device a datagram from `source` describes: id, name, port, fingerprint,
// nickname and avatar from the packet, the platform by `parse_platform`, the
// source address as `ip`.
[[nodiscard]] tl::expected<DeviceInfo, AnnounceDrop> read_announce(std::span<const std::uint8_t> datagram,
                                                                   boost::asio::ip::address_v4 source,
                                                                   std::string_view local_id);

struct AnnounceOutcome {
  enum class Kind : std::uint8_t {
    PinMismatch,  // the id is pinned to another fingerprint: nothing changed
    New,
    Changed,
    Refreshed,
  };
  Kind kind = Kind::New;
  std::optional<std::string> evicted;  // see UpsertResult
};

// Applies one announced device: unless `pinned` names another fingerprint,
// upserts it by the announce rule and adds its address to the known peers.
[[nodiscard]] AnnounceOutcome apply_announce(const DeviceInfo& device, const std::optional<std::string>& pinned,
                                             DiscoveryInstant now, DeviceTable& table, KnownPeers& peers,
                                             const ActiveSessions& active);

// Whether a periodic announce also goes by unicast to the known peers: every
// tick up to 10 peers, every third up to 20, every fifth beyond.
[[nodiscard]] bool is_unicast_tick(std::size_t known_peers, std::uint64_t tick);

// At most `burst` admissions at once, refilled by one per `refill`.
class TokenBucket {
 public:
  TokenBucket(std::size_t burst, DiscoveryClock::duration refill, DiscoveryInstant now);

  [[nodiscard]] bool try_take(DiscoveryInstant now);

 private:
  std::size_t burst_;
  DiscoveryClock::duration refill_;
  std::size_t tokens_;
  DiscoveryInstant refilled_at_;
};

}  // namespace varrowick
