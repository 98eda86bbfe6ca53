#pragma once
// The state and handlers of one running event bridge (see
// service/event_bridge/event_bridge.hpp). Internal to the bridge's sources:
// event_bridge.cpp (the loop, discovery and session events),
// control_dispatch.cpp (peers' system messages) and intake.cpp (their other
// messages).
//
// One `Bridge` lives inside `run_event_bridge` and runs four loops, each a
// task of its own:
//   dispatch  the session manager's dispatch road (lossless, bounded: see
//             core/session/session_event.hpp): every session event, one
//             after another, in order. The only loop that stores and acts on
//             what peers send; it never waits for the user interface.
//   notify    the service's channel (may drop the oldest): progress, answers,
//             discovery, unread counts and the other notifications; session
//             events there are copies of the road's and are left alone.
//   keep      the incoming messages whose rows could not be stored
//             (`unsaved_`, service/event_bridge/incoming.hpp): stored, oldest
//             first, as soon as a store succeeds again, looked at every
//             UNSAVED_RETRY_PERIOD and whenever the dispatch loop stored a
//             message while some were held.
//   show      the bridge's user-interface queue (`UI_QUEUE_CAPACITY`, drops
//             the oldest and counts them): both loops above `emit` into it;
//             this loop alone hands events to the sink, on the blocking pool
//             (a sink may block: the node's standard output can be a full
//             pipe), so a stalled window loses at most notifications.
// `session_devices_`, `road_`, `dropped_lines_` and the owed unread counts
// belong to the dispatch loop and need no lock.
// Handlers take their arguments by reference: each is awaited at once by
// its caller, which keeps them alive (and no temporaries are built in the
// co_await expressions, which g++ 12 mishandles).
// Work that may take long is started in `tasks_` and not awaited; those
// tasks own copies of what they need (the host, values), never the
// bridge. Database calls go through the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/async/blocking.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/notify.hpp"
#include "core/async/task_group.hpp"
#include "core/db/database.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "core/session/session_event.hpp"
#include "core/types.hpp"
#include "service/app/app_event.hpp"
#include "service/event_bridge/host.hpp"
#include "service/event_bridge/incoming.hpp"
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

// Events waiting for the sink; beyond this the oldest are dropped.
inline constexpr std::size_t UI_QUEUE_CAPACITY = 4096;
// A burst of incoming messages (more waiting on the road) puts off the
// unread count, which counts every stored message, until the burst is
// stored, but shows it at least once every this many messages.
inline constexpr std::size_t UNREAD_DEFER_MAX = 256;
// How often the messages that could not be stored are tried again when no
// store in between showed that room came back.
inline constexpr std::chrono::seconds UNSAVED_RETRY_PERIOD{10};

class Bridge {
 public:
  Bridge(BridgeParts parts, std::shared_ptr<BridgeHost> host, std::shared_ptr<EventSink> sink)
      : Bridge(std::move(parts), std::move(host), std::move(sink),
               async::broadcast_channel<UiEvent>(UI_QUEUE_CAPACITY)) {}

  // The four loops over `road` (the session manager's dispatch road) and
  // `events` (a subscription to the service's channel); returns when the
  // channel closes. Cancelling it cancels the loops and the tasks they
  // started.
  [[nodiscard]] boost::asio::awaitable<void> run(async::MpscReceiver<SessionEvent> road,
                                                 async::BroadcastReceiver<AppEvent> events);

 private:
  Bridge(BridgeParts parts, std::shared_ptr<BridgeHost> host, std::shared_ptr<EventSink> sink,
         std::pair<async::BroadcastSender<UiEvent>, async::BroadcastReceiver<UiEvent>> ui_queue);

