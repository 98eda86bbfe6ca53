/*
 * Applies best-effort options to TCP sockets, with the platform differences confined to the
 * constants and `pin_to_interface`. The `bind_socket_to_interface` forms chain: the Asio one
 * passes its native handle to the one that lists the interfaces, which hands that list to the one
 * that finds the owner and pins. Keepalive chains from Asio socket to descriptor in the same way.
 * No function reports a result, so callers cannot tell whether an option took effect.
 */
#include "core/session/socket_options.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/log.hpp"

namespace varrowick {

namespace {

#if defined(__APPLE__)
constexpr const char* PIN_OPTION_NAME = "IP_BOUND_IF";
constexpr int KEEPALIVE_IDLE_OPTION = TCP_KEEPALIVE;
#else
constexpr const char* PIN_OPTION_NAME = "SO_BINDTODEVICE";
constexpr int KEEPALIVE_IDLE_OPTION = TCP_KEEPIDLE;
#endif

// Returns 0 or the errno of the refused call.
int pin_to_interface(int fd, const std::string& name, unsigned index) {
#if defined(__APPLE__)
  const std::uint32_t value = index;
  return ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value) == 0 ? 0 : errno;
#else
  (void)index;  // SO_BINDTODEVICE takes the name; the index only proved the name exists
  // The length excludes the terminating NUL, as the option takes the name by length.
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0 ? 0
                                                                                                               : errno;
#endif
}

bool set_int_option(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

void bind_socket_to_interface(int fd, const boost::asio::ip::address& local,
                              std::span<const InterfaceAddress> interfaces) {
  if (!local.is_v4()) return;
  const InterfaceAddress* owner = nullptr;
  for (const InterfaceAddress& entry : interfaces) {
    if (entry.address.is_v4() && entry.address == local) {
      owner = &entry;
      break;
    }
  }
  if (owner == nullptr) return;
  // `c_str()` stops at a NUL but `size()` does not: "en0\0x" would be looked up as "en0", yet
  // pinned with all 5 bytes.
  if (owner->name.find('\0') != std::string::npos) return;

  const unsigned index = ::if_nametoindex(owner->name.c_str());
  // Zero is the lookup's failure value, not an interface index.
  if (index == 0) return;

  const auto logger = log::get("varrowick_core::session");
  if (const int err = pin_to_interface(fd, owner->name, index); err != 0) {
    logger->debug("Failed to set {} on interface {}: {}", PIN_OPTION_NAME, owner->name,
                  std::error_code(err, std::system_category()).message());
    return;
  }
  logger->debug("Socket bound to interface {} (index {}) for {}", owner->name, index, local.to_string());
}

void bind_socket_to_interface(int fd, const boost::asio::ip::address& local) {
  // Tested before listing, so an IPv6 address costs no enumeration.
  if (!local.is_v4()) return;
  const auto listed = enumerate_interfaces();
  if (!listed) return;
  bind_socket_to_interface(fd, local, *listed);
}

void bind_socket_to_interface(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::address& local) {
  if (!socket.is_open()) return;
  bind_socket_to_interface(socket.native_handle(), local);
}

void set_tcp_keepalive(int fd) {
  if (!set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return;
  // Nothing is undone on refusal: keepalive stays on with the system's own timers.
  if (!set_int_option(fd, IPPROTO_TCP, KEEPALIVE_IDLE_OPTION, static_cast<int>(TCP_KEEPALIVE_IDLE.count()))) return;
  (void)set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(TCP_KEEPALIVE_INTERVAL.count()));
}

void set_tcp_keepalive(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  set_tcp_keepalive(socket.native_handle());
}

void set_tcp_nodelay(boost::asio::ip::tcp::socket& socket) {
  // The error-code overload keeps a refused option, or a closed socket, from throwing.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void set_session_socket_options(boost::asio::ip::tcp::socket& socket) {
  set_tcp_keepalive(socket);
  set_tcp_nodelay(socket);
}

}  // namespace varrowick
