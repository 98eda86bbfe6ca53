// Registration, lookups and sending on the session manager, over real
// loopback TLS connections.

#include <atomic>

#include <gtest/gtest.h>

#include "core/async/task_group.hpp"
#include "core/async/timeout.hpp"
#include "tests/core/db/db_test_support.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using test::text_of;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;
using test::must;

// Registers TLS connections with a session manager and checks what becomes of the session map, the
// event stream and the peer when ids clash, a link drops or a write stalls. Most tests subscribe
// before connecting, act from the peer's end or through the manager, then compare handles, lookups
// and events. Session handles taken before a session is displaced or lost stay usable afterwards,
// which is how its end reason is read once the map no longer holds it. Events are drained after
// the manager is closed where a test must prove that nothing further was reported.
class SessionRegistry : public test::SessionFixture {};

// A device that connects again takes over from its own earlier session. Subscribers see two
// Connected events and no Disconnected, since the device itself never went away; only the old
// handle tells that its session was replaced.
TEST_F(SessionRegistry, ReplacesTheStaleSessionOfTheSameDevice) {
  const std::pair<SessionSide, std::string> sides[] = {
      {SessionSide::Inbound, "with new inbound from 127.0.0.1:50000"},
      {SessionSide::Outbound, "with new outbound"},
  };
  // Each side gets a manager of its own, so incarnations start again at 1 and the event stream
  // holds only that round's two registrations.
  for (const auto& [side, wording] : sides) {
    SCOPED_TRACE(wording);
    auto manager = make_manager(nullptr);
    auto events = manager->subscribe();
    auto first = connect_inbound(*manager, peer_, test::info_of(peer_));
    ASSERT_TRUE(first);
    // This handle keeps the first session reachable after the map drops it; the state, end reason
    // and cancel token below are read through it.
    auto old = *run(manager->get_session(first->session_id));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->incarnation(), 1u);

    // The second connection of the same device, registered from `side`; its
    // address differs, only the device id counts.
    auto pair = test::connect_tls_stream_pair(io_, local_, peer_);
    ASSERT_TRUE(pair);
    SessionRegistration again{std::move(pair->server), test::info_of(peer_, "10.1.2.3"), Uuid::new_v4(), side,
                              asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 50000)};
    auto second = *run(manager->register_session(std::move(again)));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first->session_id);  // no database: a new id

    EXPECT_EQ(old->state(), SessionState::Closed);
    EXPECT_EQ(old->end_reason(), SessionEnd::Replaced);
    EXPECT_TRUE(old->cancel_token().is_cancelled());
    // The old entry is already gone when register_session returns, so at no later point do two
    // sessions of this device appear in the list.
    EXPECT_EQ(*run(manager->list_session_ids()), std::vector<std::string>{*second});
    auto now = *run(manager->get_session(*second));
    EXPECT_EQ(now->incarnation(), 2u);
    EXPECT_EQ(now->peer().ip, "10.1.2.3");

    // Closing before draining puts whatever close() itself might report into the count too: the
    // zero below covers the replacement and the shutdown alike.
    EXPECT_TRUE(run(manager->close()));
    std::vector<std::string> connected;
    std::size_t disconnected = 0;
    for (const auto& event : test::drain(events)) {
      if (const auto* c = event.get<SessionEvent::Connected>()) connected.push_back(c->session_id);
      disconnected += event.get<SessionEvent::Disconnected>() != nullptr;
    }
    EXPECT_EQ(connected, (std::vector<std::string>{first->session_id, *second}));
    EXPECT_EQ(disconnected, 0u);
  }
}

