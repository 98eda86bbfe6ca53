// The receive loop and the heartbeat over real loopback TLS connections.

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/timeout.hpp"
#include "core/limits.hpp"
#include "core/time.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/scoped_log_level.hpp"

namespace varrowick {
namespace {

using test::bytes;
using test::tagged;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;

std::uint64_t clock_of(const Bytes& ping) {
  std::uint64_t value = 0;
  for (std::size_t i = 1; i < 9; ++i) value = (value << 8) | ping[i];
  return value;
}

class SessionLoop : public test::SessionFixture {};

TEST_F(SessionLoop, PingIsAnsweredWithTheExactPong) {
  auto manager = make_manager(nullptr);
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    const Bytes pings[] = {{0xF3, 1, 2, 3, 4, 5, 6, 7, 8}, {0xF3, 9, 8, 7, 6, 5, 4, 3, 2, 0xAA, 0xBB, 0xCC, 0xDD}};
    for (const Bytes& ping : pings) {
      EXPECT_TRUE(co_await peer->remote.write_frame(ping));
      auto reply = co_await async::with_timeout(peer->remote.read_frame(), 5s);
      if (!reply || !*reply) {
        ADD_FAILURE() << "no PONG";
        co_return;
      }
      Bytes expected(ping.begin(), ping.begin() + 9);
      expected[0] = 0xF4;
      EXPECT_EQ(**reply, expected);
    }
  }()));
}

TEST_F(SessionLoop, RaisesEnvelopesAndControlFramesAndSkipsMalformedOnes) {
  test::LogCapture logs;
  auto manager = make_manager(nullptr);
  auto events = manager->subscribe();
  const auto record = test::info_of(peer_);
  auto peer = connect_inbound(*manager, peer_, record);
  ASSERT_TRUE(peer);
  const std::string& id = peer->session_id;

  const std::string first =
      R"({"messageId":"msg_1","sessionId":"sess_someone_else","type":"text","createdAt":"2026-03-01T10:15:30+00:00","payload":{"text":"hi"}})";
  const std::string last =
      R"({"messageId":"msg_2","sessionId":"","type":"system","createdAt":"2026-03-01T10:15:31.5+00:00","payload":null})";
  const Bytes frames[] = {
      bytes(first),
      {},  // empty: not an envelope
      tagged(0xF1, R"({"task_ids":["t1"],"reason":"system_sleep"})"),
      tagged(0x10, R"({"task_id":"t1"})"),  // slot protocol on the session stream
      tagged(0xF1, "{"),                    // PAUSE that does not decode
      {0xF3, 1, 2},                         // short PING: no reply
      tagged(0xF2, R"({"task_ids":["t1","t2"]})"),
      tagged(0xF5, R"({"task_id":"task_9"})"),
      bytes(last),
  };
  const SessionEvent expected[] = {
      {SessionEvent::Connected{id, record, Uuid()}},  // instance id checked below
      {SessionEvent::MessageReceived{id, *MessageEnvelope::parse(first)}},
      {SessionEvent::PauseReceived{id, {"t1"}, PauseReason::SystemSleep}},
      {SessionEvent::ResumeReceived{id, {"t1", "t2"}}},
      {SessionEvent::ManifestApplied{id, "task_9"}},
      {SessionEvent::MessageReceived{id, *MessageEnvelope::parse(last)}},
  };

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    for (const Bytes& frame : frames) EXPECT_TRUE(co_await peer->remote.write_frame(frame));
    for (const SessionEvent& want : expected) {
      auto got = co_await test::next_event(events);
      if (!got) {
        ADD_FAILURE() << "missing event " << want.event.index();
        co_return;
      }
      if (auto* connected = std::get_if<SessionEvent::Connected>(&got->event)) {
        EXPECT_FALSE(connected->peer_instance_id.is_nil());
        connected->peer_instance_id = Uuid();
      }
      EXPECT_EQ(*got, want);
    }
  }()));
  EXPECT_TRUE(logs.contains("Failed to parse frame in session " + id, spdlog::level::warn));
  EXPECT_TRUE(logs.contains("Session " + id + " malformed PAUSE: Protocol error: decode pause: ", spdlog::level::warn));
  EXPECT_TRUE(logs.contains("Session " + id + " malformed PING: Protocol error: Ping payload too short: 2 < 8",
                            spdlog::level::warn));
  EXPECT_TRUE(run(manager->close()));
  EXPECT_TRUE(test::drain(events).empty());
}

