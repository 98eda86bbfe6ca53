#pragma once
// Fixture for the session manager's tests: one io_context driven by the test
// thread (through run_coro), a blocking pool for database calls, identities,
// and real loopback TLS connections whose server end a manager registers.
// Every manager made here is closed in TearDown, so no session task outlives
// a test.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/db/database.hpp"
#include "core/identity.hpp"
#include "core/session/session_manager.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick::test {

using Bytes = std::vector<std::uint8_t>;
using Events = async::BroadcastReceiver<SessionEvent>;

// No heartbeat traffic within a test.
[[nodiscard]] SessionConfig quiet_config();

[[nodiscard]] DeviceInfo info_of(const Identity& identity, std::string ip = "127.0.0.1");

// The next event, or none after `limit` (or when the channel lagged or closed).
[[nodiscard]] boost::asio::awaitable<std::optional<SessionEvent>> next_event(
    Events& events, std::chrono::milliseconds limit = kEventuallyBound);

// Everything already sent and not yet read.
[[nodiscard]] std::vector<SessionEvent> drain(Events& events);

// Whether `event` is the end of session `session_id`, for a lost link or
// not as `link_lost` says (either, when it is none).
[[nodiscard]] inline bool ends_session(const std::optional<SessionEvent>& event, std::string_view session_id,
                                       std::optional<bool> link_lost = false) {
  const auto* gone = event ? event->get<SessionEvent::Disconnected>() : nullptr;
  return gone != nullptr && gone->session_id == session_id && (!link_lost || gone->link_lost == *link_lost);
}

[[nodiscard]] std::size_t count_disconnected(const std::vector<SessionEvent>& events, std::string_view session_id);

class SessionFixture : public ::testing::Test {
 protected:
  // The other end of a registered session, as the test drives it.
  struct Peer {
    std::string session_id;
    TlsStream remote;
  };

  void TearDown() override;

  std::shared_ptr<SessionManager> make_manager(std::shared_ptr<Database> db, SessionConfig config = quiet_config(),
                                               const Identity* identity = nullptr);
  [[nodiscard]] std::shared_ptr<Database> open_database();

  // A loopback connection from `peer` to `manager`, whose server end it
  // registers as an inbound session of `record`.
  std::optional<Peer> connect_inbound(SessionManager& manager, const Identity& peer, const DeviceInfo& record);
  // The same with the peer's end registered in `dialler` as its outbound
  // session; both ids, inbound first.
  std::optional<std::pair<std::string, std::string>> connect_managers(SessionManager& acceptor,
                                                                      SessionManager& dialler);

  template <class T>
  auto run(boost::asio::awaitable<T> task, std::chrono::milliseconds deadline = kCoroDeadline) {
    return run_coro(io_, std::move(task), deadline);
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_{2};
  TempDir dir_;
  const Identity local_ = *Identity::generate_with_id("device_local", "local");
  const Identity peer_ = *Identity::generate_with_id("device_peer", "peer");
  std::vector<std::shared_ptr<SessionManager>> managers_;
};

}  // namespace varrowick::test
