// What a host on the LAN can make this device hold, each at its bound:
// pre-handshake connections (a newcomer still gets in while many addresses
// hold every place), worker-slot connections of a trusted device per session
// and in all (inbound, and dialled back at its request), sessions per
// certificate and per address. Real session managers on loopback TLS; the
// flood's sources are other loopback addresses.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "core/async/timeout.hpp"
#include "core/descriptor_limit.hpp"
#include "core/session/handshake.hpp"
#include "tests/core/session/connect_test_support.hpp"
#include "tests/support/listener_flood.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

class PeerBounds : public test::ConnectFixture {
 protected:
  // A `device` handshake of `identity` under `device_id`.
  static std::string device_hello(const Identity& identity, const std::string& device_id) {
    DeviceInfo info = test::info_of(identity);
    info.id = device_id;
    return HandshakeFrame{HandshakeFrame::Device{info, Uuid::new_v4(), std::nullopt}}.serialize();
  }

  static std::string worker_hello(const std::string& device_id, const std::string& session_id, std::uint8_t slot) {
    return HandshakeFrame{HandshakeFrame::WorkerV2{session_id, slot, device_id, std::nullopt, 0}}.serialize();
  }

  // A TLS connection presenting `identity` that sends `hello`; none when
  // the connection failed before that.
  asio::awaitable<std::optional<TlsStream>> say(std::uint16_t port, const Identity& identity, std::string hello) {
    auto stream = co_await test::tls_to(port, identity);
    if (!stream || !co_await stream->write_frame(hello)) co_return std::nullopt;
    co_return std::move(stream);
  }

  // Whether the listener closed `stream` (a refused connection) rather than
  // answering with a frame.
  static asio::awaitable<bool> closed_by_listener(TlsStream& stream) {
    auto read = co_await async::with_timeout(stream.read_frame(), test::kEventuallyBound);
    co_return read && !*read;
  }

  // Waits until the manager reports the session of `device_id` registered.
  static asio::awaitable<bool> registered(test::Events& events, const std::string& device_id) {
    for (;;) {
      auto event = co_await test::next_event(events);
      if (!event) co_return false;
      if (const auto* up = event->get<SessionEvent::Connected>(); up && up->peer.id == device_id) co_return true;
    }
  }

  // The stream id of the next worker connection the manager parked.
  static asio::awaitable<std::optional<std::uint64_t>> next_parked(test::Events& events) {
    for (;;) {
      auto event = co_await test::next_event(events);
      if (!event) co_return std::nullopt;
      if (const auto* slot = event->get<SessionEvent::PoolSlotConnected>()) co_return slot->stream_id;
    }
  }
};

// Seventy addresses hold six pre-handshake connections each (more than the
// listener has places for) in each of the three ways a stranger can stall,
// and open every one again as soon as the listener closes it: every newcomer
// gets in all the same, while the flood is refused. Before the listener made
// room, every newcomer was refused for as long as the flood lasted.
TEST_F(PeerBounds, NewcomersGetInWhileSeventyAddressesHoldEveryPlace) {
  const auto limit = raise_descriptor_limit();
  if (!limit || limit->after < 4096) GTEST_SKIP() << "needs room for 4,096 descriptors";
  const Identity newcomer = *Identity::generate_with_id("device_newcomer", "newcomer");
  int mode_index = 0;
  for (const test::FloodMode mode : {test::FloodMode::Idle, test::FloodMode::HalfRecord, test::FloodMode::TlsSilent}) {
    SCOPED_TRACE(test::flood_mode_name(mode));
    test::LogCapture logs;
    auto& a = node(local_);
    ASSERT_EQ(test::connect_config().max_unidentified_connections, MAX_UNIDENTIFIED_CONNECTIONS);
    std::optional<test::ListenerFlood> flood;
    flood.emplace(test::ListenerFlood::Options{loopback(a.port), 70, MAX_UNIDENTIFIED_PER_ADDRESS, mode});
    EXPECT_TRUE(run(
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(CO_EVENTUALLY(flood->first_round_done()));
          // Full: the flood's own connections are being refused.
          EXPECT_TRUE(CO_EVENTUALLY(logs.contains("256 connections in all have not sent their handshake yet")));
          for (int i = 0; i < 3; ++i) {
            const auto source = asio::ip::address_v4({127, 0, 2, static_cast<std::uint8_t>(mode_index * 10 + i + 1)});
            const std::string failure =
                co_await test::newcomer_connect(loopback(a.port), source, newcomer, test::kEventuallyBound);
            EXPECT_EQ(failure, "") << "newcomer " << i << " from " << source.to_string();
          }
          // The flood re-opens what the listener closed (on its own time:
          // waited for, not looked at once).
          EXPECT_TRUE(CO_EVENTUALLY(flood->opened() > 70U * MAX_UNIDENTIFIED_PER_ADDRESS));
        }(),
        test::scaled(600s)));
    flood.reset();
    ++mode_index;
  }
}