// With a persisted id both connections of the device share one session id, so only the incarnation
// tells them apart. A late clean-up for incarnation 1 must not remove the entry that incarnation 2
// now holds.
TEST_F(SessionRegistry, TheOlderIncarnationOfAReusedIdLeavesTheNewEntryAlone) {
  auto db = open_database();
  ASSERT_TRUE(db);
  // This row ties the id to the fixture's peer device; registration looks the id up by device, so
  // both connections below get sess_persisted and not a new id.
  must(db->upsert_session({"sess_persisted", "device_peer", std::nullopt, std::nullopt, false}));
  auto manager = make_manager(db);
  auto events = manager->subscribe();

  auto first = connect_inbound(*manager, peer_, test::info_of(peer_));
  auto second = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->session_id, "sess_persisted");
  EXPECT_EQ(second->session_id, "sess_persisted");

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    // The first registration's end and its disconnect handling both find
    // incarnation 2 in the map.
    first.reset();
    // Calls the disconnect handling directly with the stale incarnation, so the check doesn't
    // depend on when the first session's own reader notices the closed link.
    co_await manager->handle_read_disconnect("sess_persisted", 1);
    auto kept = co_await manager->get_session("sess_persisted");
    EXPECT_TRUE(kept && kept->incarnation() == 2 && kept->state() == SessionState::Connected);

    // The live one's end is reported, once.
    second.reset();
    // Two Connected events wait ahead of the Disconnected one, hence up to three reads. A missing
    // event enters the same branch, so it is checked as a failure and not passed over.
    for (int i = 0; i < 3; ++i) {
      auto event = co_await test::next_event(events);
      if (!event || event->get<SessionEvent::Disconnected>()) {
        EXPECT_TRUE(test::ends_session(event, "sess_persisted", true));
        break;
      }
    }
  }()));
  // The one Disconnected event was consumed in the loop above, so a zero count here rules out a
  // second report, from the first connection or from close().
  EXPECT_TRUE(run(manager->close()));
  EXPECT_EQ(test::count_disconnected(test::drain(events), "sess_persisted"), 0u);
}

// Here one session id passes from one device to another. Unlike a reconnect of the same device,
// the displaced peer really has lost its session, so a Disconnected event must come between the
// two Connected ones.
TEST_F(SessionRegistry, DisplacingAnotherDevicesSessionReportsItsEnd) {
  const Identity third = *Identity::generate_with_id("device_third", "third");
  auto db = open_database();
  ASSERT_TRUE(db);
  must(db->upsert_session({"sess_shared", "device_peer", std::nullopt, std::nullopt, false}));
  auto manager = make_manager(db);
  auto events = manager->subscribe();
  auto first = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(first);
  auto old = *run(manager->get_session("sess_shared"));
  // The conversation moves to another device while the first one is live.
  EXPECT_EQ(must(db->update_session_peer_device_id("sess_shared", "device_third")), 1);
  auto other = connect_inbound(*manager, third, test::info_of(third));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->session_id, "sess_shared");

  EXPECT_EQ(old->end_reason(), SessionEnd::Replaced);
  auto now = *run(manager->get_session("sess_shared"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->peer().id, "device_third");

  EXPECT_TRUE(run(manager->close()));
  std::vector<std::size_t> kinds;
  for (const auto& event : test::drain(events)) kinds.push_back(event.event.index());
  // The indexes are taken from default-made alternatives, so the comparison holds even if the
  // order of the variant's types changes.
  const auto connected = SessionEvent::Variant(SessionEvent::Connected{}).index();
  const auto disconnected = SessionEvent::Variant(SessionEvent::Disconnected{}).index();
  EXPECT_EQ(kinds, (std::vector<std::size_t>{connected, disconnected, connected}));
}

