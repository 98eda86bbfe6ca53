// The bridge loop: service events to UI events, the bookkeeping of sessions
// and devices, automatic connects, and the hand-off of peer requests to the
// service's handlers.
#include "service/event_bridge/event_bridge.hpp"
#include "core/session/control_action.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "core/async/timeout.hpp"
#include "core/discovery/netif.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "service/event_bridge/bridge.hpp"
#include "service/transfers/registry.hpp"

namespace varrowick::event_bridge {

namespace asio = boost::asio;

namespace {

// The cases of a `std::visit`, one lambda each.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` take its template arguments from the lambdas in the braces, since a
// lambda's type has no name that could be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A function rather than a stored logger, so each use asks `bridge_log()` at the time of logging.
auto logger() { return bridge_log(); }

// How long the device with the larger id waits before dialling, so the
// other side's dial usually wins and only one session comes about.
constexpr std::chrono::milliseconds AUTO_CONNECT_WAITER_DELAY{200};

// Started by `on_device_discovered` as a task of its own, so host, device and guard are taken by
// value: they live in the coroutine frame after the discovery event is gone. The caller has
// already put the device's id into `inflight`. It is taken out again whether a session already
// exists, the dial succeeds or the dial fails, so that a later announce can try again.
asio::awaitable<void> auto_connect(std::shared_ptr<BridgeHost> host, DeviceInfo device,
                                   std::shared_ptr<AutoConnectInflight> inflight, bool initiator) {
  // With ids "a1" and "b2", "a1" is smaller: device a1 dials at once, while b2 sleeps 200 ms
  // first.
  if (!initiator) co_await async::sleep_for(AUTO_CONNECT_WAITER_DELAY);
  // Looked up again although the caller has just done so: the task may have waited since then, and
  // the peer's own dial may have produced a session. Without this check the waiting side would
  // open a second one.
  auto existing = co_await host->find_session_by_peer(device.id, device.ip);
  if (existing) {
    inflight->erase(device.id);
    co_return;
  }
  auto connected = co_await host->connect_to_device(device);
  inflight->erase(device.id);
  if (connected) {
    logger()->info("Auto-connected to discovered device {} ({}): session={} (role={})", log::escape(device.name),
                   log::escape(device.ip), log::escape(*connected), initiator ? "initiator" : "waiter");
  } else {
    logger()->debug("Auto-connect to {} ({}) failed: {}", log::escape(device.name), log::escape(device.ip),
                    connected.error().display());
  }
}

// Tells a newly connected peer how this side's tasks stand. Failures are logged and go no further:
// if the task list cannot be built nothing is sent, and a failed send is not tried again here.
asio::awaitable<void> announce_task_state(std::shared_ptr<BridgeHost> host, std::string device_id,
                                          std::string session_id) {
  auto tasks = co_await host->build_task_state_announce(device_id, session_id);
  if (!tasks) {
    logger()->warn("task_state_announce for session {} not built: {}", log::escape(session_id),
                   tasks.error().display());
    co_return;
  }
  // "tasks" is what every peer reads; "live_tasks" (where this side's live
  // transfers with the peer stand) is left alone by peers that do not know it.
  json::Value live = co_await host->build_live_task_states(device_id);
  json::Value extra = {{"live_tasks", std::move(live)}, {"tasks", std::move(*tasks)}};
  std::string action = wire_text(ControlAction::TaskStateAnnounce);
  std::string no_task = "n/a";
  auto sent = co_await host->send_system_message(session_id, std::move(action), std::move(no_task), std::move(extra));
  if (!sent) {
    logger()->warn("task_state_announce to session {} failed: {}", log::escape(session_id), sent.error().display());
  }
}

}  // namespace

namespace {

// Keeps the `Bridge` in this coroutine's frame for as long as `run` lasts. The loops work on the
// bridge through `this`, so `run` has to finish with them before it returns and the frame goes
// away.
asio::awaitable<void> run_bridge(BridgeParts parts, std::shared_ptr<BridgeHost> host, std::shared_ptr<EventSink> sink,
                                 async::MpscReceiver<SessionEvent> road, async::BroadcastReceiver<AppEvent> events) {
  Bridge bridge(std::move(parts), std::move(host), std::move(sink));
  co_await bridge.run(std::move(road), std::move(events));
}

// How many queued events the show loop hands to the sink in one trip to the
// blocking pool.
constexpr std::size_t SHOW_BATCH = 256;

// Shared by `notify` and `show`: both read broadcast queues, where a reader that falls behind
// loses events and is told how many.
void warn_lagged(std::uint64_t missed) { logger()->warn("event bridge lagged, dropped {} events; continuing", missed); }

}  // namespace

// Deliberately a plain function that returns an awaitable, not a coroutine. An asio awaitable runs
// no part of its body until it is awaited, so a `co_await` in here would put off opening the road
// and subscribing until then.
asio::awaitable<void> run_event_bridge(BridgeParts parts, std::shared_ptr<BridgeHost> host,
                                       std::shared_ptr<EventSink> sink) {
  // Opened and subscribed now, in the caller, not when the task first runs:
  // a bridge made before the service starts sees the sessions and the
  // devices discovery finds in its first milliseconds, whenever its task
  // gets to run.
  auto road = host->open_dispatch();
  auto events = host->subscribe();
  // `host` is moved only here, because the two calls above still need it.
  return run_bridge(std::move(parts), std::move(host), std::move(sink), std::move(road), std::move(events));
}

// Members are initialised in the order the class declares them, not the order written here.
// `tasks_` is built from `io_`, so `io_` has to stay declared ahead of it.
Bridge::Bridge(BridgeParts parts, std::shared_ptr<BridgeHost> host, std::shared_ptr<EventSink> sink,
               std::pair<async::BroadcastSender<UiEvent>, async::BroadcastReceiver<UiEvent>> ui_queue)
    : host_(std::move(host)),
      sink_(std::move(sink)),
      ui_tx_(std::move(ui_queue.first)),
      ui_rx_(std::move(ui_queue.second)),
      db_(std::move(parts.db)),
      io_(std::move(parts.io)),
      blocking_(std::move(parts.blocking)),
      tasks_(std::make_shared<async::TaskGroup>(io_, "event-bridge")) {}

// Spawns three loops beside itself and runs the fourth, `notify`, in its own coroutine; the bridge
// therefore ends when `notify` does. Works once per bridge, because the receiver in `ui_rx_` is
// given away to `show`.
asio::awaitable<void> Bridge::run(async::MpscReceiver<SessionEvent> road, async::BroadcastReceiver<AppEvent> events) {
  async::TaskGroup loops(io_, "event-bridge-loops");
  // Must be filled before `dispatch` is spawned, which dereferences `road_` straight away. It is a
  // member so that code outside the receive call can refer to the road too.
  road_.emplace(std::move(road));
  loops.spawn(dispatch());
  loops.spawn(keep_unsaved());
  loops.spawn(show(std::move(*ui_rx_)));
  ui_rx_.reset();
  // Carries the exception out of the handler, since C++ does not allow `co_await` inside a `catch`
  // block and the children still have to be awaited.
  std::exception_ptr stopped;
  try {
    co_await notify(std::move(events));
  } catch (...) {
    // Cancelled (or a handler threw): the loops and the started tasks go
    // with the bridge.
    stopped = std::current_exception();
  }
  if (stopped) {
    // A cancelled coroutine would fail its next wait at once; this one must
    // still wait for its children.
    co_await asio::this_coro::reset_cancellation_state();
  }
  // The loops are closed before the started tasks because `dispatch` is what starts many of those
  // tasks. In the other order a loop still running could add to a group that is already closing.
  co_await loops.close();
  co_await tasks_->close();
  // Passed on only once all children are finished, so the caller still learns of the cancellation
  // or the failure.
  if (stopped) std::rethrow_exception(stopped);
}

// Handles session events strictly one at a time: the next is not received until `on_session` has
// returned. That keeps each session's events in order, and is why the cases hand longer work to
// `start_task` instead of awaiting it. Ends when the road yields nothing more.
asio::awaitable<void> Bridge::dispatch() {
  while (auto next = co_await road_->receive()) {
    // Counts put off by a burst of messages are shown before anything else
    // and once the road is empty.
    if (!unread_owed_.empty() && !next->get<SessionEvent::MessageReceived>()) co_await show_owed_unread();
    co_await on_session(*next);
    // Say two messages and a Disconnected are queued and counts are owed. After each message the
    // road still holds something, so nothing is shown here; the check at the top of the loop then
    // shows the counts once, ahead of the Disconnected.
    if (!unread_owed_.empty() && !more_on_road()) co_await show_owed_unread();
  }
  logger()->info("event bridge dispatch road closed");
}

// Feeds application events to `handle` in order. Lagging costs only the missed events and the loop
// goes on; a closed channel is the one result that ends it, and with it `run`.
asio::awaitable<void> Bridge::notify(async::BroadcastReceiver<AppEvent> events) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      if (next.error().kind == async::BroadcastRecvError::Kind::Closed) {
        logger()->info("event bridge channel closed; exiting");
        co_return;
      }
      warn_lagged(next.error().missed);
      continue;
    }
    co_await handle(*next);
  }
}