// A trusted device's worker connections: 32 for one session id, 64 in all
// whatever session ids it names; one more is closed at once, and a place
// comes back when its connection ends.
TEST_F(PeerBounds, ADevicesWorkerConnectionsAreCappedPerSessionAndInAll) {
  test::LogCapture logs;
  SessionConfig config = test::connect_config();
  config.max_parked_per_session = 1'000;  // nothing of the service takes them here
  auto& a = node(local_, config);
  auto& b = node(peer_, test::connect_config(), false);
  ASSERT_TRUE(connect_nodes(b, a));
  auto events = a.manager->subscribe();

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    std::vector<TlsStream> held;
    std::vector<std::uint64_t> parked;
    auto open = [&](const std::string& session, std::uint8_t slot) -> asio::awaitable<bool> {
      auto stream = co_await say(a.port, peer_, worker_hello(peer_.device_id, session, slot));
      if (!stream) co_return false;
      auto id = co_await next_parked(events);
      if (!id) co_return false;
      held.push_back(std::move(*stream));
      parked.push_back(*id);
      co_return true;
    };
    for (std::size_t i = 0; i < MAX_WORKER_SLOTS_PER_SESSION; ++i) {
      EXPECT_TRUE(co_await open("sess_one", static_cast<std::uint8_t>(i)));
    }
    auto over_session = co_await say(a.port, peer_, worker_hello(peer_.device_id, "sess_one", 200));
    EXPECT_TRUE(over_session && co_await closed_by_listener(*over_session));
    EXPECT_TRUE(
        logs.contains("Refusing a worker connection of device_peer for session sess_one: it holds 32 "
                      "worker connections for that session"));

    // Fresh session ids do not widen it beyond the device's bound.
    for (std::size_t i = MAX_WORKER_SLOTS_PER_SESSION; i < MAX_WORKER_SLOTS_PER_DEVICE; ++i) {
      EXPECT_TRUE(co_await open(fmt::format("sess_fresh_{}", i), 0));
    }
    auto over_device = co_await say(a.port, peer_, worker_hello(peer_.device_id, "sess_fresh_last", 0));
    EXPECT_TRUE(over_device && co_await closed_by_listener(*over_device));

    // The service takes a parked stream and its slot ends: the place is free.
    {
      auto taken = co_await a.manager->take_worker_stream(parked.front(), "sess_one", peer_.device_id);
      EXPECT_TRUE(taken);
    }
    EXPECT_TRUE(co_await open("sess_fresh_last", 0));
  }()));
  // The device's session and the manager go on.
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
    co_return (co_await a.manager->find_session_by_peer(peer_.device_id, "")).has_value();
  }()));
}