// An id is reused only when the database has a row for that device. An unknown device, no database
// and a failing query all lead to a new random id.
TEST(SessionIds, ReusePersistedIdsOrMakeNewOnes) {
  test::TempDir dir;
  auto db = must(Database::open_with_key(dir / "varrowick.db", std::nullopt));
  must(db->upsert_session({"sess_old", "device_known", std::nullopt, std::nullopt, false}));
  test::LogCapture logs;

  EXPECT_EQ(SessionManager::session_id_for_peer(db.get(), "device_known"), "sess_old");
  EXPECT_TRUE(logs.contains("Reusing persisted session sess_old for peer device_known", spdlog::level::info));

  // Asks twice for the same peer: two different answers show that the ids are random and that the
  // lookup doesn't store what it makes. The length is 5 for the prefix plus 36 for the UUID text,
  // 41 in all, and substr(5) cuts the prefix off again.
  auto fresh = [](const Database* database, std::string_view peer) {
    const std::string a = SessionManager::session_id_for_peer(database, peer);
    const std::string b = SessionManager::session_id_for_peer(database, peer);
    EXPECT_EQ(a.size(), 41u);
    EXPECT_EQ(a.rfind("sess_", 0), 0u);
    EXPECT_TRUE(Uuid::parse(a.substr(5)));
    EXPECT_NE(a, b);
  };
  fresh(db.get(), "device_unknown");
  // The device has a row, but without a database there is nothing to look in, so it is treated
  // like an unknown one.
  fresh(nullptr, "device_known");
  {
    // Dropping the table makes the next lookup fail inside the query while the database stays
    // open. The block ends the connection handle's life before that lookup runs.
    auto conn = must(db->conn());
    test::exec(*conn, "DROP TABLE sessions");
  }
  const auto lines_before = logs.lines().size();
  fresh(db.get(), "device_known");  // a failing lookup counts as none, silently
  EXPECT_EQ(logs.lines().size(), lines_before);
}

// The extra entries sit beside action and task_id at the top level of the payload, not under a key
// of their own. Whatever isn't an object is dropped without an error.
TEST(SessionSystemMessage, PayloadIsFlatWithSortedKeys) {
  struct Case {
    std::string_view name;
    json::Value extra;
    std::string payload;
  };
  // In the clash case the call passes t1 as the task id, yet the payload carries "other": extra
  // entries are applied over the built-in ones. Sorting reaches nested objects as well, so b and a
  // swap places inside files.
  const Case cases[] = {
      {"extra entries sorted in",
       {{"reason", "r"}, {"code", "c"}},
       R"({"action":"file_error","code":"c","reason":"r","task_id":"t1"})"},
      {"extra wins a clash",
       {{"task_id", "other"}, {"code", "X"}},
       R"({"action":"file_error","code":"X","task_id":"other"})"},
      {"nested values kept",
       {{"files", {{{"b", 2}, {"a", 1}}}}},
       R"({"action":"file_error","files":[{"a":1,"b":2}],"task_id":"t1"})"},
      {"string extra ignored", "text", R"({"action":"file_error","task_id":"t1"})"},
      {"no extra", nullptr, R"({"action":"file_error","task_id":"t1"})"},
      {"array extra ignored", json::Value::array({1, 2}), R"({"action":"file_error","task_id":"t1"})"},
  };
  for (const auto& c : cases) {
    const MessageEnvelope envelope = build_system_message("sess_x", "file_error", "t1", c.extra);
    EXPECT_EQ(json::dump(envelope.payload), c.payload) << c.name;
    EXPECT_EQ(envelope.type, MessageType::System);
    EXPECT_EQ(envelope.session_id, "sess_x");
    // The 4 characters of the prefix leave 36, the length of a UUID in text form.
    EXPECT_EQ(envelope.message_id.size(), 40u);
    EXPECT_EQ(envelope.message_id.rfind("msg_", 0), 0u);
    EXPECT_TRUE(envelope.created_at.ends_with("+00:00")) << envelope.created_at;
  }
  // The message id and the time differ on each run, so the text is checked in three pieces around
  // them. Together they pin the envelope's key order: messageId, sessionId, type, createdAt,
  // payload. That order is fixed and not alphabetical, unlike the keys inside the payload.
  const std::string text = build_system_message("sess_x", "a", "t", nullptr).serialize();
  EXPECT_EQ(text.rfind(R"({"messageId":"msg_)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"sessionId":"sess_x","type":"system","createdAt":")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(+00:00","payload":{"action":"a","task_id":"t"}})")) << text;
}

