// Outbound connect, the listener's device path and connecting on behalf of
// the application, between real session managers on loopback TLS.

#include <array>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/task_group.hpp"
#include "core/discovery/discovery.hpp"
#include "core/session/connect_device.hpp"
#include "tests/core/db/db_test_support.hpp"
#include "tests/core/session/connect_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::must;

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // Binding to port 0 makes the system pick a free port. The number is read first, and the
  // acceptor's destructor then closes the port on return, so a later dial to it is refused at once
  // instead of waiting for a deadline.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

class Connect : public test::ConnectFixture {};

// Follows one connect from both ends: the stored fingerprints, the peer records, the Connected
// event, one message, the cached bind address and a repeated connect. The id called outbound
// belongs to b and the one called inbound to a, so each is looked up on its own manager.
TEST_F(Connect, TwoManagersHoldAVerifiedSessionFromBothEnds) {
  test::LogCapture logs;
  auto& a = node(local_);
  auto& b = node(peer_);
  // Subscribed before the dial, so the Connected event is already queued here when it is drained
  // below. connect_nodes waits on a subscription of its own and takes nothing from this one.
  auto a_events = a.manager->subscribe();
  auto ids = connect_nodes(b, a);
  ASSERT_TRUE(ids);
  std::string outbound, inbound;
  std::tie(outbound, inbound) = *ids;

  // Trust on first use, on both sides.
  EXPECT_EQ(must(a.db->get_trusted_fingerprint("device_peer")), peer_.fingerprint);
  EXPECT_EQ(must(b.db->get_trusted_fingerprint("device_local")), local_.fingerprint);

  // Checks inside the coroutine are EXPECT because the ASSERT macros contain a plain return, which
  // a coroutine may not use. The outer EXPECT_TRUE covers run itself giving a result.
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto there = co_await b.manager->get_session(outbound);
    auto here = co_await a.manager->get_session(inbound);
    EXPECT_TRUE(there && there->peer().id == "device_local" && there->peer().ip == "127.0.0.1");
    EXPECT_TRUE(here && here->peer().id == "device_peer" && here->peer().ip == "127.0.0.1");

    // Connected carried the dialler's instance id; the session carries traffic.
    bool connected = false;
    // Emptying the queue before the message is sent lets the next_event below return the message
    // and not something left over from the connect.
    for (const auto& event : test::drain(a_events)) {
      if (const auto* c = event.get<SessionEvent::Connected>()) {
        connected = c->session_id == inbound && c->peer_instance_id == peer_.instance_id;
      }
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(co_await b.manager->send_system_message(outbound, "hello", "t1"));
    auto received = co_await test::next_event(a_events);
    const auto* message = received ? received->get<SessionEvent::MessageReceived>() : nullptr;
    EXPECT_TRUE(message && message->session_id == inbound && message->envelope.payload["action"] == "hello");

    // The accepting side remembers the local address the peer reached; the
    // dialling side went by the default route and caches nothing.
    auto inbound_bind = co_await a.manager->get_preferred_bind("127.0.0.1");
    // Port 0 leaves the source port to the system, so it is the address alone that is remembered
    // for later dials.
    EXPECT_TRUE(inbound_bind && inbound_bind->address().to_string() == "127.0.0.1" && inbound_bind->port() == 0);
    EXPECT_EQ(co_await b.manager->get_preferred_bind("127.0.0.1"), std::nullopt);

    // A second connect hands the live session back without dialling.
    auto again = co_await b.manager->connect(a.record);
    EXPECT_TRUE(again && *again == outbound);
  }()));
  // An equal id shows that the session is the same; this line shows that it came back by the reuse
  // path.
  EXPECT_TRUE(logs.contains("Reusing existing session " + outbound + " for peer device_local"));
  EXPECT_TRUE(logs.contains("Handshake complete: connected to local (device_local) at 127.0.0.1"));
  EXPECT_TRUE(logs.contains("Cached inbound local addr 127.0.0.1 for peer 127.0.0.1"));
}

