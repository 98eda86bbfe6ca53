#pragma once
// Which inbound connections the listener keeps while they have not yet sent
// their first frame (TLS accept and handshake still to come). Anyone on the
// LAN can open connections, so places are counted per source address as
// well as in all:
//
//   stranger (no live session from that address)
//       kept while the address holds fewer than `per_address` and the
//       listener fewer than `total`
//   address with a live session (a peer dialling worker slots, or
//   reconnecting)
//       kept while the address holds fewer than `per_session_address`,
//       whatever the total: strangers filling the listener never lock it out
//
// `total` is many times `per_address`, so one address alone never fills it.
// A kept connection holds a `Ticket` until its first frame arrived or it
// ended; the ticket gives the place back. The accept loop asks first without
// knowing about sessions (`SessionKnowledge::Unknown`): only when the
// stranger's rule refuses does it look the address up and ask again.
//
// Thread-safe: tickets are given back on the connections' own strands.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace varrowick {

class InboundAdmission : public std::enable_shared_from_this<InboundAdmission> {
 public:
  struct Caps {
    std::size_t per_address = 0;
    std::size_t per_session_address = 0;
    std::size_t total = 0;
  };

  enum class SessionKnowledge : std::uint8_t { Unknown, Live, None };

  enum class Refusal : std::uint8_t {
    AskSession,    // refused as a stranger; an address with a live session might be kept
    AddressFull,   // the address holds its share
    ListenerFull,  // the listener holds `total` from strangers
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

   private:
    friend class InboundAdmission;
    Ticket(std::shared_ptr<InboundAdmission> owner, boost::asio::ip::address address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    std::shared_ptr<InboundAdmission> owner_;
    boost::asio::ip::address address_;
  };

  // Make it with std::make_shared: tickets hold a share of it.
  explicit InboundAdmission(Caps caps) : caps_(caps) {}

  [[nodiscard]] std::variant<Ticket, Refusal> admit(const boost::asio::ip::address& address, SessionKnowledge session);

  [[nodiscard]] const Caps& caps() const noexcept { return caps_; }

 private:
  void release(const boost::asio::ip::address& address);

  const Caps caps_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, std::size_t> by_address_;  // guarded by mutex_; no zero entries
  std::size_t total_ = 0;                                       // guarded by mutex_
};

}  // namespace varrowick