class SessionSend : public test::SessionFixture {};

// Covers both kinds of frame a session sends, then the three ways a send can find no session: an
// id never known, an id whose session has ended, and a handle kept from before the end.
TEST_F(SessionSend, SystemMessagesAndManifestAppliedReachThePeer) {
  auto manager = make_manager(nullptr);
  auto events = manager->subscribe();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    json::Value extra = {{"reason", "disk full"}, {"code", "FILE_WRITE_FAILED"}};
    EXPECT_TRUE(co_await manager->send_system_message(id, "file_error", "t1", extra));
    EXPECT_TRUE(co_await manager->send_manifest_applied(id, "task_9"));
    auto message = co_await peer->remote.read_frame();
    auto applied = co_await peer->remote.read_frame();
    // The ASSERT macros contain a plain return, which a coroutine can't have; a recorded failure
    // followed by co_return does their work here.
    if (!message || !applied) {
      ADD_FAILURE() << "frames missing";
      co_return;
    }
    auto envelope = MessageEnvelope::parse(text_of(*message));
    EXPECT_TRUE(envelope && envelope->session_id == id && envelope->type == MessageType::System);
    if (envelope) {
      EXPECT_EQ(json::dump(envelope->payload),
                R"({"action":"file_error","code":"FILE_WRITE_FAILED","reason":"disk full","task_id":"t1"})");
    }
    // A control frame is one tag byte followed by JSON, while the envelope above was parsed from
    // its first byte and so carries no tag.
    EXPECT_EQ(text_of(*applied),
              "\xF5"
              R"({"task_id":"task_9"})");

    // Unknown ids, and a session that has gone.
    for (const char* unknown : {"sess_never", ""}) {
      auto sent = co_await manager->send_system_message(unknown, "a", "t");
      EXPECT_TRUE(!sent && sent.error().kind() == ErrorKind::SessionNotReady);
      // The condition keeps error() from being called on a result that unexpectedly succeeded; the
      // comparison then fails on the empty text instead.
      EXPECT_EQ(sent ? "" : sent.error().display(), "Session not ready");
      auto frame = co_await manager->send_manifest_applied(unknown, "t");
      EXPECT_TRUE(!frame && frame.error().kind() == ErrorKind::SessionNotReady);
    }
    // The handle is fetched while the session is still in the map. After the peer goes, a send by
    // id fails at the lookup, but a send through this handle reaches the session itself, which
    // must refuse too.
    auto handle = co_await manager->get_session(id);
    peer.reset();
    co_await test::next_event(events);  // Connected
    // Waiting for the Disconnected event makes the sends below certain to meet an ended session,
    // not one whose reader hasn't noticed yet.
    auto gone = co_await test::next_event(events);
    EXPECT_TRUE(gone && gone->get<SessionEvent::Disconnected>());
    auto after = co_await manager->send_system_message(id, "a", "t");
    EXPECT_TRUE(!after && after.error().kind() == ErrorKind::SessionNotReady);
    auto direct = co_await handle->send_message(build_system_message(id, "a", "t", nullptr));
    EXPECT_TRUE(!direct && direct.error().kind() == ErrorKind::SessionNotReady);
  }()));
}

// Either a matching device id or a matching address is enough to find a session, so a caller that
// knows only the address can pass a placeholder id.
TEST_F(SessionSend, LookupsFindPeersByIdOrAddress) {
  auto manager = make_manager(nullptr);
  EXPECT_EQ(*run(manager->find_session_by_peer("device_peer", "127.0.0.1")), std::nullopt);
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_, "10.0.0.7"));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;
  EXPECT_EQ(*run(manager->find_session_by_peer("device_peer", "")), id);
  EXPECT_EQ(*run(manager->find_session_by_peer("device_placeholder", "10.0.0.7")), id);
  EXPECT_EQ(*run(manager->find_session_by_peer("device_other", "10.0.0.8")), std::nullopt);
  EXPECT_EQ(*run(manager->find_session_by_peer("DEVICE_PEER", "10.0.0.70")), std::nullopt);
  EXPECT_EQ(*run(manager->list_session_ids()), std::vector<std::string>{id});
  EXPECT_EQ(*run(manager->get_session("sess_other")), nullptr);
}

