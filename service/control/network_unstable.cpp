// The network-unstable pause with its probe, the two pause sweepers and the
// recovery pass over stored pause rows.

#include "service/control/network_unstable.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/async/async.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/session.hpp"
#include "service/control/control.hpp"
#include "service/control/pause.hpp"
#include "service/control/recovery.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

auto logger() { return log::get("varrowick_service::control"); }

// These two are plain functions because collect_session_transfers takes a function pointer. The
// match holds only for the moment the state was read, so callers still go through a try_
// transition, which can refuse.
bool is_active(const State& state) { return state.kind == State::Kind::Active; }
bool is_paused_network_unstable(const State& state) { return state.kind == State::Kind::PausedNetworkUnstable; }

// now - limit, or the smallest value when that would overflow.
std::int64_t cutoff_before(std::int64_t now, std::int64_t limit) {
  // The test adds the limit to the smallest value instead of subtracting first, so the check
  // itself cannot overflow for a limit of zero or more. With now = 100 and limit = 30 the cutoff
  // is 70: the sweepers treat a pause stamped 69 as expired and keep one stamped 70.
  if (now < std::numeric_limits<std::int64_t>::min() + limit) return std::numeric_limits<std::int64_t>::min();
  return now - limit;
}

// A context a network-unstable pause reached that finished on this side
// while the pause stood: ended completed, or a send settled completed and
// gone from the live map while its state still read paused (a send's
// ending leaves a paused state alone).
bool finished_while_paused(const Transfer& ctx, bool still_live) {
  // The state is loaded once, so the checks below judge the same snapshot even if another task
  // changes it meanwhile. A context that ended for a reason other than Completed does not count as
  // finished.
  const State state = ctx.state.load();
  if (state.is_terminal()) return state.terminal == TerminalReason::Completed;
  // A receive that left the live map while paused does not count; only a send can be settled with
  // its state still reading paused.
  return state.is_paused() && !still_live && ctx.kind.send() != nullptr;
}

// The live context that drives the message, or null.
boost::asio::awaitable<std::shared_ptr<Transfer>> find_transfer_of_message(const TransferRegistry& registry,
                                                                           std::string message_id) {
  // Pause rows carry a message id while the registry's own lookup goes by task id, hence the
  // linear scan. It works on what live_contexts returned, so a context added during the scan may
  // be missed.
  for (const std::shared_ptr<Transfer>& ctx : co_await registry.live_contexts()) {
    if (ctx->message_id == message_id) co_return ctx;
  }
  co_return nullptr;
}

}  // namespace

// An empty clock function is replaced by the steady clock, so record_redial can call clock_
// without checking it. A supplied clock lets the windows be driven without real waiting.
MassRedialDetector::MassRedialDetector(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Works on two levels: redials of enough distinct slots within REDIAL_WINDOW make a burst, and
// enough spaced bursts within BURST_WINDOW make it return true. Once that count is reached,
// further bursts return true too, until old ones age out or reset clears the session.
bool MassRedialDetector::record_redial(std::string_view session_id, std::uint8_t slot_index) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  Entry& entry = sessions_[std::string(session_id)];
  // Entries are appended in time order, so dropping from the front is enough. A redial exactly
  // REDIAL_WINDOW old still counts.
  while (!entry.recent_redials.empty() && now - entry.recent_redials.front().second > REDIAL_WINDOW) {
    entry.recent_redials.pop_front();
  }
  entry.recent_redials.emplace_back(slot_index, now);
  // The set counts slots, not redials, so one slot that keeps failing cannot make a burst alone.
  // If BURST_SLOTS were 3, redials of slots 0, 0 and 1 would give two slots and return false; a
  // redial of slot 2 would then complete the burst.
  std::set<std::uint8_t> slots;
  for (const auto& [slot, at] : entry.recent_redials) slots.insert(slot);
  if (slots.size() < BURST_SLOTS) return false;
  // The redials stay in the window after a burst, so the next redial would meet the slot count
  // again at once. The spacing keeps one outage from being counted as several bursts; a burst
  // exactly BURST_SPACING after the last is still ignored.
  if (!entry.bursts.empty() && now - entry.bursts.back() <= BURST_SPACING) return false;
  entry.bursts.push_back(now);
  while (!entry.bursts.empty() && now - entry.bursts.front() > BURST_WINDOW) entry.bursts.pop_front();
  return entry.bursts.size() >= BURSTS_TO_FIRE;
}