// The warnings left out of a session's lines: the count in each line that
// says how many, summed; `written` gets the number of lines of the session.
std::uint64_t left_out_of(const test::LogCapture& logs, const std::string& session_id, std::size_t& written) {
  const std::regex count(fmt::format("(\\d+) more warnings of session {} left out", session_id));
  std::uint64_t sum = 0;
  written = 0;
  for (const auto& line : logs.lines()) {
    const bool refusal = line.text.starts_with("Failed to parse frame in session " + session_id + ":") ||
                         line.text.starts_with("Session " + session_id + " malformed ");
    std::smatch found;
    if (std::regex_search(line.text, found, count)) sum += std::stoull(found[1].str());
    if (refusal) ++written;
  }
  return sum;
}

// A peer that sends frames that do not decode as fast as it can gets a line
// an interval from this side, not one a frame: the first at once, each next
// one with the number left out since, and the rest when the session ends.
TEST_F(SessionLoop, UndecodableFramesAreLoggedAtARate) {
  constexpr std::size_t kFrames = 2'000;
  test::LogCapture logs;
  SessionConfig config = test::quiet_config();
  config.repeated_warning_interval = REPEATED_WARNING_INTERVAL;
  auto manager = make_manager(nullptr, config);
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    const Bytes empty;
    const Bytes short_ping{0xF3, 1, 2};
    const Bytes ping{0xF3, 1, 2, 3, 4, 5, 6, 7, 8};
    for (std::size_t i = 0; i < kFrames; ++i) {
      const Bytes& frame = i % 2 == 0 ? empty : short_ping;
      EXPECT_TRUE(co_await peer->remote.write_frame(frame));
    }
    // Its answer comes once every frame before it was read.
    EXPECT_TRUE(co_await peer->remote.write_frame(ping));
    auto pong = co_await async::with_timeout(peer->remote.read_frame(), test::scaled(20s));
    EXPECT_TRUE(pong && *pong && (**pong)[0] == 0xF4);
  }()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(logs.contains("Failed to parse frame in session " + id + ":", spdlog::level::warn));
  EXPECT_TRUE(run(manager->close()));

  std::size_t written = 0;
  const std::uint64_t left_out = left_out_of(logs, id, written);
  EXPECT_EQ(written + left_out, kFrames);
  // One line when the burst began and at most one per interval after it.
  EXPECT_LE(written, 1 + static_cast<std::size_t>(elapsed / REPEATED_WARNING_INTERVAL));
}

