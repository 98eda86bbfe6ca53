#pragma once
// The sending side of a conversation: texts, single-file offers, the start
// of an accepted single-file send and its stall watchdog.
//
// Rule shared by every outgoing item: the envelope is written to the peer
// first and the local history only after that write succeeded, so a failed
// write leaves nothing behind. The members are `Sender`'s
// (service/send/sender.hpp); their definitions are in service/send/offer.cpp,
// service/send/file.cpp and service/send/watchdog.cpp.
//
// A single accepted file runs as two tasks of the send task group: the send
// task (the engine call and the mapping of its error) and the watchdog,
// which forwards progress, detects stalls and settles the final status,
// the sender intent and the context. They share the context's cancellation
// token and one progress watch channel; the engine holds its sending end,
// so the channel closing tells the watchdog the engine call is over.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/transfer/progress.hpp"

namespace varrowick {

// The longest text message, in UTF-8 bytes.
inline constexpr std::size_t MAX_TEXT_BYTES = 20'000;

// No byte of progress for this long: one "stalled" warning.
inline constexpr std::uint64_t STALL_TIMEOUT_MS = 60'000;
// No byte of progress for this long: the send is cancelled and ends
// `Interrupted` with "STALL_TIMEOUT".
inline constexpr std::uint64_t STALL_TIMEOUT_HARD_MS = 120'000;

// The limits one single-file watchdog works with. The product uses the
// constants above and the system's clock; tests shorten them, or put a fake
// clock in its place.
struct SendStallLimits {
  std::uint64_t soft_ms = STALL_TIMEOUT_MS;
  std::uint64_t hard_ms = STALL_TIMEOUT_HARD_MS;
  std::shared_ptr<async::WatchClock> clock = nullptr;  // null: the system clock
  // How long one pass of the watchdog waits before it looks for a stall:
  // a quarter of the soft limit, at least 100 ms.
  [[nodiscard]] std::chrono::milliseconds tick() const;
};

// The stall rule of one single-file send, fed at every look of its
// watchdog. Only time in which the context runs counts, and only an
// acknowledged byte starts the count again: a pause stops the count and a
// resume goes on from where it stood. So a receiver that takes the file and
// never acknowledges a byte cannot keep the send alive through the
// network-unstable pauses and resumes its silence brings about.
class SendStallCheck {
 public:
  enum class Verdict : std::uint8_t {
    None,
    Warn,    // the soft limit was reached: once per stall
    GiveUp,  // the hard limit was reached (at every look from then on)
  };
  SendStallCheck(const SendStallLimits& limits, std::chrono::steady_clock::time_point start);
  // A byte was acknowledged at `now`: no stall.
  void advanced(std::chrono::steady_clock::time_point now);
  // A look at `now`; `running`: the context is Active now. The time since
  // the previous look counts when the context was Active at that look.
  [[nodiscard]] Verdict look(std::chrono::steady_clock::time_point now, bool running);
  // The running time counted since the last acknowledged byte.
  [[nodiscard]] std::uint64_t stalled_ms() const { return static_cast<std::uint64_t>(stalled_.count()); }

 private:
  std::chrono::milliseconds soft_;
  std::chrono::milliseconds hard_;
  std::chrono::steady_clock::time_point last_look_;
  bool running_ = true;
  std::chrono::milliseconds stalled_{0};
  bool warned_ = false;
};

// What handling an acceptance did.
enum class FileAcceptOutcome {
  Started,  // the send (or a folder hand-off) was started
  Queued,   // at the admission limit: queued, the context stays Pending
  Skipped,  // no context, not Pending any more, or not a send
};

// Milliseconds since the Unix epoch; 0 for none or a time before 1970.
[[nodiscard]] std::uint64_t system_time_to_unix_ms(std::optional<SystemTime> time);

// The progress a single file starts from: its chunk count (an empty file is
// one chunk) and the bytes delivered by an earlier attempt, cut to the file
// size. `chunk_size` is never 0.
[[nodiscard]] TransferProgress initial_file_progress(std::string task_id, std::uint64_t file_size,
                                                     std::uint64_t chunk_size, std::uint64_t delivered_bytes);

}  // namespace varrowick
