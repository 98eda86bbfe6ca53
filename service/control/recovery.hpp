#pragma once
// Bringing a lost peer back: the decisions of the one owner that looks for a
// peer while this device holds transfers with it that wait for it, as plain
// code over values (the probe in network_unstable.cpp does the I/O around
// them, as the receive slots do around recv_idle).
//
// A transfer waits for its peer while it is paused, whoever paused it: this
// side's user or its sleep (PausedLocal), the peer (PausedPeer), the network
// or a link that went quiet (PausedNetworkUnstable). While any does and no
// session with the peer exists, the owner dials the peer on a schedule: a
// first attempt one interval after it started (half an interval later on
// the device with the larger id, so that two devices that lost each other at
// once do not dial at the same instant and replace each other's new
// session), then one interval after each failure, a longer one once the
// failures run on. It stops once nothing waits (resumed, cancelled, or ended
// by its pause's own time limit) and hands over once a session is back.
//
// On the new session each side tells the other where its live transfers
// stand ("task_state_announce", its "live_tasks"); a transfer this side
// holds paused only because the peer asked (`PausedPeer`) is lifted unless
// the peer still holds a pause of its own (`settle_peer_pause`).
//
// Pure functions and a plain value type; callable from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/control/network_unstable.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick::recovery {

// True for the states that keep the owner looking for the peer.
[[nodiscard]] bool waits_for_peer(const State& state);

// When the owner dials next. Starts at the owner's start; the caller passes
// the time of each failed attempt (any clock: tests pass their own).
class RedialSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `second`: this device yields the first attempt to the peer (its id is
  // the larger of the two).
  RedialSchedule(const PauseTiming& timing, bool second, TimePoint started);

  [[nodiscard]] TimePoint next_attempt() const noexcept { return next_; }
  // A dial that failed at `now` (errors and time-outs alike).
  void failed(TimePoint now);
  [[nodiscard]] std::uint8_t consecutive_fails() const noexcept { return consecutive_fails_; }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds interval_after_failures_;
  std::uint8_t failures_before_backoff_;
  std::uint8_t consecutive_fails_ = 0;
  TimePoint next_;
};

// What the owner does when an attempt is due.
enum class RedialStep : std::uint8_t {
  Stop,         // nothing with the peer waits any more
  SessionBack,  // a session with the peer is registered: resume on it
  Dial,         // dial the peer
};
[[nodiscard]] RedialStep next_step(bool transfers_wait, bool session_up);

// A transfer this side holds `PausedPeer` when the peer's announcement on a
// new session arrives.
enum class PeerPauseVerdict : std::uint8_t {
  Keep,  // the peer still holds a pause of its own: its resume will come
  Lift,  // nobody holds the pause any more: go on as after a RESUME
};
// `peer_status`: the peer's live status of the task as announced
// ("transferring", "paused_local", "paused_peer", "paused_network_unstable"),
// none when the peer holds no live transfer of it (finished, ended, or
// forgotten). `paused_before_session`: the pause is older than the session
// the announcement came on (a PAUSE on that session may be newer than the
// announcement, so it stands).
[[nodiscard]] PeerPauseVerdict settle_peer_pause(std::optional<std::string_view> peer_status,
                                                 bool paused_before_session);

}  // namespace varrowick::recovery