// Waits for one event, then takes whatever else is already queued without waiting, up to
// `SHOW_BATCH`. With 300 events queued the sink gets 256 in the first trip and 44 in the second; a
// lone event goes out at once, without waiting for a batch to fill.
asio::awaitable<void> Bridge::show(async::BroadcastReceiver<UiEvent> shown) {
  std::vector<UiEvent> batch;
  for (;;) {
    auto next = co_await shown.recv();
    if (!next) {
      if (next.error().kind == async::BroadcastRecvError::Kind::Closed) co_return;
      warn_lagged(next.error().missed);
      continue;
    }
    batch.push_back(std::move(*next));
    while (batch.size() < SHOW_BATCH) {
      auto more = shown.try_recv();
      if (more) {
        batch.push_back(std::move(*more));
      } else if (more.error().kind == async::BroadcastRecvError::Kind::Lagged) {
        // Lagging does not end the batch, because newer events may still be queued behind the gap.
        // On any other error the batch goes out as it is, and a closed queue is noticed by the
        // next `recv`.
        warn_lagged(more.error().missed);
      } else {
        break;
      }
    }
    // Capturing by reference works because this coroutine stays suspended, with `batch` in its
    // frame, until the pool has finished the call.
    co_await blocking([&] {
      for (UiEvent& event : batch) sink_->emit(std::move(event));
    });
    // Without this the moved-from events would be handed to the sink again in the next round.
    batch.clear();
  }
}

