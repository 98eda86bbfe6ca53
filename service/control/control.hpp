#pragma once
// Control: what steers transfers that are already running. Pause, resume
// and the recovery of stored pauses; the network-unstable pause with its
// probes, sweepers and redial detector; the follow-ups of a peer session
// (handshake, restart, task-state announcements, inbound PAUSE / RESUME);
// the sender's reaction to a refusal.
//
// It is the one owner of bringing a lost peer back (the decisions in
// service/control/recovery.hpp): while this device holds transfers with a
// peer that wait for it (paused by either side, by a sleep, by the network,
// or by a link that went quiet) and no session with the peer exists, the
// session's probe dials the peer until a session is back or the pauses' own
// time limits end the transfers. It is started when a session ends with
// such transfers, when a resume is pressed while no session exists (the
// resume is kept and delivered on the next session, the rows stay paused
// meanwhile), and after a wake. On every new session it delivers what was
// kept (the kept resume; a RESUME for whatever a network-unstable pause
// reached, also the sends that finished on this side meanwhile) and settles
// from the peer's announcement the pauses that nobody holds any more.
//
// It owns
// - the probes by session and the peers' connection states, each behind
//   one async lock held for a map operation;
// - what recovery remembers by session (the peer to dial, a kept resume,
//   what a network-unstable pause reached), behind one plain mutex held for
//   one map operation;
// - the mass-redial detector and the pause clocks (a test seam);
// - the pause task group (probes and sweepers, holding the component weakly).
//
// Definitions: service/control/pause.cpp, network_unstable.cpp,
// peer_handlers.cpp, rejected.cpp, recovery.cpp (see service/control/
// pause.hpp, network_unstable.hpp and recovery.hpp). Every asynchronous
// member runs on the io executor; database work hops to the blocking pool.
// The live map's read lock is held only to collect contexts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async.hpp"
#include "core/async/task_group.hpp"
#include "core/envelope.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "service/app/service_parts.hpp"
#include "service/control/network_unstable.hpp"

