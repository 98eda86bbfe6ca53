// Worker slots: dialling them (base slots of a pool, single slots, redials)
// and the listener's rules for accepting them, over loopback TLS.

#include <set>

#include <gtest/gtest.h>

#include "core/async/mpsc.hpp"
#include "core/async/task_group.hpp"
#include "tests/core/db/db_test_support.hpp"
#include "tests/core/session/connect_test_support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using test::text_of;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::must;

// The next event of kind T, skipping others; none after the usual wait.
template <class T>
asio::awaitable<std::optional<T>> next_of(test::Events& events) {
  // Events of other kinds are consumed here, so a later wait on the same subscription does not see
  // them. The wait starts afresh for each event.
  for (;;) {
    auto event = co_await test::next_event(events);
    if (!event) co_return std::nullopt;
    // Returned as a copy, because the pointer reaches into `event`, which ends with this pass of
    // the loop.
    if (const T* wanted = event->template get<T>()) co_return *wanted;
  }
}

// Whether the listener closed the connection without a word.
asio::awaitable<bool> closed_by_peer(TlsStream& stream) { co_return !(co_await stream.read_frame()); }

// Three nodes: a_ accepts while b_ and c_ dial it. No session is set up here; a test that needs
// one calls connect_nodes itself, because one test starts from there being none.
class WorkerSlots : public test::ConnectFixture {
 protected:
  void SetUp() override {
    a_ = &node(local_);
    b_ = &node(peer_, test::connect_config(), false);
    c_ = &node(third_, test::connect_config(), false);
    // Subscribed before a test dials, so that no event about a parked slot is missed.
    events_.emplace(a_->manager->subscribe());
  }

  // A slot connection presenting `identity`'s certificate, announced by a
  // hand-written worker handshake.
  // Whether the listener closed it without a word.
  asio::awaitable<bool> raw_slot_refused(const Identity& identity, const HandshakeFrame::WorkerV2& hello) {
    auto stream = co_await test::tls_to(a_->port, identity);
    // A failed connection or write counts as "not refused", so a test expecting a refusal cannot
    // pass just because nothing reached the listener.
    if (!stream) co_return false;
    const std::string text = HandshakeFrame{hello}.serialize();
    if (!co_await stream->write_frame(text)) co_return false;
    co_return co_await closed_by_peer(*stream);
  }

  // The three pointers are borrowed from node() and set anew in SetUp.
  Node* a_ = nullptr;  // accepts
  Node* b_ = nullptr;
  Node* c_ = nullptr;
  // Empty until SetUp, since the subscription needs a_'s manager.
  std::optional<test::Events> events_;
};

// The same handshake is refused twice for different reasons. The order matters: the first attempt
// needs a listener without sessions, the second needs them in place so that the certificate is
// what decides.
TEST_F(WorkerSlots, AreRefusedWithoutALiveSessionOrWithAnotherCertificate) {
  test::LogCapture logs;
  const HandshakeFrame::WorkerV2 hello{"sess_b", 0, "device_peer", std::nullopt, 0};
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await raw_slot_refused(peer_, hello)); }()));
  // Matched in two pieces, because the dialling side's port stands between them and changes from
  // run to run.
  EXPECT_TRUE(logs.contains("Rejecting worker connection from 127.0.0.1:"));
  EXPECT_TRUE(logs.contains("(device_peer): Session not ready"));

  // With b_ connected, device_peer has a live session and "Session not ready" no longer applies.
  // c_ is connected too, so it is refused although it has a session of its own.
  ASSERT_TRUE(connect_nodes(*b_, *a_));
  ASSERT_TRUE(connect_nodes(*c_, *a_));
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    // The third device presents its own certificate but names the peer.
    EXPECT_TRUE(co_await raw_slot_refused(third_, hello));
  }()));
  EXPECT_TRUE(
      logs.contains("(device_peer): TLS handshake failed: peer device_peer slot certificate does not match "
                    "its pinned fingerprint"));
  // Drained at the end to cover both refusals. Other events may be queued as well, so the check is
  // for the two slot kinds rather than for an empty queue.
  for (const auto& event : test::drain(*events_)) {
    EXPECT_FALSE(event.get<SessionEvent::PoolSlotConnected>() || event.get<SessionEvent::PoolSlotReattached>());
  }
}