asio::awaitable<void> Bridge::handle(AppEvent& app_event) {
  using A = AppEvent;
  // One case per kind of event: a kind added to AppEvent does not build
  // until it is handled here.
  const Overloaded visitor{
      [this](A::Discovery& e) -> asio::awaitable<void> {
        const Overloaded discovery{
            [this](DiscoveryEvent::DeviceLost& lost) -> asio::awaitable<void> {
              emit(UiEvent::DeviceLost{{lost.device_id}});
              co_return;
            },
            [this](DiscoveryEvent::DeviceDiscovered& found) -> asio::awaitable<void> {
              // No emit in this case: `on_device_discovered` shows the device itself, after
              // deciding whether to dial.
              co_await on_device_discovered(found.device);
            },
        };
        asio::awaitable<void> step = std::visit(discovery, e.event.event);
        co_await std::move(step);
      },
      [](A::Session&) -> asio::awaitable<void> {
        // The session manager's events reach `dispatch` on their road; the
        // copies here are left alone.
        co_return;
      },
      [this](A::TransferProgress& e) -> asio::awaitable<void> {
        emit(UiEvent::TransferProgress{e.progress});
        co_return;
      },
      [this](A::FileResponse& e) -> asio::awaitable<void> {
        emit(UiEvent::FileResponse{e});
        co_return;
      },
      [this](A::MessageUpdated& e) -> asio::awaitable<void> {
        emit(UiEvent::MessageUpdated{e});
        co_return;
      },
      [this](A::SlotReconnecting& e) -> asio::awaitable<void> {
        emit(UiEvent::SlotReconnecting{e});
        co_return;
      },
      [this](A::SlotReconnected& e) -> asio::awaitable<void> {
        emit(UiEvent::SlotReconnected{e});
        co_return;
      },
      [this](A::SlotReconnectFailed& e) -> asio::awaitable<void> {
        emit(UiEvent::SlotReconnectFailed{e});
        co_return;
      },
      [this](A::TaskQueued& e) -> asio::awaitable<void> {
        emit(UiEvent::TaskQueued{e});
        co_return;
      },
      [this](A::TaskDequeued& e) -> asio::awaitable<void> {
        emit(UiEvent::TaskDequeued{e});
        co_return;
      },
      [this](A::TransferStalled& e) -> asio::awaitable<void> {
        emit(UiEvent::TransferStalled{e});
        co_return;
      },
      [](A::PeerRestartDetected& e) -> asio::awaitable<void> {
        // Only logged; the UI gets no event for a restarted peer.
        logger()->info("event_bridge: PeerRestartDetected device={} session={} new_generation={}",
                       log::escape(e.device_id), log::escape(e.session_id), e.new_generation);
        co_return;
      },
      [this](A::UnreadChanged& e) -> asio::awaitable<void> {
        emit(UiEvent::UnreadChanged{e});
        co_return;
      },
  };
  // The visit only creates the awaitable; the case runs when it is awaited. A lambda coroutine
  // reaches its captures through the lambda object, so `visitor` has to be a named local that
  // outlives the await. Visiting with a temporary would leave the captured `this` dangling.
  asio::awaitable<void> step = std::visit(visitor, app_event.event);
  co_await std::move(step);
}

