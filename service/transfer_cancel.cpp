// Cancels of live transfers: by the peer, by the user, and for a session
// that has gone away.
#include "service/app_service.hpp"

#include "core/log.hpp"

namespace varrowick {
namespace {
auto logger() { return log::get("varrowick_service::api"); }
}  // namespace

boost::asio::awaitable<void> AppService::handle_peer_cancel_with_status(std::string task_id, std::string status) {
  logger()->warn("peer cancel of task {} ({}) not handled yet", task_id, status);
  co_return;
}

boost::asio::awaitable<void> AppService::cancel_session_transfers(std::string session_id) {
  logger()->warn("cancel of session {} transfers not handled yet", session_id);
  co_return;
}

boost::asio::awaitable<void> AppService::cancel_transfer(std::string task_id, std::string session_id) {
  logger()->warn("cancel of task {} in session {} not handled yet", task_id, session_id);
  co_return;
}

}  // namespace varrowick
