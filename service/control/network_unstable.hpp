#pragma once
// Unstable links and stale pauses.
//
// When the worker slots of one session keep being redialled at nearly the
// same time, the link itself is failing rather than one slot: the service
// pauses the session's running transfers (`PausedNetworkUnstable`), tells
// the peer, and runs one probe per session that dials the peer until a
// connect works again, then resumes them. `MassRedialDetector` decides when
// redials amount to that; the event bridge feeds it one call per redial.
//
// Pauses must not last for ever: two sweepers end network-unstable pauses
// after 30 minutes and any pause after 24 hours, and a recovery pass over the
// stored pause rows (on wake from sleep, or on request) settles what an
// earlier run or a long sleep left behind.
//
// Threads: the detector is behind a plain mutex held for one call and may be
// called from any thread. The summaries are plain values.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace varrowick {

class MassRedialDetector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A redial older than this no longer counts (one exactly this old does).
  static constexpr std::chrono::seconds REDIAL_WINDOW{5};
  // Distinct slots redialled within the window that make a burst.
  static constexpr std::size_t BURST_SLOTS = 4;
  // A burst is recorded only this long after the previous one.
  static constexpr std::chrono::seconds BURST_SPACING{5};
  // A burst older than this no longer counts.
  static constexpr std::chrono::seconds BURST_WINDOW{60};
  // Bursts within the window that fire the detector.
  static constexpr std::size_t BURSTS_TO_FIRE = 2;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit MassRedialDetector(Clock clock = {});

  // Records one redial of slot `slot_index` of the session; true when the
  // session's redials now amount to an unstable link. Nothing is cleared
  // when it fires: later bursts fire again until `reset`.
  [[nodiscard]] bool record_redial(std::string_view session_id, std::uint8_t slot_index);
  // Forgets the session's redials and bursts.
  void reset(std::string_view session_id);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::deque<std::pair<std::uint8_t, TimePoint>> recent_redials;
    std::deque<TimePoint> bursts;
  };

  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;  // guarded by mutex_
};

// What one sweep did.
struct SweepSummary {
  std::uint64_t scanned = 0;
  std::uint64_t expired = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const SweepSummary&, const SweepSummary&) = default;
};

// What one recovery pass did.
struct RecoverySummary {
  std::uint64_t scanned = 0;
  std::uint64_t expired = 0;
  std::uint64_t pending_resume = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const RecoverySummary&, const RecoverySummary&) = default;
};

// Limits and cadences of the network-unstable machinery and the sweepers.
// The defaults are the product's; tests shorten the probe's waits and give a
// wall clock of their own.
struct PauseTiming {
  // Unix milliseconds now; empty: the system clock.
  std::function<std::int64_t()> wall_clock_ms;
  std::chrono::milliseconds probe_interval{30'000};
  std::chrono::milliseconds probe_interval_after_failures{60'000};
  std::uint8_t probe_failures_before_backoff = 3;
  std::chrono::milliseconds probe_connect_timeout{10'000};
  std::chrono::milliseconds writable_slot_wait{2'000};
  std::chrono::milliseconds control_write_timeout{500};
  std::chrono::milliseconds network_unstable_sweep_interval{60'000};
  std::chrono::milliseconds pause_sweep_interval{300'000};
};

// Pauses older than these end.
inline constexpr std::int64_t NETWORK_UNSTABLE_PAUSE_LIMIT_MS = 1'800'000;  // 30 minutes
inline constexpr std::int64_t PAUSE_LIMIT_MS = 86'400'000;                  // 24 hours

}  // namespace varrowick