// --- discovery --------------------------------------------------------------------------------------

bool Bridge::may_auto_dial(const DeviceInfo& device) {
  // Discovery records the address an announce came from as the device's
  // address (and a session's peer address for a device learned over TCP),
  // so what is left to check is that it is on one of this machine's
  // networks: an announce must not make this device dial elsewhere.
  boost::system::error_code ec;
  // Parses dotted IPv4 only. An IPv6 address, a host name or an empty string sets `ec`, and the
  // device is not dialled.
  const auto ip = asio::ip::make_address_v4(device.ip, ec);
  if (ec) return false;
  // Asked for anew at each discovery rather than kept, so the check follows the host's current
  // answer.
  const std::vector<LocalSubnet> subnets = host_->local_subnets();
  return is_on_local_subnet(ip, subnets);
}

// Starts at most one dial for a device at a time, and none if a session with it exists. The dial
// runs as a separate task, so discovery is not held up by it.
asio::awaitable<void> Bridge::on_device_discovered(const DeviceInfo& device) {
  auto existing = co_await host_->find_session_by_peer(device.id, device.ip);
  if (!existing) {
    // The subnet test comes before the `insert` below, so a device that is refused leaves no id
    // behind in the inflight set. If the id is already there, a dial is under way and this
    // announce starts no second one.
    if (!may_auto_dial(device)) {
      logger()->info("auto-connect skipped for {}: address {} is not on a local subnet", log::escape(device.id),
                     log::escape(device.ip));
    } else if (auto_connect_inflight_->insert(device.id)) {
      // Byte order, a prefix first: std::string's comparison.
      const bool initiator = host_->local_device_id() < device.id;
      // The task gets its own copies, with the inflight set shared, because `device` belongs to
      // the event being handled.
      auto host = host_;
      auto inflight = auto_connect_inflight_;
      auto task = [host, device, inflight, initiator]() { return auto_connect(host, device, inflight, initiator); };
      start_task(std::move(task));
    }
  }
  // Sent whether a dial was started, skipped or not needed: the UI lists devices independently of
  // connections.
  emit(UiEvent::DeviceDiscovered{DeviceDiscoveredPayload::from_device(device)});
}

// --- session events (the dispatch loop) -------------------------------------------------------------