// Slots a peer asks this device to dial back count toward the same bounds:
// a request names any session id it likes, as often as it likes.
TEST_F(PeerBounds, SlotsDialledBackAtAPeersRequestAreCappedAlike) {
  SessionConfig config = test::connect_config();
  config.max_parked_per_session = 1'000;
  auto& a = node(local_, test::connect_config());
  auto& b = node(peer_, config);
  ASSERT_TRUE(connect_nodes(a, b));
  DeviceInfo peer = b.record;

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    std::vector<TlsStream> held;
    for (std::size_t i = 0; i < MAX_WORKER_SLOTS_PER_SESSION; ++i) {
      auto stream = co_await a.manager->dial_pool_slot("sess_wanted", peer, static_cast<std::uint8_t>(i));
      EXPECT_TRUE(stream);
      if (stream) held.push_back(std::move(*stream));
    }
    auto over_session = co_await a.manager->dial_pool_slot("sess_wanted", peer, 200);
    EXPECT_FALSE(over_session);
    if (!over_session) {
      EXPECT_EQ(over_session.error().display(),
                "Protocol error: the peer holds 32 worker connections for that session");
    }
    for (std::size_t i = MAX_WORKER_SLOTS_PER_SESSION; i < MAX_WORKER_SLOTS_PER_DEVICE; ++i) {
      auto stream = co_await a.manager->dial_pool_slot(fmt::format("sess_other_{}", i), peer, 0);
      EXPECT_TRUE(stream);
      if (stream) held.push_back(std::move(*stream));
    }
    auto over_device = co_await a.manager->dial_pool_slot("sess_more", peer, 0);
    EXPECT_FALSE(over_device);
    if (!over_device) {
      EXPECT_EQ(over_device.error().display(), "Protocol error: the peer holds 64 worker connections in all");
    }
    // A connection that ends gives its place back.
    held.pop_back();
    EXPECT_TRUE(co_await a.manager->dial_pool_slot("sess_more", peer, 0));
  }()));
}

// Sessions over one certificate under fresh device ids, and sessions of
// different devices from one address: past the bound a new one is closed
// before it is verified (nothing is pinned for it); the sessions held stay.
TEST_F(PeerBounds, SessionsPerCertificateAndPerAddressAreCapped) {
  test::LogCapture logs;
  auto& a = node(local_);
  auto events = a.manager->subscribe();
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    std::vector<TlsStream> held;
    // Registered before the next one comes: the bounds count what is held.
    auto open = [&](const Identity& identity, const std::string& device_id) -> asio::awaitable<bool> {
      auto stream = co_await say(a.port, identity, device_hello(identity, device_id));
      if (!stream || !co_await registered(events, device_id)) co_return false;
      held.push_back(std::move(*stream));
      co_return true;
    };
    for (std::size_t i = 0; i < MAX_SESSIONS_PER_CERTIFICATE; ++i) {
      EXPECT_TRUE(co_await open(third_, fmt::format("device_same_cert_{}", i)));
    }
    auto over = co_await say(a.port, third_, device_hello(third_, "device_same_cert_last"));
    EXPECT_TRUE(over && co_await closed_by_listener(*over));
    EXPECT_TRUE(
        logs.contains("Refusing a session of device_same_cert_last at 127.0.0.1: 2 sessions of other devices "
                      "use its certificate"));
    auto pinned = a.db->get_trusted_fingerprint("device_same_cert_last");
    EXPECT_TRUE(pinned && !*pinned);

    // Other devices from the same address, up to its bound in all.
    std::vector<Identity> others;
    for (std::size_t i = MAX_SESSIONS_PER_CERTIFICATE; i <= MAX_SESSIONS_PER_ADDRESS; ++i) {
      others.push_back(*Identity::generate_with_id(fmt::format("device_same_address_{}", i), "neighbour"));
    }
    for (std::size_t i = 0; i + 1 < others.size(); ++i) EXPECT_TRUE(co_await open(others[i], others[i].device_id));
    auto crowded = co_await say(a.port, others.back(), device_hello(others.back(), others.back().device_id));
    EXPECT_TRUE(crowded && co_await closed_by_listener(*crowded));
    // Its refusal falls in the same second as the one above: only counted
    // in the log. Refused before it was verified, it left no pin either.
    auto crowded_pin = a.db->get_trusted_fingerprint(others.back().device_id);
    EXPECT_TRUE(crowded_pin && !*crowded_pin);
    // A device that connects again replaces its own session: not counted.
    EXPECT_TRUE(co_await open(others.front(), others.front().device_id));
    EXPECT_EQ((co_await a.manager->list_session_ids()).size(), MAX_SESSIONS_PER_ADDRESS);
  }()));
}

}  // namespace
}  // namespace varrowick
