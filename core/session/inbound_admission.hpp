#pragma once
// Which inbound connections the listener keeps while they have not yet sent
// their first frame (TLS accept and handshake still to come). Anyone on the
// LAN can open connections, so places are counted per source address as
// well as in all:
//
//   stranger (no live session with that address)
//       kept while the address holds fewer than `per_address`, and either
//       the strangers hold fewer than `total` or one of them gives its
//       place up (below)
//   address with a live session (a peer dialling worker slots, or
//   reconnecting)
//       kept while the address holds fewer than `per_session_address`,
//       whatever the total; never displaced: strangers filling the listener
//       never lock it out
//
// Making room. Every kept connection stands at one step: accepted, TLS
// begun (its first bytes came), TLS done (its first frame still to come). A
// stranger from an address that holds `here` places finds the listener full;
// the candidates are the strangers of other addresses without a session.
// Of these the one given up is from the address that holds the most, and of
// that address the one at the lowest step, and of those the one that has
// stood at its step longest. It gives its place up when its address holds
// at least `here` + 2 (the places come out fairer), or `here` + 1 and it has
// stood at its step for `stall_grace` (it is not making progress); otherwise
// the newcomer is refused. A newcomer holding one place is thus never pushed
// out while another address holds two, and a flood of many addresses that
// re-opens every connection the listener closes cannot churn it out: it can
// only trade places among its own addresses, and then no faster than its
// connections stall. The rule depends only on counts, steps and times, so it
// is the same on every run.
//
// A kept connection holds a `Ticket` until its first frame arrived or it
// ended; the ticket gives the place back. A ticket whose place was given to
// a newcomer sees its `displaced()` token fire: its connection must end.
// The session manager tells the table which addresses have live sessions.
//
// Thread-safe: admissions come from the accept loop, steps and tickets from
// the connections' own strands.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/async/cancellation.hpp"

namespace varrowick {

class InboundAdmission : public std::enable_shared_from_this<InboundAdmission> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Caps {
    std::size_t per_address = 0;
    std::size_t per_session_address = 0;
    std::size_t total = 0;
    Clock::duration stall_grace{};
  };

  // How far a kept connection has come, in order.
  enum class Step : std::uint8_t { Accepted, TlsBegun, TlsDone };

  enum class Refusal : std::uint8_t {
    AddressFull,   // the address holds its share
    ListenerFull,  // the strangers hold `total` and none gives its place up
  };

  // The connection that gave its place up for a newcomer.
  struct Displaced {
    boost::asio::ip::address address;
    Step step = Step::Accepted;
  };

  // A kept connection's place, given back when the ticket goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    // Gives the place back now (the first frame arrived); once only.
    void give_back();
    // The connection came to `step` (a step at or below its own is ignored).
    void advance(Step step, Clock::time_point now);
    // Fires when the place went to a newcomer.
    [[nodiscard]] const async::CancellationToken& displaced() const noexcept { return displaced_; }
    // Whom this admission took the place of, if anyone.
    [[nodiscard]] const std::optional<Displaced>& made_room() const noexcept { return made_room_; }

   private:
    friend class InboundAdmission;
    Ticket(std::shared_ptr<InboundAdmission> owner, std::uint64_t id, async::CancellationToken displaced,
           std::optional<Displaced> made_room)
        : owner_(std::move(owner)), id_(id), displaced_(std::move(displaced)), made_room_(std::move(made_room)) {}
    std::shared_ptr<InboundAdmission> owner_;
    std::uint64_t id_ = 0;
    async::CancellationToken displaced_;
    std::optional<Displaced> made_room_;
  };

  // Make it with std::make_shared: tickets hold a share of it.
  explicit InboundAdmission(Caps caps) : caps_(caps) {}

  [[nodiscard]] std::variant<Ticket, Refusal> admit(const boost::asio::ip::address& address, Clock::time_point now);

  // The addresses that have a live session here, replacing the last set.
  void set_session_addresses(std::vector<boost::asio::ip::address> addresses);

  [[nodiscard]] const Caps& caps() const noexcept { return caps_; }
  // Places held now: by strangers, and in all.
  [[nodiscard]] std::size_t strangers() const;
  [[nodiscard]] std::size_t held() const;

 private:
  struct Entry {
    boost::asio::ip::address address;
    Step step = Step::Accepted;
    Clock::time_point since;  // when it came to `step`
    bool stranger = true;     // counted among the `total`
    async::CancellationToken displaced;
  };

  // The entry that gives its place up for a stranger from `address`, which
  // holds `here`; none when no entry may. Called with `mutex_` held.
  [[nodiscard]] std::optional<std::uint64_t> choose_displaced(const boost::asio::ip::address& address, std::size_t here,
                                                              Clock::time_point now) const;
  // Drops the entry and its counts. Called with `mutex_` held.
  void erase(std::map<std::uint64_t, Entry>::iterator it);
  void release(std::uint64_t id);
  void advance(std::uint64_t id, Step step, Clock::time_point now);

  const Caps caps_;
  mutable std::mutex mutex_;
  // All guarded by mutex_. Ids grow with every admission: a smaller id is an
  // older connection.
  std::map<std::uint64_t, Entry> entries_;
  std::map<boost::asio::ip::address, std::size_t> by_address_;  // no zero entries
  std::set<boost::asio::ip::address> session_addresses_;
  std::size_t strangers_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace varrowick