// Frames shaped to be expensive: a long envelope of empty objects is refused
// before its value is built, nesting far past the depth cap in a PAUSE is
// refused after a few bytes of scanning, and the session goes on; a frame
// past the session cap is refused by its length alone, before any of its
// 32 MiB is read, which ends the session.
TEST_F(SessionLoop, HostileFramesCostLittle) {
  test::LogCapture logs;
  auto manager = make_manager(nullptr);
  auto events = manager->subscribe();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;

  const std::string envelope = test::with_empty_objects(
      R"({"messageId":"m","sessionId":"s","type":"system","createdAt":"x","payload":{"x":)", "}}", 1U << 20);
  const Bytes nested = tagged(0xF1, R"({"task_ids":[],"reason":"system_sleep","x":)" + std::string(1U << 20, '['));
  const Bytes too_long = tagged(0xF1, std::string(32U << 20, '['));

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto connected = co_await test::next_event(events);
    EXPECT_TRUE(connected && connected->get<SessionEvent::Connected>());
    EXPECT_TRUE(co_await peer->remote.write_frame(bytes(envelope)));
    EXPECT_TRUE(co_await peer->remote.write_frame(nested));
    EXPECT_TRUE(co_await peer->remote.write_frame(tagged(0xF2, R"({"task_ids":["t"]})")));
    auto resumed = co_await test::next_event(events);
    const SessionEvent resume{SessionEvent::ResumeReceived{id, {"t"}}};
    EXPECT_TRUE(resumed && *resumed == resume);

    // The peer's writer may wait on a full socket once the session stops
    // reading; the end of the session is what counts.
    (void)co_await async::with_timeout(peer->remote.write_frame(too_long), 2s);
    auto gone = co_await test::next_event(events);
    EXPECT_TRUE(test::ends_session(gone, id));
  }()));
  EXPECT_TRUE(logs.contains(fmt::format("Failed to parse frame in session {}: JSON error: a {}-byte text would take "
                                        "more than ",
                                        id, envelope.size()),
                            spdlog::level::warn));
  EXPECT_TRUE(
      logs.contains("Session " + id + " malformed PAUSE: Protocol error: decode pause: nesting deeper than 128 levels",
                    spdlog::level::warn));
  EXPECT_TRUE(logs.contains(fmt::format("frame too large ({} bytes, limit {})", too_long.size(), SESSION_FRAME_CAP),
                            spdlog::level::info));
  EXPECT_TRUE(run(manager->close()));
}

std::string text_envelope(std::string_view id, std::string_view text) {
  MessageEnvelope envelope{std::string(id), "", MessageType::Text, "2026-03-01T10:15:30+00:00",
                           json::Value{{"text", std::string(text)}}};
  return envelope.serialize();
}

