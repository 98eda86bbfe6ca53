#pragma once
// The receiving end of one worker slot for one file: from the moment the
// slot loop has read a BeginFile and found the receive task, to the end of
// that file on this slot.
//
//   receiver                                 sender
//   (BeginFile already read by the slot loop)
//   WorkerAssignment ----------------------->
//   for each chunk:
//           <------------------------------- WorkerChunkMeta (25 bytes)
//           <------------------------------- chunk data
//   ChunkAck ------------------------------->
//           <------------------------------- EndFile
//
// The assignment is this worker's contiguous block of the manifest's chunks
// minus those already acked; the listed chunks go to state 1 (receiving).
//
// Durability comes before the acknowledgement, always in this order: the
// data is written at the chunk's offset (pwrite, so no cursor is shared),
// the partial file's data synced, the chunk marked acked in the manifest and
// the manifest synced; only then is the positive ack written. A resume trusts
// exactly the chunks the manifest calls acked, so an ack must never get ahead
// of the data. The file's `ChunkCommitter` does these steps: each slot's
// write is its own hop to the blocking pool, and one data sync and one
// manifest sync cover every chunk of the file written before them, whichever
// slot it came on (core/parallel_transfer/chunk_committer.hpp). The slot
// waits for the sync that covers its chunk, then acks it.
//
// The peer is not trusted. Before a chunk's data is read into the file its
// header must name a chunk of this worker's assignment, at exactly that
// chunk's offset and length under the manifest's geometry; a header that does
// not is answered, after its data frame has been read and dropped, with a
// negative ack, and the file ends on this slot with `error::Protocol`, as
// does every other frame out of place or a BeginFile out of range. A data
// frame whose length differs from its header is dropped and refused with a
// negative ack, and the chunk may come again. A chunk that arrives again
// after it was acked is read and dropped, not written a second time, and
// acked again (its data is already durable).
//
// Two chunks at a time: while one chunk is written, synced and acked, the
// next frame is read (into the second of two buffers, each allocated once at
// the manifest's chunk length), and every answer goes out in the order the
// chunks came. So a sender that writes its next chunk before the last one's
// ack keeps the network busy during the syncs, and one that waits for each
// ack is served as before.
//
// Cancellation (the receive task's token) is seen at every wait for the next
// frame. Seen before a frame began, it ends the call with success and leaves
// the stream between frames, in step for the slot loop; seen inside a frame
// (a chunk's data included) it ends the call with `Cancelled`, and the
// stream, cut inside a frame, must be dropped. There are no time-outs: a
// silent sender is the task's stall watchdog's business.
//
// Threading: one call per slot and file, on the slot loop's task (a strand);
// the calls for the slots of one file run at the same time and share its
// committer (with the manifest: positional I/O, its own lock), the progress
// sender (its own lock), the two counters (atomics) and the token.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/log_throttle.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/chunk_committer.hpp"
#include "core/session/frame.hpp"
#include "core/transfer/progress.hpp"

namespace varrowick::parallel_transfer {

namespace asio = boost::asio;

// In-flight progress is published after each piece of this many data bytes.
inline constexpr std::size_t RECV_PROGRESS_STEP = 65'536;
// "RECV_PROGRESS" is logged on a slot's first acked chunk (debug) and every
// this many (info).
inline constexpr std::uint64_t RECV_PROGRESS_LOG_EVERY = 100;
// Cap on every frame of the file except chunk data: chunk headers (25 bytes)
// and EndFile (a short JSON object).
inline constexpr std::uint32_t RECV_CONTROL_FRAME_CAP = 65'536;

// The chunks one worker of a file is to receive (ascending), marked
// receiving in the manifest, and the file's acked totals when they were.
struct RecvShare {
  std::vector<std::uint64_t> chunks;
  AckedTotals acked;
};

// Worker `worker_id` of `num_workers` (at least 1, the worker below it):
// its pending chunks, marked receiving (not synced: a chunk left receiving
// by a crash reads as pending on the next load); the partial file exists
// afterwards when there is anything to receive. Blocking.
[[nodiscard]] Result<RecvShare> prepare_recv_share(ChunkCommitter& commits, std::uint32_t num_workers,
                                                   std::uint32_t worker_id);

// One slot's share of one incoming file. The shared members are the receive
// task's own objects, the same for every slot of the file.
struct SlotRecvFile {
  std::string task_id;           // the BeginFile's
  std::uint8_t worker_id = 0;    // the BeginFile's; must be below num_workers
  std::uint8_t num_workers = 0;  // the BeginFile's; at least 1
  // The file's durable steps, with its partial file ("….downloading") and
  // its chunk manifest, open; never null.
  std::shared_ptr<ChunkCommitter> commits;
  async::CancellationToken cancel;                // the receive task's token
  async::WatchSender<TransferProgress> progress;  // the task's progress; only ever raised here
  // Bytes received so far, chunk data not yet acked included. Raised while
  // data arrives, lowered again by data that did not become an acked chunk.
  std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes;
  // Unix ms of the last chunk this task wrote (the stall watchdog reads it).
  std::shared_ptr<std::atomic<std::uint64_t>> last_byte_advance_ms;
  async::BlockingExecutor blocking;  // directory, file and manifest work
  // Told of every durable step of a written chunk and of every ack (tests
  // record the order); may be empty. See RecvFileOpObserver.
  RecvFileOpObserver on_file_op;
  // This worker's share, when the caller already prepared it for the same
  // BeginFile in a trip of its own to the blocking pool (a new receive's
  // set-up does, with its files); empty: the call prepares it.
  std::optional<RecvShare> share = std::nullopt;
  // The rate of the lines the sender can make this file's reception repeat
  // (a chunk whose data does not fit its header, a chunk sent again): the
  // slots of one session share one (the pool's); null: this call's own.
  RepeatedWarnings* warnings = nullptr;
};

// Receives this slot's share of the file on `stream`, which the call uses
// exclusively (the caller keeps it alive until the call completed).
// Success: the sender's EndFile arrived (whatever its `ok`), or the task was
// cancelled between frames; the stream is then between frames. A BeginFile
// whose worker fields are out of range fails at once, before anything is
// written to the stream or the manifest. Every other failure leaves the
// stream possibly out of step. `Io` results come only from creating the
// partial file's directory or the file itself, or from opening it for a
// chunk; a failed data write or sync is `FileWriteFailed` ("chunk write_all:
// …", "chunk sync_data: …") and puts the chunk back to pending (a failed
// sync: every chunk it covered, on whichever slot).
[[nodiscard]] asio::awaitable<Result<void>> recv_one_file_through_slot(TlsStream& stream, SlotRecvFile file);

}  // namespace varrowick::parallel_transfer