asio::awaitable<void> Bridge::on_session(SessionEvent& session_event) {
  using S = SessionEvent;
  // One case per kind of session event, as in `handle`.
  const Overloaded visitor{
      [this](S::Connected& e) -> asio::awaitable<void> { co_await on_connected(e); },
      [this](S::MessageReceived& e) -> asio::awaitable<void> {
        // System messages carry control actions between the two sides and take their own path; the
        // remaining types are handled as conversation content.
        if (e.envelope.type == MessageType::System) {
          co_await on_control(e.session_id, e.envelope.payload);
        } else {
          co_await on_incoming(e.session_id, e.envelope);
        }
      },
      [this](S::Disconnected& e) -> asio::awaitable<void> { co_await on_disconnected(e); },
      [this](S::PoolSlotConnected& e) -> asio::awaitable<void> {
        logger()->info("PoolSlot connection received: session={} slot={} from {} stream_id={}",
                       log::escape(e.session_id), e.slot_index, log::escape(e.device_id), e.stream_id);
        // Host and event are copied into the task, since the event lives only as long as the
        // current turn of `dispatch`. The other cases that start tasks copy what they need for the
        // same reason.
        auto host = host_;
        auto slot = e;
        auto task = [host, slot]() {
          return host->attach_pool_slot_stream(slot.session_id, slot.device_id, slot.slot_index, slot.stream_id);
        };
        start_task(std::move(task));
        co_return;
      },
      [this](S::PoolSlotReattached& e) -> asio::awaitable<void> {
        logger()->info("PoolSlot reattach received: session={} slot={} from {} stream_id={} sender_generation={}",
                       log::escape(e.session_id), e.slot_index, log::escape(e.device_id), e.stream_id,
                       e.sender_generation);
        auto host = host_;
        auto slot = e;
        auto task = [host, slot]() {
          return host->reattach_pool_slot_stream(slot.session_id, slot.device_id, slot.slot_index, slot.stream_id,
                                                 slot.sender_generation);
        };
        start_task(std::move(task));
        co_return;
      },
      [this](S::SlotReconnecting& e) -> asio::awaitable<void> {
        // The pause is started only when the host's redial record answers true; the announcement
        // below goes out for each redial either way.
        if (host_->record_slot_redial(e.session_id, e.slot_index)) {
          auto host = host_;
          auto session_id = e.session_id;
          auto task = [host, session_id]() { return host->mark_paused_network_unstable(session_id); };
          start_task(std::move(task));
        }
        // The three slot events are announced as AppEvents instead of being emitted to the UI
        // here; `handle` has the matching cases that turn them into UI events.
        host_->announce(AppEvent{e});
        co_return;
      },
      [this](S::SlotReconnected& e) -> asio::awaitable<void> {
        host_->announce(AppEvent{e});
        co_return;
      },
      [this](S::SlotReconnectFailed& e) -> asio::awaitable<void> {
        host_->announce(AppEvent{e});
        co_return;
      },
      [this](S::ManifestApplied& e) -> asio::awaitable<void> {
        host_->notify_manifest_applied(e.task_id);
        co_return;
      },
      [this](S::PauseReceived& e) -> asio::awaitable<void> {
        // Ids are filtered here, before the task starts, so a peer can pause only tasks not found
        // to belong to someone else. A request left with no ids starts nothing.
        auto task_ids = co_await tasks_of_peer(e.session_id, e.task_ids);
        if (task_ids.empty()) co_return;
        auto host = host_;
        auto session_id = e.session_id;
        const PauseReason reason = e.reason;
        auto task = [host, session_id, task_ids, reason]() {
          return host->handle_inbound_pause(session_id, task_ids, reason);
        };
        start_task(std::move(task));
      },
      [this](S::ResumeReceived& e) -> asio::awaitable<void> {
        // Same filter as for a pause; a resume has no reason to pass along.
        auto task_ids = co_await tasks_of_peer(e.session_id, e.task_ids);
        if (task_ids.empty()) co_return;
        auto host = host_;
        auto session_id = e.session_id;
        auto task = [host, session_id, task_ids]() { return host->handle_inbound_resume(session_id, task_ids); };
        start_task(std::move(task));
      },
  };
  // The cases take the event by reference, so `session_event` must stay in place until this await
  // is over.
  asio::awaitable<void> step = std::visit(visitor, session_event.event);
  co_await std::move(step);
}