// Checks the small state the manager keeps beside its sessions: pool generations, instance ids and
// preferred binds by peer, marks for connects under way, and parked worker streams. None of it
// needs a registered session.
TEST_F(SessionSend, PerPeerMapsAndMarks) {
  auto manager = make_manager(nullptr);
  EXPECT_TRUE(manager->pools() && manager->pools() == manager->pools());
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await manager->lookup_pool_generation("device_peer"), std::nullopt);  // none, not 0
    co_await manager->set_pool_generation("device_peer", 3);
    EXPECT_EQ(co_await manager->lookup_pool_generation("device_peer"), 3u);

    co_await manager->set_remote_instance_id("device_peer", Uuid());
    EXPECT_EQ(co_await manager->remote_instance_id("device_peer"), std::nullopt);  // nil is not kept
    const Uuid instance = Uuid::new_v4();
    co_await manager->set_remote_instance_id("device_peer", instance);
    EXPECT_EQ(co_await manager->remote_instance_id("device_peer"), instance);

    co_await manager->set_preferred_bind("10.0.0.7",
                                         asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.2"), 41234));
    // Only the address is remembered. Port 41234 comes back as 0, which lets the system choose a
    // free port at each bind; a kept port could clash with a connection still using it.
    auto bind = co_await manager->get_preferred_bind("10.0.0.7");
    EXPECT_TRUE(bind && bind->address().to_string() == "10.0.0.2" && bind->port() == 0);
    co_await manager->remove_preferred_bind("10.0.0.7");
    EXPECT_EQ(co_await manager->get_preferred_bind("10.0.0.7"), std::nullopt);
  }()));

  {
    // The mark lasts as long as the returned object. While this one is held, a second attempt for
    // the same device is refused, but another device isn't held up.
    auto mark = manager->try_begin_connect("device_peer");
    EXPECT_TRUE(mark);
    EXPECT_FALSE(manager->try_begin_connect("device_peer"));
    EXPECT_TRUE(manager->try_begin_connect("device_other"));
  }
  EXPECT_TRUE(manager->try_begin_connect("device_peer"));  // the mark went with its holder

  auto first = test::connect_tls_stream_pair(io_, local_, peer_);
  auto second = test::connect_tls_stream_pair(io_, local_, peer_);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    // Parked streams are numbered from 1 across the manager, and a take must give that number
    // along with the session and device it was parked for.
    EXPECT_EQ(co_await manager->park_worker_stream("sess_a", "device_peer", std::move(first->server)), 1u);
    EXPECT_EQ(co_await manager->park_worker_stream("sess_a", "device_peer", std::move(second->server)), 2u);
    // A take names what it expects: another session or device gets nothing
    // and the stream stays parked.
    EXPECT_FALSE(co_await manager->take_worker_stream(1, "sess_a", "device_other"));
    EXPECT_FALSE(co_await manager->take_worker_stream(1, "sess_b", "device_peer"));
    // A matching take removes the stream, so the same call right after it finds nothing. Number 7
    // was never given out and fails the same way.
    EXPECT_TRUE(co_await manager->take_worker_stream(1, "sess_a", "device_peer"));
    EXPECT_FALSE(co_await manager->take_worker_stream(1, "sess_a", "device_peer"));
    EXPECT_FALSE(co_await manager->take_worker_stream(7, "sess_a", "device_peer"));
  }()));
}

