#pragma once
// Receiving files. An offer is answered by `Receiver::respond_to_file`
// (service/receive/offer.cpp), which leaves an acceptance record in the
// offer's payload; only then may the peer's worker slots carry the file.
// Each incoming slot stream runs one loop (service/receive/slots.cpp) that
// reads the sender's BeginFile, finds or sets up the task's `RecvTaskState`
// (service/receive/task.cpp) and hands the file to the slot receiver of the
// transfer engine; once every chunk is acknowledged the file is made durable
// and renamed into place (service/receive/finish.cpp).
//
// Trust: a slot is authenticated as the peer device that opened it. A task
// is served on it only when the offer's conversation is with that very
// device and this device accepted the offer (or its folder); anything else
// is refused before a byte is written.
//
// A `RecvTaskState` is the view of one live receive-file context: plain
// copies of its names and paths plus the very shared objects of the
// context (manifest, chunk committer, token, progress sender, counters,
// slot-death list), so
// every slot of a file works on one set of them. Views are handed out as
// shared pointers and may be read from any task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.hpp"
#include "core/async/mutex.hpp"
#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/chunk_committer.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "core/transfer/progress.hpp"
#include "service/transfers/status.hpp"

namespace varrowick {

struct Transfer;

// The slot failures of one receive task (monotonic instants), shared by all
// its slots; guarded by `mutex`.
struct SlotDeaths {
  async::AsyncMutex mutex;
  std::vector<std::chrono::steady_clock::time_point> at;  // guarded by mutex
  // Those among them that came with a word from the peer (`api::died_silent`
  // says which did not); guarded by mutex.
  std::vector<std::chrono::steady_clock::time_point> spoken;
  // Set while the task waits in a network-unstable pause its slots' deaths
  // brought about (`Receiver::pause_recv_task_for_lost_link`); guarded by
  // mutex.
  bool paused_for_link = false;
};

struct RecvTaskState {
  std::string task_id;
  std::string file_name;                      // the offer's name; a folder child's path inside its folder
  std::string saved_name;                     // the name on disk
  std::string message_id;                     // the offer row (a folder child: its folder's)
  std::string session_id;                     // this side's conversation of the offer
  std::optional<std::string> parent_task_id;  // the receive folder of a child
  std::shared_ptr<ChunkManifest> manifest;
  std::filesystem::path partial_path;  // "<saved_name>.downloading"
  std::filesystem::path final_path;
  std::filesystem::path manifest_path;  // "<partial>.manifest"
  async::CancellationToken cancel;
  async::WatchSender<TransferProgress> progress_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> last_byte_advance_ms;
  std::shared_ptr<std::atomic<bool>> watchdog_interrupted;
  std::shared_ptr<SlotDeaths> slot_deaths;
  std::shared_ptr<parallel_transfer::ChunkCommitter> commits;  // the context's
  // The asking slot's share, when the set-up that made the receive's files
  // prepared it in the same trip; that slot takes it.
  std::optional<parallel_transfer::RecvShare> share = std::nullopt;
};

// What a slot's BeginFile asks of the receive set-up.
struct RecvTaskRequest {
  std::string task_id;
  std::optional<std::uint32_t> workers;  // the BeginFile's number of workers
  std::uint64_t chunk_size = 0;          // the BeginFile's; used for a new manifest when sane
  std::string peer_device_id;            // the authenticated device of the slot
  std::uint32_t worker_id = 0;           // the BeginFile's
  // Set by a slot: a set-up that fails on this device (its disk, its
  // descriptors, its history) ends the receive on that cause and tells the
  // peer, so that neither side waits on a file that cannot be set up.
  bool end_on_fault = false;
};

// Chunk sizes a new manifest takes from the sender; others fall back to
// this device's setting.
inline constexpr std::uint64_t RECV_MIN_CHUNK_SIZE = 1ULL << 20;
inline constexpr std::uint64_t RECV_MAX_CHUNK_SIZE = 16ULL << 20;
// Free space kept beyond an accepted offer's size.
inline constexpr std::uint64_t RECV_FREE_SPACE_MARGIN = 10'485'760;

namespace api {

// The view of a live receive-file context; none when it is Terminal or of
// another kind. `slot_deaths` is the task's list (never null).
[[nodiscard]] std::optional<RecvTaskState> recv_task_state_from_transfer(const Transfer& ctx,
                                                                         std::shared_ptr<SlotDeaths> slot_deaths);

// Bytes an unprivileged user may write on the volume of `dir` (or of its
// nearest existing ancestor); the largest u64 when it cannot be queried.
[[nodiscard]] std::uint64_t available_space_at(const std::filesystem::path& dir);

// Records one slot failure at `now` in a task's list, forgetting those more
// than the slot-death window before it; returns the failures left in the
// window (the task is interrupted at SLOT_DEATH_THRESHOLD).
[[nodiscard]] std::size_t count_slot_death(std::vector<std::chrono::steady_clock::time_point>& at,
                                           std::chrono::steady_clock::time_point now);

// True when a slot's connection died without a word from the peer: it timed
// out (keep-alive, retransmissions) or this device's stack gave it up or
// found no route to the peer. That is how a link that stops carrying looks
// from here; a slot whose peer ended, reset or garbled it had a working
// link under it.
[[nodiscard]] bool died_silent(const VarrowickError& error);

// Records one slot failure of a task at `now` (`silent` as `died_silent`
// says) and forgets those older than the slot-death window: the failures
// left in the window, and whether none of them came with a word from the
// peer.
struct SlotDeathCount {
  std::size_t deaths = 0;
  bool all_silent = false;
};
[[nodiscard]] SlotDeathCount count_slot_death(SlotDeaths& deaths, std::chrono::steady_clock::time_point now,
                                              bool silent);

// The code a receive ends on when it failed on a fault of this device: its
// disk refused the data (full, read-only, access refused, an I/O error) or
// it ran out of descriptors. None for a failure of the link or the peer,
// which the slot-death quorum judges.
[[nodiscard]] std::optional<std::string> local_fault_code(const VarrowickError& error);

// An offer of `size` bytes fits when `available` holds it plus
// RECV_FREE_SPACE_MARGIN; else InsufficientDiskSpace.
[[nodiscard]] Result<void> check_free_space(std::uint64_t size, std::uint64_t available);

}  // namespace api
}  // namespace varrowick