// Records the session first and reports it afterwards: host, database, `session_devices_`, then
// the UI, and last the two follow-up tasks that talk to the host about the peer.
asio::awaitable<void> Bridge::on_connected(const SessionEvent::Connected& connected) {
  const DeviceInfo& peer = connected.peer;
  co_await host_->peer_session_started(peer);
  const std::string session_id = connected.session_id;
  // The device row is written ahead of the session row that refers to it by `peer.id`. The
  // lambda's result is that of the session row alone.
  auto stored = co_await blocking([&]() -> Result<void> {
    (void)db_->upsert_device(DeviceUpsert{peer.id, peer.name, std::string(to_string(peer.platform)), peer.ip, peer.port,
                                          peer.fingerprint, peer.nickname, peer.avatar});
    return db_->upsert_session(SessionRecord{session_id, peer.id, std::nullopt, std::nullopt, false});
  });
  // Not fatal: the session is live whether or not its row was written, so it is still mapped and
  // shown.
  if (!stored) logger()->error("Failed to store session: {}", stored.error().display());
  // Replaces an older entry if the same session id connects again. `peer_of_session` looks here
  // first, so the peer is known even when the row above could not be stored.
  session_devices_.insert_or_assign(session_id, peer.id);
  emit(UiEvent::NewSession{NewSessionPayload::from_peer(session_id, peer)});

  auto host = host_;
  const std::string device_id = peer.id;
  const Uuid instance = connected.peer_instance_id;
  auto follow_up = [host, device_id, session_id, instance]() {
    return host->on_peer_handshake_completed(device_id, session_id, instance);
  };
  start_task(std::move(follow_up));
  auto announce = [host, device_id, session_id]() { return announce_task_state(host, device_id, session_id); };
  start_task(std::move(announce));
}

// Undoes `on_connected` and settles what the session leaves behind. The UI hears of it last, when
// offers, transfers and pool have been dealt with.
asio::awaitable<void> Bridge::on_disconnected(const SessionEvent::Disconnected& gone) {
  const std::string& session_id = gone.session_id;
  dropped_lines_.erase(session_id);  // writes what it left out
  if (auto it = session_devices_.find(session_id); it != session_devices_.end()) {
    // Moved out before the erase, which destroys the entry. From then on `peer_of_session` answers
    // for this session from the database.
    std::string device_id = std::move(it->second);
    session_devices_.erase(it);
    co_await host_->mark_session_inactive(std::move(device_id));
  }
  auto expired =
      co_await blocking([&] { return TransferRegistry::expire_session_offers_without_event(*db_, session_id); });
  // A failure here is only logged, so that the transfers and the pool below are still cleaned up.
  if (!expired) {
    logger()->warn("Failed to expire pending files for session {}: {}", log::escape(session_id),
                   expired.error().display());
  }
  // A link that went quiet may come back: what was moving waits for it
  // (paused as network-unstable) instead of ending here, and whatever waits
  // for the peer is looked for until a session is back.
  if (!gone.peer.id.empty()) co_await host_->session_ended(session_id, gone.peer, gone.link_lost);
  // Read after `session_ended` has had its turn and before the transfers are cancelled, because
  // the cancel takes the answer as an argument.
  const bool probing = co_await host_->network_unstable_probe_running(session_id);
  co_await host_->cancel_session_transfers(session_id, probing);
  (void)co_await host_->invalidate_pool_for_session(session_id);
  emit(UiEvent::SessionDisconnected{{session_id}});
}

// --- shared helpers ---------------------------------------------------------------------------------

