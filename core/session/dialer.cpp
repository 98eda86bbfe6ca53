// The dialer: every outgoing connection to a peer, control session and worker
// slot alike, becomes a client-form TlsStream here (order of attempts in
// core/session/dial_plan.hpp). Runs on the caller's task; the only state it
// shares is `preferred_binds`, locked for single look-ups and updates.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/timeout.hpp"
#include "core/log_text.hpp"
#include "core/openssl.hpp"
#include "core/session/session_log.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_manager_core.hpp"
#include "core/session/socket_options.hpp"

namespace varrowick {

namespace asio = boost::asio;
using asio::ip::tcp;
using session_detail::logger;

namespace {

// Makes asynchronous calls return their error code in a tuple instead of throwing it, so the call
// sites below test `ec` themselves.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every connection presents this one name; peers are told apart by
// certificate fingerprint, never by name.
constexpr const char* TLS_SERVER_NAME = "varrowick";

std::string bind_text(const tcp::endpoint& bind) { return endpoint_text(bind); }

// "[("10.0.0.5", "en1"), ("192.168.1.7", "en0")]"
std::string attempts_text(const std::vector<DialAttempt>& attempts) {
  std::string out = "[";
  for (const DialAttempt& attempt : attempts) {
    // A length above 1 means an entry already follows the opening bracket; an empty list gives
    // "[]".
    if (out.size() > 1) out += ", ";
    out += fmt::format("({:?}, {:?})", attempt.bind ? attempt.bind->address().to_string() : std::string(),
                       attempt.interface_name);
  }
  return out + "]";
}

// A peer that hangs up during the handshake can show as any of these three codes, so they share
// one text. Other failures go through the OpenSSL error text, with the code's own message passed
// along.
VarrowickError handshake_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
    return error::TlsHandshakeFailed{"tls handshake eof"};
  }
  return error::TlsHandshakeFailed{openssl::take_error_text(ec.message())};
}

}  // namespace

// Without a bind the socket stays unopened until async_connect, which opens it for the peer's
// address family. With one, the order is fixed: open, bind, pin to the interface, connect.
asio::awaitable<Result<tcp::socket>> SessionManager::tcp_connect(tcp::endpoint peer,
                                                                 std::optional<tcp::endpoint> bind) {
  tcp::socket socket(core_->executors.io);
  if (bind) {
    boost::system::error_code ec;
    // The socket is opened as IPv4 just below, so an address of another family is refused here
    // with a clear error.
    if (!bind->address().is_v4()) {
      co_return tl::unexpected(VarrowickError::io(std::make_error_code(std::errc::address_family_not_supported),
                                                  fmt::format("bind address {} is not IPv4", bind_text(*bind))));
    }
    if (socket.open(tcp::v4(), ec); ec) co_return tl::unexpected(VarrowickError::io(ec, "open socket"));
    if (socket.bind(*bind, ec); ec) {
      co_return tl::unexpected(VarrowickError::io(ec, fmt::format("bind {}", bind_text(*bind))));
    }
    // Has to come before the connect, which is when the route is chosen; the bind alone settles
    // only the source address.
    bind_socket_to_interface(socket, bind->address());
  }
  // The socket closes with this frame on every failure and on a time-out.
  if (auto [ec] = co_await socket.async_connect(peer, use_tuple); ec) {
    co_return tl::unexpected(VarrowickError::io(ec, fmt::format("connect to {}", endpoint_text(peer))));
  }
  co_return std::move(socket);
}

// One complete attempt: success means that the TLS handshake is done, not just that TCP connected.
// An early return destroys the socket or the stream holding it, which closes the connection.
asio::awaitable<Result<TlsStream>> SessionManager::try_tls_connect(tcp::endpoint peer,
                                                                   std::optional<tcp::endpoint> bind) {
  auto socket = co_await tcp_connect(peer, bind);
  if (!socket) co_return tl::unexpected(std::move(socket).error());
  set_session_socket_options(*socket);

  auto connector = core_->connector();
  if (!connector) co_return tl::unexpected(std::move(connector).error());
  TlsSocketStream tls(std::move(*socket), **connector);
  // Must be set before the handshake starts, because the client sends the name in its first
  // message.
  if (SSL_set_tlsext_host_name(tls.native_handle(), TLS_SERVER_NAME) != 1) {
    co_return fail(error::TlsHandshakeFailed{openssl::take_error_text("cannot set the TLS server name")});
  }
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple); ec) {
    co_return tl::unexpected(handshake_failure(ec));
  }
  co_return TlsStream(std::move(tls), TlsStream::Form::Client);
}

