/*
 * Gives session tests their configs, device records, event readers and managers joined over real
 * TLS. A test makes a manager, connects it either to a bare TLS peer or to a second manager, then
 * reads the outcome from an event receiver. Calls go through `run`, which blocks the test until
 * the coroutine ends or its deadline passes. Managers stay in `managers_` until TearDown closes
 * them.
 */
#include "tests/core/session/session_test_support.hpp"

#include "core/async/timeout.hpp"

namespace varrowick::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SessionConfig quiet_config() {
  SessionConfig config;
  // Hours rather than seconds, so these timers do not come due while a test runs.
  config.idle = {1h, 2h};
  config.active = {1h, 2h};
  config.write_timeout = 5s;
  // Every refused frame has its line here; the rate of those lines has tests
  // of its own.
  config.repeated_warning_interval = 0ms;
  return config;
}

DeviceInfo info_of(const Identity& identity, std::string ip) {
  DeviceInfo info;
  info.id = identity.device_id;
  info.name = identity.device_name;
  info.platform = Platform::Linux;
  info.ip = std::move(ip);
  info.port = 42425;
  info.fingerprint = identity.fingerprint;
  return info;
}

asio::awaitable<std::optional<SessionEvent>> next_event(Events& events, std::chrono::milliseconds limit) {
  // Polled rather than raced against a timer: the events come from other
  // tasks of the same context, and a poll keeps the wait plainly bounded.
  std::optional<SessionEvent> event;
  (void)co_await co_eventually(
      "a session event",
      [&] {
        // Moving the event out leaves `got` holding a value, so the return below still sees
        // success. An error other than Empty ends the wait at once with no event, instead of using
        // up `limit`.
        auto got = events.try_recv();
        if (got) event = std::move(*got);
        return got || got.error().kind != async::BroadcastRecvError::Kind::Empty;
      },
      limit);
  co_return event;
}

std::vector<SessionEvent> drain(Events& events) {
  std::vector<SessionEvent> out;
  // Does not wait: the first try_recv that yields an error ends the loop.
  for (auto got = events.try_recv(); got; got = events.try_recv()) out.push_back(std::move(*got));
  return out;
}

std::size_t count_disconnected(const std::vector<SessionEvent>& events, std::string_view session_id) {
  std::size_t count = 0;
  for (const auto& event : events) {
    // `gone` is null for other kinds of event, so it is tested before the id is read. A count,
    // unlike a flag, lets a test notice the same end reported twice.
    if (const auto* gone = event.get<SessionEvent::Disconnected>(); gone && gone->session_id == session_id) ++count;
  }
  return count;
}

void SessionFixture::TearDown() {
  // Closing needs the context to turn, so it comes before the stop. EXPECT rather than ASSERT lets
  // the remaining managers close when one fails.
  for (auto& manager : managers_) EXPECT_TRUE(run(manager->close()));
  managers_.clear();
  io_.stop();
}

std::shared_ptr<SessionManager> SessionFixture::make_manager(std::shared_ptr<Database> db, SessionConfig config,
                                                             const Identity* identity) {
  // A test with two managers passes a second identity here, so that the two differ in device id
  // and fingerprint.
  const Identity& own = identity != nullptr ? *identity : local_;
  auto manager = SessionManager::new_with_db({io_.get_executor(), blocking_.get_executor()}, own, info_of(own),
                                             std::move(db), config);
  managers_.push_back(manager);
  return manager;
}

std::shared_ptr<Database> SessionFixture::open_database() {
  auto db = Database::open_with_key(dir_ / "varrowick.db", std::nullopt);
  if (!db) {
    // ADD_FAILURE marks the test failed but does not leave it, so callers still have to handle the
    // null.
    ADD_FAILURE() << "database: " << db.error().display();
    return nullptr;
  }
  return *db;
}

std::optional<SessionFixture::Peer> SessionFixture::connect_inbound(SessionManager& manager, const Identity& peer,
                                                                    const DeviceInfo& record) {
  auto pair = connect_tls_stream_pair(io_, manager.identity(), peer);
  if (!pair) return std::nullopt;
  // A fresh random id stands where connect_managers passes the dialler's instance id, so two calls
  // for one peer do not share it. The endpoint is written by hand, not read from the socket.
  SessionRegistration registration{std::move(pair->server), record, Uuid::new_v4(), SessionSide::Inbound,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 50000)};
  auto id = run(manager.register_session(std::move(registration)));
  // The outer layer comes from `run`, the inner one from register_session; the inner may be read
  // only once the outer holds a value.
  if (!id || !*id) {
    ADD_FAILURE() << "registration failed";
    return std::nullopt;
  }
  return Peer{std::move(**id), std::move(pair->client)};
}

std::optional<std::pair<std::string, std::string>> SessionFixture::connect_managers(SessionManager& acceptor,
                                                                                    SessionManager& dialler) {
  auto pair = connect_tls_stream_pair(io_, acceptor.identity(), dialler.identity());
  if (!pair) return std::nullopt;
  // This registration runs to its end before the dialler's starts, so it must complete without the
  // other side being registered.
  auto inbound = run(acceptor.register_session(
      {std::move(pair->server), dialler.local_info(), dialler.identity().instance_id, SessionSide::Inbound, {}}));
  auto outbound = run(dialler.register_session(
      {std::move(pair->client), acceptor.local_info(), acceptor.identity().instance_id, SessionSide::Outbound, {}}));
  if (!inbound || !*inbound || !outbound || !*outbound) {
    ADD_FAILURE() << "registration failed";
    return std::nullopt;
  }
  return std::pair{**inbound, **outbound};
}

}  // namespace varrowick::test