// Three ways for the fingerprints to disagree, each of which must leave the dialler without a
// session. They differ in which side notices and in what the acceptor has pinned by then.
TEST_F(Connect, RefusesAChangedCertificateAndAFalseClaim) {
  struct Case {
    std::string name;
    // Prepares the acceptor `a` and the dialler `b`.
    std::function<void(test::ConnectFixture::Node& a, test::ConnectFixture::Node& b)> prepare;
    bool false_claim = false;
    std::string acceptor_log;                 // empty: the acceptor accepts
    std::string dialler_error;                // empty: whatever the closed connection gives
    // What the acceptor's database holds for device_peer once the connect has failed; nullopt
    // means that no pin was written.
    std::optional<std::string> acceptor_pin;  // afterwards
  };
  // In the first case the old pin must survive, so third_'s fingerprint is still expected. In the
  // second the dialler refuses, but the acceptor has already accepted the handshake and pinned
  // peer_'s certificate. In the third the claim fails against the certificate before anything is
  // pinned.
  const Case cases[] = {
      {"the acceptor's pin of the dialler changed",
       [&](auto& a, auto&) { must(a.db->trust_on_first_use("device_peer", third_.fingerprint)); }, false,
       "(device_peer): TLS handshake failed: peer device_peer fingerprint changed — re-pair required", "",
       third_.fingerprint},
      {"the dialler's pin of the acceptor changed",
       [&](auto&, auto& b) { must(b.db->trust_on_first_use("device_local", third_.fingerprint)); }, false, "",
       "TLS handshake failed: peer device_local fingerprint changed — re-pair required", peer_.fingerprint},
      {"the dialler claims another certificate", [](auto&, auto&) {}, true,
       "(device_peer): TLS handshake failed: peer device_peer fingerprint mismatch (claim vs cert)", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the checks
    // below.
    test::LogCapture logs;
    // New nodes come with new databases, so the pins of one case do not reach the next.
    auto& a = node(local_);
    DeviceInfo claim = test::info_of(peer_);
    if (c.false_claim) claim.fingerprint = third_.fingerprint;
    // This node does not listen. It connects with peer_'s certificate but presents claim as its
    // own record, so in the false-claim case the two carry different fingerprints.
    auto& b = node(peer_, test::connect_config(), false, claim);
    // The pins have to be stored before the dial, because the handshake is compared with them.
    c.prepare(a, b);

    auto result = run(b.manager->connect(a.record));
    // Two levels: the outer value is missing if the coroutine gave no result, the inner one holds
    // the outcome of the connect. A refusal is a present outer value with an error inside.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    if (!c.dialler_error.empty()) {
      EXPECT_EQ(result->error().display(), c.dialler_error);
    }
    if (!c.acceptor_log.empty()) {
      EXPECT_TRUE(logs.contains("Rejecting connection from 127.0.0.1:"));
      EXPECT_TRUE(logs.contains(c.acceptor_log)) << result->error().display();
    }
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await b.manager->list_session_ids()).empty());
      EXPECT_EQ(must(a.db->get_trusted_fingerprint("device_peer")), c.acceptor_pin);
    }()));
    EXPECT_TRUE(b.manager->try_begin_connect("device_local"));  // no mark left behind
  }
}