// Long frames of empty objects (a 16 MiB folder manifest among them) and an
// overlong text are refused with a line that says why, before anything is
// built for them: memory stays near where it was, the PING behind them is
// answered, and honest messages afterwards arrive whole, a long legal
// manifest included.
TEST_F(SessionLoop, LongFramesOfEmptyObjectsAreRefusedBeforeTheyAreBuilt) {
  test::LogCapture logs;
  auto manager = make_manager(nullptr);
  auto events = manager->subscribe();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;
  const std::string manifest_head =
      R"({"messageId":"m","sessionId":"s","type":"system","createdAt":"x","payload":{"action":"folder_manifest",)"
      R"("task_id":"t","empty_dirs":[],"files":)";
  const std::string long_text = text_envelope("long", std::string(100'000, 'a'));
  test::reset_peak();
  const std::size_t rss_before = test::status_bytes("VmRSS");

  std::vector<std::string> refused_sizes;
  EXPECT_TRUE(run(
      [&]() -> asio::awaitable<void> {
        auto connected = co_await test::next_event(events);
        EXPECT_TRUE(connected && connected->get<SessionEvent::Connected>());
        for (const std::size_t size : {std::size_t{16} << 20, std::size_t{4} << 20, std::size_t{4} << 20}) {
          const Bytes frame = bytes(test::with_empty_objects(manifest_head, "}}", size));
          refused_sizes.push_back(fmt::format("a {}-byte text would take more than", frame.size()));
          EXPECT_TRUE(co_await peer->remote.write_frame(frame));
        }
        EXPECT_TRUE(co_await peer->remote.write_frame(bytes(long_text)));
        const Bytes ping{0xF3, 1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_TRUE(co_await peer->remote.write_frame(ping));
        auto pong = co_await async::with_timeout(peer->remote.read_frame(), test::scaled(20s));
        EXPECT_TRUE(pong && *pong && (**pong)[0] == 0xF4);
      }(),
      test::scaled(60s)));
  for (const std::string& line : refused_sizes) {
    EXPECT_TRUE(logs.contains("Failed to parse frame in session " + id + ": JSON error: " + line, spdlog::level::warn))
        << line;
  }
  EXPECT_TRUE(logs.contains(fmt::format("Failed to parse frame in session {}: Protocol error: a {}-byte frame is too "
                                        "long for a text message (at most 65536)",
                                        id, long_text.size()),
                            spdlog::level::warn));
#ifndef VARROWICK_TEST_UNDER_ASAN
  // Built, the 16 MiB frame alone took over 500 MB. What is left is this
  // test's own copies and the frame buffers; what stays is far less.
  EXPECT_LT(test::status_bytes("VmHWM"), rss_before + (192U << 20));
  EXPECT_LT(test::status_bytes("VmRSS"), rss_before + (64U << 20));
#endif

  // A folder of 20,000 files: a legal manifest of about 2 MiB.
  json::Value files = json::Value::array();
  for (int i = 0; i < 20'000; ++i) {
    files.push_back({{"path", fmt::format("dir_{:02}/file_{:06}.txt", i / 1000, i)},
                     {"size", 1000 + i},
                     {"task_id", fmt::format("00000000-0000-4000-8000-{:012}", i)}});
  }
  MessageEnvelope manifest{"msg_manifest", "s", MessageType::System, "2026-03-01T10:15:30+00:00",
                           json::Value{{"action", "folder_manifest"},
                                       {"task_id", "t"},
                                       {"empty_dirs", json::Value::array()},
                                       {"files", std::move(files)}}};
  const std::string manifest_text = manifest.serialize();
  ASSERT_GT(manifest_text.size(), 1U << 20);
  EXPECT_TRUE(run(
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await peer->remote.write_frame(bytes(text_envelope("after", "still here"))));
        EXPECT_TRUE(co_await peer->remote.write_frame(bytes(manifest_text)));
        for (const MessageEnvelope& want : {*MessageEnvelope::parse(text_envelope("after", "still here")), manifest}) {
          auto got = co_await test::next_event(events, test::scaled(20s));
          const auto* message = got ? got->get<SessionEvent::MessageReceived>() : nullptr;
          if (message == nullptr) {
            ADD_FAILURE() << "no message " << want.message_id;
            co_return;
          }
          EXPECT_EQ(message->envelope, want);
        }
      }(),
      test::scaled(60s)));
  EXPECT_TRUE(run(manager->close()));
}

// Four peers at once, each sending twenty 16 MiB frames of empty objects with
// a PING behind every one: each frame is refused with its line before any of
// its value is built, each PING is answered in its turn, and each peer's
// text afterwards arrives whole.
TEST_F(SessionLoop, FourPeersSendingTwentyLongFramesEachAreAllRefused) {
  constexpr int kPeers = 4;
  constexpr int kFrames = 20;
  test::LogCapture logs;
  auto manager = make_manager(nullptr);
  auto events = manager->subscribe();
  std::vector<Identity> identities;
  std::vector<Peer> peers;
  for (int i = 0; i < kPeers; ++i) {
    identities.push_back(*Identity::generate_with_id(fmt::format("device_flood_{}", i), "flood"));
  }
  for (const Identity& identity : identities) {
    auto peer = connect_inbound(*manager, identity, test::info_of(identity));
    ASSERT_TRUE(peer);
    peers.push_back(std::move(*peer));
  }
  const Bytes frame = bytes(test::with_empty_objects(
      R"({"messageId":"m","sessionId":"s","type":"system","createdAt":"x","payload":{"action":"folder_manifest",)"
      R"("task_id":"t","empty_dirs":[],"files":)",
      "}}", std::size_t{16} << 20));
  test::reset_peak();
  const std::size_t rss_before = test::status_bytes("VmRSS");

  std::atomic<int> answered{0};
  std::atomic<int> running{kPeers};
  for (int p = 0; p < kPeers; ++p) {
    auto flood = [&, p]() -> asio::awaitable<void> {
      TlsStream& remote = peers[static_cast<std::size_t>(p)].remote;
      for (int i = 0; i < kFrames; ++i) {
        if (!co_await remote.write_frame(frame)) co_return;
        const Bytes ping{0xF3, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(i)};
        if (!co_await remote.write_frame(ping)) co_return;
        auto pong = co_await async::with_timeout(remote.read_frame(), test::scaled(60s));
        if (pong && *pong &&
            **pong == Bytes{0xF4, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(i)}) {
          ++answered;
        }
      }
      (void)co_await remote.write_frame(bytes(text_envelope(fmt::format("after_{}", p), "still here")));
    };
    asio::co_spawn(io_, std::move(flood), [&running](const std::exception_ptr&) { --running; });
  }
  std::set<std::string> texts;
  EXPECT_TRUE(run(
      [&]() -> asio::awaitable<void> {
        while (texts.size() < static_cast<std::size_t>(kPeers)) {
          auto got = co_await test::next_event(events, test::scaled(120s));
          if (!got) {
            ADD_FAILURE() << "no text after the frames; " << texts.size() << " came";
            co_return;
          }
          if (const auto* message = got->get<SessionEvent::MessageReceived>()) {
            EXPECT_EQ(message->envelope.payload.value("text", ""), "still here");
            texts.insert(message->envelope.message_id);
          }
        }
        EXPECT_TRUE(CO_EVENTUALLY(running.load() == 0));
      }(),
      test::scaled(240s)));
  EXPECT_EQ(answered.load(), kPeers * kFrames);
  EXPECT_EQ(texts, (std::set<std::string>{"after_0", "after_1", "after_2", "after_3"}));
  EXPECT_EQ(logs.count(fmt::format("JSON error: a {}-byte text would take more than", frame.size())),
            static_cast<std::size_t>(kPeers * kFrames));
#ifndef VARROWICK_TEST_UNDER_ASAN
  // What the frames take is their own buffers, one per session at a time.
  EXPECT_LT(test::status_bytes("VmHWM"), rss_before + (192U << 20));
#endif
  EXPECT_TRUE(run(manager->close()));
}

TEST_F(SessionLoop, ReadErrorGivesExactlyOneDisconnected) {
  test::LogCapture logs;
  auto manager = make_manager(nullptr);
  auto events = manager->subscribe();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;
  // The peer's end closes without a TLS close_notify and without saying
  // "peer_shutdown": the peer may come back, so it reads as a lost link.
  peer.reset();

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto connected = co_await test::next_event(events);
    EXPECT_TRUE(connected && connected->get<SessionEvent::Connected>());
    auto gone = co_await test::next_event(events);
    EXPECT_TRUE(test::ends_session(gone, id, true));
    EXPECT_EQ(co_await manager->get_session(id), nullptr);
  }()));
  EXPECT_TRUE(logs.contains("Session " + id + " read error (disconnected): ", spdlog::level::info));
  EXPECT_TRUE(logs.contains("diag_tag=POOL_STALE_RISK session_id=" + id + " instance_id=1", spdlog::level::warn));
  EXPECT_TRUE(run(manager->close()));
  EXPECT_EQ(test::count_disconnected(test::drain(events), id), 0u);
}

