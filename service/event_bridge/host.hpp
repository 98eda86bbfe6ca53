#pragma once
// What the event bridge asks of the service it runs in (its host): the
// session manager's dispatch road and the service's event channel, this
// device and the bookkeeping of its peers (sessions, discovery), and the
// reactions to peers' requests that other components own (the receiver's
// answers to offers and its slots, the senders' acceptances and folder waits,
// the registry's cancels, pauses and task states). One operation for each
// call the bridge makes, in the components' words; the bridge owns the rest
// (rows, previews, unread counts, what the page is shown) and reaches the
// database itself.
//
// The composition implements it over the service's components
// (service/app/bridge_host.hpp); a test may give the bridge a fake.
//
// Threads: the bridge calls every operation from its own tasks on the io
// executor, except those marked "blocking", which it calls on the blocking
// pool, and `announce`, which it calls from either. Operations that return
// an awaitable take their arguments by value: a task the bridge starts owns
// what it passes, and holds the host, never the bridge.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/mpsc.hpp"
#include "core/db/database.hpp"
#include "core/discovery/netif.hpp"
#include "core/envelope.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/message_status.hpp"
#include "core/session/session_event.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "core/worker_pool/worker_pool.hpp"
#include "service/app/app_event.hpp"
#include "service/receive/refusal.hpp"
#include "service/send/send.hpp"

namespace varrowick::event_bridge {

// What the bridge works with itself.
struct BridgeParts {
  std::shared_ptr<Database> db;
  boost::asio::any_io_executor io;   // the bridge's loops and the tasks they start
  async::BlockingExecutor blocking;  // database calls and the sink
};

class BridgeHost {
 public:
  BridgeHost() = default;
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;
  virtual ~BridgeHost() = default;

  // --- the bridge's inputs and the service's channel -----------------------------------
  // The session manager's dispatch road, opened at the call.
  [[nodiscard]] virtual async::MpscReceiver<SessionEvent> open_dispatch() = 0;
  // A reader of the service's channel that sees every event sent after the
  // call.
  [[nodiscard]] virtual async::BroadcastReceiver<AppEvent> subscribe() = 0;
  // Sends one event on the service's channel (any thread).
  virtual void announce(AppEvent event) = 0;

