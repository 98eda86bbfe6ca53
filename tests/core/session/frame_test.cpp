#include "core/session/frame.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/async/cancellation.hpp"
#include "core/identity.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

Bytes with_header(std::uint32_t announced, const Bytes& payload = {}) {
  const auto header = frame::encode_header(announced);
  Bytes out(frame::HEADER_LEN + payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + frame::HEADER_LEN);
  return out;
}

// Runs the tasks on `threads` threads of `io` until all have finished or the
// deadline passes (a test failure, never a hang).
bool run_all(asio::io_context& io, std::vector<asio::awaitable<void>> tasks, int threads = 1,
             std::chrono::seconds deadline = 60s) {
  std::vector<std::future<void>> futures;
  for (auto& task : tasks) futures.push_back(asio::co_spawn(io, std::move(task), asio::use_future));
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool finished = true;
  for (auto& f : futures) finished = finished && f.wait_until(until) == std::future_status::ready;
  io.stop();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(finished) << "tasks did not finish before the deadline";
  if (!finished) return false;
  for (auto& f : futures) f.get();
  return true;
}

// Runs one coroutine made by `body` (a lambda kept alive by the caller's
// full expression) on one thread.
template <class Body>
void run(asio::io_context& io, Body&& body) {
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(body());
  run_all(io, std::move(tasks));
}

// Two identities and the io_context their connection runs on.
class Loopback : public ::testing::Test {
 protected:
  asio::io_context io_;
  const Identity server_id_ = *Identity::generate_with_id("device_server", "server");
  const Identity client_id_ = *Identity::generate_with_id("device_client", "client");
};

// One end as a frame stream, the other as the raw TLS stream, to see and
// make the exact bytes on the wire.
class RawPeer : public Loopback {
 protected:
  void SetUp() override {
    auto acceptor = server_id_.tls_acceptor();
    auto connector = client_id_.tls_connector();
    ASSERT_TRUE(acceptor && connector);
    auto pair = test::connect_tls_pair(io_, **acceptor, **connector);
    ASSERT_TRUE(pair.ok()) << pair.server_error.message() << " / " << pair.client_error.message();
    stream_.emplace(std::move(*pair.client), TlsStream::Form::Client);
    raw_ = std::move(pair.server);
  }