// One bound covers TCP and TLS together: with 5 s, a TCP connect that takes 4 s leaves 1 s for the
// handshake. A peer that accepts but stays silent therefore runs into it too.
asio::awaitable<Result<TlsStream>> SessionManager::try_tls_connect_timeout(tcp::endpoint peer,
                                                                           std::optional<tcp::endpoint> bind,
                                                                           std::chrono::milliseconds timeout) {
  co_return co_await async::with_timeout(try_tls_connect(peer, bind), timeout,
                                         [&] { return dial_timeout_error(peer, timeout); });
}

// Tries the attempts one after another and returns the first that completes its handshake, along
// with the bind it used (none for the default route). Any failure, TLS included, moves on to the
// next, and its error goes only to the log. The waits add up: with bounds of 5, 5 and 3 s, a
// cached bind and two interfaces, an unanswering peer can take 16 s.
asio::awaitable<Result<DialResult>> SessionManager::tls_connect_with_fallback(tcp::endpoint peer) {
  const Core& core = *core_;
  // The key leaves out the port, so dials to different ports of one peer address share a cached
  // bind.
  const std::string key = peer.address().to_string();
  const std::string peer_text = endpoint_text(peer);

  const auto cached_bind = co_await get_preferred_bind(key);
  const std::vector<DialAttempt> leading = leading_attempts(cached_bind, core.config.dial);
  for (const DialAttempt& attempt : leading) {
    if (attempt.stage == DialStage::CachedBind) {
      const std::string cached = bind_text(*attempt.bind);
      logger()->info("Trying cached bind {} for {}", cached, peer_text);
      auto stream = co_await try_tls_connect_timeout(peer, attempt.bind, attempt.timeout);
      if (stream) {
        logger()->info("TLS connected to {} via cached bind {}", peer_text, cached);
        co_return DialResult{std::move(*stream), attempt.bind};
      }
      logger()->info("Cached bind {} failed for {}: {}", cached, peer_text, log::escape(stream.error().display()));
      // Dropped at once, so that a later dial doesn't spend the cached-bind time-out on it again;
      // an interface attempt that succeeds below stores a new one.
      co_await remove_preferred_bind(key);
      continue;
    }
    auto stream = co_await try_tls_connect_timeout(peer, std::nullopt, attempt.timeout);
    // Nothing is cached here: the system chose the source address, so there is no bind to
    // remember.
    if (stream) co_return DialResult{std::move(*stream), std::nullopt};
    logger()->info("Default TLS connect to {} failed ({}), trying direct interfaces", peer_text,
                   log::escape(stream.error().display()));
  }

  // Read afresh: interfaces may have come or gone since the last dial.
  std::vector<DialAttempt> attempts;
  // When this function is configured, its list replaces the enumeration entirely, and its entries
  // must have `bind` set, since the loop below dereferences it.
  if (core.config.interface_attempts) {
    attempts = core.config.interface_attempts(peer.address());
  } else {
    const auto interfaces = enumerate_interfaces();
    // A failed enumeration leaves the list empty, so the dial ends with the unreachable error at
    // the bottom.
    if (interfaces) attempts = interface_attempts(peer.address(), *interfaces, core.config.dial);
  }
  logger()->info("Trying {} local interfaces for {}: {}", attempts.size(), peer_text, attempts_text(attempts));
  for (const DialAttempt& attempt : attempts) {
    const std::string address = attempt.bind->address().to_string();
    auto stream = co_await try_tls_connect_timeout(peer, attempt.bind, attempt.timeout);
    if (!stream) {
      logger()->info("TLS connect to {} via {} ({}) failed: {}", peer_text, address, attempt.interface_name,
                     log::escape(stream.error().display()));
      continue;
    }
    logger()->info("TLS connected to {} via {} ({})", peer_text, address, attempt.interface_name);
    // Stored only after the handshake has succeeded, so an address that merely got a TCP
    // connection is not remembered.
    co_await set_preferred_bind(key, *attempt.bind);
    co_return DialResult{std::move(*stream), attempt.bind};
  }
  co_return fail(error::DeviceUnreachable{fmt::format("cannot reach {} via any local interface", peer_text)});
}

}  // namespace varrowick
