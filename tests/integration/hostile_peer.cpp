/*
 * Connects to a node over TLS and then writes the given frames to it while a background coroutine
 * reads what the node sends. `connect` starts one io thread, runs `dial` on it and splits the
 * resulting stream: the reader goes into the draining coroutine, the writer into `State`. The
 * sends spawn a coroutine on that thread, block on its future and share a write lock with the PONG
 * replies. They must be called from some other thread, or they would wait for themselves.
 */
#include "tests/integration/hostile_peer.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/mutex.hpp"
#include "core/async/timeout.hpp"
#include "core/envelope.hpp"
#include "core/identity.hpp"
#include "core/limits.hpp"
#include "core/session/frame.hpp"
#include "core/session/handshake.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

namespace varrowick::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Errors come back as a tuple instead of being thrown, so under `with_timeout` an empty optional
// means the time ran out and a set error code means the operation itself failed.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Each step of the connect.
constexpr auto kStepBound = 20s;

// The TLS stream of a device that completed its handshake, or why not.
struct Dialled {
  std::optional<TlsStream> stream;
  std::string error;
};

// Stops at the first step that fails and returns its reason. `hello` is taken by value so that the
// coroutine frame owns the text across its suspensions.
asio::awaitable<Dialled> dial(tcp::endpoint target, TlsContext& tls, std::string hello) {
  const auto failed = [](std::string why) { return Dialled{std::nullopt, std::move(why)}; };
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await async::with_timeout(socket.async_connect(target, as_result), kStepBound);
  if (!connected) co_return failed("tcp connect timed out");
  if (const auto& [ec] = *connected; ec) co_return failed("tcp connect: " + ec.message());
  TlsSocketStream tls_socket(std::move(socket), tls);
  auto shaken =
      co_await async::with_timeout(tls_socket.async_handshake(asio::ssl::stream_base::client, as_result), kStepBound);
  if (!shaken) co_return failed("tls timed out");
  if (const auto& [ec] = *shaken; ec) co_return failed("tls: " + ec.message());
  TlsStream stream(std::move(tls_socket), TlsStream::Form::Client);
  auto wrote = co_await async::with_timeout(stream.write_frame(hello), kStepBound);
  if (!wrote || !*wrote) co_return failed("handshake not written");
  auto reply = co_await async::with_timeout(stream.read_frame(HANDSHAKE_FRAME_CAP), kStepBound);
  if (!reply || !*reply) co_return failed("no handshake reply");
  auto frame = HandshakeFrame::parse(**reply);
  // A reply that parses but is another kind of handshake also counts as a failure.
  if (!frame || !frame->device()) co_return failed("the reply is no device handshake");
  co_return Dialled{std::move(stream), {}};
}

}  // namespace

struct HostilePeer::State {
  std::string device_id;
  // Declared before `io`, so it is destroyed after it and outlives the suspended coroutines that
  // `io` still holds.
  std::shared_ptr<TlsContext> tls;  // the connection's configuration, kept with it
  asio::io_context io{1};
  // Keeps `run()` from returning while nothing is pending, for instance before the dial is spawned
  // or after the drain has ended; a later send would otherwise block for good.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<TlsWriter> writer;
  async::AsyncMutex write_lock;  // one write at a time: the sends and the PONGs
  // Atomic because the io thread increments it while a test thread reads it.
  std::atomic<std::uint64_t> frames_read{0};
  std::thread runner;

