#pragma once
// Fixture for the connection set-up tests: real session managers (each with
// its own temporary directory and database) listening on 127.0.0.1 with a
// system-chosen port, and small loopback servers that stand for a peer that
// misbehaves. Everything runs on the fixture's io_context, driven by the test
// thread through run(); servers and managers are closed in TearDown.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/async/task_group.hpp"
#include "tests/core/session/session_test_support.hpp"

namespace varrowick::test {

// No heartbeat traffic, and dials that never fall back to the machine's own
// interfaces (a loopback peer is reached by the default route or not at all).
[[nodiscard]] SessionConfig connect_config();

// Plain TCP and TLS connections from a test to a loopback port.
[[nodiscard]] boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> tcp_to(std::uint16_t port);
// A TLS connection presenting `identity`'s certificate; none when it fails.
[[nodiscard]] boost::asio::awaitable<std::optional<TlsStream>> tls_to(std::uint16_t port, const Identity& identity);

// A peer the dialling side meets: listens on 127.0.0.1, completes TLS with
// `identity` for each connection `admit` lets in (the others are closed at
// once), reads the first frame of each and then holds the connection without
// a word. With `tls` false it never accepts at all: the system completes TCP
// from its backlog and the TLS handshake never gets an answer.
class LoopbackServer {
 public:
  struct Options {
    bool tls = true;
    // Remote address and 0-based arrival number; empty: every connection.
    std::function<bool(const boost::asio::ip::tcp::endpoint&, std::size_t)> admit;
  };

  LoopbackServer(boost::asio::io_context& io, const Identity& identity, Options options);
  LoopbackServer(boost::asio::io_context& io, const Identity& identity);
  ~LoopbackServer();

  [[nodiscard]] std::uint16_t port() const;
  // Connections accepted so far (admitted or not).
  [[nodiscard]] std::size_t accepted() const;
  // The first frames received, in arrival order.
  [[nodiscard]] std::vector<Bytes> first_frames() const;
  // Ends every connection and the accept loop.
  [[nodiscard]] boost::asio::awaitable<void> close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class ConnectFixture : public SessionFixture {
 protected:
  // One instance as the others see it.
  struct Node {
    std::unique_ptr<TempDir> dir;
    std::shared_ptr<Database> db;
    std::shared_ptr<SessionManager> manager;
    std::uint16_t port = 0;
    // The record another instance dials: 127.0.0.1 and the listening port.
    DeviceInfo record;
  };

  void TearDown() override;

  // A manager with a database of its own, listening unless `listen` is false.
  // `local` replaces the record it sends in its handshakes.
  Node& node(const Identity& identity, SessionConfig config = connect_config(), bool listen = true,
             std::optional<DeviceInfo> local = std::nullopt);
  LoopbackServer& server(const Identity& identity, LoopbackServer::Options options = {});

  // Connects `from` to `to` and returns both session ids (dialling side first).
  std::optional<std::pair<std::string, std::string>> connect_nodes(Node& from, Node& to);

  const Identity third_ = *Identity::generate_with_id("device_third", "third");
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<LoopbackServer>> servers_;
};

}  // namespace varrowick::test