// Drops the redials and the bursts together, so a session that has recovered starts counting from
// nothing. Unknown sessions are a no-op.
void MassRedialDetector::reset(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(std::string(session_id));
}

// Returns only the ids whose transition succeeded here, which is what the caller may announce to
// the peer. One clock reading serves the whole batch, so the pause rows share the same paused_at
// and expire together.
boost::asio::awaitable<std::vector<std::string>> Control::enter_paused_network_unstable(std::string session_id) {
  const std::int64_t now = std::max<std::int64_t>(wall_now_ms(), 0);
  const std::vector<std::shared_ptr<Transfer>> active = co_await collect_session_transfers(session_id, is_active);
  std::vector<std::string> paused;
  for (const auto& ctx : active) {
    // The contexts were collected before this loop suspends for database work, so one may have
    // ended or been paused otherwise by now. A refused transition leaves its status and rows
    // alone.
    if (!ctx->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable)) continue;
    // Capturing by reference works because this coroutine stays suspended, with its locals alive,
    // until the blocking work has finished.
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      write_state_status(*ctx);
      auto inserted = parts_.db->insert_pause_metadata(ctx->message_id, now, "network_unstable");
      if (!inserted) {
        logger()->warn(
            "mark_paused_network_unstable: insert_pause_metadata failed; state-machine transition stands "
            "task_id={} err={}",
            log::escape(ctx->task_id), inserted.error().display());
      }
    });
    paused.push_back(ctx->task_id);
    // The shared pointer kept here outlives the registry's entry. mark_resumed_network_unstable
    // needs that to recognise a send that finished and left the live map during the pause.
    remember_pause_reach(session_id, ctx);
  }
  co_return paused;
}

// Pauses locally first, then tells the peer, then starts the probe. A PAUSE that cannot be encoded
// or sent does not undo the local pause and does not stop the probe from being started.
boost::asio::awaitable<void> Control::mark_paused_network_unstable(std::string session_id) {
  std::vector<std::string> paused = co_await enter_paused_network_unstable(session_id);
  if (paused.empty()) {
    logger()->info(
        "mark_paused_network_unstable: no Active transfers in session "
        "diag_tag=PAUSED_NETWORK_UNSTABLE_NOOP session_id={}",
        log::escape(session_id));
    co_return;
  }

  // Taken before the ids are moved into the payload; afterwards the vector can no longer be relied
  // on for the log below.
  const std::size_t count = paused.size();
  PausePayload payload{std::move(paused), PauseReason::NetworkUnstable};
  if (auto frame = envelope::encode_pause(payload)) {
    const ControlSend sent = co_await send_control_frame(session_id, std::move(*frame));
    if (sent == ControlSend::Failed) {
      logger()->warn(
          "PAUSE(NetworkUnstable) envelope flush failed/timed out — peer will detect via heartbeat "
          "session_id={}",
          log::escape(session_id));
    }
  }
  logger()->info(
      "Mass-redial trigger fired; entered paused_network_unstable for {} tasks "
      "diag_tag=PAUSED_NETWORK_UNSTABLE_ENTERED session_id={} task_count={}",
      count, log::escape(session_id), count);

  // The probe needs the peer's DeviceInfo, and here it is read from the live session, which may
  // have ended while the PAUSE was being sent.
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  if (!session) {
    logger()->warn(
        "mark_paused_network_unstable: session gone — skipping probe spawn; 30-min hard-timeout sweeper "
        "will terminalise session_id={}",
        log::escape(session_id));
    co_return;
  }
  co_await spawn_network_unstable_probe(session_id, session->peer());
}

// Without a peer id there is nothing to dial or remember, so such a session is left alone. The
// peer is remembered before any check for waiting transfers, so that a later bring_back_peer can
// find it even if no probe starts now.
boost::asio::awaitable<void> Control::on_session_ended(std::string session_id, DeviceInfo peer, bool link_lost) {
  if (peer.id.empty()) co_return;
  remember_peer(session_id, peer);
  if (link_lost) {
    const std::vector<std::string> paused = co_await enter_paused_network_unstable(session_id);
    if (!paused.empty()) {
      logger()->info(
          "Session link lost; entered paused_network_unstable for {} tasks "
          "diag_tag=PAUSED_NETWORK_UNSTABLE_LINK_LOST session_id={} task_count={}",
          paused.size(), log::escape(session_id), paused.size());
    }
  }
  // Whatever still waits for the peer (paused by either side, by a sleep,
  // by the network before or as the session went) waits for the one owner
  // that brings the peer back.
  if ((co_await collect_session_transfers(session_id, recovery::waits_for_peer)).empty()) co_return;
  co_await spawn_network_unstable_probe(std::move(session_id), std::move(peer));
}