// The peer closes its end around the moment the heartbeat finds it silent
// too long, while several threads run the session tasks: the heartbeat
// sends PINGs at 5 and 10 ms and declares the peer dead at about 15 ms; the
// peer reads both PINGs and closes 0 to 5 ms later. Whichever is noticed
// first, the session is reported gone once.
TEST_F(SessionLoop, ReadErrorRacingHeartbeatDeathGivesOneDisconnected) {
  SessionConfig config = test::quiet_config();
  config.idle = {5ms, 12ms};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto manager = make_manager(nullptr, config);
    auto events = manager->subscribe();
    auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
    ASSERT_TRUE(peer);
    const std::string id = peer->session_id;

    auto work = asio::make_work_guard(io_);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io_.run(); });
    auto scenario = [&]() -> asio::awaitable<void> {
      for (int ping = 0; ping < 2; ++ping) {
        if (!co_await async::with_timeout(peer->remote.read_frame(), 5s)) break;
      }
      co_await async::sleep_for(std::chrono::milliseconds(round % 6));
      peer.reset();
      auto connected = co_await test::next_event(events);
      auto gone = co_await test::next_event(events);
      EXPECT_TRUE(connected && test::ends_session(gone, id, std::nullopt));
      co_await manager->close();
    };
    // This thread only waits: the io threads run everything.
    auto done = asio::co_spawn(asio::make_strand(io_), scenario(), asio::use_future);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    work.reset();
    io_.stop();
    for (auto& thread : threads) thread.join();
    io_.restart();
    EXPECT_EQ(test::count_disconnected(test::drain(events), id), 0u);
  }
}

