/*
 * Sets up both ends of a connection on loopback for session tests: bare TCP and TLS clients, a TLS
 * server that keeps the first frame and never answers, and a fixture that builds real session
 * managers with databases of their own. The server's accept loop and its connections run as tasks
 * over one shared State. Closing the acceptor ends the loop, and closing the task group releases
 * the held connections. The fixture owns nodes and servers until teardown, where the servers are
 * closed before the base class cleans up.
 */
#include "tests/core/session/connect_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/core/db/db_test_support.hpp"

namespace varrowick::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Awaiting with this token gives the error code as the first tuple element instead of throwing, so
// a failed step is an ordinary branch.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

SessionConfig connect_config() {
  SessionConfig config = quiet_config();
  // Offers no per-interface dials, which leaves the default route and keeps the tests independent
  // of the machine's network interfaces.
  config.interface_attempts = [](const asio::ip::address&) { return std::vector<DialAttempt>{}; };
  return config;
}

asio::awaitable<std::optional<tcp::socket>> tcp_to(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// Returns once TLS is up and before any frame is sent, so the caller decides what the peer hears
// first, if anything. A failed connect, connector or TLS handshake gives nullopt.
asio::awaitable<std::optional<TlsStream>> tls_to(std::uint16_t port, const Identity& identity) {
  auto socket = co_await tcp_to(port);
  auto connector = identity.tls_connector();
  if (!socket || !connector) co_return std::nullopt;
  TlsSocketStream tls(std::move(*socket), **connector);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) co_return std::nullopt;
  co_return TlsStream(std::move(tls), TlsStream::Form::Client);
}

// --- LoopbackServer ---------------------------------------------------------------

struct LoopbackServer::State {
  State(asio::io_context& io, Options o)
      : options(std::move(o)), acceptor(io), tasks(io.get_executor(), "test server") {}

  Options options;
  tcp::acceptor acceptor;
  // Null until the constructor body sets it, which must happen before the accept loop is spawned,
  // because serve dereferences it.
  std::shared_ptr<TlsContext> context;
  async::TaskGroup tasks;
  // Counts connections that admit turned away as well.
  std::size_t accepted = 0;
  // In order of arrival; a connection that fails TLS or sends no whole frame adds nothing.
  std::vector<Bytes> frames;
};

namespace {

// Both parameters are taken by value, so they live in the coroutine's frame across its
// suspensions, and State stays alive as long as a connection uses it.
asio::awaitable<void> serve(std::shared_ptr<LoopbackServer::State> state, tcp::socket socket) {
  TlsSocketStream tls(std::move(socket), *state->context);
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple); ec) co_return;
  TlsStream stream(std::move(tls), TlsStream::Form::Server);
  auto frame = co_await stream.read_frame(HANDSHAKE_FRAME_CAP);
  if (!frame) co_return;
  state->frames.push_back(std::move(*frame));
  // Holds the connection, silent, until the server closes.
  co_await state->tasks.token().cancelled();
}

asio::awaitable<void> accept_loop(std::shared_ptr<LoopbackServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
    if (ec) co_return;
    // Zero-based and counted before admit is asked: the third connection passes 2, and accepted
    // then reads 3.
    const std::size_t nth = state->accepted++;
    boost::system::error_code ignored;
    // The error_code form keeps a client that has already gone from throwing here and ending the
    // loop.
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    if (state->options.admit && !state->options.admit(remote, nth)) continue;  // closed here
    state->tasks.spawn(serve(state, std::move(socket)));
  }
}

}  // namespace

LoopbackServer::LoopbackServer(asio::io_context& io, const Identity& identity)
    : LoopbackServer(io, identity, Options{}) {}