TEST_F(WorkerSlots, AreParkedUnderTheDiallersSessionAndDevice) {
  auto ids = connect_nodes(*b_, *a_);
  ASSERT_TRUE(ids);
  // connect_nodes gives the ids in the order of its arguments: `first` is b_'s id for the session,
  // `second` is a_'s.
  const std::string b_session = ids->first;
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialled = co_await b_->manager->dial_pool_slot(b_session, a_->record, 0);
    EXPECT_TRUE(dialled);
    if (!dialled) co_return;
    auto parked = co_await next_of<SessionEvent::PoolSlotConnected>(*events_);
    EXPECT_TRUE(parked);
    if (!parked) co_return;
    EXPECT_EQ(parked->session_id, b_session);  // the dialler's own id
    EXPECT_EQ(parked->device_id, "device_peer");
    EXPECT_EQ(parked->slot_index, 0);
    // A claim under the wrong device fails without using up the stream: the next call, with the
    // same stream id and session, still gets it.
    EXPECT_FALSE(co_await a_->manager->take_worker_stream(parked->stream_id, b_session, "device_third"));
    auto taken = co_await a_->manager->take_worker_stream(parked->stream_id, b_session, "device_peer");
    EXPECT_TRUE(taken);
    if (!taken) co_return;
    // One connection, end to end.
    EXPECT_TRUE(co_await taken->write_frame(std::string_view("slot data")));
    auto got = co_await dialled->read_frame();
    EXPECT_TRUE(got && text_of(*got) == "slot data");
  }()));
}

// A waiter ties one of a_'s session ids to one device. c_ and then b_ dial the same session and
// slot, so the device is all that differs between the refused slot and the routed one.
TEST_F(WorkerSlots, AReverseSlotComesOnlyFromTheDeviceThatWasAsked) {
  test::LogCapture logs;
  auto with_b = connect_nodes(*b_, *a_);
  auto with_c = connect_nodes(*c_, *a_);
  ASSERT_TRUE(with_b && with_c);
  // a_'s own id this time, hence `second`: a_ was the second argument of connect_nodes.
  const std::string a_session_for_b = with_b->second;
  auto channel = async::mpsc_channel<ReverseSlot>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto request = co_await a_->manager->add_reverse_slot_waiter(a_session_for_b, "device_peer", tx);
    EXPECT_TRUE(request);
    // The reverse slot names the session id of the side that asked.
    auto intruder = co_await c_->manager->dial_pool_slot(a_session_for_b, a_->record, 1);
    // The dial succeeds even though the listener refuses the slot. The dialler learns of the
    // refusal when it reads and finds the connection closed.
    EXPECT_TRUE(intruder);
    if (intruder) {
      EXPECT_TRUE(co_await closed_by_peer(*intruder));
    }
    // Checked after the close was seen, when the listener has already decided; an earlier look
    // could find the channel empty merely because it was too soon.
    EXPECT_FALSE(rx.try_receive());

    auto answer = co_await b_->manager->dial_pool_slot(a_session_for_b, a_->record, 1);
    EXPECT_TRUE(answer);
    auto routed = co_await rx.receive();
    EXPECT_TRUE(routed && routed->first == 1);

    // A redial names the slot it replaces and is parked, waiter or not.
    co_await b_->manager->set_pool_generation("device_local", 7);
    // Slot 5 is dialled to replace slot 3: the log line names 5, while the event reports 3. The
    // generation 7 set just before travels along as sender_generation.
    auto redial = co_await b_->manager->dial_pool_slot_inner(a_session_for_b, a_->record, 5, 3);
    EXPECT_TRUE(redial);
    auto reattached = co_await next_of<SessionEvent::PoolSlotReattached>(*events_);
    EXPECT_TRUE(reattached);
    if (reattached) {
      EXPECT_EQ(reattached->session_id, a_session_for_b);
      EXPECT_EQ(reattached->device_id, "device_peer");
      EXPECT_EQ(reattached->slot_index, 3);
      EXPECT_EQ(reattached->sender_generation, 7u);
    }
    // The waiter is still registered at this point, so an empty channel shows that the redial went
    // past it. It has to be removed after this check, not before.
    EXPECT_FALSE(rx.try_receive());
    a_->manager->remove_reverse_slot_waiter(a_session_for_b, *request);
  }()));
  EXPECT_TRUE(logs.contains("waits for reverse slots of another device"));
  EXPECT_TRUE(logs.contains("Routed reverse pool slot to sender: session=" + a_session_for_b + " slot=1"));
  EXPECT_TRUE(logs.contains("Pool slot 5 redialing 127.0.0.1:"));
  EXPECT_TRUE(logs.contains("(reconnect=true, generation=7)"));
}