// A dispatcher that takes nothing holds the receive loop once its queue is
// full: the peer's frames wait in the connection, none is lost or reordered,
// the wait does not count as the peer's silence, and PINGs are answered again
// once there is room.
// Reads the road's next event, which must be the message `id`.
asio::awaitable<bool> next_message_is(async::MpscReceiver<SessionEvent>& road, std::string id) {
  auto got = co_await road.receive();
  const auto* message = got ? got->get<SessionEvent::MessageReceived>() : nullptr;
  if (message == nullptr) {
    ADD_FAILURE() << "the event for " << id << " is no message";
    co_return false;
  }
  EXPECT_EQ(message->envelope.message_id, id);
  co_return true;
}

TEST_F(SessionLoop, AFullDispatchRoadHoldsTheReaderAndLosesNothing) {
  SessionConfig config = test::quiet_config();
  config.idle = {20ms, test::kMustNotFire};
  auto manager = make_manager(nullptr, config);
  auto road = manager->open_dispatch();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;
  auto session = *run(manager->get_session(id));
  ASSERT_TRUE(session);
  constexpr std::size_t kSent = SESSION_DISPATCH_CAPACITY + 50;
  const auto envelope = [](std::size_t i) {
    return fmt::format(R"({{"messageId":"msg_{}","sessionId":"","type":"text","createdAt":"2026-03-01T10:15:30+00:00",)"
                       R"("payload":{{"text":"n"}}}})",
                       i);
  };
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kSent; ++i) {
      const Bytes frame = bytes(envelope(i));
      EXPECT_TRUE(co_await peer->remote.write_frame(frame));
    }
    EXPECT_TRUE(CO_EVENTUALLY(road.queued() >= SESSION_DISPATCH_CAPACITY));
    // More than a dead time-out passes with the loop held: the silence of a
    // peer whose frames wait for the road does not count.
    co_await async::sleep_for(test::kMustNotFire * 3 / 2);
    EXPECT_EQ(session->state(), SessionState::Connected);
    EXPECT_EQ(road.queued(), SESSION_DISPATCH_CAPACITY);

    auto connected = co_await road.receive();
    EXPECT_TRUE(connected && connected->get<SessionEvent::Connected>());
    for (std::size_t i = 0; i < kSent; ++i) {
      const bool next = co_await next_message_is(road, fmt::format("msg_{}", i));
      if (!next) co_return;
    }
    // Reading again: a PING is answered.
    const Bytes ping{0xF3, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(co_await peer->remote.write_frame(ping));
    for (;;) {
      auto reply = co_await async::with_timeout(peer->remote.read_frame(), 5s);
      if (!reply || !*reply) {
        ADD_FAILURE() << "no PONG";
        co_return;
      }
      if ((*reply)->front() == 0xF4) break;  // our own PINGs come first
    }
  }()));
  EXPECT_EQ(session->state(), SessionState::Connected);
}

