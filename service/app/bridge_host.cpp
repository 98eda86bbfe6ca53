/*
 * Adapts the service to the interface the event bridge calls, so the bridge never touches a
 * component directly. Calls arrive on the host, are routed through the shared service pointer to
 * the component concerned, and the component's result goes back as it is or slightly narrowed.
 * Most asynchronous methods are plain functions that hand back the component's own awaitable; the
 * few that are coroutines combine several steps or change the result. The host keeps no state
 * beyond that pointer. The last function collects the database and executors, wraps the service in
 * a host and starts the bridge with both.
 */
#include "service/app/bridge_host.hpp"

#include <utility>

#include "service/app/app_service.hpp"
#include "service/event_bridge/event_bridge.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace {

namespace asio = boost::asio;

// Hidden in the unnamed namespace, so other code gets it only through make_bridge_host. Its
// coroutine methods read service_ after they start, so the host must outlive each awaitable it
// returned.
class ServiceBridgeHost final : public event_bridge::BridgeHost {
 public:
  // The pointer must not be null: the methods dereference it without a test.
  explicit ServiceBridgeHost(std::shared_ptr<AppService> service) : service_(std::move(service)) {}

  async::MpscReceiver<SessionEvent> open_dispatch() override { return service_->session_manager()->open_dispatch(); }
  async::BroadcastReceiver<AppEvent> subscribe() override { return service_->subscribe(); }
  void announce(AppEvent event) override { service_->broadcast_app_event(std::move(event)); }

  // Builds the whole device record, which takes the profile lock in shared mode, and keeps only
  // the id. It must not be called while that lock is held exclusively.
  std::string local_device_id() override { return service_->device_info().id; }
  std::vector<LocalSubnet> local_subnets() override {
    const auto& hook = service_->start_hooks().local_subnets;
    // An empty hook means the system's own subnets are used. The test is made at each call, since
    // the hook is optional.
    return hook ? hook() : get_local_subnets();
  }
  asio::awaitable<std::optional<std::string>> find_session_by_peer(std::string device_id, std::string ip) override {
    // This is not a coroutine, so its parameters are gone once it returns, before the awaitable is
    // run. The strings are therefore moved on to the callee; the forwarding methods below do the
    // same.
    return service_->session_manager()->find_session_by_peer(std::move(device_id), std::move(ip));
  }
  asio::awaitable<Result<std::string>> connect_to_device(DeviceInfo device) override {
    return service_->connect_to_device(std::move(device));
  }
  // A coroutine, because it runs three discovery calls in sequence and needs `peer` to stay alive
  // in its frame between them. Other work may run at each suspension, so the three steps are not
  // one atomic change.
  asio::awaitable<void> peer_session_started(DeviceInfo peer) override {
    auto& discovery = service_->discovery();
    co_await discovery.add_known_peer(peer.ip);
    // `peer` is passed without a move because its id is still read by the next step.
    co_await discovery.register_device(peer);
    co_await discovery.mark_session_active(peer.id);
  }
  asio::awaitable<void> mark_session_inactive(std::string device_id) override {
    return service_->discovery().mark_session_inactive(std::move(device_id));
  }
  asio::awaitable<void> forget_device(std::string device_id) override {
    return service_->discovery().forget_device(std::move(device_id));
  }
  asio::awaitable<Result<void>> send_system_message(std::string session_id, std::string action, std::string task_id,
                                                    json::Value extra) override {
    return service_->session_manager()->send_system_message(std::move(session_id), std::move(action),
                                                            std::move(task_id), std::move(extra));
  }
  asio::awaitable<Result<void>> send_manifest_applied(std::string session_id, std::string task_id) override {
    return service_->session_manager()->send_manifest_applied(std::move(session_id), std::move(task_id));
  }
  asio::awaitable<std::size_t> invalidate_pool_for_session(std::string session_id) override {
    return service_->session_manager()->invalidate_pool_for_session(std::move(session_id));
  }

