#include "core/session/inbound_admission.hpp"

#include <utility>

namespace varrowick {

InboundAdmission::Ticket::~Ticket() { give_back(); }

InboundAdmission::Ticket& InboundAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::move(other.owner_);
    address_ = other.address_;
  }
  return *this;
}

void InboundAdmission::Ticket::give_back() {
  if (auto owner = std::move(owner_)) owner->release(address_);
}

std::variant<InboundAdmission::Ticket, InboundAdmission::Refusal> InboundAdmission::admit(
    const boost::asio::ip::address& address, SessionKnowledge session) {
  {
    std::lock_guard lock(mutex_);
    const auto it = by_address_.find(address);
    const std::size_t here = it == by_address_.end() ? 0 : it->second;
    const bool as_stranger = here < caps_.per_address && total_ < caps_.total;
    if (!as_stranger) {
      switch (session) {
        case SessionKnowledge::Unknown:
          if (here < caps_.per_session_address) return Refusal::AskSession;
          return Refusal::AddressFull;
        case SessionKnowledge::None:
          return here < caps_.per_address ? Refusal::ListenerFull : Refusal::AddressFull;
        case SessionKnowledge::Live:
          if (here >= caps_.per_session_address) return Refusal::AddressFull;
          break;
      }
    }
    ++by_address_[address];
    ++total_;
  }
  return Ticket(shared_from_this(), address);
}

void InboundAdmission::release(const boost::asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  if (const auto it = by_address_.find(address); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  --total_;
}

}  // namespace varrowick