  asio::awaitable<void> raw_write(Bytes bytes) {
    auto [ec, n] = co_await asio::async_write(*raw_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
  }
  asio::awaitable<void> raw_expect(Bytes expected) {
    Bytes got(expected.size());
    auto [ec, n] = co_await asio::async_read(*raw_, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, expected);
  }

  std::optional<TlsStream> stream_;
  std::unique_ptr<test::SslStream> raw_;
};

TEST(FrameCodec, HeaderAndLimits) {
  EXPECT_EQ(frame::encode_header(3), (std::array<std::uint8_t, 4>{0, 0, 0, 3}));
  EXPECT_EQ(frame::encode_header(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  const std::array<std::uint8_t, 4> max{0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(frame::decode_header(max), 0xffffffffu);

  EXPECT_TRUE(frame::header_for(MAX_FRAME_LEN));
  const auto too_long = frame::header_for(std::size_t{MAX_FRAME_LEN} + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::Io);
  EXPECT_NE(too_long.error().display().find("frame too large"), std::string::npos);
  EXPECT_FALSE(frame::header_for(std::size_t{1} << 32));  // would wrap the 32-bit length

  EXPECT_TRUE(frame::check_length(MAX_FRAME_LEN, MAX_FRAME_LEN));
  EXPECT_FALSE(frame::check_length(MAX_FRAME_LEN + 1, MAX_FRAME_LEN));
  EXPECT_FALSE(frame::check_length(MAX_FRAME_LEN + 1, 0xffffffffu));  // caps above the limit are clamped
  EXPECT_TRUE(frame::check_length(HANDSHAKE_FRAME_CAP, HANDSHAKE_FRAME_CAP));
  EXPECT_FALSE(frame::check_length(HANDSHAKE_FRAME_CAP + 1, HANDSHAKE_FRAME_CAP));
  EXPECT_EQ(frame::effective_piece_size(0), 1u);
}

TEST(FrameCodec, ReadBufferGrowsWithWhatArrives) {
  // An announced 64 MiB costs 64 KiB until the peer sends it; after that the
  // buffer at most doubles per step and ends exactly at the length.
  std::vector<std::size_t> steps;
  std::size_t have = 0;
  while (const std::size_t step = frame::next_read_step(have, MAX_FRAME_LEN)) {
    EXPECT_LE(step, std::max(frame::MIN_READ_STEP, have));
    steps.push_back(step);
    have += step;
  }
  EXPECT_EQ(have, MAX_FRAME_LEN);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), frame::MIN_READ_STEP);
  EXPECT_EQ(frame::next_read_step(0, 10), 10u);
  EXPECT_EQ(frame::next_read_step(0, 0), 0u);
}

TEST_F(RawPeer, WireBytes) {
  run(io_, [this]() -> asio::awaitable<void> {
    // Named locals: g++ 12 mishandles array temporaries inside co_await.
    const std::string abc = "abc";
    EXPECT_TRUE(co_await stream_->write_frame(std::string_view(abc)));
    const Bytes abc_wire{0, 0, 0, 3, 'a', 'b', 'c'};
    co_await raw_expect(abc_wire);
    EXPECT_TRUE(co_await stream_->write_frame(std::string_view()));
    const Bytes empty_wire{0, 0, 0, 0};
    co_await raw_expect(empty_wire);
  });
}

TEST_F(RawPeer, ReadLimitBoundaries) {
  const Bytes big = pattern(MAX_FRAME_LEN, 7);
  // The writer runs beside the reader: 64 MiB does not fit in socket buffers.
  // A coroutine lambda must outlive its coroutine: keep it named.
  auto read_big = [&]() -> asio::awaitable<void> {
    auto r = co_await stream_->read_frame();
    EXPECT_TRUE(r && *r == big) << (r ? "wrong payload" : r.error().display());
  };
  std::vector<asio::awaitable<void>> at_limit;
  at_limit.push_back(raw_write(with_header(MAX_FRAME_LEN, big)));
  at_limit.push_back(read_big());
  ASSERT_TRUE(run_all(io_, std::move(at_limit)));

  run(io_, [&]() -> asio::awaitable<void> {
    // Over the limit: refused after the header alone; the bytes that follow
    // are still unread and frame-aligned here.
    const Bytes abc{'a', 'b', 'c'};
    co_await raw_write(with_header(MAX_FRAME_LEN + 1, with_header(3, abc)));
    auto refused = co_await stream_->read_frame();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
      EXPECT_NE(refused.error().display().find("frame too large"), std::string::npos) << refused.error().display();
    }
    auto next = co_await stream_->read_frame();
    EXPECT_TRUE(next && *next == abc);

    // A caller's smaller cap, as for the handshake frame.
    co_await raw_write(with_header(HANDSHAKE_FRAME_CAP, pattern(HANDSHAKE_FRAME_CAP, 1)));
    auto at_cap = co_await stream_->read_frame(HANDSHAKE_FRAME_CAP);
    EXPECT_TRUE(at_cap && at_cap->size() == HANDSHAKE_FRAME_CAP);
    co_await raw_write(with_header(HANDSHAKE_FRAME_CAP + 1));
    EXPECT_FALSE(co_await stream_->read_frame(HANDSHAKE_FRAME_CAP));

    // An empty frame reads as an empty payload.
    co_await raw_write(with_header(0));
    auto empty = co_await stream_->read_frame();
    EXPECT_TRUE(empty && empty->empty());
  });
}

TEST_F(RawPeer, WriterRefusesAnOversizedPayloadBeforeWritingAByte) {
  const Bytes oversized(std::size_t{MAX_FRAME_LEN} + 1, 0x55);
  run(io_, [&]() -> asio::awaitable<void> {
    auto r = co_await stream_->write_frame(oversized);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().display().find("frame too large"), std::string::npos);
    }
    int calls = 0;
    EXPECT_FALSE(co_await stream_->write_frame_with_progress(oversized, 65536, [&](std::size_t) { ++calls; }));
    const Bytes lead(25, 0x11);
    EXPECT_FALSE(co_await stream_->write_frames_with_progress(lead, oversized, 65536, [&](std::size_t) { ++calls; }));
    EXPECT_FALSE(co_await stream_->write_frames_with_progress(oversized, lead, 65536, [&](std::size_t) { ++calls; }));
    EXPECT_EQ(calls, 0);
    const std::string ok = "ok";
    EXPECT_TRUE(co_await stream_->write_frame(std::string_view(ok)));
    const Bytes ok_wire{0, 0, 0, 2, 'o', 'k'};
    co_await raw_expect(ok_wire);
  });
}