  asio::awaitable<Result<void>> accept_offer(std::string session_id, std::string task_id) override {
    // The fixed true is the accepting answer, and no value is given for the last argument.
    // Refusals take the separate path below, which also carries a reason and whether the peer is
    // told.
    return service_->receiver().respond_to_file(std::move(session_id), std::move(task_id), true, std::nullopt);
  }
  asio::awaitable<void> refuse_offer(std::string session_id, std::string task_id, api::OfferRefusal refusal,
                                     bool tell_peer) override {
    return service_->receiver().refuse_offer(std::move(session_id), std::move(task_id), std::move(refusal), tell_peer);
  }
  // Synchronous, and the id is only a view, so the caller's text must stay valid until the call
  // returns.
  void manifest_stored(std::string_view task_id) override { service_->receiver().manifest_arrivals().stored(task_id); }
  asio::awaitable<void> attach_pool_slot_stream(std::string session_id, std::string device_id, std::uint8_t slot_index,
                                                std::uint64_t stream_id) override {
    return service_->receiver().attach_pool_slot_stream(std::move(session_id), std::move(device_id), slot_index,
                                                        stream_id);
  }
  asio::awaitable<void> reattach_pool_slot_stream(std::string session_id, std::string device_id,
                                                  std::uint8_t slot_index, std::uint64_t stream_id,
                                                  std::uint64_t sender_generation) override {
    return service_->receiver().reattach_pool_slot_stream(std::move(session_id), std::move(device_id), slot_index,
                                                          stream_id, sender_generation);
  }
  // Both session ids are strings, so swapping them would still compile; the local one comes first
  // here and in the receiver.
  asio::awaitable<void> handle_peer_pool_slot_request(std::string local_session_id, std::string remote_session_id,
                                                      std::uint32_t slots) override {
    return service_->receiver().handle_peer_pool_slot_request(std::move(local_session_id), std::move(remote_session_id),
                                                              slots);
  }
  // Runs on the calling thread and reads the stored settings afresh, so the caller has to choose a
  // thread that may block.
  worker_pool::PoolConfig pool_config() override { return service_->tuning().pool_config(); }

  asio::awaitable<Result<FileAcceptOutcome>> handle_file_accepted(std::string task_id) override {
    return service_->sender().handle_file_accepted(std::move(task_id));
  }
  // A rejection goes to control, while an acceptance goes to the sender; the two answers to one
  // offer are handled by different components.
  asio::awaitable<void> handle_file_rejected(std::string task_id) override {
    return service_->control().handle_file_rejected(std::move(task_id));
  }
  void notify_manifest_applied(std::string_view task_id) override {
    service_->folder_sender().notify_manifest_applied(task_id);
  }
  // Needs a coroutine because the waiter call yields a result which this interface has no place
  // for; it is awaited and dropped. The peer's cancellation below differs only in the outcome it
  // passes.
  asio::awaitable<void> folder_completed(std::string task_id) override {
    (void)co_await service_->folder_sender().complete_folder_waiter(std::move(task_id),
                                                                    FolderSender::FolderCompletionOutcome::Completed);
  }
  asio::awaitable<void> folder_cancelled_by_peer(std::string task_id) override {
    (void)co_await service_->folder_sender().complete_folder_waiter(
        std::move(task_id), FolderSender::FolderCompletionOutcome::CancelledByPeer);
  }

  // Answers with the session of whatever transfer the registry finds under this id, in either
  // direction; the state is not examined. An unknown id gives an empty result.
  asio::awaitable<std::optional<std::string>> live_transfer_session(std::string task_id) override {
    auto context = co_await service_->registry().find_transfer(std::move(task_id));
    if (!context) co_return std::nullopt;
    co_return context->session_id;
  }
  // True only for a transfer that sends and is active or paused. A paused send gives true, an
  // active receive gives false, and so does an id the registry does not know.
  asio::awaitable<bool> send_under_way(std::string task_id) override {
    auto context = co_await service_->registry().find_transfer(std::move(task_id));
    if (!context || !context->kind.send()) co_return false;
    // The state is loaded once so that both tests judge the same moment. With two loads, a
    // transfer resuming from paused to active in between could fail both tests and be reported as
    // not under way.
    const State state = context->state.load();
    co_return state.kind == State::Kind::Active || state.is_paused();
  }
  asio::awaitable<void> handle_peer_cancel_with_status(std::string task_id, MessageStatus status) override {
    return service_->registry().handle_peer_cancel_with_status(std::move(task_id), status);
  }
  asio::awaitable<bool> end_receive_for_re_offer(std::string session_id, std::string task_id) override {
    // The registry takes the task id first and the session id second, the reverse of this method.
    // Both are strings, so the compiler would not catch a mix-up.
    return service_->registry().end_receive_for_re_offer(std::move(task_id), std::move(session_id));
  }
  asio::awaitable<void> cancel_session_transfers(std::string session_id, bool network_unstable_waits) override {
    // The optional middle argument is left empty; the caller's flag passes through unchanged.
    return service_->registry().cancel_session_transfers(std::move(session_id), std::nullopt, network_unstable_waits);
  }