// Long messages join the dispatch road only while few wait there: however
// many offers at their frame's cap a peer sends, the road never holds more
// than SESSION_DISPATCH_LONG_DEPTH of them, and none is lost.
TEST_F(SessionLoop, LongMessagesWaitForTheDispatchRoadToDrain) {
  auto manager = make_manager(nullptr);
  auto road = manager->open_dispatch();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  constexpr std::size_t kSent = SESSION_DISPATCH_LONG_DEPTH * 3;
  const auto offer = [](std::size_t i) {
    MessageEnvelope envelope{
        fmt::format("msg_{}", i), "", MessageType::File, "2026-03-01T10:15:30+00:00",
        json::Value{{"task_id", fmt::format("task_{}", i)}, {"x", std::string(SESSION_SHORT_FRAME_CAP * 2, 'x')}}};
    return bytes(envelope.serialize());
  };
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto connected = co_await road.receive();
    EXPECT_TRUE(connected && connected->get<SessionEvent::Connected>());
    for (std::size_t i = 0; i < kSent; ++i) {
      const Bytes frame = offer(i);
      EXPECT_TRUE(co_await peer->remote.write_frame(frame));
    }
    EXPECT_TRUE(CO_EVENTUALLY(road.queued() >= SESSION_DISPATCH_LONG_DEPTH));
    for (std::size_t i = 0; i < kSent; ++i) {
      EXPECT_LE(road.queued(), SESSION_DISPATCH_LONG_DEPTH);
      const bool next = co_await next_message_is(road, fmt::format("msg_{}", i));
      if (!next) co_return;
    }
  }()));
}

TEST_F(SessionLoop, HeartbeatDeclaresASilentPeerDead) {
  SessionConfig config = test::quiet_config();
  config.idle = {20ms, 150ms};
  auto manager = make_manager(nullptr, config);
  auto events = manager->subscribe();
  const std::uint64_t before = now_ms();
  auto peer = connect_inbound(*manager, peer_, test::info_of(peer_));
  ASSERT_TRUE(peer);
  const std::string id = peer->session_id;
  auto session = *run(manager->get_session(id));
  ASSERT_TRUE(session);

  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    // The peer reads the PINGs but never answers.
    auto ping = co_await async::with_timeout(peer->remote.read_frame(), 5s);
    if (!ping || !*ping) {
      ADD_FAILURE() << "no PING";
      co_return;
    }
    EXPECT_EQ((*ping)->size(), 9u);
    EXPECT_EQ((*ping)->front(), 0xF3);
    EXPECT_GE(clock_of(**ping), before);
    EXPECT_LE(clock_of(**ping), now_ms());
    co_await test::next_event(events);  // Connected
    auto gone = co_await test::next_event(events);
    EXPECT_TRUE(test::ends_session(gone, id, true));
  }()));
  EXPECT_EQ(session->end_reason(), SessionEnd::HeartbeatDead);
}

TEST_F(SessionLoop, PeersThatAnswerEachOthersPingsStayConnected) {
  test::ScopedLogLevel debug(spdlog::level::debug);
  test::LogCapture logs;
  SessionConfig config = test::quiet_config();
  config.idle = {10ms, test::kMustNotFire};
  auto here = make_manager(nullptr, config);
  auto there = make_manager(nullptr, config, &peer_);
  auto events = here->subscribe();
  auto ids = connect_managers(*here, *there);
  ASSERT_TRUE(ids);

  auto round_trips = [&] {
    std::size_t count = 0;
    for (const auto& line : logs.lines()) count += line.text.find("heartbeat RTT") != std::string::npos;
    return count;
  };
  // Answered PINGs for longer than a dead time-out: each answer counts as
  // the peer speaking.
  const auto connected_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(test::co_eventually("twenty round trips over one and a half dead time-outs", [&] {
    return round_trips() >= 20 && std::chrono::steady_clock::now() - connected_at > test::kMustNotFire * 3 / 2;
  })));
  EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
    auto kept_here = co_await here->get_session(ids->first);
    auto kept_there = co_await there->get_session(ids->second);
    EXPECT_TRUE(kept_here && kept_here->state() == SessionState::Connected);
    EXPECT_TRUE(kept_there && kept_there->state() == SessionState::Connected);
  }()));
  EXPECT_EQ(test::count_disconnected(test::drain(events), ids->first), 0u);
}

}  // namespace
}  // namespace varrowick
