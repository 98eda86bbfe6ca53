/*
 * Wraps one session connect in its bookkeeping: a failed connect or a failed row write ends the
 * coroutine with that error, while the result of the address update is dropped, so a caller that
 * gets an id knows the row write succeeded.
 */
#include "core/session/connect_device.hpp"

#include <utility>

#include "core/async/blocking.hpp"

namespace varrowick {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> connect_to_device(DiscoveryService& discovery, SessionManager& sessions,
                                                       Database& db, DeviceInfo dialled) {
  const auto blocking = sessions.executors().blocking;
  co_await discovery.add_known_peer(dialled.ip);
  auto session_id = co_await sessions.connect(dialled);
  if (!session_id) co_return session_id;

  SessionRecord row{*session_id, dialled.id, std::nullopt, std::nullopt, false};
  // The lambda borrows `row` from this coroutine's frame, so the job has to be awaited here, not
  // detached.
  auto stored = co_await async::run_blocking(blocking, [&] { return db.upsert_session(row); });
  if (!stored) co_return tl::unexpected(std::move(stored).error());

  if (auto bind = co_await sessions.get_preferred_bind(dialled.ip)) {
    const std::string address = bind->address().to_string();
    (void)co_await async::run_blocking(
        blocking, [&] { return db.update_preferred_bind_ip(dialled.id, std::optional<std::string>(address)); });
  }
  co_return session_id;
}

}  // namespace varrowick
