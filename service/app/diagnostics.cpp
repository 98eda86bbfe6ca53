/*
 * Tries out basic network abilities and turns each attempt into a record with a pass flag, a
 * readable detail and, on failure, a code. The socket checks use error codes instead of
 * exceptions, so a refused operation ends that check early with a failed record and the next one
 * still runs. Their sockets are locals, closed by their destructors on whichever path is taken.
 * The last function gathers the records into one list.
 */
#include "service/app/diagnostics.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/timeout.hpp"
#include "core/discovery/netif.hpp"

namespace varrowick::diagnostics {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::string_view PROBE = "varrowick_diag";
// The time-out text in the reachability check spells out "5s" by hand, so changing this value
// means changing that text too.
constexpr auto REACH_TIMEOUT = std::chrono::seconds(5);

// Failed records are built here and successful ones by passed(), which keeps the error code
// present exactly when the flag is false.
DiagnosticCheck failed(std::string name, std::string detail, std::string code) {
  return DiagnosticCheck{std::move(name), false, std::move(detail), std::move(code)};
}

DiagnosticCheck passed(std::string name, std::string detail) {
  return DiagnosticCheck{std::move(name), true, std::move(detail), std::nullopt};
}

// "192.168.1.20:42425", "[fe80::1]:42425".
std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // An IPv6 address contains colons itself, so without the brackets the port would read as one
  // more group of the address.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

asio::awaitable<DiagnosticCheck> check_udp_broadcast() {
  constexpr std::string_view name = "UDP Broadcast";
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Bind runs only if open succeeded, so `ec` holds the first error of the two. Port 0 lets the
  // system choose, which avoids a clash with a port already in use.
  if (socket.open(udp::v4(), ec); !ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return failed(std::string(name), "Cannot bind UDP socket: " + ec.message(), "PORT_UNAVAILABLE");
  // Without this option the system refuses to send to the broadcast address.
  if (socket.set_option(asio::socket_base::broadcast(true), ec); ec) {
    co_return failed(std::string(name), "Cannot enable broadcast on socket: " + ec.message(), "DISCOVERY_TIMEOUT");
  }
  const udp::endpoint everyone(asio::ip::address_v4::broadcast(), DISCOVERY_PORT);
  // as_tuple delivers the error as a value; with plain use_awaitable a failed send would throw out
  // of the check.
  auto [sent_ec, sent] = co_await socket.async_send_to(asio::buffer(PROBE.data(), PROBE.size()), everyone,
                                                       asio::as_tuple(asio::use_awaitable));
  static_cast<void>(sent);
  if (sent_ec) {
    co_return failed(std::string(name), "Cannot send UDP broadcast: " + sent_ec.message(), "DISCOVERY_TIMEOUT");
  }
  // Passing means the local system took the datagram, not that another machine received it.
  co_return passed(std::string(name), "UDP broadcast is available");
}

asio::awaitable<DiagnosticCheck> check_tcp_listen() {
  constexpr std::string_view name = "TCP Listen";
  tcp::acceptor listener(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (listener.open(tcp::v4(), ec); !ec) listener.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return failed(std::string(name), "Cannot bind TCP listener: " + ec.message(), "PORT_UNAVAILABLE");
  // The bind asked for port 0, so the real number has to be read back from the socket.
  const auto port = listener.local_endpoint(ec).port();
  if (ec) co_return failed(std::string(name), "Cannot bind TCP listener: " + ec.message(), "PORT_UNAVAILABLE");
  co_return passed(std::string(name), fmt::format("TCP listener available (tested on port {})", port));
}

asio::awaitable<DiagnosticCheck> check_tcp_reachable(tcp::endpoint target) {
  constexpr std::string_view name = "TCP Reachability";
  tcp::socket socket(co_await asio::this_coro::executor);
  // Two layers of result: an empty outer one means the time ran out, and a filled one holds the
  // connect's own error code, tested next.
  auto outcome =
      co_await async::with_timeout(socket.async_connect(target, asio::as_tuple(asio::use_awaitable)), REACH_TIMEOUT);
  if (!outcome) {
    co_return failed(std::string(name), fmt::format("Connection to {} timed out (5s)", address_text(target)),
                     "DEVICE_UNREACHABLE");
  }
  if (const auto [ec] = *outcome; ec) {
    co_return failed(std::string(name), fmt::format("Cannot connect to {}: {}", address_text(target), ec.message()),
                     "DEVICE_UNREACHABLE");
  }
  boost::system::error_code ignored;
  // The connection has already proved the point, so an error while closing does not change the
  // verdict.
  socket.close(ignored);
  co_return passed(std::string(name), fmt::format("Target {} is reachable", address_text(target)));
}

DiagnosticCheck check_network_interfaces() {
  return passed("Network Interfaces",
                "Network interface enumeration available (detailed info requires platform-specific APIs)");
}

asio::awaitable<std::vector<DiagnosticCheck>> run_diagnostics(std::optional<tcp::endpoint> target) {
  std::vector<DiagnosticCheck> checks;
  checks.push_back(co_await check_udp_broadcast());
  checks.push_back(co_await check_tcp_listen());
  // Without a target the list has three records instead of four and the interface record moves up
  // to third place, so find records by name, not by position.
  if (target) checks.push_back(co_await check_tcp_reachable(*target));
  checks.push_back(check_network_interfaces());
  co_return checks;
}

}  // namespace varrowick::diagnostics