TEST_F(SessionSend, LocalProfileUpdates) {
  auto manager = make_manager(nullptr);
  struct Case {
    std::string name;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar;
    std::optional<std::string> nickname_after;
    std::optional<std::string> avatar_after;
  };
  // An empty nickname or avatar counts as none.
  const Case cases[] = {
      {"Nick", "Nick", std::nullopt, "Nick", std::nullopt},
      {"Laptop", "", "data:a", std::nullopt, "data:a"},
      {"Laptop", std::nullopt, "", std::nullopt, std::nullopt},
  };
  // All rows run on one manager, so each update must replace what the row before left: the second
  // clears the nickname, the third clears the avatar. The device id stays that of the local
  // identity throughout.
  for (const auto& c : cases) {
    manager->set_local_profile(c.name, c.nickname, c.avatar);
    const DeviceInfo info = manager->local_info();
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.nickname, c.nickname_after);
    EXPECT_EQ(info.avatar, c.avatar_after);
    EXPECT_EQ(info.id, local_.device_id);
  }
}

// The peer never reads: once the socket buffers are full the session's write
// stalls. Lookups still answer at once, other writers are released, and the
// bounded write ends the session.
TEST_F(SessionSend, APeerThatNeverReadsCannotBlockLookups) {
  SessionConfig config = test::quiet_config();
  // A lookup held behind the stalled write would wait for this time-out; one
  // answered at once is well within half of it, also on a loaded machine.
  config.write_timeout = 2 * test::kMustNotFire;
  // The write time-out is twice the bound put on each lookup below, so a lookup stuck behind the
  // write would fail its own bound before the write gives up and frees it.
  auto manager = make_manager(nullptr, config);
  auto events = manager->subscribe();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;
  auto session = *run(manager->get_session(id));
  ASSERT_TRUE(session);

  std::atomic<int> sent{0};
  std::optional<VarrowickError> send_error;
  std::optional<Result<void>> queued_result;
  std::size_t lookups = 0;
  bool disconnected = false;

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    async::TaskGroup writers(io_.get_executor(), "test writers");
    writers.spawn([&]() -> asio::awaitable<void> {
      // Each message carries 1 MiB and up to 1000 are tried, about 1 GiB in all. That is meant to
      // outrun any socket buffer, so the loop ends with a failed send and not by running out of
      // rounds.
      const json::Value big = {{"blob", std::string(1 << 20, 'x')}};
      for (int i = 0; i < 1000; ++i) {
        auto result = co_await manager->send_system_message(id, "bulk", "t", big);
        if (!result) {
          send_error = result.error();
          co_return;
        }
        ++sent;
      }
    });
    // Small writes that sooner or later queue behind the stalled one; the
    // last must fail (released when the session ended), not hang.
    writers.spawn([&]() -> asio::awaitable<void> {
      for (;;) {
        co_await async::sleep_for(10ms);
        auto result = co_await manager->send_manifest_applied(id, "t");
        if (!result) {
          queued_result = std::move(result);
          co_return;
        }
      }
    });

    // The loop normally ends at the Disconnected event; the deadline only keeps a session that
    // never ends from hanging the test.
    const auto until = std::chrono::steady_clock::now() + test::kEventuallyBound;
    while (!disconnected && std::chrono::steady_clock::now() < until) {
      auto found = co_await async::with_timeout(manager->find_session_by_peer("device_peer", ""), test::kMustNotFire);
      auto listed = co_await async::with_timeout(manager->list_session_ids(), test::kMustNotFire);
      auto handle = co_await async::with_timeout(manager->get_session(id), test::kMustNotFire);
      // Only whether each lookup answered in time matters here, not what it found: near the end
      // the session may already be gone from the map, and an empty answer is still a prompt one.
      EXPECT_TRUE(found && listed && handle) << "a lookup waited";
      ++lookups;
      // Draining consumes the events, so the flag is or-ed: once the Disconnected event has been
      // seen, later empty rounds can't clear it.
      for (const auto& event : test::drain(events)) disconnected |= event.get<SessionEvent::Disconnected>() != nullptr;
      co_await async::sleep_for(5ms);
    }
    // Waits until both writers have stored their errors before the group is closed, so each
    // outcome comes from the session's end and not from the close.
    EXPECT_TRUE(CO_EVENTUALLY(send_error && queued_result));
    co_await writers.close();
  }()));

  EXPECT_TRUE(disconnected);
  // Both writers ended by themselves: the one that held the stalled stream
  // with the time-out, the other released by the session's end.
  ASSERT_TRUE(send_error && queued_result);
  const VarrowickError& other = queued_result->error();
  // Which writer holds the stream when the buffers fill up is a matter of timing, so the time-out
  // may show up in either error. At least one must carry it.
  const bool bulk_timed_out = send_error->display().find("session write timed out") != std::string::npos;
  const bool small_timed_out = other.display().find("session write timed out") != std::string::npos;
  EXPECT_TRUE(bulk_timed_out || small_timed_out) << send_error->display() << " / " << other.display();
  for (const ErrorKind kind : {send_error->kind(), other.kind()}) {
    EXPECT_TRUE(kind == ErrorKind::Io || kind == ErrorKind::SessionNotReady) << kind_name(kind);
  }
  EXPECT_GT(sent.load(), 0);
  // Each round makes all three lookups and then sleeps 5 ms, so twenty rounds need at least 100
  // ms.
  EXPECT_GE(lookups, 20u);  // the stall alone lasts 300 ms
  EXPECT_EQ(session->end_reason(), SessionEnd::WriteFailed);
  EXPECT_EQ(*run(manager->get_session(id)), nullptr);
}