TEST_F(Connect, OverlappingConnectsFailAndAnAbandonedOneLeavesNoMark) {
  auto& silent = server(local_);  // answers TLS, never the handshake
  auto& b = node(peer_, test::connect_config(), false);
  DeviceInfo record = test::info_of(local_);
  record.port = silent.port();
  async::TaskGroup callers(io_.get_executor(), "callers");
  // Stays empty until the first connect returns. A caller that is cancelled may never get as far
  // as the assignment, so the check after the close accepts an empty value as well as an error.
  std::optional<Result<std::string>> first;

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    callers.spawn([&]() -> asio::awaitable<void> { first = co_await b.manager->connect(record); });
    // The second connect must not start before the first holds the mark for this device id. Being
    // turned down here is the sign that it does.
    EXPECT_TRUE(CO_EVENTUALLY(!b.manager->try_begin_connect(record.id).has_value()));
    auto second = co_await b.manager->connect(record);
    EXPECT_TRUE(!second && second.error().kind() == ErrorKind::SessionNotReady);

    // The first wrote its handshake and waits for the reply; its caller gives up.
    EXPECT_TRUE(CO_EVENTUALLY(silent.first_frames().size() == 1));
    co_await callers.close();
    EXPECT_TRUE(!first || !*first);  // no session came of it
    // Asked after close has returned, when the abandoned connect has unwound and its mark must be
    // free again.
    EXPECT_TRUE(b.manager->try_begin_connect(record.id).has_value());
  }()));

  // Parses the bytes the silent server kept, which shows what a dialler sends before it knows
  // anything of the other side. If no frame came, at throws and the test fails here, since the
  // EXPECT above does not stop it.
  auto hello = HandshakeFrame::parse(silent.first_frames().at(0));
  ASSERT_TRUE(hello && hello->device());
  EXPECT_EQ(hello->device()->info.id, "device_peer");
  EXPECT_EQ(hello->device()->instance_id, peer_.instance_id);
  EXPECT_EQ(hello->device()->last_known_remote, std::nullopt);
}

// The server finishes TLS and reads the handshake, so the dial succeeds and the reply deadline is
// what ends the connect.
TEST_F(Connect, AnUnansweredHandshakeEndsAtTheReplyDeadline) {
  auto& silent = server(local_);
  SessionConfig config = test::connect_config();
  config.handshake_timeout = 100ms;
  auto& b = node(peer_, config, false);
  DeviceInfo record = test::info_of(local_);
  record.port = silent.port();
  const std::string expected = "IO error: no handshake reply from 127.0.0.1:" + std::to_string(silent.port()) +
                               " within 100ms: Connection timed out";
  // A mark left by the first attempt would turn the second into SessionNotReady, as in the overlap
  // test, and the text would no longer match.
  for (int attempt = 0; attempt < 2; ++attempt) {  // the first leaves no mark behind
    auto result = run(b.manager->connect(record));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), expected);
  }
}

// The live session and the records below share one address. A record may take over that session by
// address alone when it names no particular device; otherwise it would hand the caller a session
// with the wrong peer.
TEST_F(Connect, ReusesASessionFoundByAddressOnlyForARecordThatNamesNoDevice) {
  auto& a = node(local_);
  auto& b = node(peer_, test::connect_config(), false);
  auto ids = connect_nodes(b, a);
  ASSERT_TRUE(ids);
  // Makes device_pinned a known device on the dialling side. Its record carries no fingerprint,
  // yet the pin still ties the id to third_'s certificate, so the session with local_ must not be
  // used for it.
  must(b.db->trust_on_first_use("device_pinned", third_.fingerprint));

  struct Case {
    std::string name;
    std::string id;
    std::string fingerprint;
    bool reused;
  };
  const Case cases[] = {
      {"a typed-in address", "manual_127.0.0.1", "", true},
      {"another device's record", "device_third", third_.fingerprint, false},
      {"a pinned device without fingerprint", "device_pinned", "", false},
  };
  // Nothing listens on this port, so a success can come from reuse alone, and DeviceUnreachable
  // proves that a new dial was tried.
  const std::uint16_t nowhere = closed_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceInfo record = test::info_of(third_);
    record.id = c.id;
    record.fingerprint = c.fingerprint;
    record.port = nowhere;  // a dial fails
    auto result = run(b.manager->connect(record));
    ASSERT_TRUE(result);
    if (c.reused) {
      // The expected id is the dialler's, the first of the pair, because b is asked again.
      EXPECT_TRUE(*result && **result == ids->first);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().kind(), ErrorKind::DeviceUnreachable);
    }
  }
}

// Neither a host name, an IPv6 address nor empty text is accepted here. The invalid_argument
// source tells this failure from that of a dial that was tried and failed.
TEST_F(Connect, BadAddressTextFailsBeforeAnyDial) {
  auto& b = node(peer_, test::connect_config(), false);
  for (const std::string ip : {"host.local", "fd00::1", ""}) {
    SCOPED_TRACE(ip);
    DeviceInfo record = test::info_of(local_, ip);
    auto result = run(b.manager->connect(record));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    ASSERT_EQ(result->error().kind(), ErrorKind::Io);
    EXPECT_EQ(result->error().source(), std::make_error_code(std::errc::invalid_argument));
  }
}

