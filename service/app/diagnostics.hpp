#pragma once
// The network self-check the front end runs on demand: can this machine
// broadcast on UDP, open a TCP listener and (when given a peer's address)
// reach that peer over TCP. Each check opens its own throw-away socket and
// touches neither the service nor its running discovery and session
// listeners; a socket error becomes the check's record (passed false, the
// error's text in `detail`, a fixed code per step), so the list always
// comes back complete.
//
// The checks run one after another on the calling coroutine's executor.
// Only the reachability check has a time-out (5 s).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace varrowick::diagnostics {

struct DiagnosticCheck {
  std::string name;
  bool passed = false;
  std::string detail;                     // one English line, the cause included
  std::optional<std::string> error_code;  // set only when the check failed
};

// "UDP Broadcast": bind 0.0.0.0:0, switch on broadcast, send the probe
// datagram "varrowick_diag" to 255.255.255.255 at the discovery port. No
// answer is awaited.
[[nodiscard]] boost::asio::awaitable<DiagnosticCheck> check_udp_broadcast();
// "TCP Listen": bind a listener to 0.0.0.0:0 and report the port the system
// chose; it never accepts.
[[nodiscard]] boost::asio::awaitable<DiagnosticCheck> check_tcp_listen();
// "TCP Reachability": a connect to `target` bounded by 5 s; closed at once.
[[nodiscard]] boost::asio::awaitable<DiagnosticCheck> check_tcp_reachable(boost::asio::ip::tcp::endpoint target);
// "Network Interfaces": always passes.
[[nodiscard]] DiagnosticCheck check_network_interfaces();

// The checks above in order; the reachability check only with a target.
[[nodiscard]] boost::asio::awaitable<std::vector<DiagnosticCheck>> run_diagnostics(
    std::optional<boost::asio::ip::tcp::endpoint> target = std::nullopt);

}  // namespace varrowick::diagnostics