// Idle and busy slots count as live. Reconnecting and dead ones keep their state and aren't
// counted in the result.
TEST_F(SessionSend, InvalidatingASessionsPoolKillsItsLiveSlotsOnly) {
  auto manager = make_manager(nullptr);
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await manager->invalidate_pool_for_session("sess_none"), 0u);
    auto pool = std::make_shared<worker_pool::WorkerPool>("sess_a", worker_pool::DIRECTION_OUTGOING,
                                                          worker_pool::PoolConfig{}, 1);
    std::vector<worker_pool::SlotHandle> slots;
    for (auto state : {worker_pool::SlotState::Idle, worker_pool::SlotState::Busy, worker_pool::SlotState::Reconnecting,
                       worker_pool::SlotState::Dead}) {
      worker_pool::PoolSlot slot;
      slot.state = state;
      slot.slot_index = static_cast<std::uint8_t>(slots.size());
      // Every slot starts with a file in flight, so finding it gone from the first two shows that
      // invalidation cleared it.
      slot.inflight = worker_pool::InflightFile{"task_a", {}, 1, 0, 1};
      slots.push_back(co_await pool->add_slot(std::move(slot)));
    }
    (void)co_await worker_pool::register_pool(manager->pools(), pool);
    // Of the four slots, numbers 0 (idle) and 1 (busy) are killed, which gives 2. Slot 2 stays
    // reconnecting and slot 3 was dead already.
    EXPECT_EQ(co_await manager->invalidate_pool_for_session("sess_a"), 2u);
    const std::vector<worker_pool::SlotState> expected = {worker_pool::SlotState::Dead, worker_pool::SlotState::Dead,
                                                          worker_pool::SlotState::Reconnecting,
                                                          worker_pool::SlotState::Dead};
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // A slot's fields are read under its own mutex; the guard lives for one round, so no two
      // slots are locked at once.
      auto guard = co_await slots[i]->mutex.lock();
      EXPECT_EQ(slots[i]->slot.state, expected[i]) << i;
      if (i < 2) {
        EXPECT_FALSE(slots[i]->slot.inflight) << i;
      }
    }
    // A repeated call finds no live slot left and returns 0, so invalidating twice does no further
    // work.
    EXPECT_EQ(co_await manager->invalidate_pool_for_session("sess_a"), 0u);
  }()));
}

}  // namespace
}  // namespace varrowick
