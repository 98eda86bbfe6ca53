/*
 * Keeps a fixed number of connections open to one listener from many loopback sources, and
 * separately makes one complete connect to see whether it gets through. Each flood connection is a
 * looping coroutine that opens a socket, behaves as the mode says until the peer closes it, and
 * starts again. These coroutines run on the flood's own thread and share one state object, through
 * which the test's thread reads their progress. The single connect runs on its caller's executor
 * instead.
 */
#include "tests/support/listener_flood.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/timeout.hpp"
#include "core/session/frame.hpp"
#include "core/session/handshake.hpp"
#include "core/types.hpp"

namespace varrowick::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as values in a tuple instead of exceptions, so a reset or refused connection
// leaves the flood's loop running.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Held by the flood object and by each connection coroutine. The options and the TLS context are
// set before the thread starts and only read afterwards; the counters are atomic because the
// flood's thread raises them while the test's thread reads them.
struct ListenerFlood::State {
  Options options;
  std::shared_ptr<TlsContext> tls;  // TlsSilent only
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::size_t> first_round{0};
};

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

// `counted` belongs to one connection coroutine, so that coroutine adds to first_round once at
// most, while each re-opening still raises opened.
void count_opened(ListenerFlood::State& state, bool& counted) {
  ++state.opened;
  if (!counted) {
    counted = true;
    ++state.first_round;
  }
}

// A connection from `source`; none after a refused connect (after a short
// pause, so that a full backlog is not hammered). A listener that resets a
// connection before this end looked at it makes the connect end in a reset:
// that one was accepted all the same.
asio::awaitable<std::optional<tcp::socket>> open(ListenerFlood::State& state, const asio::ip::address_v4& source,
                                                 bool& counted) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Binding to port 0 fixes the source address and leaves the port to the system, so several
  // connections can share one address.
  if (socket.open(tcp::v4(), ec); !ec) socket.bind(tcp::endpoint(source, 0), ec);
  if (!ec) std::tie(ec) = co_await socket.async_connect(state.options.target, use_tuple);
  if (ec == asio::error::connection_reset) {
    count_opened(state, counted);
    co_return std::nullopt;
  }
  if (ec) {
    co_await pause(std::chrono::milliseconds(20));
    co_return std::nullopt;
  }
  count_opened(state, counted);
  co_return std::move(socket);
}