class Listener : public test::ConnectFixture {};

// Three clients, one after another, each get one stage further than the last before falling
// silent: TCP, the start of TLS, and finished TLS without a frame. Each must run into the deadline
// of its own stage.
TEST_F(Listener, DropsClientsThatStaySilentPastTheDeadlines) {
  test::LogCapture logs;
  SessionConfig config = test::connect_config();
  config.first_bytes_timeout = 100ms;
  // Differs from the two 100ms deadlines, so the "(150ms)" checked in the log can come from the
  // TLS accept alone.
  config.tls_accept_timeout = 150ms;
  config.handshake_timeout = 100ms;
  auto& a = node(local_, config);
  auto& b = node(peer_, test::connect_config(), false);

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    std::array<char, 1> byte{};
    // TCP only: closed once no TLS byte came.
    auto silent = co_await test::tcp_to(a.port);
    EXPECT_TRUE(silent);
    // The client sends nothing and waits to read, so the read ends when the listener closes the
    // socket. With as_tuple the close arrives as an error code and not as an exception.
    auto [silent_ec, silent_n] =
        co_await silent->async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(silent_ec);
    // The first byte of a TLS record, then nothing: the TLS accept runs out.
    auto trickle = co_await test::tcp_to(a.port);
    EXPECT_TRUE(trickle);
    const std::array<char, 1> record_type{0x16};
    (void)co_await asio::async_write(*trickle, asio::buffer(record_type), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await trickle->async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);  // closed by the listener
    // TLS, then nothing: the first-frame read runs out.
    auto quiet = co_await test::tls_to(a.port, peer_);
    EXPECT_TRUE(quiet);
    EXPECT_FALSE(co_await quiet->read_frame());
  }()));
  EXPECT_TRUE(logs.contains("No TLS bytes from 127.0.0.1:"));
  EXPECT_TRUE(logs.contains("within 100ms"));
  EXPECT_TRUE(logs.contains("TLS accept TIMED OUT from 127.0.0.1:"));
  EXPECT_TRUE(logs.contains("(150ms)"));
  EXPECT_TRUE(logs.contains("Handshake read TIMED OUT from 127.0.0.1:"));
  // The listener goes on.
  EXPECT_TRUE(connect_nodes(b, a));
}

TEST_F(Listener, CapsConnectionsThatHaveNotIdentifiedThemselves) {
  test::LogCapture logs;
  SessionConfig config = test::connect_config();
  // With room for one, a single TCP client that never starts TLS is enough to fill the cap.
  config.max_unidentified_connections = 1;
  auto& a = node(local_, config);
  auto& b = node(peer_, test::connect_config(), false);

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto raw = co_await test::tcp_to(a.port);
    // The raw client must be accepted before b dials; otherwise b could take the one place itself.
    EXPECT_TRUE(CO_EVENTUALLY(logs.contains("TCP accepted from 127.0.0.1:")));
    auto refused = co_await b.manager->connect(a.record);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(logs.contains("Refusing connection from 127.0.0.1:"));

    raw->close();  // its TLS accept fails, and its place is free again
    // The place is given back when the failed accept ends, so the retry waits for that log line.
    EXPECT_TRUE(CO_EVENTUALLY(logs.contains("TLS accept failed from 127.0.0.1:")));
    auto admitted = co_await b.manager->connect(a.record);
    EXPECT_TRUE(admitted);
  }()));
}

