#pragma once
// The fault harness's pure parts, shared by its test and bench/fault_harness:
// a schedule of faults drawn from a seed, the rule of which action a file
// card offers its user, and the checks of a finished run's status history
// and bytes on the wire. Nothing here touches a process or the network
// (fault_run.hpp does).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varrowick::test {

enum class FaultKind {
  LinkDown,     // ip link set down on the veth pair
  SilentLoss,   // netem loss 100 %: the link stays up, nothing gets through
  Freeze,       // SIGSTOP, then SIGCONT, of one node
  KillRestart,  // SIGKILL of one node, started again on its data directory
  UserPause,    // mark_paused_local, then the card's Resume
  Sleep,        // system_sleep pause of every session, then recover_paused_tasks
};

enum class Side { A, B };  // the node in namespace a (the dialler) or b

struct Fault {
  FaultKind kind = FaultKind::LinkDown;
  Side side = Side::A;  // whose process, pause or sleep; unused for link faults
  // The wait before the fault, from the end of the one before (the first:
  // from the moment the receiver took its first bytes).
  std::chrono::milliseconds after{0};
  std::chrono::milliseconds duration{0};  // down, frozen, dead, paused or asleep
};

struct Schedule {
  std::uint64_t seed = 0;
  bool folder = false;  // a folder, else one file
  bool a_sends = true;  // A sends to B, else B to A
  std::vector<Fault> faults;
};

struct Bounds {
  std::chrono::milliseconds min, max;
};

// Real-world durations; a run with the service's test timings scales them
// (fault_run.hpp).
struct ScheduleBounds {
  std::size_t min_faults = 1;
  std::size_t max_faults = 4;
  Bounds after{std::chrono::milliseconds(0), std::chrono::milliseconds(10'000)};
  Bounds link{std::chrono::milliseconds(1'000), std::chrono::milliseconds(150'000)};
  Bounds freeze{std::chrono::milliseconds(1'000), std::chrono::milliseconds(120'000)};
  Bounds dead{std::chrono::milliseconds(1'000), std::chrono::milliseconds(30'000)};
  Bounds pause{std::chrono::milliseconds(1'000), std::chrono::milliseconds(120'000)};
  Bounds sleep{std::chrono::milliseconds(1'000), std::chrono::milliseconds(150'000)};
};

// The same seed gives the same schedule on every machine (a 64-bit
// Mersenne Twister and draws of its own, no library distribution).
[[nodiscard]] Schedule make_schedule(std::uint64_t seed, const ScheduleBounds& bounds = {});
[[nodiscard]] const Bounds& bounds_of(const ScheduleBounds& bounds, FaultKind kind);

[[nodiscard]] std::string_view kind_name(FaultKind kind);
[[nodiscard]] std::string describe(const Fault& fault);
// One line: seed, payload, direction and every fault, for replay.
[[nodiscard]] std::string describe(const Schedule& schedule);

// --- what the window offers ----------------------------------------------------------

enum class CardAction {
  None,    // nothing the harness presses (Cancel is never pressed)
  Accept,  // an incoming offer not answered yet: respond_to_file
  Resume,  // a local pause: mark_resumed_local
  Retry,   // an outgoing transfer that ended short: retry_transfer
};

// The card's action for a row in `status` on the sending (`outgoing`) or
// the receiving side: the page's rule, with Resume on a local pause.
[[nodiscard]] CardAction card_action(std::string_view status, bool outgoing);

// --- checks --------------------------------------------------------------------------

// A status a row was announced in, at a time on the run's clock.
struct StatusSeen {
  std::chrono::milliseconds at{0};
  std::string status;
};

// What the harness did that may move a row: its retries of the task and
// the times it paused the row's node (a user's pause or a sleep).
struct UserActs {
  std::vector<std::chrono::milliseconds> retries;
  std::vector<std::chrono::milliseconds> local_pauses;
};

// Every way `history` (one row, oldest first) passed through a status the
// transfer was not in; empty when none. `who` names the row in the texts.
[[nodiscard]] std::vector<std::string> check_history(const std::vector<StatusSeen>& history, const UserActs& acts,
                                                     std::string_view who);

// The bytes a send may put on the wire: the payload with framing and TLS,
// and at every fault the chunks that may have been unacknowledged then.
struct WireAllowance {
  std::uint64_t payload = 0;
  std::size_t faults = 0;
  std::uint64_t chunk_bytes = 0;
  std::size_t slots = 0;
  std::size_t chunks_in_flight = 2;
  [[nodiscard]] std::uint64_t limit() const;
};
// A failure text when `wire` passes the allowance's limit.
[[nodiscard]] std::optional<std::string> check_wire(const WireAllowance& allowance, std::uint64_t wire);

}  // namespace varrowick::test
