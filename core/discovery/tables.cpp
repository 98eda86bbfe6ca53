/*
 * Decides what an announce does to the remembered devices, and how often peers are addressed
 * directly. `read_announce` makes a device of the bytes, and `apply_announce` checks it against
 * the pinned fingerprint before handing it to `DeviceTable::upsert` and `KnownPeers::add`.
 * `expire` later removes what fell silent. Time comes in as an argument, so results depend only on
 * the inputs and the stored state.
 */
#include "core/discovery/tables.hpp"

#include <algorithm>
#include <utility>

#include "core/discovery/announce.hpp"

namespace varrowick {

namespace {

// Platform and fingerprint are compared under neither rule: a change in them alone is stored, but
// counts as a refresh.
bool differs(const DeviceInfo& stored, const DeviceInfo& heard, ChangeRule rule) {
  if (stored.name != heard.name || stored.nickname != heard.nickname || stored.avatar != heard.avatar ||
      stored.ip != heard.ip) {
    return true;
  }
  return rule == ChangeRule::Session && stored.port != heard.port;
}

}  // namespace

// A cap of 0 is raised to 1, so a full table has at least one entry and the eviction in `upsert`
// finds a victim.
DeviceTable::DeviceTable(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

UpsertResult DeviceTable::upsert(const DeviceInfo& info, DiscoveryInstant now, ChangeRule rule,
                                 const ActiveSessions& active) {
  if (auto it = entries_.find(info.id); it != entries_.end()) {
    // Compared before the assignment below overwrites the stored fields.
    const Upsert kind = differs(it->second.info, info, rule) ? Upsert::Changed : Upsert::Refreshed;
    it->second.info = info;
    it->second.last_seen = now;
    return {kind, std::nullopt};
  }
  UpsertResult result{Upsert::New, std::nullopt};
  if (entries_.size() >= cap_) {
    // The longest silent device without a session; any longest silent one
    // when every device has a session.
    auto victim = entries_.end();
    bool victim_active = true;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const bool is_active = active.contains(it->first);
      // A device without a session beats one with a session whatever their ages; within the same
      // group the earlier `last_seen` wins. If A has a session and is silent for 90 s, and B and C
      // have none and are silent for 10 s and 40 s, the choice moves from A to B to C.
      if (victim == entries_.end() || (victim_active && !is_active) ||
          (victim_active == is_active && it->second.last_seen < victim->second.last_seen)) {
        victim = it;
        victim_active = is_active;
      }
    }
    // The id is copied out first, because `erase` destroys the key.
    result.evicted = victim->first;
    entries_.erase(victim);
  }
  entries_.emplace(info.id, DeviceEntry{info, now, now});
  return result;
}

std::vector<std::string> DeviceTable::expire(DiscoveryInstant now, DiscoveryClock::duration ttl,
                                             const ActiveSessions& active) {
  std::vector<std::string> expired;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A session protects an entry but does not renew `last_seen`, so a device long silent can
    // expire at the first check after its session ends.
    if (!active.contains(it->first) && now - it->second.last_seen > ttl) {
      expired.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

bool DeviceTable::remove(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<DeviceInfo> DeviceTable::devices() const {
  std::vector<DeviceInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.info);
  return out;
}

// The pointer leads into the map and stays valid until that entry is removed, so a caller must
// keep the table from changing while using it.
const DeviceEntry* DeviceTable::find(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

KnownPeers::KnownPeers(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

void KnownPeers::add(std::string ip) {
  // A repeated address keeps its old place, so hearing from it again does not delay its eviction.
  if (contains(ip)) return;
  if (entries_.size() >= cap_) entries_.erase(entries_.begin());
  entries_.push_back(std::move(ip));
}

bool KnownPeers::contains(std::string_view ip) const {
  return std::find(entries_.begin(), entries_.end(), ip) != entries_.end();
}

tl::expected<DeviceInfo, AnnounceDrop> read_announce(std::span<const std::uint8_t> datagram,
                                                     boost::asio::ip::address_v4 source, std::string_view local_id) {
  auto packet = AnnouncePacket::parse(datagram);
  if (!packet) return tl::unexpected(AnnounceDrop::Malformed);
  if (packet->id == local_id) return tl::unexpected(AnnounceDrop::OwnAnnounce);
  DeviceInfo device;
  device.id = std::move(packet->id);
  device.name = std::move(packet->name);
  device.platform = parse_platform(packet->platform);
  device.ip = source.to_string();
  device.port = packet->port;
  device.fingerprint = std::move(packet->fingerprint);
  device.nickname = std::move(packet->nickname);
  device.avatar = std::move(packet->avatar);
  return device;
}

AnnounceOutcome apply_announce(const DeviceInfo& device, const std::optional<std::string>& pinned, DiscoveryInstant now,
                               DeviceTable& table, KnownPeers& peers, const ActiveSessions& active) {
  if (pinned && *pinned != device.fingerprint) return {AnnounceOutcome::Kind::PinMismatch, std::nullopt};
  UpsertResult upserted = table.upsert(device, now, ChangeRule::Announce, active);
  // Done for refreshes too, so an address pushed out of the full set returns with its next
  // announce.
  peers.add(device.ip);
  AnnounceOutcome outcome{AnnounceOutcome::Kind::New, std::move(upserted.evicted)};
  switch (upserted.kind) {
    case Upsert::New:
      break;
    case Upsert::Changed:
      outcome.kind = AnnounceOutcome::Kind::Changed;
      break;
    case Upsert::Refreshed:
      outcome.kind = AnnounceOutcome::Kind::Refreshed;
      break;
  }
  return outcome;
}

// Tick 0 passes at any peer count, as 0 is divisible by both 3 and 5.
bool is_unicast_tick(std::size_t known_peers, std::uint64_t tick) {
  if (known_peers <= 10) return true;
  if (known_peers <= 20) return tick % 3 == 0;
  return tick % 5 == 0;
}

// A refill period of at least one clock unit keeps the division in `try_take` from dividing by
// zero.
TokenBucket::TokenBucket(std::size_t burst, DiscoveryClock::duration refill, DiscoveryInstant now)
    : burst_(std::max<std::size_t>(burst, 1)),
      refill_(std::max(refill, DiscoveryClock::duration(1))),
      tokens_(burst_),
      refilled_at_(now) {}

bool TokenBucket::try_take(DiscoveryInstant now) {
  if (now > refilled_at_) {
    const auto earned = static_cast<std::size_t>((now - refilled_at_) / refill_);
    if (earned > 0) {
      // With a burst of 5, a refill of 1000 ms and 1 token left, 2500 ms earn 2 tokens, making 3,
      // and `refilled_at_` moves by 2000 ms so that the other 500 ms still count. A full bucket
      // restarts at `now`, saving up no idle time. Capping `earned` first keeps the sum small
      // after a long silence.
      tokens_ = std::min(burst_, tokens_ + std::min(earned, burst_));
      refilled_at_ = tokens_ == burst_ ? now : refilled_at_ + refill_ * static_cast<DiscoveryClock::rep>(earned);
    }
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

}  // namespace varrowick