// The client sends a serialized DeviceInfo in place of a full handshake frame, so it gives no
// instance id. The listener still replies with a device handshake, and the event carries a nil
// instance id.
TEST_F(Listener, AcceptsABareDeviceRecordAndStoresTheAddressItCameFrom) {
  auto& a = node(local_);
  auto events = a.manager->subscribe();
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto stream = co_await test::tls_to(a.port, peer_);
    EXPECT_TRUE(stream);
    DeviceInfo claim = test::info_of(peer_, "10.9.8.7");  // claims another address
    EXPECT_TRUE(co_await stream->write_frame(claim.serialize()));
    auto reply = co_await stream->read_frame();
    EXPECT_TRUE(reply && HandshakeFrame::parse(*reply) && HandshakeFrame::parse(*reply)->device());
    // Other events may come before Connected and are skipped. The loop also ends when next_event
    // gives nothing, so a missing event fails the test without hanging it.
    for (;;) {
      auto event = co_await test::next_event(events);
      EXPECT_TRUE(event);
      if (!event) break;
      if (const auto* connected = event->get<SessionEvent::Connected>()) {
        // The address comes from the socket, so the one in the claim has no effect.
        EXPECT_EQ(connected->peer.ip, "127.0.0.1");
        EXPECT_TRUE(connected->peer_instance_id.is_nil());
        break;
      }
    }
  }()));
}

class ConnectDevice : public test::ConnectFixture {};

TEST_F(ConnectDevice, StoresTheConversationAndTheAddressThatReachedThePeer) {
  auto& a = node(local_);
  auto& b = node(peer_, test::connect_config(), false);
  DiscoveryService discovery("device_peer", io_.get_executor(), blocking_.get_executor());
  // The preferred address is stored in the device's row, so the row must exist before the
  // connects; the later checks read it through get_device.
  must(b.db->upsert_device({"device_local", "local", "linux", "127.0.0.1", a.port, local_.fingerprint, {}, {}}));

  // Reached by the default route: no cached address, none stored.
  auto first = run(connect_to_device(discovery, *b.manager, *b.db, a.record));
  ASSERT_TRUE(first && *first);
  auto row = must(b.db->get_session(**first));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->peer_device_id, "device_local");
  EXPECT_EQ(must(b.db->get_device("device_local"))->preferred_bind_ip, std::nullopt);

  // Reused by a typed-in address; an address now cached for the peer's IP is
  // stored for the dialled id (a placeholder with no device row: nothing).
  EXPECT_TRUE(run(b.manager->set_preferred_bind("127.0.0.1", {asio::ip::make_address("127.0.0.1"), 0})));
  DeviceInfo typed = test::info_of(local_);
  typed.id = "manual_127.0.0.1";
  // Without a fingerprint and with a placeholder id the record names no device, which allows reuse
  // by address.
  typed.fingerprint.clear();
  typed.port = a.port;
  auto again = run(connect_to_device(discovery, *b.manager, *b.db, typed));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **first);
  // The session belongs to device_local, but the dialled id was the placeholder, so device_local's
  // row must stay as it was.
  EXPECT_EQ(must(b.db->get_device("device_local"))->preferred_bind_ip, std::nullopt);

  // The device's own record stores it.
  auto third = run(connect_to_device(discovery, *b.manager, *b.db, a.record));
  ASSERT_TRUE(third && *third);
  // The session is reused again; what differs from the previous call is the id, which now has a
  // row to store the address in.
  EXPECT_EQ(must(b.db->get_device("device_local"))->preferred_bind_ip, "127.0.0.1");
  EXPECT_TRUE(run(discovery.close()));
}

// The error of the connect must come back unchanged, and the session table must stay empty, so
// that a failed dial leaves no conversation behind.
TEST_F(ConnectDevice, AFailedConnectIsReturnedAndWritesNoRow) {
  auto& b = node(peer_, test::connect_config(), false);
  DiscoveryService discovery("device_peer", io_.get_executor(), blocking_.get_executor());
  DeviceInfo record = test::info_of(local_);
  record.port = closed_port();
  auto result = run(connect_to_device(discovery, *b.manager, *b.db, record));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(),
            "Device unreachable: cannot reach 127.0.0.1:" + std::to_string(record.port) + " via any local interface");
  EXPECT_TRUE(must(b.db->list_sessions()).empty());
  EXPECT_TRUE(run(discovery.close()));
}

}  // namespace
}  // namespace varrowick