// Collects the session ids first and dials afterwards, so several waiting transfers of one session
// lead to one probe: contexts in sessions A, A and B give the list A, B.
boost::asio::awaitable<void> Control::bring_back_waiting_peers() {
  std::vector<std::string> sessions;
  for (const std::shared_ptr<Transfer>& ctx : co_await registry_->live_contexts()) {
    if (!recovery::waits_for_peer(ctx->state.load())) continue;
    if (std::find(sessions.begin(), sessions.end(), ctx->session_id) == sessions.end()) {
      sessions.push_back(ctx->session_id);
    }
  }
  for (std::string& session_id : sessions) {
    // A session that is still registered needs no dialling; its pauses are left as they are.
    if (co_await parts_.sessions->get_session(session_id)) continue;
    co_await bring_back_peer(std::move(session_id), false);
  }
}

// Copies the peer out under the mutex and releases it before the co_await. The plain mutex must
// not be held across a suspension, since the coroutine may resume on another thread.
boost::asio::awaitable<void> Control::bring_back_peer(std::string session_id, bool at_once) {
  std::optional<DeviceInfo> peer;
  {
    std::lock_guard lock(recovery_->mutex);
    if (auto found = recovery_->peers.find(session_id); found != recovery_->peers.end()) peer = found->second;
  }
  // The peers are kept in memory only, so a session known just from a previous run of the process
  // has no entry here and no probe is started.
  if (!peer) {
    logger()->warn("bring_back_peer: the session's peer is not known in this run; nothing to dial session_id={}",
                   log::escape(session_id));
    co_return;
  }
  co_await start_probe(std::move(session_id), std::move(*peer), at_once);
}

// A later sighting replaces the earlier one, so the probe dials with the newest details known for
// the session.
void Control::remember_peer(const std::string& session_id, const DeviceInfo& peer) {
  std::lock_guard lock(recovery_->mutex);
  recovery_->peers.insert_or_assign(session_id, peer);
}

// Does not look for duplicates: a context paused twice before a RESUME got through is listed
// twice. mark_resumed_network_unstable filters by task id when it builds its list.
void Control::remember_pause_reach(const std::string& session_id, std::shared_ptr<Transfer> ctx) {
  std::lock_guard lock(recovery_->mutex);
  recovery_->pause_reach[session_id].push_back(std::move(ctx));
}

// Delivers a kept local resume first and then lifts the network-unstable pause. The second step
// runs even when the first fails, since the two cover transfers in different paused states.
boost::asio::awaitable<void> Control::on_session_back(std::string session_id) {
  bool resume_wanted = false;
  {
    std::lock_guard lock(recovery_->mutex);
    // Reading and clearing the wish is one step under the lock, so two calls for the same session
    // cannot both deliver it.
    resume_wanted = recovery_->resume_wanted.erase(session_id) > 0;
  }
  if (resume_wanted) {
    logger()->info(
        "Session back; delivering the resume pressed while it was gone diag_tag=RESUME_DELIVERED "
        "session_id={}",
        log::escape(session_id));
    // The old session's slots went with it: the sends dial new ones.
    if (auto resumed = co_await resume_local(session_id, false); !resumed) {
      logger()->warn("on_session_back: mark_resumed_local failed session_id={} error={}", log::escape(session_id),
                     resumed.error().display());
    }
  }
  co_await mark_resumed_network_unstable(session_id);
}

// The probe coroutine is static and owns this struct by value, so it depends on no reference into
// Control. The weak pointer keeps a waiting probe from holding the component alive, while the
// table is shared so the probe can still remove its entry.
struct Control::ProbeRun {
  std::weak_ptr<Control> control;
  PauseTiming timing;
  std::shared_ptr<Probes> probes;
  LiveTransfers live;
  std::shared_ptr<SessionManager> manager;
  std::string session_id;
  DeviceInfo peer;
  async::CancellationToken token;
  // Brings the next attempt forward (a resume pressed while the peer is away).
  std::shared_ptr<async::Notify> nudge;
  // This device yields the first attempt to the peer.
  bool second = false;
};

boost::asio::awaitable<void> Control::spawn_network_unstable_probe(std::string session_id, DeviceInfo peer) {
  co_await start_probe(std::move(session_id), std::move(peer), false);
}

