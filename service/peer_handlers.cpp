// Follow-ups of peer sessions: the handshake's clean-up, task-state
// announcements, pause and resume from the peer, unstable links and
// manifest acknowledgements. Not handled yet: each one only logs, so the
// event bridge can already route to them.
#include "service/app_service.hpp"

#include "core/log.hpp"

namespace varrowick {
namespace {
auto logger() { return log::get("varrowick_service::api"); }
}  // namespace

boost::asio::awaitable<void> AppService::on_peer_handshake_completed(std::string device_id, std::string session_id,
                                                                     Uuid /*peer_instance_id*/) {
  logger()->debug("handshake follow-up for {} (session {}) not handled yet", device_id, session_id);
  co_return;
}

boost::asio::awaitable<Result<json::Value>> AppService::build_task_state_announce(std::string /*device_id*/,
                                                                                 std::string /*session_id*/) {
  co_return json::Value::array();
}

boost::asio::awaitable<void> AppService::handle_task_state_announce(std::string session_id, json::Value /*payload*/) {
  logger()->debug("task-state announcement on session {} not handled yet", session_id);
  co_return;
}

boost::asio::awaitable<void> AppService::handle_inbound_pause(std::string session_id, std::vector<std::string> task_ids,
                                                              PauseReason /*reason*/) {
  logger()->warn("pause of {} task(s) from session {} not handled yet", task_ids.size(), session_id);
  co_return;
}

boost::asio::awaitable<void> AppService::handle_inbound_resume(std::string session_id,
                                                               std::vector<std::string> task_ids) {
  logger()->warn("resume of {} task(s) from session {} not handled yet", task_ids.size(), session_id);
  co_return;
}

boost::asio::awaitable<void> AppService::mark_paused_network_unstable(std::string session_id) {
  logger()->warn("network-unstable pause of session {} not handled yet", session_id);
  co_return;
}

bool AppService::record_slot_redial(std::string_view /*session_id*/, std::uint8_t /*slot_index*/) { return false; }

// Hands `outcome` to whoever waits for the folder task, at most once per registered waiter: the
// entry leaves the map as it is taken, so a second call for the same task returns false unless a
// new waiter was registered. The parameters are values because the coroutine may suspend at the
// lock, when a caller's reference could already dangle.
boost::asio::awaitable<bool> AppService::complete_folder_waiter(std::string task_id,
                                                               FolderCompletionOutcome outcome) const {
  // Declared outside the locked block so that the sender outlives the lock.
  std::optional<async::OneshotSender<FolderCompletionOutcome>> waiter;
  {
    auto guard = co_await folder_waiters_->lock.lock();
    auto found = folder_waiters_->by_task.find(task_id);
    if (found != folder_waiters_->by_task.end()) {
      // Moved out before the erase, which destroys the map's entry and would take the sender with
      // it.
      waiter.emplace(std::move(found->second));
      folder_waiters_->by_task.erase(found);
    }
  }
  if (!waiter) co_return false;
  // Sent after the guard is gone, so a woken waiter that needs `folder_waiters_` doesn't find it
  // locked by this call. The true below means that a waiter was registered, not that it has acted
  // on the outcome.
  waiter->send(outcome);
  co_return true;
}

}  // namespace varrowick