  // --- loops (event_bridge.cpp) ----------------------------------------------------
  [[nodiscard]] boost::asio::awaitable<void> dispatch();
  [[nodiscard]] boost::asio::awaitable<void> notify(async::BroadcastReceiver<AppEvent> events);
  [[nodiscard]] boost::asio::awaitable<void> show(async::BroadcastReceiver<UiEvent> shown);
  [[nodiscard]] boost::asio::awaitable<void> handle(AppEvent& event);
  [[nodiscard]] boost::asio::awaitable<void> on_device_discovered(const DeviceInfo& device);
  [[nodiscard]] boost::asio::awaitable<void> on_session(SessionEvent& event);
  [[nodiscard]] boost::asio::awaitable<void> on_connected(const SessionEvent::Connected& connected);
  [[nodiscard]] boost::asio::awaitable<void> on_disconnected(const SessionEvent::Disconnected& gone);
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
  // Which of a task's rows `mark_task_rows` writes: all of them, or only
  // this device's own sends.
  enum class TaskRows : std::uint8_t { All, Sends };
  // The session's file rows whose payload names the task (newest 200) of
  // `rows`, except the `kept` ones, get `status` and an "error_reason" of
  // `code`; each change is announced on the service's channel, under the
  // row's payload lock.
  [[nodiscard]] boost::asio::awaitable<void> mark_task_rows(const std::string& session_id, const std::string& task_id,
                                                            MessageStatus status, std::string_view code,
                                                            std::vector<std::string> kept = {},
                                                            TaskRows rows = TaskRows::All);
  // A peer's ending of a task, after its rows: on the service's channel
  // too, so the window sees it after every status change of the task the
  // service announced before.
  void announce_after_rows(FileResponsePayload response) const;
  // Pause and resume from the peer, for its own transfers only.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::string>> tasks_of_peer(const std::string& session_id,
                                                                               std::vector<std::string>& task_ids);

  // --- other messages (intake.cpp) -----------------------------------------------
  [[nodiscard]] boost::asio::awaitable<void> on_incoming(const std::string& session_id, MessageEnvelope& envelope);
  // The device's unread count, counted now and raised on the service's
  // channel (the one road of unread counts to the page).
  [[nodiscard]] boost::asio::awaitable<void> show_unread(const std::string& device_id);
  // The counts put off while a burst was being stored.
  [[nodiscard]] boost::asio::awaitable<void> show_owed_unread();
  // An incoming message whose row could not be stored: an offer is refused
  // (the peer's card ends failed with the code, and so does this one's); any
  // other message is held in `unsaved_` and shown with the not-saved mark.
  // Either way the page is told.
  [[nodiscard]] boost::asio::awaitable<void> on_unstored(const std::string& session_id, const MessageRecord& row,
                                                         const std::string& display,
                                                         const std::optional<std::string>& device,
                                                         const std::optional<std::string>& task_id,
                                                         const VarrowickError& error);
  // The keep loop, and one pass of it: the held messages, oldest first,
  // until one fails to store.
  [[nodiscard]] boost::asio::awaitable<void> keep_unsaved();
  [[nodiscard]] boost::asio::awaitable<void> store_unsaved();
  // Whether more events wait on the dispatch road.
  [[nodiscard]] bool more_on_road() const { return road_ && road_->queued() > 0; }
  // Applies a folder manifest, announces the row and acknowledges it to the
  // peer, and refuses the folders that found no room for their manifests
  // (this one among them); false when the offer row is not there.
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
  // True when another conversation, with another peer device, holds the
  // task (by the same signs); nothing is logged.
  [[nodiscard]] boost::asio::awaitable<bool> task_of_another_peer(const std::string& session_id,
                                                                  const std::string& task_id);

  template <class F>
  [[nodiscard]] auto blocking(F work) const {
    return async::run_blocking(blocking_, std::move(work));
  }
  template <class F>
  void start_task(F make_task) {
    (void)tasks_->spawn(std::move(make_task));
  }
  // The lines of one session that its peer can make the dispatch loop repeat
  // at will (a message dropped or ignored): at a rate (core/log_throttle.hpp),
  // each session's own, until the session ends.
  [[nodiscard]] RepeatedWarnings& dropped_lines(const std::string& session_id);

  // Queues the event for the show loop; never waits.
  void emit(UiEvent::Variant event) { (void)ui_tx_.send(UiEvent{std::move(event)}); }

  std::shared_ptr<BridgeHost> host_;
  std::shared_ptr<EventSink> sink_;
  async::BroadcastSender<UiEvent> ui_tx_;
  // The show loop's end, made with the queue so nothing emitted before the
  // loop starts is lost.
  std::optional<async::BroadcastReceiver<UiEvent>> ui_rx_;
  std::shared_ptr<Database> db_;
  boost::asio::any_io_executor io_;
  async::BlockingExecutor blocking_;
  std::unordered_map<std::string, std::string> session_devices_;                      // session id -> peer device id
  std::optional<async::MpscReceiver<SessionEvent>> road_;                             // the dispatch loop's input
  std::unordered_map<std::string, std::unique_ptr<RepeatedWarnings>> dropped_lines_;  // by session id
  // Devices whose unread count is owed, and the messages stored since a
  // count was last shown (at most UNREAD_DEFER_MAX).
  std::unordered_set<std::string> unread_owed_;
  std::size_t unread_deferred_ = 0;
  std::shared_ptr<AutoConnectInflight> auto_connect_inflight_ = std::make_shared<AutoConnectInflight>();
  // Shared by the dispatch loop (which holds) and the keep loop (which
  // stores and releases); locked inside.
  UnsavedMessages unsaved_;
  async::Notify unsaved_wake_;
  std::shared_ptr<async::TaskGroup> tasks_;
};

}  // namespace varrowick::event_bridge
