// The dialer's fallback over real loopback connections (the interface stage
// uses loopback source addresses, which a machine's own list never offers),
// its texts, and the pacing of the accept loop.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/session/accept_backoff.hpp"
#include "tests/core/session/connect_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Interface attempts from loopback source addresses.
SessionConfig with_interfaces(std::vector<std::pair<std::string, std::string>> sources,
                              std::chrono::milliseconds timeout = 3s) {
  SessionConfig config = test::connect_config();
  // Captures copies, because the callback stays in the config after this function's parameters are
  // gone. The peer address is ignored: the list is the same for whichever peer is dialled.
  config.interface_attempts = [sources, timeout](const ip::address&) {
    std::vector<DialAttempt> attempts;
    for (const auto& [address, name] : sources) {
      attempts.push_back({DialStage::Interface, ip::tcp::endpoint(ip::make_address(address), 0), name, timeout});
    }
    return attempts;
  };
  return config;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Dialer : public test::ConnectFixture {};

TEST_F(Dialer, FallsBackFromTheCachedBindToTheDefaultRouteToEachInterface) {
  struct Case {
    std::string name;
    // Source addresses the peer completes TLS for; none: every one.
    std::optional<std::vector<std::string>> admit;
    // Source address stored as the preferred bind before the dial; none starts with no cached
    // bind.
    std::optional<std::string> cached;
    std::vector<std::pair<std::string, std::string>> interfaces;
    // The bind of the result, "" for the default route; or the error text.
    std::optional<std::string> bind;
    std::string error;
    // The preferred bind expected once the dial has ended, whether it succeeded or not.
    std::optional<std::string> cache_after;
    std::vector<std::string> lines;  // {peer} stands for the peer's address
  };
  const Case cases[] = {
      {"the default route, nothing cached", std::nullopt, std::nullopt, {}, "", "", std::nullopt, {}},
      {"a cached bind that works",
       std::vector<std::string>{"127.0.0.2"},
       "127.0.0.2",
       {},
       "127.0.0.2",
       "",
       "127.0.0.2",
       {"Trying cached bind 127.0.0.2:0 for {peer}", "TLS connected to {peer} via cached bind 127.0.0.2:0"}},
      {"a cached bind that fails is dropped, the default route caches nothing",
       std::nullopt,
       "192.0.2.1",  // not an address of this machine: the bind fails
       {},
       "",
       "",
       std::nullopt,
       {"Cached bind 192.0.2.1:0 failed for {peer}: IO error: bind 192.0.2.1:0"}},
      {"the default route refused, the interface that works is cached",
       std::vector<std::string>{"127.0.0.3"},
       std::nullopt,
       {{"127.0.0.2", "lo2"}, {"127.0.0.3", "lo3"}},
       "127.0.0.3",
       "",
       "127.0.0.3",
       {"Default TLS connect to {peer} failed (TLS handshake failed: tls handshake eof), trying direct interfaces",
        R"(Trying 2 local interfaces for {peer}: [("127.0.0.2", "lo2"), ("127.0.0.3", "lo3")])",
        "TLS connect to {peer} via 127.0.0.2 (lo2) failed: TLS handshake failed: tls handshake eof",
        "TLS connected to {peer} via 127.0.0.3 (lo3)"}},
      {"every stage fails",
       std::vector<std::string>{},
       "127.0.0.2",
       {{"127.0.0.2", "lo2"}},
       std::nullopt,
       "Device unreachable: cannot reach {peer} via any local interface",
       std::nullopt,
       {"Cached bind 127.0.0.2:0 failed for {peer}", "TLS connect to {peer} via 127.0.0.2 (lo2) failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a line logged by an earlier one cannot satisfy a later check.
    test::LogCapture logs;
    test::LoopbackServer::Options options;
    if (c.admit) {
      // The list is copied into the callback because the server lives until TearDown, after this
      // test's table has gone out of scope.
      options.admit = [admit = *c.admit](const ip::tcp::endpoint& remote, std::size_t) {
        return std::find(admit.begin(), admit.end(), remote.address().to_string()) != admit.end();
      };
    }
    auto& peer = server(local_, options);
    // Dials only, so it does not listen. Its identity differs from the server's, which lets the
    // fingerprint check below tell the two ends apart.
    auto& dialler = node(peer_, with_interfaces(c.interfaces), false);
    const ip::tcp::endpoint target(ip::address_v4::loopback(), peer.port());
    // The port is chosen by the system, so the expected texts carry a placeholder that is filled
    // in with this.
    const std::string peer_text = fmt::format("127.0.0.1:{}", peer.port());

    // The lambda is a temporary that lives until the end of the full expression; run() finishes
    // the coroutine within it, so the captured references stay valid throughout.
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> {
      if (c.cached) {
        const ip::tcp::endpoint bind(ip::make_address(*c.cached), 0);
        // The preferred bind is filed under the peer's address without its port, the same key that
        // is read back after the dial.
        co_await dialler.manager->set_preferred_bind("127.0.0.1", bind);
      }
      auto dialled = co_await dialler.manager->tls_connect_with_fallback(target);
      if (c.bind) {
        EXPECT_TRUE(dialled) << dialled.error().display();
        if (dialled) {
          // The default route reports no bind at all, which the table writes as an empty text.
          EXPECT_EQ(dialled->bind ? dialled->bind->address().to_string() : "", *c.bind);
          // Shows that the returned stream completed TLS with this server's certificate, not
          // merely that TCP connected.
          EXPECT_EQ(dialled->stream.peer_cert_fingerprint(), local_.fingerprint);
        }
      } else {
        EXPECT_TRUE(!dialled && dialled.error().display() == replace_all(c.error, "{peer}", peer_text));
      }
      // Checked after failures too: a cached bind that did not work must be gone, or the next dial
      // would lose time on it again.
      auto cached = co_await dialler.manager->get_preferred_bind("127.0.0.1");
      EXPECT_EQ(cached ? std::optional(cached->address().to_string()) : std::nullopt, c.cache_after);
    }()));
    // Part of a logged line is enough, which is why the last case can leave out the reasons at the
    // end of its lines.
    for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(replace_all(line, "{peer}", peer_text))) << line;
    if (c.lines.empty()) {
      EXPECT_FALSE(logs.contains(peer_text));  // a plain success says nothing
    }
  }
}

