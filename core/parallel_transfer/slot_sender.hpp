#pragma once
// The sending end of one worker slot for one file: the slot file protocol
// and its chunk step.
//
//   sender                                   receiver
//   BeginFile (0x10) ----------------------->
//           <------------------------------- WorkerAssignment, or EndFile ok=false
//   for each assigned chunk:
//     WorkerChunkMeta (25 bytes) ----------->
//     chunk data --------------------------->
//           <------------------------------- ChunkAck (in chunk order)
//   EndFile (0x11, ok=true) ---------------->
//
// The receiver owns the chunk manifest: the sender checks its assignment
// (task id, file size, indices, no duplicates) and takes every offset and
// length from the assignment's chunk size, which may differ from its own.
//
// Every frame is raced against the transfer's token (polled first) and a
// deadline. Up to `chunks_in_flight` chunks are on the wire at once: the
// next chunk is written before the oldest one's ack is read, so it crosses
// the network while the receiver makes the last one durable, and the acks
// come back in the order the chunks went out. A receiver that answers each
// chunk before it reads the next is served the same way (the next chunk
// waits in the connection's buffers). The call allocates one aligned buffer
// as long as its longest chunk (rounded up for direct reads) and reuses it
// for every chunk: a chunk is read into it on the blocking pool (direct I/O
// where the volume allows it, see source_file.hpp) and written from it as
// one data frame, without a copy of its own; once the frame is written the
// buffer is free for the next chunk, whose ack need not have come. What
// follows an attempt that did not end in a positive ack is chunk_policy.hpp's
// decision: a failed chunk is tried again on the same stream only when no
// byte of the attempt reached the stream (the file read failed
// transiently); after any stream failure the error goes back to the slot
// worker, which closes the stream and has the slot redialled, because a
// cut-off frame leaves the two ends out of step.
// When the file fails or stops with chunks still on the wire behind the
// failed one, their acks are read first wherever the stream is still in step
// (after a nack, or between chunks), so the slot stays usable; what was not
// acknowledged is taken back out of the counters.
//
// EndFile ok=true is written only once every index of this call's
// assignment has had its positive ack on this stream, and both come from
// this conversation: the slot worker's ping before the BeginFile reads the
// first frame after whatever an earlier file left (a stale ack or pong fails
// it), the receiver answers the BeginFile with exactly one frame, and each
// ack is checked against its chunk's index. A stop between chunks (a cancel,
// the owner's hold) always ends with EndFile ok=false, so a resumed file's
// next call starts a conversation of its own and sends its whole new share.
//
// Threading: one call per slot and file, on that slot's task (its own
// strand); the slots of one file share only the counters (atomics), the
// progress sender (its own lock) and the token.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/timeout.hpp"
#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"
#include "core/parallel_transfer/chunk_policy.hpp"
#include "core/parallel_transfer/records.hpp"
#include "core/session/frame.hpp"
#include "core/transfer/progress.hpp"

namespace varrowick::parallel_transfer {

namespace asio = boost::asio;
using async::Duration;

// Piece size of a data frame write; progress is published after each piece.
// Each publication wakes the progress watchers (the send's stall watchdog
// with its timers): at 256 KiB a file at 1 GB/s publishes some 4,000 times
// a second, where the window shows 20, and one at 1 MB/s still moves four
// times a second.
inline constexpr std::size_t DATA_PROGRESS_STEP = 262'144;
// Chunks a slot writes before it waits for the oldest one's ack: the next
// chunk crosses the network while the receiver makes the last one durable.
inline constexpr std::size_t CHUNKS_IN_FLIGHT = 2;
// Attempts at one chunk: the first plus one per back-off step.
inline constexpr std::size_t CHUNK_RETRY_STEPS = 3;

// The bounds of the slot protocol. Tests shorten them; the product uses the
// defaults.
struct SlotSendConfig {
  Duration frame_io_timeout = FRAME_IO_TIMEOUT;
  Duration ack_drain_timeout = ACK_DRAIN_TIMEOUT;
  Duration pre_send_ping_timeout = PRE_SEND_PING_TIMEOUT;
  // Wait before the 2nd, 3rd and 4th attempt at one chunk.
  std::array<Duration, CHUNK_RETRY_STEPS> chunk_retry_backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                              std::chrono::seconds(4)};
  std::size_t data_progress_step = DATA_PROGRESS_STEP;
  // Chunks written ahead of their acks (0 counts as 1).
  std::size_t chunks_in_flight = CHUNKS_IN_FLIGHT;
};

// The progress counters of one file, shared by all its slots. `bytes_sent`
// rises while data is written and falls back by a failed attempt's bytes;
// what is published only ever rises, except once: when every slot of the
// call has its assignment.
//
// They start from the caller's count (for a resumed file, what an earlier
// attempt published, which included the data of chunks in flight that were
// never acknowledged). The receiver's assignments say what it really lacks:
// once the last of `expect_assignments`'s slots has counted its own
// (`count_assignment`), the counters are moved to what the receiver holds
// plus what this call has sent since, and that is published even where it
// is lower. So a resumed file goes on from the receiver's holdings and
// never counts a chunk twice.
struct PoolSendCounters {
  PoolSendCounters() = default;
  PoolSendCounters(std::uint64_t bytes, std::uint64_t chunks)
      : bytes_sent(bytes), completed_chunks(chunks), start_bytes_(bytes), start_chunks_(chunks) {}

  // Before any slot starts: `slot_count` assignments are to come for a file of
  // `file_size` bytes. Without it the counters never move to the receiver's.
  void expect_assignments(std::uint64_t file_size, std::size_t slot_count) {
    file_size_ = file_size;
    awaited_.store(slot_count);
  }

  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> completed_chunks{0};