// Frame operations have no time-out of their own: callers bound them by
// cancelling, and a cancelled read must end at once.
TEST_F(RawPeer, CallerCanCancelAPendingRead) {
  asio::cancellation_signal signal;
  std::optional<Result<Bytes>> result;
  asio::co_spawn(
      io_, stream_->read_frame(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<Bytes> r) { result = std::move(r); }));
  // Nothing tells when the read has started waiting: keep asking until it ends.
  std::function<void()> cancel = [&] {
    if (result) return;
    signal.emit(asio::cancellation_type::terminal);
    asio::post(io_, cancel);
  };
  asio::post(io_, cancel);
  io_.restart();
  io_.run_for(10s);
  ASSERT_TRUE(result) << "the read did not end";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ErrorKind::Io);
}

struct ProgressCase {
  std::size_t payload_size;
  std::size_t piece_size;
  std::vector<std::size_t> pieces;
};

const ProgressCase progress_cases[] = {
    {100'000, 65'536, {65'536, 34'464}},
    {131'072, 65'536, {65'536, 65'536}},
    {5, 0, {1, 1, 1, 1, 1}},
    {0, 65'536, {}},
};

TEST_F(RawPeer, ProgressPiecesOnRead) {
  run(io_, [&]() -> asio::awaitable<void> {
    for (const auto& c : progress_cases) {
      const Bytes payload = pattern(c.payload_size, 3);
      co_await raw_write(with_header(static_cast<std::uint32_t>(payload.size()), payload));
      std::vector<std::size_t> pieces;
      const PieceCallback on_piece = [&](std::size_t n) { pieces.push_back(n); };
      auto length = co_await stream_->read_frame_length();
      EXPECT_TRUE(length && *length == c.payload_size) << c.payload_size;
      Bytes read(c.payload_size);
      auto r = co_await stream_->read_payload(read, c.piece_size, &on_piece);
      EXPECT_TRUE(r && read == payload) << c.payload_size;
      EXPECT_EQ(pieces, c.pieces) << c.payload_size;
    }
  });
}

TEST_F(RawPeer, ProgressPiecesOnWrite) {
  run(io_, [&]() -> asio::awaitable<void> {
    for (const auto& c : progress_cases) {
      const Bytes payload = pattern(c.payload_size, 9);
      std::vector<std::size_t> pieces;
      auto r = co_await stream_->write_frame_with_progress(payload, c.piece_size,
                                                           [&](std::size_t n) { pieces.push_back(n); });
      EXPECT_TRUE(r) << c.payload_size;
      EXPECT_EQ(pieces, c.pieces) << c.payload_size;
      co_await raw_expect(with_header(static_cast<std::uint32_t>(payload.size()), payload));
    }
  });
}

// A short frame and a long one in one write (a chunk's meta and its data):
// on the wire the two frames one after the other; the pieces are the long
// payload's.
TEST_F(RawPeer, ALeadingFrameAndTheNextInOneWrite) {
  const ProgressCase cases[] = {{100'000, 65'536, {65'536, 34'464}}, {10, 65'536, {10}}};
  run(io_, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const Bytes lead = pattern(25, 4);
      const Bytes payload = pattern(c.payload_size, 6);
      std::vector<std::size_t> pieces;
      auto r = co_await stream_->write_frames_with_progress(lead, payload, c.piece_size,
                                                            [&](std::size_t n) { pieces.push_back(n); });
      EXPECT_TRUE(r) << c.payload_size;
      EXPECT_EQ(pieces, c.pieces) << c.payload_size;
      Bytes wire = with_header(25, lead);
      const Bytes second = with_header(static_cast<std::uint32_t>(payload.size()), payload);
      wire.insert(wire.end(), second.begin(), second.end());
      co_await raw_expect(wire);
    }
  });
}

TEST_F(RawPeer, ProgressReadStopsAtTheFailedPiece) {
  run(io_, [&]() -> asio::awaitable<void> {
    co_await raw_write(with_header(100'000, pattern(70'000, 1)));
    raw_->next_layer().close();
    std::vector<std::size_t> pieces;
    const PieceCallback on_piece = [&](std::size_t n) { pieces.push_back(n); };
    EXPECT_TRUE(co_await stream_->read_frame_length());
    Bytes read(100'000);
    auto r = co_await stream_->read_payload(read, 65'536, &on_piece);
    EXPECT_FALSE(r);
    EXPECT_EQ(pieces, std::vector<std::size_t>{65'536});
  });
}

TEST_F(RawPeer, LengthThenPayloadIntoTheCallersBuffer) {
  run(io_, [&]() -> asio::awaitable<void> {
    const Bytes payload = pattern(100'000, 5);
    const Bytes abc{'a', 'b', 'c'};
    co_await raw_write(with_header(100'000, payload));
    auto length = co_await stream_->read_frame_length();
    EXPECT_TRUE(length && *length == 100'000);
    Bytes into(100'000);
    std::vector<std::size_t> pieces;
    const PieceCallback on_piece = [&](std::size_t n) { pieces.push_back(n); };
    EXPECT_TRUE(co_await stream_->read_payload(into, 65'536, &on_piece));
    EXPECT_EQ(into, payload);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{65'536, 34'464}));

    // A wait for a length that is given up leaves the stream between frames.
    async::CancellationToken token;
    const auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [token] { token.cancel(); });
    auto abandoned = co_await async::with_cancel(token, stream_->read_frame_length());
    EXPECT_FALSE(abandoned);
    co_await raw_write(with_header(3, abc));
    auto next = co_await stream_->read_frame();
    EXPECT_TRUE(next && *next == abc);

    // Refused above the caller's cap, before any payload byte.
    co_await raw_write(with_header(5'000));
    EXPECT_FALSE(co_await stream_->read_frame_length(4'096));
  });
}

struct EofCase {
  const char* name;
  Bytes sent;
  bool close_notify;  // a TLS shutdown rather than a bare TCP close
};

class EarlyEof : public RawPeer, public ::testing::WithParamInterface<EofCase> {};

TEST_P(EarlyEof, FailsWithEarlyEof) {
  const auto& c = GetParam();
  // A TLS shutdown waits for the other side's close_notify, so the peer's
  // end runs beside the reader, which closes its side once it has seen the
  // end; both coroutines are named so that they outlive their frames.
  auto peer = [&]() -> asio::awaitable<void> {
    if (!c.sent.empty()) co_await raw_write(c.sent);
    if (c.close_notify) {
      co_await raw_->async_shutdown(asio::as_tuple(asio::use_awaitable));
    } else {
      raw_->next_layer().close();
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    auto r = co_await stream_->read_frame();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_NE(r.error().display().find("early eof"), std::string::npos) << r.error().display();
      EXPECT_TRUE(r.error().is_stream_dead());
    }
    stream_.reset();
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(peer());
  tasks.push_back(reader());
  EXPECT_TRUE(run_all(io_, std::move(tasks)));
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyEof,
                         ::testing::Values(EofCase{"nothing", {}, false}, EofCase{"half_header", {0, 0}, false},
                                           EofCase{"half_header_close_notify", {0, 0}, true},
                                           EofCase{"part_of_payload", with_header(10, {1, 2, 3}), false},
                                           EofCase{"part_of_payload_close_notify", with_header(10, {1, 2, 3}), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both ends split, each end reading and writing at once, on a pool of
// threads: the halves must not trip over each other inside the TLS layer.
class SplitStreams : public Loopback {
 protected:
  void SetUp() override { ASSERT_TRUE(pair = test::connect_tls_stream_pair(io_, server_id_, client_id_)); }
  std::optional<test::TlsStreamPair> pair;
};

TEST_F(SplitStreams, ConcurrentFramesInBothDirectionsOnManyThreads) {
  EXPECT_EQ(pair->client.peer_cert_fingerprint(), server_id_.fingerprint);
  EXPECT_EQ(pair->server.peer_cert_fingerprint(), client_id_.fingerprint);
  auto [client_reader, client_writer] = std::move(pair->client).into_split();
  auto [server_reader, server_writer] = std::move(pair->server).into_split();
  EXPECT_EQ(client_reader.form(), TlsStream::Form::Client);
  EXPECT_EQ(server_writer.form(), TlsStream::Form::Server);
  EXPECT_EQ(server_reader.peer_cert_fingerprint(), client_id_.fingerprint);

  constexpr int frames = 300;
  auto size_of = [](int i) { return static_cast<std::size_t>((i * 7919) % 70'000); };
  auto writer = [&](TlsWriter& w, std::uint8_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < frames; ++i) {
      const Bytes payload = pattern(size_of(i), static_cast<std::uint8_t>(seed + i));
      auto r = co_await w.write_frame(payload);
      EXPECT_TRUE(r) << i;
      if (!r) co_return;
    }
  };
  auto reader = [&](TlsReader& r, std::uint8_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < frames; ++i) {
      auto got = co_await r.read_frame();
      EXPECT_TRUE(got && *got == pattern(size_of(i), static_cast<std::uint8_t>(seed + i))) << "frame " << i;
      if (!got) co_return;
    }
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(writer(client_writer, 1));
  tasks.push_back(reader(server_reader, 1));
  tasks.push_back(writer(server_writer, 101));
  tasks.push_back(reader(client_reader, 101));
  EXPECT_TRUE(run_all(io_, std::move(tasks), 4));
}

// A cancellation from another thread that crosses a completing read: the
// peer writes a frame and the reader's token is cancelled a varying moment
// later, so the signal is on its way while the read finishes. Every read
// ends, and nothing touches the finished operation's freed state.
TEST_F(Loopback, CancellationCrossingACompletingReadOnManyThreads) {
  for (int round = 0; round < 100; ++round) {
    auto pair = test::connect_tls_stream_pair(io_, server_id_, client_id_);
    ASSERT_TRUE(pair);
    async::CancellationToken token;
    bool ended = false;
    auto reader = [&]() -> asio::awaitable<void> {
      auto got = co_await async::with_cancel(token, pair->server.read_frame());
      ended = true;
      (void)got;  // either the frame or Cancelled
    };
    auto writer = [&]() -> asio::awaitable<void> {
      const Bytes payload = pattern(64, 7);
      co_await pair->client.write_frame(payload);
      for (int spin = 0; spin < round; ++spin) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      token.cancel();
    };
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(asio::co_spawn(asio::make_strand(io_), reader(), asio::use_awaitable));
    tasks.push_back(asio::co_spawn(asio::make_strand(io_), writer(), asio::use_awaitable));
    EXPECT_TRUE(run_all(io_, std::move(tasks), 4));
    EXPECT_TRUE(ended);
  }
}

TEST_F(SplitStreams, ConnectionLivesUntilBothHalvesAreGone) {
  auto halves = std::make_optional(std::move(pair->client).into_split());
  run(io_, [&]() -> asio::awaitable<void> {
    // Without its reader the writer still reaches the peer.
    { auto dropped_reader = std::move(halves->first); }
    const std::string text = "still here";
    EXPECT_TRUE(co_await halves->second.write_frame(std::string_view(text)));
    auto got = co_await pair->server.read_frame();
    EXPECT_TRUE(got && std::string(got->begin(), got->end()) == text);
    halves.reset();
    auto gone = co_await pair->server.read_frame();
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_TRUE(gone.error().is_stream_dead()) << gone.error().display();
    }
  });
}

}  // namespace
}  // namespace varrowick