  // Can fail, so the caller must check the result before using the JSON. The live states below
  // come back as plain JSON, built from the device id alone.
  asio::awaitable<Result<json::Value>> build_task_state_announce(std::string device_id,
                                                                 std::string session_id) override {
    return service_->control().build_task_state_announce(std::move(device_id), std::move(session_id));
  }
  asio::awaitable<json::Value> build_live_task_states(std::string device_id) override {
    return service_->control().build_live_task_states(std::move(device_id));
  }
  asio::awaitable<void> handle_task_state_announce(std::string session_id, json::Value payload) override {
    return service_->control().handle_task_state_announce(std::move(session_id), std::move(payload));
  }
  asio::awaitable<void> on_peer_handshake_completed(std::string device_id, std::string session_id,
                                                    Uuid peer_instance_id) override {
    return service_->control().on_peer_handshake_completed(std::move(device_id), std::move(session_id),
                                                           peer_instance_id);
  }
  asio::awaitable<void> handle_inbound_pause(std::string session_id, std::vector<std::string> task_ids,
                                             PauseReason reason) override {
    return service_->control().handle_inbound_pause(std::move(session_id), std::move(task_ids), reason);
  }
  asio::awaitable<void> handle_inbound_resume(std::string session_id, std::vector<std::string> task_ids) override {
    return service_->control().handle_inbound_resume(std::move(session_id), std::move(task_ids));
  }
  // Answers at once instead of through an awaitable, so the caller can act on the returned flag
  // without suspending.
  bool record_slot_redial(std::string_view session_id, std::uint8_t slot_index) override {
    return service_->control().record_slot_redial(session_id, slot_index);
  }
  asio::awaitable<void> mark_paused_network_unstable(std::string session_id) override {
    return service_->control().mark_paused_network_unstable(std::move(session_id));
  }
  asio::awaitable<void> session_ended(std::string session_id, DeviceInfo peer, bool link_lost) override {
    return service_->control().on_session_ended(std::move(session_id), std::move(peer), link_lost);
  }
  asio::awaitable<bool> network_unstable_probe_running(std::string session_id) override {
    return service_->control().network_unstable_probe_running(std::move(session_id));
  }

  // The two library calls are synchronous and run on the caller's thread, which is why they can
  // take views instead of owned strings.
  std::optional<std::string> save_peer_thumbnail(std::string_view session_id, std::string_view data_url) override {
    return service_->library().save_peer_thumbnail(session_id, data_url);
  }
  Result<void> announce_unread(std::string_view device_id) override {
    return service_->library().announce_unread(device_id);
  }

 private:
  // The pointer is const and set once, so concurrent calls can read it without a lock. The service
  // behind it stays mutable and has to guard its own state.
  const std::shared_ptr<AppService> service_;
};

}  // namespace

// Returned as the interface type, so callers depend on the bridge's view of the service and not on
// this class.
std::shared_ptr<event_bridge::BridgeHost> make_bridge_host(std::shared_ptr<AppService> service) {
  return std::make_shared<ServiceBridgeHost>(std::move(service));
}

namespace event_bridge {

asio::awaitable<void> run_event_bridge(std::shared_ptr<AppService> service, std::shared_ptr<EventSink> sink) {
  // The parts must be taken before the next statement, which moves `service` away and leaves it
  // null.
  BridgeParts parts{service->db(), service->executors().io, service->executors().blocking};
  // Picks the overload that takes parts and a host, so this is not recursion. Being a plain
  // return, it makes that call immediately instead of when the awaitable is first awaited.
  return run_event_bridge(std::move(parts), make_bridge_host(std::move(service)), std::move(sink));
}

}  // namespace event_bridge

}  // namespace varrowick