  // The drain may be waiting in a read, so `io` is stopped before the join; resetting the guard
  // alone would not end `run()`. The join comes before any member is destroyed, since the thread
  // uses them.
  ~State() {
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
};

tl::expected<std::unique_ptr<HostilePeer>, std::string> HostilePeer::connect(const std::string& ip, std::uint16_t port,
                                                                             const std::string& device_id) {
  auto identity = Identity::generate_with_id(device_id, "hostile");
  if (!identity) return tl::unexpected("identity: " + identity.error().display());
  auto tls = identity->tls_connector();
  if (!tls) return tl::unexpected("tls: " + tls.error().display());
  DeviceInfo info;
  info.id = identity->device_id;
  info.name = "hostile";
  info.ip = ip;
  info.port = 42425;
  info.fingerprint = identity->fingerprint;
  const std::string hello =
      HandshakeFrame{HandshakeFrame::Device{info, identity->instance_id, std::nullopt}}.serialize();

  auto state = std::make_unique<State>();
  state->device_id = device_id;
  state->tls = *tls;
  // The raw pointer stays valid when the `unique_ptr` is moved into the `HostilePeer`, because the
  // `State` itself does not move. On an early return below, its destructor ends this thread.
  state->runner = std::thread([raw = state.get()] { raw->io.run(); });
  // Each step is bounded, so the answer comes.
  Dialled dialled = asio::co_spawn(state->io, dial(tcp::endpoint(asio::ip::make_address(ip), port), *state->tls, hello),
                                   asio::use_future)
                        .get();
  if (!dialled.stream) return tl::unexpected(std::move(dialled.error));
  auto [reader, writer] = std::move(*dialled.stream).into_split();
  // Set before the drain is spawned, because the drain writes its PONGs through it.
  state->writer.emplace(std::move(writer));
  // Reads whatever the node sends and answers its PINGs, so that it never
  // waits on this end.
  auto drain = [raw = state.get(), reader = std::move(reader)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await reader.read_frame(SESSION_FRAME_CAP);
      // A failed read ends the loop for good: PINGs are no longer answered and the count stays
      // where it is.
      if (!frame) co_return;
      ++raw->frames_read;
      // A PONG is the PING's first nine bytes with the tag replaced, so a frame of 12 bytes is
      // answered with 9. A shorter PING is counted but not answered.
      if (frame->size() >= 9 && (*frame)[0] == envelope::TAG_PING) {
        std::vector<std::uint8_t> pong(frame->begin(), frame->begin() + 9);
        pong[0] = envelope::TAG_PONG;
        auto lock = co_await raw->write_lock.lock();
        (void)co_await raw->writer->write_frame(pong);
      }
    }
  };
  asio::co_spawn(state->io, std::move(drain), asio::detached);
  return std::unique_ptr<HostilePeer>(new HostilePeer(std::move(state)));
}

HostilePeer::HostilePeer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where `State` is complete, as the `unique_ptr` needs that to delete it.
HostilePeer::~HostilePeer() = default;

const std::string& HostilePeer::device_id() const { return state_->device_id; }

// Blocking on the future keeps the closure and the bytes behind `frame` alive until the coroutine
// is done. `limit` starts once the lock is held, so waiting for another write is not counted.
bool HostilePeer::send(std::span<const std::uint8_t> frame, std::chrono::milliseconds limit) {
  auto write = [this, frame, limit]() -> asio::awaitable<bool> {
    auto lock = co_await state_->write_lock.lock();
    auto written = co_await async::with_timeout(state_->writer->write_frame(frame), limit);
    co_return written&&* written;
  };
  return asio::co_spawn(state_->io, write(), asio::use_future).get();
}

bool HostilePeer::send(std::string_view frame, std::chrono::milliseconds limit) {
  return send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()), limit);
}

bool HostilePeer::send_cycle(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t count) {
  auto write = [this, &frames, count]() -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < count; ++i) {
      // Taken anew for each frame, so that a PONG can go out between two of them.
      auto lock = co_await state_->write_lock.lock();
      // Wraps around: with 3 frames and a `count` of 5 the indexes are 0, 1, 2, 0, 1. The 60
      // seconds apply to each frame, not to the whole run.
      auto written = co_await async::with_timeout(state_->writer->write_frame(frames[i % frames.size()]), 60s);
      if (!written || !*written) co_return false;
    }
    co_return true;
  };
  // An empty `frames` gives false before the modulo could divide by zero; a `count` of 0 with
  // frames present gives true.
  return !frames.empty() && asio::co_spawn(state_->io, write(), asio::use_future).get();
}

std::optional<std::string> HostilePeer::send_message(std::string_view type, const json::Value& payload) {
  const auto kind = message_type_from_word(type);
  // An unknown type word returns none before anything is written.
  if (!kind) return std::nullopt;
  MessageEnvelope envelope{"msg_" + Uuid::new_v4().to_string(), "", *kind, "2026-01-01T00:00:00+00:00", payload};
  if (!send(envelope.serialize())) return std::nullopt;
  return envelope.message_id;
}

std::uint64_t HostilePeer::frames_read() const { return state_->frames_read.load(); }

// `size` is only what the offer claims; no file is read. With `extra` 2 and `extra_bytes` 3, both
// `x_0` and `x_1` hold "xxx".
json::Value hostile_offer(std::string_view name, std::uint64_t size, int extra, std::size_t extra_bytes) {
  json::Value offer = {
      {"file_name", std::string(name)}, {"file_size", size}, {"task_id", "task_" + Uuid::new_v4().to_string()}};
  for (int i = 0; i < extra; ++i) offer[fmt::format("x_{}", i)] = std::string(extra_bytes, 'x');
  return offer;
}

}  // namespace varrowick::test