TEST_F(Dialer, AnAttemptThatRunsOutOfTimeSaysWhichBound) {
  test::LogCapture logs;
  test::LoopbackServer::Options options;
  options.tls = false;  // TCP is completed by the system, TLS never answered
  auto& mute = server(local_, options);
  // The two bounds differ, 100ms here and 150ms for the default route, so each message shows which
  // one ran out. Both are short because the test waits for them in real time.
  SessionConfig config = with_interfaces({{"127.0.0.2", "lo2"}}, 100ms);
  config.dial.default_route = 150ms;
  auto& dialler = node(peer_, config, false);
  const ip::tcp::endpoint target(ip::address_v4::loopback(), mute.port());
  const std::string peer_text = fmt::format("127.0.0.1:{}", mute.port());

  auto dialled = run(dialler.manager->tls_connect_with_fallback(target));
  // Two layers: the outer value says that the coroutine finished, the inner one holds the dial's
  // result, which must be an error here.
  ASSERT_TRUE(dialled);
  ASSERT_FALSE(*dialled);
  EXPECT_EQ(dialled->error().kind(), ErrorKind::DeviceUnreachable);
  // Nothing is cached, so the default route is the first attempt; its time-out is logged and the
  // interface attempt still follows.
  EXPECT_TRUE(logs.contains("Default TLS connect to " + peer_text + " failed (Device unreachable: connect to " +
                            peer_text + " timed out after 150ms)"));
  EXPECT_TRUE(logs.contains("TLS connect to " + peer_text +
                            " via 127.0.0.2 (lo2) failed: Device unreachable: "
                            "connect to " +
                            peer_text + " timed out after 100ms"));

  // The production bounds, as the text shows them.
  const ip::tcp::endpoint lan(ip::make_address("192.168.1.7"), 42425);
  // Only the text is built here, with no waiting. Whole seconds read as 3s, while the shorter
  // bounds above read in milliseconds.
  EXPECT_EQ(dial_timeout_error(lan, DIAL_INTERFACE_TIMEOUT).display(),
            "Device unreachable: connect to 192.168.1.7:42425 timed out after 3s");
  EXPECT_EQ(dial_timeout_error(lan, DIAL_DEFAULT_ROUTE_TIMEOUT).display(),
            "Device unreachable: connect to 192.168.1.7:42425 timed out after 5s");
  EXPECT_EQ(dial_timeout_error(lan, DIAL_CACHED_BIND_TIMEOUT).display(),
            "Device unreachable: connect to 192.168.1.7:42425 timed out after 5s");
}

TEST(PeerSocketAddress, TakesIpv4AndBracketedIpv6Only) {
  struct Case {
    std::string ip;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"192.168.1.7", "192.168.1.7:42425"},
      {"[fd00::1]", "[fd00::1]:42425"},
      {"fd00::1", std::nullopt},  // "{}:{}" adds no brackets
      {"host.local", std::nullopt},
      {"", std::nullopt},
      {"192.168.1.7:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto address = peer_socket_address(c.ip, 42425);
    if (c.endpoint) {
      ASSERT_TRUE(address) << address.error().display();
      EXPECT_EQ(endpoint_text(*address), *c.endpoint);
    } else {
      ASSERT_FALSE(address);
      // The refusal carries a standard error code as its source, so callers can compare it without
      // reading the text.
      EXPECT_EQ(address.error().source(), std::make_error_code(std::errc::invalid_argument));
    }
  }
}

TEST(AcceptPacing, BacksOffAndThrottlesItsLogLine) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  // The pause doubles from 100 to 800; the next step would be 1600 and is held at 1000, where it
  // stays.
  for (int i = 0; i < 6; ++i) pauses.push_back(static_cast<long>(backoff.next().count()));
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
  // After a reset the series starts again at the first pause instead of going on from the cap.
  backoff.reset();
  EXPECT_EQ(backoff.next(), 100ms);

  LogThrottle throttle(1s);
  // Times are passed in rather than read from the clock, so the throttle is tested without
  // sleeping.
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  // A value means the line may be logged and tells how many were held back since the last one; no
  // value means this one is held back and counted.
  EXPECT_EQ(throttle.allow(t0), 0u);
  EXPECT_EQ(throttle.allow(t0 + 100ms), std::nullopt);
  EXPECT_EQ(throttle.allow(t0 + 900ms), std::nullopt);
  // Exactly one interval after the last allowed line is already enough.
  EXPECT_EQ(throttle.allow(t0 + 1s), 2u);  // two left out since
  EXPECT_EQ(throttle.allow(t0 + 1500ms), std::nullopt);
  // The interval now runs from the line allowed at 1s, so 1500ms was too early. The count is 1,
  // not 3, because allowing a line clears it.
  EXPECT_EQ(throttle.allow(t0 + 5s), 1u);
}

}  // namespace
}  // namespace varrowick