namespace varrowick {

class Receiver;
class TransferRegistry;
struct Transfer;
struct State;

class Control : public std::enable_shared_from_this<Control> {
 public:
  // `timing`: the clocks and cadences of the probes and sweepers.
  Control(ServiceParts parts, std::shared_ptr<TransferRegistry> registry, std::shared_ptr<Receiver> receiver,
          PauseTiming timing)
      : parts_(std::move(parts)),
        registry_(std::move(registry)),
        receiver_(std::move(receiver)),
        pause_timing_(std::move(timing)),
        pause_tasks_(parts_.executors.io, "pause") {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Pauses the session's Active transfers (`PausedLocal` and a pause row
  // each) and sends the peer one PAUSE. A failed pause-row insert is
  // returned; that context is put back to running first, and the PAUSE still
  // goes out for the contexts paused before it.
  [[nodiscard]] boost::asio::awaitable<Result<void>> mark_paused_local(std::string session_id, PauseReason reason);
  // Resumes the session's locally paused transfers: RESUME first, then each
  // context. Sends wait for a worker slot that can take a write (else they
  // stay paused, with a warning); receives never wait, since the RESUME goes
  // on the session's own connection. Without a session the transfers stay
  // paused: the resume is kept, the peer is dialled, and the next session
  // with it delivers the resume. A failed pause-row delete is returned after
  // every context has been resumed.
  [[nodiscard]] boost::asio::awaitable<Result<void>> mark_resumed_local(std::string session_id);
  // Cancels a paused transfer as the user's cancel does; TaskNotFound, or
  // InvalidStateTransition for a transfer that is not paused.
  [[nodiscard]] boost::asio::awaitable<Result<void>> cancel_paused_task(std::string task_id);
  // Whether the session's worker pool has an Idle slot holding its stream.
  [[nodiscard]] boost::asio::awaitable<bool> has_writable_session(std::string session_id) const;
  // Waits at most `timeout` for such a slot, woken by slot reconnects.
  [[nodiscard]] boost::asio::awaitable<bool> wait_for_writable_session(std::string session_id,
                                                                       std::chrono::milliseconds timeout) const;

  // The session's transfers become Active again after the probe reached the
  // peer (run by the probe).
  [[nodiscard]] boost::asio::awaitable<void> mark_resumed_network_unstable(std::string session_id);
  // Starts the session's probe unless one runs.
  [[nodiscard]] boost::asio::awaitable<void> spawn_network_unstable_probe(std::string session_id, DeviceInfo peer);
  // Stops the session's probe, if any.
  [[nodiscard]] boost::asio::awaitable<void> cancel_network_unstable_probe(std::string session_id);
  [[nodiscard]] boost::asio::awaitable<bool> network_unstable_probe_running(std::string session_id) const;

  // Settles the stored pause rows after a sleep or a restart: network-unstable
  // ones and pauses older than 24 h become `Interrupted`, live contexts
  // included; younger pauses are counted as waiting for a resume, and their
  // peers are looked for (`bring_back_waiting_peers`).
  [[nodiscard]] boost::asio::awaitable<Result<RecoverySummary>> recover_paused_tasks();
  // One pass of each sweeper: pauses older than 24 h, network-unstable pauses
  // older than 30 minutes.
  [[nodiscard]] boost::asio::awaitable<Result<SweepSummary>> sweep_paused_timeouts();
  [[nodiscard]] boost::asio::awaitable<Result<SweepSummary>> sweep_network_unstable_timeouts();
  // Spawns the two sweeper loops (once; later calls do nothing). They hold
  // this component weakly and end with it.
  void start_pause_sweepers();

  // Ends what was in flight with a peer that restarted: the session's
  // transfers, its worker pool, and the device's unfinished rows
  // (`Interrupted`, "PEER_RESTARTED"). Transfers begun on the new session
  // (a retry offered the moment it came up) belong to the new instance and
  // stay, with their rows.
  [[nodiscard]] boost::asio::awaitable<void> on_peer_restart_detected(std::string device_id, std::string session_id);

  // What this process knows of one peer device since its first handshake.
  struct PeerConnState {
    std::string session_id;
    std::chrono::steady_clock::time_point last_handshake_at;
    std::optional<Uuid> remote_instance_id;
    std::uint64_t generation = 0;  // restarts seen
  };
  [[nodiscard]] boost::asio::awaitable<std::optional<PeerConnState>> peer_conn_state(std::string device_id) const;

  [[nodiscard]] const PauseTiming& pause_timing() const noexcept { return pause_timing_; }

  // Peer-session follow-ups, service/control/peer_handlers.cpp.
  // After every new session: settles stored session rows and the clean-up
  // after a peer restart.
  [[nodiscard]] boost::asio::awaitable<void> on_peer_handshake_completed(std::string device_id, std::string session_id,
                                                                         Uuid peer_instance_id);
  // The {task_id, status} list of the tasks shared with the peer, sent to it
  // as "task_state_announce" (the "tasks" value).
  [[nodiscard]] boost::asio::awaitable<Result<json::Value>> build_task_state_announce(std::string device_id,
                                                                                      std::string session_id);
  // A peer's "task_state_announce": local tasks it declared ended settle.
  [[nodiscard]] boost::asio::awaitable<void> handle_task_state_announce(std::string session_id, json::Value payload);
  // PAUSE / RESUME control envelopes from the peer of `session_id`.
  [[nodiscard]] boost::asio::awaitable<void> handle_inbound_pause(std::string session_id,
                                                                  std::vector<std::string> task_ids,
                                                                  PauseReason reason);
  [[nodiscard]] boost::asio::awaitable<void> handle_inbound_resume(std::string session_id,
                                                                   std::vector<std::string> task_ids);
  // The session's slots keep redialling: its transfers pause until the link
  // is back.
  [[nodiscard]] boost::asio::awaitable<void> mark_paused_network_unstable(std::string session_id);
  // The session with `peer` ended. When its link went quiet (`link_lost`,
  // `SessionEvent::Disconnected::link_lost`) its running transfers, in
  // either direction, pause as network-unstable instead of ending (no PAUSE
  // goes out: there is no session to carry it). Whatever of the session
  // then waits for the peer (`recovery::waits_for_peer`) is the probe's:
  // it looks for `peer` until a session is back (then they resume and the
  // peer hears RESUME) or the pauses' time limits give them up.
  [[nodiscard]] boost::asio::awaitable<void> on_session_ended(std::string session_id, DeviceInfo peer, bool link_lost);
  // A session with the peer of `session_id` is registered (again): the kept
  // resume is delivered and the network-unstable pause resumed.
  [[nodiscard]] boost::asio::awaitable<void> on_session_back(std::string session_id);
  // Starts the probe of every session without a live session whose
  // transfers wait for the peer (after a wake).
  [[nodiscard]] boost::asio::awaitable<void> bring_back_waiting_peers();
  // The live transfers with the device as the peer learns of them on a new
  // session ("live_tasks" of "task_state_announce"): one {"status",
  // "task_id"} per live, started transfer, its live status.
  [[nodiscard]] boost::asio::awaitable<json::Value> build_live_task_states(std::string device_id);
  // True when this redial completes a burst that counts as an unstable link.
  [[nodiscard]] bool record_slot_redial(std::string_view session_id, std::uint8_t slot_index);
  // The peer refused the offer of `task_id` ("file_reject"): a live context
  // that was still running ends Terminal(Rejected) with its token fired and
  // the status `Rejected`; the sender intent and the context go, and the
  // admission queue looks again. Runs on the io executor; the database work
  // hops to the blocking pool.
  [[nodiscard]] boost::asio::awaitable<void> handle_file_rejected(std::string task_id);

  // The contexts of the session whose current state `wanted` accepts.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> collect_session_transfers(
      std::string session_id, bool (*wanted)(const State&)) const;