// The table lock is held from the lookup until the new entry is stored and the probe spawned, so
// two concurrent callers cannot start two probes for one session.
boost::asio::awaitable<void> Control::start_probe(std::string session_id, DeviceInfo peer, bool at_once) {
  auto guard = co_await probes_->lock.lock();
  if (const auto running = probes_->by_session.find(session_id); running != probes_->by_session.end()) {
    logger()->debug("spawn_network_unstable_probe: probe already running; skipping session_id={}",
                    log::escape(session_id));
    // A running probe is not restarted: the nudge ends its current wait, and its schedule and
    // failure count stay as they are.
    if (at_once) running->second.nudge->notify_one();
    co_return;
  }
  // The token is a child of the task group's token: cancelling the group stops this probe, while
  // cancelling the entry's token stops this probe alone.
  ProbeEntry entry{probes_->next_id++, pause_tasks_.token().child(), std::make_shared<async::Notify>()};
  // The token and the nudge are copied out because the entry is moved into the table below; the
  // probe and the table must share the same ones for cancel and nudge to reach it.
  const async::CancellationToken token = entry.token;
  const std::shared_ptr<async::Notify> nudge = entry.nudge;
  // Stored as a permit: the first attempt comes at once.
  if (at_once) nudge->notify_one();
  probes_->by_session.emplace(session_id, std::move(entry));
  // Two devices that lost each other at once probe on the same clock; were
  // both to dial at the same instant, each new connection would replace the
  // other and both would end. The device with the larger id gives the other
  // half an interval's start, then finds its session already there.
  const bool second = parts_.sessions->identity().device_id > peer.id;
  ProbeRun run{weak_from_this(),
               pause_timing_,
               probes_,
               registry_->live_transfers(),
               parts_.sessions,
               session_id,
               std::move(peer),
               token,
               nudge,
               second};
  pause_tasks_.spawn(run_network_unstable_probe(std::move(run)));
}

// Removes the entry at once and does not wait for the coroutine to end. A new probe for the
// session may therefore start while the cancelled one is still unwinding.
boost::asio::awaitable<void> Control::cancel_network_unstable_probe(std::string session_id) {
  auto guard = co_await probes_->lock.lock();
  const auto found = probes_->by_session.find(session_id);
  if (found == probes_->by_session.end()) co_return;
  found->second.token.cancel();
  probes_->by_session.erase(found);
  logger()->debug("cancel_network_unstable_probe: probe aborted session_id={}", log::escape(session_id));
}

// Answers from the table, not from the coroutine. mark_resumed_network_unstable and a cancel drop
// the entry early, so false does not prove that the probe's coroutine has returned.
boost::asio::awaitable<bool> Control::network_unstable_probe_running(std::string session_id) const {
  auto guard = co_await probes_->lock.lock();
  co_return probes_->by_session.contains(session_id);
}