TEST_F(WorkerSlots, ParkedStreamsAreCappedPerSessionAndExpire) {
  test::LogCapture logs;
  struct Case {
    std::string name;
    std::size_t cap;
    std::chrono::milliseconds ttl;
    int slots;
    std::string closed_line;
  };
  // Each case keeps the other limit out of reach. With a cap of 3 and 60s to live, the fourth
  // stream pushes out stream 1 and leaves 2, 3 and 4. With a cap of 16, a single stream can end
  // only by its 100ms running out.
  const Case cases[] = {
      {"a fourth parked stream closes the oldest", 3, 60s, 4, "Closing parked worker stream 1 of session "},
      {"an unclaimed stream expires", 16, 100ms, 1, "Parked worker stream 1 expired unclaimed after 100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config = test::connect_config();
    config.max_parked_per_session = c.cap;
    config.parked_stream_ttl = c.ttl;
    // A new listener for each case, so stream ids start at 1 again.
    auto& parking = node(local_, config);
    auto events = parking.manager->subscribe();
    auto& dialler = node(peer_, test::connect_config(), false);
    auto ids = connect_nodes(dialler, parking);
    ASSERT_TRUE(ids);
    std::vector<TlsStream> dialled;
    std::vector<std::uint64_t> parked;
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
      for (int slot = 0; slot < c.slots; ++slot) {
        auto stream =
            co_await dialler.manager->dial_pool_slot(ids->first, parking.record, static_cast<std::uint8_t>(slot));
        EXPECT_TRUE(stream);
        if (stream) dialled.push_back(std::move(*stream));
        // Waiting for each slot to be parked before dialling the next fixes the order: dialled[0]
        // is stream 1, the oldest.
        auto event = co_await next_of<SessionEvent::PoolSlotConnected>(events);
        EXPECT_TRUE(event);
        if (event) parked.push_back(event->stream_id);
      }
      // The first stream is closed (the listener's ids start at 1).
      EXPECT_FALSE(dialled.empty());
      // In the expiry case this read is also what waits for the 100ms to pass.
      if (!dialled.empty()) {
        EXPECT_TRUE(co_await closed_by_peer(dialled[0]));
      }
      EXPECT_FALSE(co_await parking.manager->take_worker_stream(1, ids->first, "device_peer"));
    }()));
    ASSERT_FALSE(parked.empty());
    EXPECT_EQ(parked.front(), 1u);
    EXPECT_TRUE(logs.contains(c.closed_line));
    if (c.slots > 1) {  // the others stay until taken
      // Two layers to check: whether run() finished with a result, then whether that result holds
      // a stream.
      auto last = run(parking.manager->take_worker_stream(parked.back(), ids->first, "device_peer"));
      EXPECT_TRUE(last && *last);
    }
  }
}

// These tests dial a scripted server instead of a second node, so they can count connections and
// read the handshakes sent.
class PoolDial : public test::ConnectFixture {};

