/*
 * Checks the options of session sockets by reading them back from the kernel, and checks the log
 * lines that go with them. The fixture supplies a loopback listener and sockets bound as for a
 * dial. Pinning to an interface may need a privilege, so the tests hold with or without it. Where
 * debug lines matter, the level is raised before the calls under test, or a missing line would
 * prove nothing.
 */
#include "core/session/socket_options.hpp"

#include <string>
#include <vector>

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_log_level.hpp"

namespace varrowick {
namespace {

namespace ip = boost::asio::ip;

// Starts from -1 so that a failed read is not taken for an option that is off, which reads as 0.
int int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, option, &value, &len), 0);
  return value;
}

// The interface a socket is pinned to; empty when it is not pinned.
std::string pinned_interface(int fd) {
  // One zeroed byte more than the length passed to the kernel, so the text is terminated even when
  // the whole length is filled. An unpinned socket leaves the buffer untouched, which gives the
  // empty string.
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = IFNAMSIZ;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  return std::string(name);
}

// Looks the name up by address instead of assuming one. The result is empty both when the listing
// fails and when no entry matches, so callers assert on it first.
std::string loopback_interface_name() {
  const auto listed = enumerate_interfaces();
  if (listed) {
    for (const InterfaceAddress& entry : *listed) {
      if (entry.address == ip::make_address("127.0.0.1")) return entry.name;
    }
  }
  return {};
}

// Goes by the logger's name, so lines from other parts of the program do not count.
bool session_logged_anything(const test::LogCapture& logs) {
  for (const auto& line : logs.lines()) {
    if (line.logger == "varrowick_core::session") return true;
  }
  return false;
}

class SocketOptions : public ::testing::Test {
 protected:
  // A socket bound to 127.0.0.1 with port 0, as a dial attempt has it before
  // it pins and connects.
  ip::tcp::socket bound_socket() {
    ip::tcp::socket socket(io_);
    socket.open(ip::tcp::v4());
    // Port 0 has the kernel choose a free port, so the sockets of several cases do not collide.
    socket.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    return socket;
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  ip::tcp::acceptor acceptor_{io_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)};
};

TEST_F(SocketOptions, KeepaliveAndNoDelayOnDialledAndAcceptedSockets) {
  ip::tcp::socket fresh(io_);
  fresh.open(ip::tcp::v4());
  // The probe count is a system setting that differs between machines, so it is read from an
  // untouched socket and later expected unchanged.
  const int system_probe_count = int_option(fresh.native_handle(), IPPROTO_TCP, TCP_KEEPCNT);

  ip::tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());  // the listen backlog completes it at once
  ip::tcp::socket accepted = acceptor_.accept();

  for (ip::tcp::socket* socket : {&client, &accepted}) {
    // Shows the option is off beforehand, so the check after the call proves that the call turned
    // it on.
    EXPECT_EQ(int_option(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
    set_session_socket_options(*socket);
    const int fd = socket->native_handle();
    EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Both times are in seconds: the first probe follows 5 s of silence, the next ones come 5 s
    // apart. With a system count of 9, a dead link is given up after 5 + 9 * 5 = 50 s.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), system_probe_count);
  }
}

TEST_F(SocketOptions, KeepaliveOnAClosedHandleIsDroppedSilently) {
  test::LogCapture logs;
  ip::tcp::socket closed(io_);
  // A socket that was never opened has no descriptor; the next call passes an invalid one
  // directly.
  set_tcp_keepalive(closed);
  set_tcp_keepalive(-1);
  EXPECT_FALSE(session_logged_anything(logs));
}

TEST_F(SocketOptions, PinsToTheInterfaceOwningTheSourceAddress) {
  const std::string loopback = loopback_interface_name();
  ASSERT_FALSE(loopback.empty());
  test::ScopedLogLevel debug(spdlog::level::debug);
  test::LogCapture logs;

  ip::tcp::socket socket = bound_socket();
  bind_socket_to_interface(socket, ip::make_address("127.0.0.1"));

  const std::string pinned = pinned_interface(socket.native_handle());
  // Which branch runs depends on the privileges of the process, and each demands its own log line.
  if (pinned.empty()) {
    // Without the privilege to pin, the attempt stays bound to its address.
    EXPECT_TRUE(logs.contains("Failed to set SO_BINDTODEVICE on interface " + loopback + ": ", spdlog::level::debug));
  } else {
    EXPECT_EQ(pinned, loopback);
    EXPECT_TRUE(logs.contains("Socket bound to interface " + loopback + " (index " +
                                  std::to_string(::if_nametoindex(loopback.c_str())) + ") for 127.0.0.1",
                              spdlog::level::debug));
  }
  // Either way the connection goes ahead from the bound address.
  socket.connect(acceptor_.local_endpoint());
  EXPECT_EQ(socket.local_endpoint().address(), ip::make_address("127.0.0.1"));
}

TEST_F(SocketOptions, RefusedPinIsLoggedAndDropped) {
  const std::string loopback = loopback_interface_name();
  ASSERT_FALSE(loopback.empty());
  test::ScopedLogLevel debug(spdlog::level::debug);
  test::LogCapture logs;
  // The list is handed in with a real interface name, so the name lookup succeeds and the bad
  // descriptor is what fails.
  const std::vector<InterfaceAddress> interfaces = {
      {loopback, ip::make_address("127.0.0.1"), ip::make_address_v4("255.0.0.0"), std::nullopt}};
  bind_socket_to_interface(-1, ip::make_address("127.0.0.1"), interfaces);
  EXPECT_TRUE(logs.contains("Failed to set SO_BINDTODEVICE on interface " + loopback + ": Bad file descriptor",
                            spdlog::level::debug));
}

TEST_F(SocketOptions, NoPinAndNoLogWithoutAKnownOwner) {
  test::ScopedLogLevel debug(spdlog::level::debug);
  test::LogCapture logs;
  const auto lo = ip::make_address("127.0.0.1");
  const auto entry = [](std::string name, std::string_view address) {
    return InterfaceAddress{std::move(name), ip::make_address(address), ip::address_v4::broadcast(), std::nullopt};
  };
  struct Case {
    std::string_view name;
    ip::address local;
    std::vector<InterfaceAddress> interfaces;
  };
  // In the unknown-name case a valid "lo" entry follows with the same address, so going on past
  // the first match would try to pin. The NUL case gives its length explicitly; read as a C
  // string, its name would shorten to "lo" and match a real interface.
  const Case cases[] = {
      {"IPv6 source address", ip::make_address("::1"), {entry("lo", "::1")}},
      {"no interface has the address", lo, {entry("lo", "127.0.0.2"), entry("lo", "::1")}},
      {"name unknown to the system", lo, {entry("nosuchif9", "127.0.0.1"), entry("lo", "127.0.0.1")}},
      {"name with a NUL byte", lo, {entry(std::string("lo\0x", 4), "127.0.0.1")}},
      {"empty list", lo, {}},
  };
  for (const Case& c : cases) {
    ip::tcp::socket socket = bound_socket();
    bind_socket_to_interface(socket.native_handle(), c.local, c.interfaces);
    // Without the privilege this holds even if a pin was tried. The log check at the end covers
    // that, since a refused attempt logs a line.
    EXPECT_EQ(pinned_interface(socket.native_handle()), "") << c.name;
  }
  ip::tcp::socket socket = bound_socket();
  bind_socket_to_interface(socket, ip::make_address("::1"));
  EXPECT_EQ(pinned_interface(socket.native_handle()), "");
  EXPECT_FALSE(session_logged_anything(logs));
}

}  // namespace
}  // namespace varrowick