// Each round waits for the due time or a nudge, looks again at the transfers and the peer, and
// then stops, dials or resumes. A failed dial starts another round; the loop ends on success, when
// nothing is left to do, on cancel, or when Control is gone. The references below point into run,
// which lives in the coroutine frame.
boost::asio::awaitable<void> Control::run_network_unstable_probe(ProbeRun run) {
  const PauseTiming& timing = run.timing;
  const std::shared_ptr<Probes>& probes = run.probes;
  const std::string& session_id = run.session_id;
  const async::CancellationToken& token = run.token;
  recovery::RedialSchedule schedule(timing, run.second, std::chrono::steady_clock::now());
  for (;;) {
    if (run.control.expired()) co_return;  // the service has gone: so has what the probe was for
    const auto wait = schedule.next_attempt() - std::chrono::steady_clock::now();
    // An attempt that is already overdue gives a negative wait, which is raised to zero: due 40 ms
    // ago means wait 0 ms and dial now.
    const auto until =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait), std::chrono::milliseconds(0));
    // Woken by the time or by a nudge; either way the attempt is due now.
    (void)co_await async::with_cancel_and_timeout(token, run.nudge->notified(), until,
                                                  [] { return VarrowickError(error::Cancelled{}); });
    // The result of the wait was discarded, so the token is the only thing that tells a cancel
    // from a time-out or a nudge.
    if (token.is_cancelled()) co_return;  // aborted: whoever aborted it removed the entry

    // Checked again because the wait may have been long and the component may have been destroyed
    // during it.
    if (run.control.expired()) co_return;
    // Recomputed in each round, since transfers may have been cancelled, resumed or timed out
    // while the probe waited. Only contexts of this probe's own session count.
    bool waiting = false;
    for (const std::shared_ptr<Transfer>& ctx : co_await run.live.contexts()) {
      waiting = waiting || (ctx->session_id == session_id && recovery::waits_for_peer(ctx->state.load()));
    }
    // Looks for a session by peer, not by session id, so a connection the peer opened meanwhile is
    // noticed and this side does not dial a second one.
    const bool session_up = (co_await run.manager->find_session_by_peer(run.peer.id, "")).has_value();
    // Stop leaves without resuming and Dial must connect first; the remaining outcome skips both
    // branches and goes straight to on_session_back.
    const recovery::RedialStep step = recovery::next_step(waiting, session_up);
    if (step == recovery::RedialStep::Stop) {
      logger()->info(
          "Probe exiting: no PausedNetworkUnstable tasks left in session "
          "diag_tag=PROBE_EXIT_NO_PAUSED_TASKS session_id={}",
          log::escape(session_id));
      break;
    }
    if (step == recovery::RedialStep::Dial) {
      // The result is nested: the outer one fails on the time-out, the inner one carries connect's
      // own error. Both must hold a value before the peer counts as reached, and the order of the
      // test below keeps the inner one from being read after a time-out.
      auto connected = co_await async::with_timeout(run.manager->connect(run.peer), timing.probe_connect_timeout);
      // A cancel may have arrived during the dial. The probe must then not resume, even if the
      // connection came up.
      if (token.is_cancelled()) co_return;
      if (!connected || !*connected) {
        // The next attempt is scheduled from the end of this one, so a dial that used its whole
        // time-out does not make the following one due early.
        schedule.failed(std::chrono::steady_clock::now());
        if (!connected) {
          logger()->warn(
              "Probe TCP+TLS handshake timeout ({}s); will retry diag_tag=PROBE_TIMEOUT session_id={} "
              "consecutive_fails={}",
              timing.probe_connect_timeout.count() / 1000, log::escape(session_id), schedule.consecutive_fails());
        } else {
          logger()->warn(
              "Probe dial error; will retry diag_tag=PROBE_DIAL_ERROR session_id={} consecutive_fails={} "
              "err={}",
              log::escape(session_id), schedule.consecutive_fails(), connected->error().display());
        }
        continue;
      }
    }
    logger()->info("Probe succeeded; resuming diag_tag=PROBE_SUCCESS session_id={} consecutive_fails={}",
                   log::escape(session_id), schedule.consecutive_fails());
    // The strong reference lasts only for this call, which keeps Control alive while its member
    // coroutine runs.
    if (const std::shared_ptr<Control> control = run.control.lock()) co_await control->on_session_back(session_id);
    break;
  }
  {
    auto guard = co_await probes->lock.lock();
    const auto found = probes->by_session.find(session_id);
    // The entry may have been removed during on_session_back and a newer probe registered under
    // the same session. Comparing tokens makes sure that this probe erases only its own entry.
    if (found != probes->by_session.end() && found->second.token == token) probes->by_session.erase(found);
  }
}