TEST_F(PoolDial, DialsTheBaseSlotsOnceAndLeavesOutTheOneThatFails) {
  test::LogCapture logs;
  auto& b = node(peer_, test::connect_config(), false);
  // Pins the server's certificate by hand, since no session is set up that could have done it.
  must(b.db->trust_on_first_use("device_local", local_.fingerprint));
  EXPECT_TRUE(run(b.manager->set_pool_generation("device_local", 4)));
  // Refuses the second connection it sees, whichever slot that is.
  auto& peer = server(local_, {true, [](const auto&, std::size_t nth) { return nth != 1; }});
  DeviceInfo record = test::info_of(local_);
  record.port = peer.port();
  worker_pool::PoolConfig config;
  // Four dials with one refused give the numbers below: 4 connections accepted, 3 handshakes
  // received, 3 slots in the pool.
  config.pool_base_workers = 4;

  std::vector<worker_pool::SharedPool> got;
  async::TaskGroup callers(io_.get_executor(), "callers");
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      callers.spawn(
          [&]() -> asio::awaitable<void> { got.push_back(co_await b.manager->ensure_pool("sess_b", record, config)); });
    }
    // The refused connection delivers no handshake, so the wait is for 3 frames, not 4. Both
    // callers must also have their pool before the group is closed.
    EXPECT_TRUE(CO_EVENTUALLY(got.size() == 2 && peer.first_frames().size() == 3));
    co_await callers.close();
  }()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  const auto& pool = got[0];
  EXPECT_EQ(pool->generation(), 4u);
  // Two callers dialling separately would have made 8 connections.
  EXPECT_EQ(peer.accepted(), 4u);  // one set of dials

  std::set<int> announced;
  for (const auto& frame : peer.first_frames()) {
    auto hello = HandshakeFrame::parse(frame);
    ASSERT_TRUE(hello && hello->worker());
    EXPECT_EQ(hello->worker()->session_id, "sess_b");
    EXPECT_EQ(hello->worker()->device_id, "device_peer");
    EXPECT_EQ(hello->worker()->reconnect_for_slot, std::nullopt);
    EXPECT_EQ(hello->worker()->sender_generation, 0u);  // base slots always say 0
    announced.insert(hello->worker()->slot_index);
  }
  ASSERT_EQ(announced.size(), 3u);
  // The refused connection can belong to any slot, so the missing one is worked out: {0, 2, 3}
  // gives 1, and {0, 1, 2} gives 3.
  int missing = 0;
  while (announced.contains(missing)) ++missing;
  EXPECT_TRUE(logs.contains(fmt::format("ensure_pool: skipping slot {} — dial returned no stream", missing)));
  std::string expected;
  // The set iterates in ascending order, which is the order the snapshot lists its slots in.
  for (int slot : announced) expected += fmt::format("{}slot[{}]=Idle(have_writer)", expected.empty() ? "" : " ", slot);
  EXPECT_EQ(*run(pool->diag_slot_snapshot()), expected);

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    // Registered already: handed back as it is, nothing dialled.
    EXPECT_EQ(co_await b.manager->ensure_pool("sess_b", record, config), pool);
    // The slot that failed earlier is not tried again either.
    EXPECT_EQ(peer.accepted(), 4u);
    // A redial carries its slot, the slot it replaces and the generation.
    EXPECT_TRUE(co_await b.manager->dial_pool_slot_inner("sess_b", record, 5, 5));
    // The frame may arrive after the dial has returned. Without this wait, back() below could
    // still be a base slot's handshake.
    EXPECT_TRUE(CO_EVENTUALLY(peer.first_frames().size() == 4));
  }()));
  auto redial = HandshakeFrame::parse(peer.first_frames().back());
  ASSERT_TRUE(redial && redial->worker());
  // Generation 4 is the one set for the device at the start; the base slots of the same pool
  // announced 0.
  EXPECT_EQ(*redial->worker(), (HandshakeFrame::WorkerV2{"sess_b", 5, "device_peer", 5, 4}));
}

// The record describes the pinned device, but its port leads to a server presenting the third
// device's certificate.
TEST_F(PoolDial, RefusesAServerWithoutThePeersPinnedCertificate) {
  test::LogCapture logs;
  auto& b = node(peer_, test::connect_config(), false);
  must(b.db->trust_on_first_use("device_local", local_.fingerprint));
  auto& impostor = server(third_);
  DeviceInfo record = test::info_of(local_);
  record.port = impostor.port();
  worker_pool::PoolConfig config;
  config.pool_base_workers = 2;
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto pool = co_await b.manager->ensure_pool("sess_b", record, config);
    // ensure_pool hands back a pool with no slots when every dial fails, whereas the single dial
    // below returns the error itself.
    EXPECT_EQ(co_await pool->slot_count(), 0u);
    auto single = co_await b.manager->dial_pool_slot("sess_b", record, 2);
    EXPECT_TRUE(!single && single.error().kind() == ErrorKind::TlsHandshakeFailed);
  }()));
  // The certificate is checked before the worker handshake is sent, so the wrong server learns
  // neither session id nor device id from it.
  EXPECT_TRUE(impostor.first_frames().empty());  // no handshake reached it
  EXPECT_TRUE(logs.contains("slot certificate does not match its pinned fingerprint"));
  EXPECT_TRUE(logs.contains("ensure_pool: skipping slot 1 — dial returned no stream"));
}

}  // namespace
}  // namespace varrowick
