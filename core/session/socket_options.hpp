#pragma once
// Socket options of session connections: pinning a dial's socket to the
// interface that owns its source address, TCP keepalive with short timers
// so that a peer that vanished (sleep, roaming, a pulled cable) is noticed in
// seconds rather than hours, and TCP_NODELAY so that a small frame (a PING, a
// chunk acknowledgement, a handshake) leaves at once instead of waiting for
// the peer's delayed acknowledgement.
//
// Both are best effort and never fail a connection: a refused option, an
// unreadable interface list or an address that no interface owns leave the
// socket as it was (still bound to its source address) and the connect goes
// ahead. Only a refused interface pin is logged, at debug level.
//
// Platform layer: on macOS the pin is IP_BOUND_IF (by interface index) and
// the idle time TCP_KEEPALIVE; on Linux the pin is SO_BINDTODEVICE (by name;
// it needs CAP_NET_RAW on older kernels, so EPERM is an expected outcome for
// an unprivileged process) and the idle time TCP_KEEPIDLE.
//
// Free functions over a native socket handle, with overloads for an Asio TCP
// socket. They run on the task that owns the socket (a dial attempt, the
// listener's accept loop) and share no state.

#include <chrono>
#include <span>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/discovery/netif.hpp"

namespace varrowick {

// Idle time before the first keepalive probe, and the interval between probes.
// The probe count is left to the system.
inline constexpr std::chrono::seconds TCP_KEEPALIVE_IDLE{5};
inline constexpr std::chrono::seconds TCP_KEEPALIVE_INTERVAL{5};

// Pins a bound, not yet connected socket to the interface that owns `local`:
// the first IPv4 entry of `interfaces` whose address equals it. Does nothing
// for an IPv6 address, an address no entry has, a name the system does not
// know or a name with a NUL byte. The form without a list reads the system's.
void bind_socket_to_interface(int fd, const boost::asio::ip::address& local,
                              std::span<const InterfaceAddress> interfaces);
void bind_socket_to_interface(int fd, const boost::asio::ip::address& local);
void bind_socket_to_interface(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::address& local);

// SO_KEEPALIVE on, then the idle time, then the probe interval; the first
// refused option ends the sequence silently.
void set_tcp_keepalive(int fd);
void set_tcp_keepalive(boost::asio::ip::tcp::socket& socket);

// TCP_NODELAY on.
void set_tcp_nodelay(boost::asio::ip::tcp::socket& socket);

// What every connected session or worker-slot socket gets, dialled or
// accepted: keepalive and no delay.
void set_session_socket_options(boost::asio::ip::tcp::socket& socket);

}  // namespace varrowick