// Tells the peer first and makes the local transfers Active afterwards, so the RESUME is attempted
// before they are released here. Besides the transfers still paused, it names those that finished
// during the pause.
boost::asio::awaitable<void> Control::mark_resumed_network_unstable(std::string session_id) {
  const std::vector<std::shared_ptr<Transfer>> paused =
      co_await collect_session_transfers(session_id, is_paused_network_unstable);
  // What the pause reached and what finished on this side meanwhile (a send
  // whose every chunk was acknowledged): the peer's side of it is still
  // paused, holding the whole file, and hears the resume too.
  std::vector<std::shared_ptr<Transfer>> reached;
  {
    std::lock_guard lock(recovery_->mutex);
    if (auto found = recovery_->pause_reach.find(session_id); found != recovery_->pause_reach.end()) {
      // The list is taken out of the map as a whole, so a concurrent call cannot announce the same
      // contexts. What could not be told is put back further down.
      reached = std::move(found->second);
      recovery_->pause_reach.erase(found);
    }
  }
  std::vector<std::string> finished;
  for (const std::shared_ptr<Transfer>& ctx : reached) {
    // Contexts still paused are already covered by the first list; the next check drops repeats
    // from contexts reached by more than one pause.
    if (std::find(paused.begin(), paused.end(), ctx) != paused.end()) continue;
    if (std::find(finished.begin(), finished.end(), ctx->task_id) != finished.end()) continue;
    // The pointer comparison matters: if the task id now belongs to another context, this one is
    // no longer live even though the lookup finds something.
    if (finished_while_paused(*ctx, co_await registry_->find_transfer(ctx->task_id) == ctx)) {
      finished.push_back(ctx->task_id);
    }
  }
  // With nothing to resume or announce, neither a RESUME nor a wait for a slot is needed. Reached
  // contexts that ended in another way, a cancel for example, are simply forgotten here.
  if (paused.empty() && finished.empty()) co_return;
  {
    auto guard = co_await probes_->lock.lock();
    // The entry is erased without cancelling its token, because this call may be running inside
    // that very probe by way of on_session_back.
    probes_->by_session.erase(session_id);
  }

  const std::chrono::milliseconds wait = pause_timing().writable_slot_wait;
  // A time-out here only logs. The transfers are resumed either way, as the wait merely gives the
  // sends a better start.
  if (!co_await wait_for_writable_session(session_id, wait)) {
    logger()->warn(
        "mark_resumed_network_unstable: no writable pool slot within 2s — resuming anyway (probe "
        "confirmed connectivity) session_id={} paused_count={}",
        log::escape(session_id), paused.size());
  }
  // If A and B are still paused and C finished meanwhile, one RESUME carries A, B, C.
  std::vector<std::string> ids;
  for (const auto& ctx : paused) ids.push_back(ctx->task_id);
  ids.insert(ids.end(), finished.begin(), finished.end());
  ResumePayload payload{std::move(ids)};
  if (auto frame = envelope::encode_resume(payload)) {
    const ControlSend sent = co_await send_control_frame(session_id, std::move(*frame));
    // Only the finished contexts are put back, because the paused ones go on below whether or not
    // the frame got out. They are appended, since a new pause may have added entries for this
    // session while this coroutine was suspended.
    if (sent != ControlSend::Sent) {
      // Still to be told: kept for the resume on the next session.
      std::lock_guard lock(recovery_->mutex);
      auto& kept = recovery_->pause_reach[session_id];
      for (const auto& ctx : reached) {
        if (std::find(finished.begin(), finished.end(), ctx->task_id) != finished.end()) kept.push_back(ctx);
      }
    }
    if (sent == ControlSend::NoSession) {
      logger()->warn(
          "mark_resumed_network_unstable: session not in registry — RESUME envelope skipped, lifecycle "
          "layer must redial session_id={} paused_count={}",
          log::escape(session_id), paused.size());
    } else if (sent == ControlSend::Failed) {
      logger()->warn(
          "RESUME(NetworkUnstable) envelope flush failed/timed out — peer will detect via inbound chunk "
          "traffic session_id={}",
          log::escape(session_id));
    }
  }
  for (const auto& ctx : paused) {
    // The waits above give a cancel or a sweeper time to end the transfer. A refused transition
    // leaves the pause row and the status to whoever changed the state.
    if (!ctx->state.try_resume_to_active()) continue;
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      auto deleted = parts_.db->delete_pause_metadata(ctx->message_id);
      if (!deleted) {
        logger()->warn("mark_resumed_network_unstable: delete_pause_metadata failed task_id={} err={}",
                       log::escape(ctx->task_id), deleted.error().display());
      }
      write_state_status(*ctx);
    });
  }
  // Clears the redials of the outage just survived, so they cannot count toward a new pause.
  mass_redial_.reset(session_id);
  logger()->info(
      "Probe success; resumed {} tasks from paused_network_unstable "
      "diag_tag=PAUSED_NETWORK_UNSTABLE_RESUMED session_id={} task_count={} finished_while_paused={}",
      paused.size(), log::escape(session_id), paused.size(), finished.size());
}

