// The listener's places for connections that have not identified themselves:
// per address, in all, the room kept for addresses with a live session, and
// the room a full listener makes for a newcomer.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/session/inbound_admission.hpp"

namespace varrowick {
namespace {

using namespace std::chrono_literals;
using Refusal = InboundAdmission::Refusal;
using Step = InboundAdmission::Step;
using Ticket = InboundAdmission::Ticket;
using Clock = InboundAdmission::Clock;

boost::asio::ip::address addr(const std::string& text) { return boost::asio::ip::make_address(text); }

std::shared_ptr<InboundAdmission> table(std::size_t per_address, std::size_t per_session_address, std::size_t total,
                                        Clock::duration stall_grace = 1s) {
  return std::make_shared<InboundAdmission>(
      InboundAdmission::Caps{per_address, per_session_address, total, stall_grace});
}

std::optional<Refusal> refusal(const std::variant<Ticket, Refusal>& outcome) {
  if (const auto* r = std::get_if<Refusal>(&outcome)) return *r;
  return std::nullopt;
}

Ticket must_admit(InboundAdmission& admission, const std::string& address, Clock::time_point now) {
  auto outcome = admission.admit(addr(address), now);
  EXPECT_TRUE(std::holds_alternative<Ticket>(outcome)) << address;
  return std::get<Ticket>(std::move(outcome));
}

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(InboundAdmission, OneAddressCannotFillTheListener) {
  auto admission = table(3, 8, 7);
  std::vector<Ticket> held;
  for (int i = 0; i < 3; ++i) held.push_back(must_admit(*admission, "10.0.0.9", t0));
  EXPECT_EQ(refusal(admission->admit(addr("10.0.0.9"), t0)), Refusal::AddressFull);

  // Others still get in until the total is reached by strangers.
  for (const char* other : {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"}) {
    held.push_back(must_admit(*admission, other, t0));
  }
  EXPECT_EQ(admission->strangers(), 7U);

  // An address with a live session is never locked out by strangers: past
  // the total, and past the stranger's share, up to its own.
  admission->set_session_addresses({addr("10.0.0.5")});
  std::vector<Ticket> slots;
  for (int i = 0; i < 8; ++i) slots.push_back(must_admit(*admission, "10.0.0.5", t0));
  EXPECT_EQ(refusal(admission->admit(addr("10.0.0.5"), t0)), Refusal::AddressFull);
  EXPECT_EQ(admission->strangers(), 7U);
  EXPECT_EQ(admission->held(), 15U);

  // Places come back with their tickets (also through a moved-from one, and
  // once only): 10.0.0.9 has room for exactly one more.
  Ticket moved = std::move(held.front());
  held.erase(held.begin());
  moved.give_back();
  moved.give_back();
  slots.clear();
  EXPECT_EQ(admission->held(), 6U);
  held.push_back(must_admit(*admission, "10.0.0.9", t0));
  EXPECT_EQ(refusal(admission->admit(addr("10.0.0.9"), t0)), Refusal::AddressFull);

  // With every ticket gone the whole total is free again.
  held.clear();
  EXPECT_EQ(admission->held(), 0U);
  for (int i = 1; i <= 7; ++i) held.push_back(must_admit(*admission, fmt::format("10.0.1.{}", i), t0));
  EXPECT_EQ(admission->strangers(), 7U);
}

// A full listener: who gives a place up for a stranger, and when nobody does.
TEST(InboundAdmission, AFullListenerMakesRoomOnlyWhereThatIsFairerOrTheHolderStalled) {
  struct Case {
    const char* name;
    std::size_t arrival_holds;  // places of the newcomer's address already
    std::size_t other_holds;    // places of the one other address (the rest of the total)
    Clock::duration waited;     // since the other's connections came
    bool made_room;
  };
  const std::vector<Case> cases{
      {"two more than the newcomer's address", 0, 2, 0s, true},
      {"one more, and making progress", 0, 1, 999ms, false},
      {"one more, and stalled", 0, 1, 1s, true},
      {"two more than an address that holds one", 1, 3, 0s, true},
      {"one more than an address that holds one, making progress", 1, 2, 0s, false},
      {"one more than an address that holds one, stalled", 1, 2, 5s, true},
      {"as many as the newcomer's address, stalled", 2, 2, 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t total = c.arrival_holds + c.other_holds;
    auto admission = table(6, 32, total);
    std::vector<Ticket> held;
    for (std::size_t i = 0; i < c.other_holds; ++i) held.push_back(must_admit(*admission, "10.0.0.2", t0));
    for (std::size_t i = 0; i < c.arrival_holds; ++i) held.push_back(must_admit(*admission, "10.0.0.1", t0));
    auto outcome = admission->admit(addr("10.0.0.1"), t0 + c.waited);
    if (!c.made_room) {
      EXPECT_EQ(refusal(outcome), Refusal::ListenerFull);
      for (const Ticket& ticket : held) EXPECT_FALSE(ticket.displaced().is_cancelled());
      continue;
    }
    ASSERT_FALSE(refusal(outcome));
    const Ticket& ticket = std::get<Ticket>(outcome);
    ASSERT_TRUE(ticket.made_room());
    EXPECT_EQ(ticket.made_room()->address, addr("10.0.0.2"));
    std::size_t fired = 0;
    for (const Ticket& other : held) fired += other.displaced().is_cancelled() ? 1 : 0;
    EXPECT_EQ(fired, 1U);
    EXPECT_EQ(admission->strangers(), total);
  }
}

TEST(InboundAdmission, TheLeastAdvancedOfTheFullestAddressGivesItsPlaceUp) {
  auto admission = table(6, 32, 7);
  // 10.0.0.2 holds four, 10.0.0.3 three: the places go from 10.0.0.2 while
  // it holds more, by step and then by time at that step.
  Ticket done = must_admit(*admission, "10.0.0.2", t0);
  Ticket begun_early = must_admit(*admission, "10.0.0.2", t0);
  Ticket begun_late = must_admit(*admission, "10.0.0.2", t0);
  Ticket accepted = must_admit(*admission, "10.0.0.2", t0 + 10ms);
  std::vector<Ticket> others;
  for (int i = 0; i < 3; ++i) others.push_back(must_admit(*admission, "10.0.0.3", t0));
  done.advance(Step::TlsBegun, t0 + 1ms);
  done.advance(Step::TlsDone, t0 + 2ms);
  begun_early.advance(Step::TlsBegun, t0 + 3ms);
  begun_late.advance(Step::TlsBegun, t0 + 4ms);
  begun_late.advance(Step::Accepted, t0 + 5ms);  // never back

  auto first = admission->admit(addr("10.0.0.7"), t0 + 20ms);
  ASSERT_FALSE(refusal(first));
  EXPECT_TRUE(accepted.displaced().is_cancelled());
  EXPECT_EQ(std::get<Ticket>(first).made_room()->step, Step::Accepted);
  // Its ticket gives back nothing more: the place is the newcomer's now.
  accepted.give_back();
  EXPECT_EQ(admission->strangers(), 7U);

  // 10.0.0.2 and 10.0.0.3 hold three each now; 10.0.0.8 holds none.
  auto second = admission->admit(addr("10.0.0.8"), t0 + 20ms);
  ASSERT_FALSE(refusal(second));
  EXPECT_EQ(std::get<Ticket>(second).made_room()->address, addr("10.0.0.3"));
  auto third = admission->admit(addr("10.0.0.9"), t0 + 20ms);
  ASSERT_FALSE(refusal(third));
  EXPECT_TRUE(begun_early.displaced().is_cancelled());
  EXPECT_FALSE(begun_late.displaced().is_cancelled());
  EXPECT_FALSE(done.displaced().is_cancelled());
}

TEST(InboundAdmission, SessionAddressesAndTheNewcomersOwnAddressAreNeverDisplaced) {
  auto admission = table(6, 32, 8);
  std::vector<Ticket> session;
  for (int i = 0; i < 4; ++i) session.push_back(must_admit(*admission, "10.0.0.5", t0));
  admission->set_session_addresses({addr("10.0.0.5")});
  std::vector<Ticket> own;
  for (int i = 0; i < 4; ++i) own.push_back(must_admit(*admission, "10.0.0.1", t0));
  // Full of strangers: the four of 10.0.0.5 were strangers when they came
  // and still count, but its session protects them; 10.0.0.1's own do not
  // make room for 10.0.0.1.
  EXPECT_EQ(refusal(admission->admit(addr("10.0.0.1"), t0 + 1min)), Refusal::ListenerFull);
  auto newcomer = admission->admit(addr("10.0.0.9"), t0 + 1min);
  ASSERT_FALSE(refusal(newcomer));
  EXPECT_EQ(std::get<Ticket>(newcomer).made_room()->address, addr("10.0.0.1"));
  for (const Ticket& ticket : session) EXPECT_FALSE(ticket.displaced().is_cancelled());
  // Without its session it is a stranger's address like any other.
  admission->set_session_addresses({});
  auto next = admission->admit(addr("10.0.0.8"), t0 + 1min);
  ASSERT_FALSE(refusal(next));
  EXPECT_EQ(std::get<Ticket>(next).made_room()->address, addr("10.0.0.5"));
}

// Seventy addresses holding six places each (more than the listener has),
// re-opening at once every connection that is closed or refused, one
// arrival per millisecond: a newcomer gets a place, and no arrival of the
// flood ever takes it from it.
TEST(InboundAdmission, AFloodOfManyAddressesCannotPushANewcomerOut) {
  constexpr std::size_t kAddresses = 70;
  constexpr std::size_t kPerAddress = 6;
  auto admission = table(kPerAddress, 32, 256);
  std::map<std::uint64_t, Ticket> flood;  // by arrival
  std::deque<std::string> waiting;        // the flood's connections not holding a place
  for (std::size_t a = 0; a < kAddresses; ++a) {
    for (std::size_t i = 0; i < kPerAddress; ++i) waiting.push_back(fmt::format("10.1.0.{}", a + 1));
  }
  Clock::time_point now = t0;
  std::uint64_t arrivals = 0;
  std::size_t made_room = 0;
  std::map<std::uint64_t, std::string> address_of;
  auto run_flood = [&](std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      now += 1ms;
      for (auto it = flood.begin(); it != flood.end();) {
        if (it->second.displaced().is_cancelled()) {
          waiting.push_back(address_of[it->first]);
          address_of.erase(it->first);
          it = flood.erase(it);
        } else {
          ++it;
        }
      }
      if (waiting.empty()) continue;
      std::string address = waiting.front();
      waiting.pop_front();
      auto outcome = admission->admit(addr(address), now);
      if (auto* ticket = std::get_if<Ticket>(&outcome)) {
        made_room += ticket->made_room() ? 1 : 0;
        const std::uint64_t id = arrivals++;
        address_of.emplace(id, address);
        flood.emplace(id, std::move(*ticket));
      } else {
        waiting.push_back(std::move(address));  // refused: at once again
      }
    }
  };
  run_flood(5'000);
  ASSERT_EQ(admission->strangers(), 256U);

  std::vector<Ticket> newcomers;
  for (int i = 0; i < 10; ++i) {
    auto outcome = admission->admit(addr(fmt::format("10.2.0.{}", i + 1)), now);
    ASSERT_FALSE(refusal(outcome)) << "newcomer " << i;
    newcomers.push_back(std::get<Ticket>(std::move(outcome)));
    run_flood(2'000);  // two seconds of the flood
  }
  for (const Ticket& newcomer : newcomers) EXPECT_FALSE(newcomer.displaced().is_cancelled());
  // The flood traded places among its own addresses, once they were fair
  // no faster than its connections stalled: each place at most once per
  // grace over the 25 s, and the first balancing.
  EXPECT_GT(made_room, 0U);
  EXPECT_LE(made_room, 256U * 27);
}

}  // namespace
}  // namespace varrowick