// Reads and discards whatever arrives, because a pending read is what reports the peer's close; it
// returns on the first error, end of stream included.
template <class Stream>
asio::awaitable<void> until_closed(Stream& stream) {
  std::array<char, 256> sink{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> flood_one(std::shared_ptr<ListenerFlood::State> state, asio::ip::address_v4 source) {
  // A record header announcing 512 bytes and the start of a ClientHello:
  // the TLS accept waits for the rest.
  static constexpr std::array<std::uint8_t, 16> half_record{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01,
                                                            0xfc, 0x03, 0x03, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
  bool counted = false;
  for (;;) {
    // The socket lives for one pass of the loop, so the old connection is closed before the next
    // is opened. After a failed connect open() has already paused, so the loop can go round at
    // once.
    auto socket = co_await open(*state, source, counted);
    if (!socket) continue;
    switch (state->options.mode) {
      case FloodMode::Idle:
        co_await until_closed(*socket);
        break;
      case FloodMode::HalfRecord: {
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(half_record), use_tuple);
        if (!ec) co_await until_closed(*socket);
        break;
      }
      case FloodMode::TlsSilent: {
        if (!state->tls) co_return;  // no certificate: first_round_done() stays false
        TlsSocketStream tls(std::move(*socket), *state->tls);
        auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (!ec) co_await until_closed(tls);
        break;
      }
    }
  }
}

}  // namespace

const char* flood_mode_name(FloodMode mode) {
  switch (mode) {
    case FloodMode::Idle:
      return "idle";
    case FloodMode::HalfRecord:
      return "half_record";
    case FloodMode::TlsSilent:
      return "tls_silent";
  }
  return "?";
}

asio::ip::address_v4 flood_address(std::size_t index) {
  const auto third = static_cast<std::uint8_t>(index / 250);
  const auto fourth = static_cast<std::uint8_t>(index % 250 + 1);
  return asio::ip::address_v4({127, 66, third, fourth});
}

ListenerFlood::ListenerFlood(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  if (options.mode == FloodMode::TlsSilent) {
    auto identity = Identity::generate_with_id("device_flood_stranger", "stranger");
    if (identity) {
      if (auto tls = identity->tls_connector()) state_->tls = std::move(*tls);
    }
  }
  for (std::size_t a = 0; a < options.addresses; ++a) {
    for (std::size_t i = 0; i < options.per_address; ++i) {
      asio::co_spawn(io_, flood_one(state_, flood_address(a)), asio::detached);
    }
  }
  // The thread starts after the coroutines are spawned, since run() returns as soon as the context
  // has no work. The default options spawn 70 * 6 = 420 of them.
  runner_ = std::thread([this] { io_.run(); });
}

// The coroutines loop for as long as the context runs, so without stop() the join could wait
// forever. Those still suspended are destroyed with io_, after the thread has ended.
ListenerFlood::~ListenerFlood() {
  io_.stop();
  runner_.join();
}

bool ListenerFlood::first_round_done() const {
  return state_->first_round.load() >= state_->options.addresses * state_->options.per_address;
}

std::uint64_t ListenerFlood::opened() const { return state_->opened.load(); }

// Goes through the steps in order and returns the text of the first that fails. The bound applies
// afresh to connect, TLS, write and read, so with 500 ms the whole can take about 2 s. `identity`
// is held by reference and must outlive the coroutine.
asio::awaitable<std::string> newcomer_connect(tcp::endpoint target, asio::ip::address source, const Identity& identity,
                                              std::chrono::milliseconds bound) {
  auto tls = identity.tls_connector();
  if (!tls) co_return "no TLS configuration: " + tls.error().display();
  DeviceInfo info;
  info.id = identity.device_id;
  info.name = "newcomer";
  info.ip = source.to_string();
  info.port = 42425;
  info.fingerprint = identity.fingerprint;
  const std::string hello =
      HandshakeFrame{HandshakeFrame::Device{info, identity.instance_id, std::nullopt}}.serialize();

  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (socket.open(target.protocol(), ec); !ec) socket.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return "bind: " + ec.message();
  auto connected = co_await async::with_timeout(socket.async_connect(target, use_tuple), bound);
  if (!connected) co_return "tcp connect timed out";
  // Two layers are checked: an empty outer result means the bound passed, and the tuple inside
  // carries the connect's own error. The TLS step below is read the same way.
  if (const auto& [connect_ec] = *connected; connect_ec) co_return "tcp connect: " + connect_ec.message();
  TlsSocketStream tls_socket(std::move(socket), **tls);
  auto shaken =
      co_await async::with_timeout(tls_socket.async_handshake(asio::ssl::stream_base::client, use_tuple), bound);
  if (!shaken) co_return "tls timed out";
  if (const auto& [tls_ec] = *shaken; tls_ec) co_return "tls: " + tls_ec.message();
  TlsStream stream(std::move(tls_socket), TlsStream::Form::Client);
  auto wrote = co_await async::with_timeout(stream.write_frame(hello), bound);
  if (!wrote || !*wrote) co_return "handshake not written";
  auto reply = co_await async::with_timeout(stream.read_frame(HANDSHAKE_FRAME_CAP), bound);
  if (!reply) co_return "no handshake reply in time";
  if (!*reply) co_return "handshake reply: " + reply->error().display();
  auto frame = HandshakeFrame::parse(**reply);
  // A reply that parses but is another kind of handshake frame counts as a failure too.
  if (!frame || !frame->device()) co_return "the reply is no device handshake";
  co_return "";
}

}  // namespace varrowick::test