 private:
  friend void count_assignment(const async::WatchSender<TransferProgress>& progress, PoolSendCounters& counters,
                               std::uint64_t lacking_bytes, std::uint64_t lacking_chunks, std::uint64_t total_chunks);

  std::uint64_t start_bytes_ = 0;
  std::uint64_t start_chunks_ = 0;
  std::uint64_t file_size_ = 0;
  std::atomic<std::size_t> awaited_{0};
  std::atomic<std::uint64_t> lacking_bytes_{0};
  std::atomic<std::uint64_t> lacking_chunks_{0};
};

// Link-health counters of one pooled file (read by the link monitor).
struct LinkCounters {
  std::atomic<std::uint64_t> link_bytes_sent{0};  // bytes of acknowledged chunks
  // Bit b set when a chunk on slot b was acknowledged; only slots below 64
  // have a bit.
  std::atomic<std::uint64_t> slot_alive_mask{0};
};

// What the source file must still look like.
struct SourceVerification {
  std::uint64_t expected_mtime_ms = 0;  // 0: the modification time is not checked
  std::uint64_t expected_size = 0;

  // Size first, then modification time; `SourceFileChanged` with
  // "size {} != expected {}" or "mtime {} != expected {}".
  [[nodiscard]] Result<void> check(std::uint64_t actual_mtime_ms, std::uint64_t actual_size,
                                   const std::filesystem::path& path) const;
};

// Reads the file's metadata (following links) and checks it. Blocking: run
// it on the blocking pool.
[[nodiscard]] Result<void> verify_source_unchanged(const std::filesystem::path& path,
                                                   const SourceVerification& verification);

// One file on one slot.
struct SlotFile {
  std::filesystem::path file_path;
  std::string task_id;
  std::uint32_t file_seq = 0;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;  // the sender's setting, announced in BeginFile
  std::uint8_t worker_id = 0;
  std::uint8_t num_workers = 1;
  std::optional<SourceVerification> verification;
  std::optional<std::uint8_t> slot_index;             // for the slot mask and the slot-death report
  std::optional<std::uint64_t> slot_connected_at_ms;  // Unix ms
};

// What the slots of one file share.
struct SlotSendEnv {
  async::CancellationToken cancel;  // the transfer's token
  async::WatchSender<TransferProgress> progress;
  std::shared_ptr<PoolSendCounters> counters;  // fresh ones at 0 when null
  std::shared_ptr<LinkCounters> link;          // none counted when null
  async::BlockingExecutor blocking;            // file open, metadata and reads
  SlotSendConfig config;
  // The owner's pause, read before each chunk: while it reads true the slot
  // stops there as it does for a cancellation (EndFile ok=false, the stream
  // in step), so the slot goes back Idle with its stream. Empty: never held.
  std::function<bool()> hold = {};
  // Told of every decision after a failed attempt at a chunk, on the slot's
  // task (tests record them). Empty: nobody is told.
  std::function<void(std::uint64_t chunk_index, const ChunkDecision& decision)> on_chunk_decision = {};
};

// Runs the slot file protocol for one file on `stream`, which the call uses
// exclusively (the caller keeps it alive until the call completed). Success means this slot's share was sent,
// acknowledged and closed with EndFile ok=true; the stream is then back at the slot's idle state. A cancellation or a
// hold seen between chunks writes EndFile ok=false and fails with `DeviceUnreachable` (the stream stays in step). Every
// other failure leaves the stream possibly out of step.
[[nodiscard]] asio::awaitable<Result<void>> send_one_file_through_slot(TlsStream& stream, SlotFile file,
                                                                       SlotSendEnv env);

// Raises the published bytes and chunks to the counters' values where they
// are higher (bytes never past the snapshot's total bytes, chunks never past
// its total chunks, when it has them); wakes readers only when a value rose.
void publish_progress(const async::WatchSender<TransferProgress>& progress, const PoolSendCounters& counters);

// One slot's assignment: the bytes and chunks the receiver lacks in that
// slot's share, and the file's chunk count under the receiver's chunk size.
// The last awaited slot moves the counters to the receiver's holdings and
// publishes them (see PoolSendCounters).
void count_assignment(const async::WatchSender<TransferProgress>& progress, PoolSendCounters& counters,
                      std::uint64_t lacking_bytes, std::uint64_t lacking_chunks, std::uint64_t total_chunks);

// One frame operation raced against `token` (first) and `limit`; the expiry
// is `FrameIoTimeout` {task_id, frame_kind}.
template <class T>
asio::awaitable<Result<T>> frame_io_with_cancel(const std::string& task_id, std::string_view frame_kind,
                                                const async::CancellationToken& token, Duration limit,
                                                asio::awaitable<Result<T>> op) {
  co_return co_await async::with_cancel_and_timeout(token, std::move(op), limit, [&task_id, frame_kind] {
    return error::FrameIoTimeout{task_id, frame_kind};
  });
}

// One more read for the acknowledgement of `chunk_index` after its deadline
// passed, bounded by `limit` (not raced against the token). Its own expiry is
// `FrameIoTimeout` {"", "ChunkAckDrain"}.
[[nodiscard]] asio::awaitable<Result<DrainOutcome>> drain_pending_ack_once(TlsStream& stream, std::uint64_t chunk_index,
                                                                           Duration limit);

// Slot-death reports being written right now, across the process.
[[nodiscard]] std::uint64_t concurrent_dying_slots();

}  // namespace varrowick::parallel_transfer