  // --- this device and its peers --------------------------------------------------------
  [[nodiscard]] virtual std::string local_device_id() = 0;
  // This machine's IPv4 subnets, which an announced address must be on to be
  // dialled without the user asking.
  [[nodiscard]] virtual std::vector<LocalSubnet> local_subnets() = 0;
  // A connected session with the device id or the address.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> find_session_by_peer(std::string device_id,
                                                                                                std::string ip) = 0;
  // Opens (or reuses) a session with the device; its session id.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::string>> connect_to_device(DeviceInfo device) = 0;
  // Discovery learns of a session with the peer: its address is a known
  // peer's, the device is registered and its session active.
  [[nodiscard]] virtual boost::asio::awaitable<void> peer_session_started(DeviceInfo peer) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> mark_session_inactive(std::string device_id) = 0;
  // Discovery forgets the device (it said it is going away).
  [[nodiscard]] virtual boost::asio::awaitable<void> forget_device(std::string device_id) = 0;
  // One system message to the peer of the session.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> send_system_message(std::string session_id,
                                                                                 std::string action,
                                                                                 std::string task_id,
                                                                                 json::Value extra) = 0;
  // Acknowledges to the peer that the folder manifest of the task is stored.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> send_manifest_applied(std::string session_id,
                                                                                   std::string task_id) = 0;
  // The session's worker slots are dropped; how many were.
  [[nodiscard]] virtual boost::asio::awaitable<std::size_t> invalidate_pool_for_session(std::string session_id) = 0;

  // --- receiving ------------------------------------------------------------------------
  // Accepts the peer's offer of the task as the user would, into the
  // configured folder.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> accept_offer(std::string session_id,
                                                                          std::string task_id) = 0;
  // Refuses an offer that can never be received (service/receive/
  // refusal.hpp); with `tell_peer`, the peer gets "file_error".
  [[nodiscard]] virtual boost::asio::awaitable<void> refuse_offer(std::string session_id, std::string task_id,
                                                                  api::OfferRefusal refusal, bool tell_peer) = 0;
  // The folder manifest of the task is stored: an acceptance waiting for it
  // goes on.
  virtual void manifest_stored(std::string_view task_id) = 0;
  // Worker-slot connections the peer made, parked by the session layer.
  [[nodiscard]] virtual boost::asio::awaitable<void> attach_pool_slot_stream(std::string session_id,
                                                                             std::string device_id,
                                                                             std::uint8_t slot_index,
                                                                             std::uint64_t stream_id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> reattach_pool_slot_stream(std::string session_id,
                                                                               std::string device_id,
                                                                               std::uint8_t slot_index,
                                                                               std::uint64_t stream_id,
                                                                               std::uint64_t sender_generation) = 0;
  // The peer asked this side to dial `slots` worker slots back to it.
  [[nodiscard]] virtual boost::asio::awaitable<void> handle_peer_pool_slot_request(std::string local_session_id,
                                                                                   std::string remote_session_id,
                                                                                   std::uint32_t slots) = 0;
  // The worker-pool settings as they stand (blocking).
  [[nodiscard]] virtual worker_pool::PoolConfig pool_config() = 0;

  // --- sending --------------------------------------------------------------------------
  // The peer accepted the offer of the task.
  [[nodiscard]] virtual boost::asio::awaitable<Result<FileAcceptOutcome>> handle_file_accepted(std::string task_id) = 0;
  // The peer refused the offer of the task.
  [[nodiscard]] virtual boost::asio::awaitable<void> handle_file_rejected(std::string task_id) = 0;
  // The peer stored the manifest of a folder this device sends.
  virtual void notify_manifest_applied(std::string_view task_id) = 0;
  // The folder send of the task waits no more for the peer's word: the peer
  // received it whole, or cancelled it.
  [[nodiscard]] virtual boost::asio::awaitable<void> folder_completed(std::string task_id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> folder_cancelled_by_peer(std::string task_id) = 0;

  // --- live transfers -------------------------------------------------------------------
  // The conversation of the task's live transfer; none without one.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> live_transfer_session(
      std::string task_id) = 0;
  // True when the task's live transfer is a send under way (active or
  // paused).
  [[nodiscard]] virtual boost::asio::awaitable<bool> send_under_way(std::string task_id) = 0;
  // The peer ended the task (its rows take `status` where nothing live does).
  [[nodiscard]] virtual boost::asio::awaitable<void> handle_peer_cancel_with_status(std::string task_id,
                                                                                    MessageStatus status) = 0;
  // The peer offered the task again: a receive of it still running or
  // paused for an unstable network on that session ends, kept for the new
  // offer to resume (TransferRegistry::end_receive_for_re_offer).
  [[nodiscard]] virtual boost::asio::awaitable<bool> end_receive_for_re_offer(std::string session_id,
                                                                              std::string task_id) = 0;
  // Ends the live transfers of a session that went away; a receive paused
  // for an unstable network stays with `network_unstable_waits`.
  [[nodiscard]] virtual boost::asio::awaitable<void> cancel_session_transfers(std::string session_id,
                                                                              bool network_unstable_waits) = 0;

  // --- pauses and task states -----------------------------------------------------------
  // What a peer learns of its tasks with this device right after it connects.
  [[nodiscard]] virtual boost::asio::awaitable<Result<json::Value>> build_task_state_announce(
      std::string device_id, std::string session_id) = 0;
  // Where this device's live transfers with the device stand, for the same
  // announcement (its "live_tasks").
  [[nodiscard]] virtual boost::asio::awaitable<json::Value> build_live_task_states(std::string device_id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> handle_task_state_announce(std::string session_id,
                                                                                json::Value payload) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> on_peer_handshake_completed(std::string device_id,
                                                                                 std::string session_id,
                                                                                 Uuid peer_instance_id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> handle_inbound_pause(std::string session_id,
                                                                          std::vector<std::string> task_ids,
                                                                          PauseReason reason) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> handle_inbound_resume(std::string session_id,
                                                                           std::vector<std::string> task_ids) = 0;
  // True when this redial of a slot makes the session's link count as
  // unstable (its transfers are then paused as network-unstable).
  [[nodiscard]] virtual bool record_slot_redial(std::string_view session_id, std::uint8_t slot_index) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> mark_paused_network_unstable(std::string session_id) = 0;
  // The session with `peer` ended (`link_lost`: its link went quiet, and
  // what was moving waits for the peer); what waits for the peer is looked
  // for until a session is back.
  [[nodiscard]] virtual boost::asio::awaitable<void> session_ended(std::string session_id, DeviceInfo peer,
                                                                   bool link_lost) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> network_unstable_probe_running(std::string session_id) = 0;

  // --- the library ----------------------------------------------------------------------
  // Caches the thumbnail of a peer's offer; its file name, none past the
  // room kept for peers or on any failure (blocking).
  [[nodiscard]] virtual std::optional<std::string> save_peer_thumbnail(std::string_view session_id,
                                                                       std::string_view data_url) = 0;
  // Reports the device's unread count on the service's channel (blocking).
  [[nodiscard]] virtual Result<void> announce_unread(std::string_view device_id) = 0;
};

}  // namespace varrowick::event_bridge