boost::asio::awaitable<Result<SweepSummary>> Control::sweep_network_unstable_timeouts() {
  // With the limit at 30 minutes, a pause that began 31 minutes ago lies before the cutoff and
  // expires, while one of 29 minutes stays.
  const std::int64_t cutoff = cutoff_before(std::max<std::int64_t>(wall_now_ms(), 0), NETWORK_UNSTABLE_PAUSE_LIMIT_MS);
  auto rows =
      co_await async::run_blocking(parts_.executors.blocking, [&] { return parts_.db->list_all_paused_messages(); });
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  SweepSummary summary;
  for (const PausedMessageRow& row : *rows) {
    ++summary.scanned;
    if (row.status != MessageStatus::PausedNetworkUnstable || row.paused_at >= cutoff) continue;
    // The live context is ended before its stored row is settled. A row without a live context,
    // left by an earlier run for instance, needs only the database part.
    const std::shared_ptr<Transfer> ctx = co_await find_transfer_of_message(*registry_, row.message_id);
    if (ctx) {
      (void)end_transfer(*ctx, TerminalReason::NetworkUnstableTimeout,
                         "sweep_network_unstable_timeouts network-unstable pause expired",
                         {.even_paused = true, .fire_anyway = true});
      co_await cancel_network_unstable_probe(row.session_id);
    }
    // The delete comes first, and a failure stops there: pause row and status stay as they were,
    // so a later pass can try again. Unlike the 24 h sweeper, this one also emits an event with
    // the new status.
    const bool expired = co_await async::run_blocking(parts_.executors.blocking, [&] {
      auto deleted = parts_.db->delete_pause_metadata(row.message_id);
      if (!deleted) {
        logger()->warn("sweep_network_unstable_timeouts: delete_pause_metadata failed message_id={} error={}",
                       log::escape(row.message_id), deleted.error().display());
        return false;
      }
      TransferRegistry::update_status_and_emit(
          *parts_.db, parts_.events,
          {.message_id = row.message_id, .session_id = row.session_id, .status = MessageStatus::Interrupted});
      return true;
    });
    // The conditional yields one of the two counters itself, so exactly one is incremented per
    // expired row.
    ++(expired ? summary.expired : summary.errors);
  }
  co_return summary;
}

// There is no filter on the status, so a network-unstable row older than this limit is ended here
// too.
boost::asio::awaitable<Result<SweepSummary>> Control::sweep_paused_timeouts() {
  const std::int64_t cutoff = cutoff_before(std::max<std::int64_t>(wall_now_ms(), 0), PAUSE_LIMIT_MS);
  auto rows =
      co_await async::run_blocking(parts_.executors.blocking, [&] { return parts_.db->list_all_paused_messages(); });
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  SweepSummary summary;
  for (const PausedMessageRow& row : *rows) {
    ++summary.scanned;
    if (row.paused_at >= cutoff) continue;
    const std::shared_ptr<Transfer> ctx = co_await find_transfer_of_message(*registry_, row.message_id);
    if (ctx) {
      (void)end_transfer(*ctx, TerminalReason::PauseTimeout, "sweep_paused_timeouts 24h pause timeout",
                         {.even_paused = true, .fire_anyway = true});
    }
    // A row counts as expired only when both the delete and the status write succeed; a failure of
    // either is counted as an error.
    const bool expired = co_await async::run_blocking(parts_.executors.blocking, [&] {
      auto deleted = parts_.db->delete_pause_metadata(row.message_id);
      if (!deleted) {
        logger()->warn("sweep_paused_timeouts: delete_pause_metadata failed message_id={} error={}",
                       log::escape(row.message_id), deleted.error().display());
        return false;
      }
      auto updated =
          TransferRegistry::store_status_without_event(*parts_.db, row.message_id, MessageStatus::Interrupted);
      if (!updated) {
        logger()->warn("sweep_paused_timeouts: status write failed message_id={} error={}", log::escape(row.message_id),
                       updated.error().display());
        return false;
      }
      return true;
    });
    ++(expired ? summary.expired : summary.errors);
  }
  co_return summary;
}

