#pragma once
// The state and handlers of one running event bridge (see
// service/event_bridge/event_bridge.hpp). Internal to the bridge's sources:
// event_bridge.cpp (the loop, discovery and session events),
// control_dispatch.cpp (peers' system messages) and intake.cpp (their other
// messages).
//
// One `Bridge` lives inside `run_event_bridge`; every handler runs on that
// one task, one event after another, so `session_devices_` needs no lock.
// Handlers take their arguments by reference: each is awaited at once by
// its caller, which keeps them alive (and no temporaries are built in the
// co_await expressions, which g++ 12 mishandles).
// Work that may take long is started in `tasks_` and not awaited; those
// tasks own copies of what they need (the service, values), never the
// bridge. Database calls go through the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/blocking.hpp"
#include "core/async/task_group.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "service/app/app_service.hpp"
#include "service/event_bridge/ui_event.hpp"

namespace varrowick::event_bridge {

// The bridge's logger (target of every line it writes).
[[nodiscard]] inline std::shared_ptr<spdlog::logger> bridge_log() {
  return log::get("varrowick_service::event_bridge");
}

// Device ids whose automatic connect task is running. The mutex is held for
// one insert or removal only.
struct AutoConnectInflight {
  std::mutex mutex;
  std::unordered_set<std::string> ids;  // guarded by mutex

  bool insert(const std::string& id) {
    std::lock_guard lock(mutex);
    return ids.insert(id).second;
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mutex);
    ids.erase(id);
  }
};

class Bridge {
 public:
  Bridge(std::shared_ptr<AppService> service, std::shared_ptr<EventSink> sink);

  // The loop over `events` (a subscription to the service's channel);
  // returns when the channel closes. Cancelling it cancels the tasks it
  // started.
  [[nodiscard]] boost::asio::awaitable<void> run(async::BroadcastReceiver<AppEvent> events);

 private:
  // --- loop (event_bridge.cpp) ----------------------------------------------------
  [[nodiscard]] boost::asio::awaitable<void> handle(AppEvent& event);
  [[nodiscard]] boost::asio::awaitable<void> on_device_discovered(const DeviceInfo& device);
  [[nodiscard]] boost::asio::awaitable<void> on_session(SessionEvent& event);
  [[nodiscard]] boost::asio::awaitable<void> on_connected(const SessionEvent::Connected& connected);
  [[nodiscard]] boost::asio::awaitable<void> on_disconnected(const std::string& session_id);
  // Whether an announced address may be dialled without the user asking.
  [[nodiscard]] bool may_auto_dial(const DeviceInfo& device);

  // --- system messages (control_dispatch.cpp) ------------------------------------
  [[nodiscard]] boost::asio::awaitable<void> on_control(const std::string& session_id, const json::Value& payload);
  [[nodiscard]] boost::asio::awaitable<void> on_file_accept(const std::string& session_id, const std::string& task_id);
  [[nodiscard]] boost::asio::awaitable<void> on_file_cancel(const std::string& session_id, const std::string& task_id);
  [[nodiscard]] boost::asio::awaitable<void> on_file_error(const std::string& session_id, const std::string& task_id,
                                                           const json::Value& payload);
  [[nodiscard]] boost::asio::awaitable<void> on_folder_manifest(const std::string& session_id,
                                                                const std::string& task_id, const json::Value& payload);
  [[nodiscard]] boost::asio::awaitable<void> on_recall(const std::string& session_id, const std::string& message_id);
  [[nodiscard]] boost::asio::awaitable<void> on_peer_shutdown(const std::string& session_id,
                                                              const std::string& device_id);
  // The session's file rows whose payload names the task (newest 200),
  // except the `kept` ones, get `status` and an "error_reason" of `code`;
  // each change is announced.
  [[nodiscard]] boost::asio::awaitable<void> mark_task_rows(const std::string& session_id, const std::string& task_id,
                                                            std::string_view status, std::string_view code,
                                                            std::vector<std::string> kept = {});
  // Pause and resume from the peer, for its own transfers only.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::string>> tasks_of_peer(const std::string& session_id,
                                                                               std::vector<std::string>& task_ids);

  // --- other messages (intake.cpp) -----------------------------------------------
  [[nodiscard]] boost::asio::awaitable<void> on_incoming(const std::string& session_id, MessageEnvelope& envelope);
  // Applies a folder manifest, announces the row and acknowledges it to the
  // peer; false when the offer row is not there.
  // `manifest` must stay alive until the call completes.
  [[nodiscard]] boost::asio::awaitable<bool> apply_manifest_and_ack(const std::string& session_id,
                                                                    const std::string& task_id,
                                                                    const json::Value& manifest);

  // --- shared helpers (event_bridge.cpp) -----------------------------------------
  // The peer device of a conversation: the bridge's map, else its row.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> peer_of_session(const std::string& session_id);
  // True when the task belongs to the conversation `session_id` or to
  // another conversation with the same peer device: its live context, else
  // its stored rows, say so (a task nothing is known of counts as the
  // peer's own). Logged when refused.
  [[nodiscard]] boost::asio::awaitable<bool> task_is_with_peer_of(const std::string& session_id,
                                                                  const std::string& task_id, std::string_view action);

  template <class F>
  [[nodiscard]] auto blocking(F work) const {
    return async::run_blocking(service_->executors().blocking, std::move(work));
  }
  template <class F>
  void start_task(F make_task) {
    (void)tasks_->spawn(std::move(make_task));
  }
  void emit(UiEvent::Variant event) { sink_->emit(UiEvent{std::move(event)}); }

  std::shared_ptr<AppService> service_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<Database> db_;
  std::unordered_map<std::string, std::string> session_devices_;  // session id -> peer device id
  std::shared_ptr<AutoConnectInflight> auto_connect_inflight_ = std::make_shared<AutoConnectInflight>();
  std::shared_ptr<async::TaskGroup> tasks_;
};

}  // namespace varrowick::event_bridge
