// The owner's decisions (see recovery.hpp).

#include "service/control/recovery.hpp"

namespace varrowick::recovery {

bool waits_for_peer(const State& state) { return state.is_paused(); }

RedialSchedule::RedialSchedule(const PauseTiming& timing, bool second, TimePoint started)
    : interval_(timing.probe_interval),
      interval_after_failures_(timing.probe_interval_after_failures),
      failures_before_backoff_(timing.probe_failures_before_backoff),
      next_(started + timing.probe_interval + (second ? timing.probe_interval / 2 : std::chrono::milliseconds(0))) {}

void RedialSchedule::failed(TimePoint now) {
  if (consecutive_fails_ < 255) ++consecutive_fails_;
  next_ = now + (consecutive_fails_ < failures_before_backoff_ ? interval_ : interval_after_failures_);
}

RedialStep next_step(bool transfers_wait, bool session_up) {
  if (!transfers_wait) return RedialStep::Stop;
  return session_up ? RedialStep::SessionBack : RedialStep::Dial;
}

PeerPauseVerdict settle_peer_pause(std::optional<std::string_view> peer_status, bool paused_before_session) {
  if (!paused_before_session) return PeerPauseVerdict::Keep;
  if (peer_status == "paused_local" || peer_status == "paused_network_unstable") return PeerPauseVerdict::Keep;
  // Running ("transferring": its RESUME was lost with the link), waiting for
  // this side ("paused_peer": each waits for the other), or holding nothing.
  return PeerPauseVerdict::Lift;
}

}  // namespace varrowick::recovery