 private:
  enum class ControlSend : std::uint8_t { Sent, NoSession, Failed };
  // One control frame on the session's main connection, bounded by the
  // control-write time-out (the wait for the writer included).
  [[nodiscard]] boost::asio::awaitable<ControlSend> send_control_frame(std::string session_id,
                                                                       std::vector<std::uint8_t> frame) const;
  // Writes the status of the context's current state (blocking: run it on
  // the blocking pool).
  void write_state_status(const Transfer& ctx) const;
  [[nodiscard]] std::int64_t wall_now_ms() const;
  // Active -> PausedNetworkUnstable for each of the session's transfers, with
  // its status and pause row; the task ids that paused.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::string>> enter_paused_network_unstable(std::string session_id);
  // `mark_resumed_local`; `wait_for_slots` off: sends do not wait for a
  // writable worker slot (a resume delivered on a new session).
  [[nodiscard]] boost::asio::awaitable<Result<void>> resume_local(std::string session_id, bool wait_for_slots);
  // The probe of the session, for the peer last seen on it; `at_once`: its
  // next attempt comes now (a running probe's too).
  [[nodiscard]] boost::asio::awaitable<void> bring_back_peer(std::string session_id, bool at_once);
  [[nodiscard]] boost::asio::awaitable<void> start_probe(std::string session_id, DeviceInfo peer, bool at_once);
  void remember_peer(const std::string& session_id, const DeviceInfo& peer);
  void remember_pause_reach(const std::string& session_id, std::shared_ptr<Transfer> ctx);
  // The peer's announced live states: this side's `PausedPeer` transfers
  // with it that nobody holds paused any more go on.
  [[nodiscard]] boost::asio::awaitable<void> settle_peer_pauses(std::string session_id, std::string peer_device,
                                                                const json::Value& live_tasks);
  // The device the session talks to: the live session's peer, else the
  // stored conversation's; empty when neither is known.
  [[nodiscard]] boost::asio::awaitable<std::string> session_peer_device(std::string session_id) const;
  // What a probe works with: its own timing, table and handles, so that
  // only a successful probe reaches this component (weakly) to resume.
  struct ProbeRun;
  static boost::asio::awaitable<void> run_network_unstable_probe(ProbeRun run);
  static boost::asio::awaitable<void> run_sweeper_loop(std::weak_ptr<Control> control,
                                                       std::chrono::milliseconds interval, bool network_unstable);

  struct ProbeEntry {
    std::uint64_t id = 0;
    async::CancellationToken token;
    std::shared_ptr<async::Notify> nudge;
  };
  struct Probes {
    async::AsyncMutex lock;
    std::unordered_map<std::string, ProbeEntry> by_session;  // guarded by lock
    std::uint64_t next_id = 1;                               // guarded by lock
  };
  // What recovery keeps by session id.
  struct Recovery {
    std::mutex mutex;
    std::unordered_map<std::string, DeviceInfo> peers;  // the peer last seen on the session
    std::unordered_set<std::string> resume_wanted;      // a resume pressed while no session existed
    // What a network-unstable pause reached, until a RESUME told the peer.
    std::unordered_map<std::string, std::vector<std::shared_ptr<Transfer>>> pause_reach;
  };
  struct PeerConnStates {
    async::AsyncRwLock lock;
    std::unordered_map<std::string, PeerConnState> by_device;  // guarded by lock
  };
  const ServiceParts parts_;
  const std::shared_ptr<TransferRegistry> registry_;
  const std::shared_ptr<Receiver> receiver_;
  MassRedialDetector mass_redial_;
  const std::shared_ptr<Probes> probes_ = std::make_shared<Probes>();
  const std::shared_ptr<PeerConnStates> peer_conn_states_ = std::make_shared<PeerConnStates>();
  const std::unique_ptr<Recovery> recovery_ = std::make_unique<Recovery>();
  const PauseTiming pause_timing_;
  std::once_flag pause_sweepers_started_;
  // Probes and sweepers; they hold this component weakly.
  async::TaskGroup pause_tasks_;
};

}  // namespace varrowick