RepeatedWarnings& Bridge::dropped_lines(const std::string& session_id) {
  // Creates the session's collector on first use. The map holds it by pointer, so the returned
  // reference stays good while other sessions are added; it ends when `on_disconnected` erases the
  // entry.
  auto& lines = dropped_lines_[session_id];
  if (!lines) lines = std::make_unique<RepeatedWarnings>(logger(), "session " + log::escape(session_id));
  return *lines;
}

// Connected sessions are answered from memory, earlier ones from their database row. A failed read
// and a missing row both give `nullopt`, so callers cannot tell them apart.
asio::awaitable<std::optional<std::string>> Bridge::peer_of_session(const std::string& session_id) {
  if (auto it = session_devices_.find(session_id); it != session_devices_.end()) co_return it->second;
  auto row = co_await blocking([&] { return db_->get_session(session_id); });
  if (!row || !*row) co_return std::nullopt;
  co_return (*row)->peer_device_id;
}

// The logging side of `task_of_another_peer`, with the answer turned round: true means go ahead.
// `action` is used only in the log line, and being a view in a coroutine it must refer to text
// that outlives the await, such as a literal.
asio::awaitable<bool> Bridge::task_is_with_peer_of(const std::string& session_id, const std::string& task_id,
                                                   std::string_view action) {
  const bool elsewhere = co_await task_of_another_peer(session_id, task_id);
  if (!elsewhere) co_return true;
  logger()->warn("{} for task {} on session {} ignored: the task belongs to another peer", action, log::escape(task_id),
                 log::escape(session_id));
  co_return false;
}

// Compares peers rather than session ids, because one peer may have had several sessions. If the
// task is known in s1 and the request comes on s2, the answer is false when both are with the same
// device and true when s1 was with another. One conversation with a different peer is enough for
// true; a task known in no conversation gives false.
asio::awaitable<bool> Bridge::task_of_another_peer(const std::string& session_id, const std::string& task_id) {
  std::vector<std::string> owners;  // the conversations the task is known in
  // A live transfer settles the matter alone; the database is searched only when there is none.
  if (auto live = co_await host_->live_transfer_session(task_id)) {
    owners.push_back(std::move(*live));
  } else {
    auto rows = co_await blocking([&]() -> Result<std::vector<MessageRecord>> {
      // The task's own rows win, and a read error is returned as it is. Only an empty result leads
      // on to the folder; if that lookup fails or finds no parent, the empty result stands. Each
      // search reads at most 50 rows.
      auto direct = db_->find_messages_by_task_id(task_id, std::nullopt, 50);
      if (!direct || !direct->empty()) return direct;
      // A folder's child has no row of its own: its folder's row counts.
      auto parent = db_->find_folder_parent(task_id);
      if (!parent || !*parent) return direct;
      return db_->find_messages_by_task_id(**parent, std::nullopt, 50);
    });
    if (rows) {
      for (const MessageRecord& row : *rows) owners.push_back(row.session_id);
    }
  }
  std::optional<std::string> peer;
  bool peer_read = false;
  for (const std::string& owner : owners) {
    // The requesting session is with its own peer by definition, so no lookup is needed.
    if (owner == session_id) continue;
    // Read at most once, and only when some owner is a different session. The flag is separate
    // because `nullopt` is itself a possible answer and must not cause another read.
    if (!peer_read) {
      peer = co_await peer_of_session(session_id);
      peer_read = true;
    }
    auto other = co_await peer_of_session(owner);
    // An unknown peer on either side counts as a different one: two missing answers are not taken
    // as a match.
    if (!peer || peer->empty() || !other || *other != *peer) co_return true;
  }
  co_return false;
}

// Keeps the order of the ids and moves the accepted ones out, so the strings left in the caller's
// `task_ids` must not be used afterwards. Each rejected id gets its own warning.
asio::awaitable<std::vector<std::string>> Bridge::tasks_of_peer(const std::string& session_id,
                                                                std::vector<std::string>& task_ids) {
  std::vector<std::string> own;
  for (std::string& task_id : task_ids) {
    const bool ours = co_await task_is_with_peer_of(session_id, task_id, "pause/resume");
    if (ours) own.push_back(std::move(task_id));
  }
  co_return own;
}

}  // namespace varrowick::event_bridge
