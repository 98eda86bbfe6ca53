#pragma once
// Two ends of one real TLS connection over TCP on 127.0.0.1 (port chosen by
// the system), for tests of anything that runs over a peer connection.
//
// `connect_tls_pair` runs the given io_context itself until both handshakes
// have finished or the deadline passes, so the io_context must not be run by
// another thread meanwhile. Each socket gets its own strand of that
// io_context, so the streams can be used afterwards from several threads.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/identity.hpp"
#include "core/session/frame.hpp"

namespace varrowick::test {

using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct TlsPairOutcome {
  // Set when that side's handshake succeeded.
  std::unique_ptr<SslStream> client;
  std::unique_ptr<SslStream> server;
  boost::system::error_code client_error;
  boost::system::error_code server_error;
  bool timed_out = false;

  [[nodiscard]] bool ok() const { return client && server; }
};

[[nodiscard]] TlsPairOutcome connect_tls_pair(boost::asio::io_context& io, boost::asio::ssl::context& server_context,
                                              boost::asio::ssl::context& client_context,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A copy of `victim` whose key has the victim's public half but another
// private scalar: it passes every local key/certificate check, yet cannot
// make the handshake signature that the certificate's key would. Stands for
// a peer that shows a certificate whose key it does not hold.
[[nodiscard]] Identity impersonate(const Identity& victim);

struct TlsStreamPair {
  TlsStream client;
  TlsStream server;
};

// Both ends of a loopback connection between two identities, through their
// own TLS configurations, as frame streams. None (with a test failure
// recorded) when the connection cannot be made. Same io_context rules as
// `connect_tls_pair`.
[[nodiscard]] std::optional<TlsStreamPair> connect_tls_stream_pair(boost::asio::io_context& io, const Identity& server,
                                                                   const Identity& client);

}  // namespace varrowick::test