LoopbackServer::LoopbackServer(asio::io_context& io, const Identity& identity, Options options)
    : state_(std::make_shared<State>(io, std::move(options))) {
  state_->context = must(identity.tls_acceptor(), "tls_acceptor");
  const tcp::endpoint here(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(here.protocol());
  state_->acceptor.bind(here);
  // From here on the system completes TCP connects by itself, even before the accept loop first
  // runs.
  state_->acceptor.listen();
  // Without tls nothing accepts: clients can connect but get no answer, and the accepted count
  // stays 0.
  if (state_->options.tls) state_->tasks.spawn(accept_loop(state_));
}

// A destructor cannot await the tasks, so it just stops listening; close has to be run first, as
// TearDown does.
LoopbackServer::~LoopbackServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

// Needs an open acceptor, since local_endpoint throws on a closed one; read the port before close.
std::uint16_t LoopbackServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t LoopbackServer::accepted() const { return state_->accepted; }

std::vector<Bytes> LoopbackServer::first_frames() const { return state_->frames; }

asio::awaitable<void> LoopbackServer::close() {
  boost::system::error_code ignored;
  // Closed first so that no new connection is spawned while the group is shutting down.
  state_->acceptor.close(ignored);
  co_await state_->tasks.close();
}

// --- ConnectFixture ----------------------------------------------------------------

void ConnectFixture::TearDown() {
  for (auto& server : servers_) EXPECT_TRUE(run(server->close()));
  SessionFixture::TearDown();
}

ConnectFixture::Node& ConnectFixture::node(const Identity& identity, SessionConfig config, bool listen,
                                           std::optional<DeviceInfo> local) {
  auto made = std::make_unique<Node>();
  made->dir = std::make_unique<TempDir>();
  made->db = must(Database::open_with_key(made->dir->path() / "varrowick.db", std::nullopt), "open database");
  made->manager = SessionManager::new_with_db({io_.get_executor(), blocking_.get_executor()}, identity,
                                              local ? *local : info_of(identity), made->db, std::move(config));
  managers_.push_back(made->manager);
  if (listen) {
    auto port = run(made->manager->start_listener(0));
    if (!port || !*port) {
      // Records the failure but still returns the node, so the test goes on with a port that
      // nothing listens on.
      ADD_FAILURE() << "listener did not start";
    } else {
      made->port = **port;
    }
  }
  // Built from the identity even when local was given, so other nodes dial the true fingerprint
  // and not the claimed one.
  made->record = info_of(identity);
  made->record.port = made->port;
  nodes_.push_back(std::move(made));
  // The vector holds pointers, so references returned earlier stay valid when more nodes are
  // added.
  return *nodes_.back();
}

LoopbackServer& ConnectFixture::server(const Identity& identity, LoopbackServer::Options options) {
  servers_.push_back(std::make_unique<LoopbackServer>(io_, identity, std::move(options)));
  return *servers_.back();
}

std::optional<std::pair<std::string, std::string>> ConnectFixture::connect_nodes(Node& from, Node& to) {
  // Subscribed before the dial, or the Connected event could pass before anyone listens.
  auto events = to.manager->subscribe();
  auto dialled = run(from.manager->connect(to.record));
  if (!dialled || !*dialled) {
    ADD_FAILURE() << "connect failed: " << (dialled ? dialled->error().display() : std::string("no result"));
    return std::nullopt;
  }
  // The accepting side registers just after its reply.
  const std::string from_id = from.manager->identity().device_id;
  auto accepted = run([&]() -> asio::awaitable<std::optional<std::string>> {
    for (;;) {
      auto event = co_await next_event(events);
      if (!event) co_return std::nullopt;
      // Sessions of other peers are skipped by device id, so to may already have connections.
      if (const auto* connected = event->get<SessionEvent::Connected>(); connected && connected->peer.id == from_id) {
        co_return connected->session_id;
      }
    }
  }());
  if (!accepted || !*accepted) {
    ADD_FAILURE() << "the accepting side registered no session";
    return std::nullopt;
  }
  // The dialler's session id comes first, the accepting side's second.
  return std::pair{**dialled, **accepted};
}

}  // namespace varrowick::test
