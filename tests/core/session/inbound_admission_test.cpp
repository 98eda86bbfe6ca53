// The listener's places for connections that have not identified themselves:
// per address, in all, and the room kept for addresses with a live session.

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/session/inbound_admission.hpp"

namespace varrowick {
namespace {

using Knowledge = InboundAdmission::SessionKnowledge;
using Refusal = InboundAdmission::Refusal;
using Ticket = InboundAdmission::Ticket;

boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

// Admits like the accept loop: as a stranger first, then once more with the
// session look-up's answer when asked to.
std::variant<Ticket, Refusal> admit(InboundAdmission& admission, const char* address, bool live) {
  auto first = admission.admit(addr(address), Knowledge::Unknown);
  const auto* refused = std::get_if<Refusal>(&first);
  if (refused == nullptr || *refused != Refusal::AskSession) return first;
  return admission.admit(addr(address), live ? Knowledge::Live : Knowledge::None);
}

std::optional<Refusal> refusal(const std::variant<Ticket, Refusal>& outcome) {
  if (const auto* r = std::get_if<Refusal>(&outcome)) return *r;
  return std::nullopt;
}

TEST(InboundAdmission, OneAddressCannotFillTheListener) {
  auto admission = std::make_shared<InboundAdmission>(InboundAdmission::Caps{3, 8, 7});
  std::vector<Ticket> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::get<Ticket>(admit(*admission, "10.0.0.9", false)));
  EXPECT_EQ(refusal(admit(*admission, "10.0.0.9", false)), Refusal::AddressFull);

  // Others still get in until the total is reached by strangers.
  for (const char* other : {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"}) {
    held.push_back(std::get<Ticket>(admit(*admission, other, false)));
  }
  EXPECT_EQ(refusal(admit(*admission, "10.0.0.4", false)), Refusal::ListenerFull);

  // An address with a live session is never locked out by strangers: past
  // the total, and past the stranger's share, up to its own.
  std::vector<Ticket> slots;
  for (int i = 0; i < 8; ++i) slots.push_back(std::get<Ticket>(admit(*admission, "10.0.0.5", true)));
  EXPECT_EQ(refusal(admit(*admission, "10.0.0.5", true)), Refusal::AddressFull);

  // Places come back with their tickets (also through a moved-from one, and
  // once only): 10.0.0.9 has room for exactly one more.
  Ticket moved = std::move(held.front());
  held.erase(held.begin());
  moved.give_back();
  moved.give_back();
  slots.clear();
  EXPECT_FALSE(refusal(admit(*admission, "10.0.0.4", false)));  // its ticket goes at once
  held.push_back(std::get<Ticket>(admit(*admission, "10.0.0.9", false)));
  EXPECT_EQ(refusal(admit(*admission, "10.0.0.9", false)), Refusal::AddressFull);

  // With every ticket gone the whole total is free again.
  held.clear();
  for (const char* other : {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5", "10.0.1.6", "10.0.1.7"}) {
    held.push_back(std::get<Ticket>(admit(*admission, other, false)));
  }
  EXPECT_EQ(refusal(admit(*admission, "10.0.1.8", false)), Refusal::ListenerFull);
}

TEST(InboundAdmission, AsksAboutSessionsOnlyWhenTheStrangersRuleRefuses) {
  auto admission = std::make_shared<InboundAdmission>(InboundAdmission::Caps{1, 2, 10});
  auto first = admission->admit(addr("10.0.0.1"), Knowledge::Unknown);
  ASSERT_TRUE(std::holds_alternative<Ticket>(first));
  EXPECT_EQ(refusal(admission->admit(addr("10.0.0.1"), Knowledge::Unknown)), Refusal::AskSession);
  EXPECT_EQ(refusal(admission->admit(addr("10.0.0.1"), Knowledge::None)), Refusal::AddressFull);
  auto second = admission->admit(addr("10.0.0.1"), Knowledge::Live);
  ASSERT_TRUE(std::holds_alternative<Ticket>(second));
  // Past even a session address's share there is nothing to ask.
  EXPECT_EQ(refusal(admission->admit(addr("10.0.0.1"), Knowledge::Unknown)), Refusal::AddressFull);
}

}  // namespace
}  // namespace varrowick