// Settles the stored rows first, then the live contexts behind them, and only then looks for
// peers. That order keeps a transfer ended here from still counting as waiting and starting a
// probe.
boost::asio::awaitable<Result<RecoverySummary>> Control::recover_paused_tasks() {
  auto rows =
      co_await async::run_blocking(parts_.executors.blocking, [&] { return parts_.db->list_all_paused_messages(); });
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  const std::int64_t now = std::max<std::int64_t>(wall_now_ms(), 0);
  RecoverySummary summary;
  summary.scanned = rows->size();
  std::vector<std::string> ended;  // message ids of the rows turned `Interrupted`
  // The whole pass over the rows is one hop to the blocking pool. It fills summary and ended by
  // reference while this coroutine is suspended, so no lock is needed.
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    for (const PausedMessageRow& row : *rows) {
      // These rows are ended whatever their age, unlike the other pauses, which are kept until
      // they pass the limit.
      if (row.status == MessageStatus::PausedNetworkUnstable) {
        logger()->info(
            "Cold-start: paused_network_unstable row → interrupted (probe is dead post-restart) "
            "diag_tag=RECOVER_NETWORK_UNSTABLE_TO_INTERRUPTED message_id={} paused_at_ms={}",
            log::escape(row.message_id), row.paused_at);
        (void)parts_.db->delete_pause_metadata(row.message_id);
        (void)TransferRegistry::store_status_without_event(*parts_.db, row.message_id, MessageStatus::Interrupted);
        ++summary.expired;
        ended.push_back(row.message_id);
        continue;
      }
      // Guards the subtraction against overflow. With now = 1000 and paused_at = 400 the age is
      // 600; a paused_at in the future gives a negative age and so counts as a young pause.
      const std::int64_t age = row.paused_at > 0 && now < std::numeric_limits<std::int64_t>::min() + row.paused_at
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : now - row.paused_at;
      // An age of exactly the limit is still pending, which agrees with sweep_paused_timeouts,
      // where a paused_at equal to the cutoff is kept.
      if (age <= PAUSE_LIMIT_MS) {
        ++summary.pending_resume;
        continue;
      }
      if (auto deleted = parts_.db->delete_pause_metadata(row.message_id); !deleted) {
        logger()->warn("recover_paused_tasks: delete_pause_metadata failed; counting as error message_id={} error={}",
                       log::escape(row.message_id), deleted.error().display());
        ++summary.errors;
        continue;
      }
      if (auto updated =
              TransferRegistry::store_status_without_event(*parts_.db, row.message_id, MessageStatus::Interrupted);
          !updated) {
        logger()->warn("recover_paused_tasks: status write failed; counting as error message_id={} error={}",
                       log::escape(row.message_id), updated.error().display());
        ++summary.errors;
        continue;
      }
      ++summary.expired;
      ended.push_back(row.message_id);
    }
  });

  // A live context whose row was just ended must end too, or it would run on
  // (or sit paused, with its probe) behind a row that says `Interrupted`.
  for (const std::string& message_id : ended) {
    const std::shared_ptr<Transfer> ctx = co_await find_transfer_of_message(*registry_, message_id);
    if (!ctx) continue;
    // Read before end_transfer, which would replace the paused state that decides both the reason
    // and whether a probe has to be stopped.
    const bool network_unstable = ctx->state.load().kind == State::Kind::PausedNetworkUnstable;
    const TerminalReason reason =
        network_unstable ? TerminalReason::NetworkUnstableTimeout : TerminalReason::PauseTimeout;
    if (!end_transfer(*ctx, reason, "recover_paused_tasks stale pause recovered", {.even_paused = true})) continue;
    if (network_unstable) co_await cancel_network_unstable_probe(ctx->session_id);
  }

  logger()->info("recover_paused_tasks complete scanned={} expired={} pending_resume={} errors={}", summary.scanned,
                 summary.expired, summary.pending_resume, summary.errors);
  // What is still paused (after a wake: the pauses of the sleep) waits for
  // peers that may have gone meanwhile.
  co_await bring_back_waiting_peers();
  co_return summary;
}

// The component must already be owned by a shared_ptr: otherwise weak_from_this is empty and both
// loops end at their first check.
void Control::start_pause_sweepers() {
  std::call_once(pause_sweepers_started_, [this] {
    pause_tasks_.spawn(run_sweeper_loop(weak_from_this(), pause_timing_.pause_sweep_interval, false));
    pause_tasks_.spawn(run_sweeper_loop(weak_from_this(), pause_timing_.network_unstable_sweep_interval, true));
  });
}

// Sleeps before sweeping, so the first pass comes one interval after the start. The strong
// reference is taken after the sleep and released at the end of the round, so a sleeping loop does
// not keep Control alive.
boost::asio::awaitable<void> Control::run_sweeper_loop(std::weak_ptr<Control> weak, std::chrono::milliseconds interval,
                                                       bool network_unstable) {
  const std::string_view name = network_unstable ? "network-unstable sweeper" : "pause sweeper";
  for (;;) {
    if (weak.expired()) co_return;
    co_await async::sleep_for(interval);
    const std::shared_ptr<Control> control = weak.lock();
    if (!control) co_return;
    auto swept = network_unstable ? co_await control->sweep_network_unstable_timeouts()
                                  : co_await control->sweep_paused_timeouts();
    // A failed pass is logged and the loop carries on with the next interval. Passes that changed
    // nothing are not logged.
    if (!swept) {
      logger()->warn("{} iteration failed error={}", name, swept.error().display());
    } else if (swept->expired > 0 || swept->errors > 0) {
      logger()->info("{} iteration completed scanned={} expired={} errors={}", name, swept->scanned, swept->expired,
                     swept->errors);
    }
  }
}

}  // namespace varrowick
