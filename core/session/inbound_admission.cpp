/*
 * Bounds the connections held at once, per address and, for addresses without a session, in total.
 * Admission either refuses or records an entry and returns a ticket, which reports progress and
 * gives the place back when it is destroyed or overwritten. At the total, a newcomer may take the
 * place of an entry from a more crowded address, whose token is then cancelled. Entries and both
 * counts change together under one mutex, which choose_displaced and erase expect their caller to
 * hold.
 */
#include "core/session/inbound_admission.hpp"

#include <tuple>
#include <utility>

namespace varrowick {

InboundAdmission::Ticket::~Ticket() { give_back(); }

InboundAdmission::Ticket& InboundAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place held so far must go back before its id is overwritten, or it would stay counted.
    // The self-check above keeps a ticket from giving up its own place.
    give_back();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
    displaced_ = other.displaced_;
    made_room_ = std::move(other.made_room_);
  }
  return *this;
}

void InboundAdmission::Ticket::give_back() {
  // Emptying `owner_` first makes a repeated call do nothing, and the local pointer keeps the
  // admission alive until release returns.
  if (auto owner = std::move(owner_)) owner->release(id_);
}

void InboundAdmission::Ticket::advance(Step step, Clock::time_point now) {
  if (owner_) owner_->advance(id_, step, now);
}

std::variant<InboundAdmission::Ticket, InboundAdmission::Refusal> InboundAdmission::admit(
    const boost::asio::ip::address& address, Clock::time_point now) {
  std::optional<Displaced> made_room;
  // Carried out of the locked block so that cancel runs without the mutex, and whatever it sets
  // off can call release or advance.
  std::optional<async::CancellationToken> to_fire;
  std::uint64_t id = 0;
  async::CancellationToken token;
  {
    std::lock_guard lock(mutex_);
    const auto it = by_address_.find(address);
    const std::size_t here = it == by_address_.end() ? 0 : it->second;
    const bool session = session_addresses_.contains(address);
    if (here >= (session ? caps_.per_session_address : caps_.per_address)) return Refusal::AddressFull;
    // Session addresses skip the total: they are neither refused by it nor counted in it.
    if (!session && strangers_ >= caps_.total) {
      const std::optional<std::uint64_t> victim = choose_displaced(address, here, now);
      if (!victim) return Refusal::ListenerFull;
      const auto gone = entries_.find(*victim);
      // Address, step and token are copied before erase destroys the entry. The victim is a
      // stranger, so its removal and the newcomer's arrival leave `strangers_` unchanged.
      made_room = Displaced{gone->second.address, gone->second.step};
      to_fire = gone->second.displaced;
      erase(gone);
    }
    id = next_id_++;
    entries_.emplace(id, Entry{address, Step::Accepted, now, !session, token});
    ++by_address_[address];
    if (!session) ++strangers_;
  }
  // Its connection ends on its own strand; nothing waits here for that.
  if (to_fire) to_fire->cancel();
  return Ticket(shared_from_this(), id, std::move(token), std::move(made_room));
}

std::optional<std::uint64_t> InboundAdmission::choose_displaced(const boost::asio::ip::address& address,
                                                                std::size_t here, Clock::time_point now) const {
  // Best first: most places at its address, lowest step, longest at it,
  // oldest.
  using Rank = std::tuple<std::size_t, int, Clock::duration, std::uint64_t>;
  std::optional<std::pair<Rank, std::uint64_t>> best;
  for (const auto& [id, entry] : entries_) {
    if (!entry.stranger || entry.address == address || session_addresses_.contains(entry.address)) continue;
    const std::size_t there = by_address_.at(entry.address);
    const Clock::duration stood = now - entry.since;
    // `here` does not yet count the newcomer. With 1 here and 3 there, displacing one leaves 2 and
    // 2. With 1 and 2 it would merely swap the counts, so that needs an entry that has stood at
    // its step for the grace period.
    const bool fairer = there >= here + 2;
    const bool stalled = there >= here + 1 && stood >= caps_.stall_grace;
    if (!fairer && !stalled) continue;
    // Larger is better in every field; the id is negated to prefer the oldest.
    const Rank rank{there, -static_cast<int>(entry.step), stood, ~id};
    if (!best || rank > best->first) best.emplace(rank, id);
  }
  if (!best) return std::nullopt;
  return best->second;
}

void InboundAdmission::erase(std::map<std::uint64_t, Entry>::iterator it) {
  if (const auto counted = by_address_.find(it->second.address);
      counted != by_address_.end() && --counted->second == 0) {
    by_address_.erase(counted);
  }
  // Uses the flag stored at admission, not the current session addresses, so the count stays
  // balanced when an address gains or loses its session meanwhile.
  if (it->second.stranger) --strangers_;
  entries_.erase(it);
}

void InboundAdmission::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Gone already when its place went to a newcomer.
  if (const auto it = entries_.find(id); it != entries_.end()) erase(it);
}

void InboundAdmission::advance(std::uint64_t id, Step step, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  // Steps only move forward, and reporting the same step again does not restart the time that
  // displacement measures.
  if (it == entries_.end() || step <= it->second.step) return;
  it->second.step = step;
  it->second.since = now;
}

void InboundAdmission::set_session_addresses(std::vector<boost::asio::ip::address> addresses) {
  // Built before locking; the swapped-out set is destroyed after the lock is released, so the
  // mutex covers only the swap.
  std::set<boost::asio::ip::address> fresh(std::make_move_iterator(addresses.begin()),
                                           std::make_move_iterator(addresses.end()));
  std::lock_guard lock(mutex_);
  session_addresses_.swap(fresh);
}

std::size_t InboundAdmission::strangers() const {
  std::lock_guard lock(mutex_);
  return strangers_;
}

std::size_t InboundAdmission::held() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace varrowick
