#pragma once
// The durable steps of one receiving file, made in groups. Every chunk goes
// through the same steps in the same order: its data is written at its
// offset, the partial file's data synced, the chunk marked acked in the
// manifest and the manifest synced; only then may its slot send the positive
// ack. A resume trusts exactly the chunks the manifest calls acked, so an ack
// never gets ahead of the data. What is grouped is the two syncs: one data
// sync and one manifest sync cover every chunk written before the group began.
//
//   slot A: write c0 ─┐                       ┌─ ack c0
//   slot B: write c5 ─┼─ group 1: data sync, ─┼─ ack c5
//                     │  marks, manifest sync │
//   slot C: write c9 ─┼─ (c9 came during it) ─┼─ group 2 ... ─ ack c9
//
// Ownership: one `ChunkCommitter` per receiving file, made with the receive
// context and shared (std::shared_ptr) by every slot serving that file. It
// owns the queue of chunks waiting for the writer and the flag saying one
// runs, the queue of written chunks waiting for a sync and the flag saying a
// drain runs, the group count, and the failure hooks; all of them behind
// one std::mutex held only for queue edits (never across a write, a sync or
// a wait). The manifest and the partial file's path are the context's, the
// same for every slot.
//
// Who writes: one writer per file. A slot hands its chunk to the file's
// queue of arrivals; the chunk that finds no writer running posts one to
// the blocking pool, which writes every arrival in turn through the file's
// descriptor and queues each for its group, until no arrival waits. The
// slots of a file so never contend for the file in the kernel (writers of
// one file take its inode lock in turn, and a writer descheduled while it
// holds the lock stalls every other), and the pool's other threads stay
// free for syncs and reads.
//
// The descriptor: the committer keeps one descriptor of the partial file for
// the file's whole receive, the one the receive set-up created the file with
// (`adopted`), or one it opens at the first need; a file found deleted or
// moved away when a slot's share begins is made anew and its descriptor
// replaces the old one.
// Chunks written through a descriptor keep it open until their group synced.
//
// Who runs the sync: the writer that finds no further arrival once its
// chunks are queued runs the drain itself, on the same pool thread (one hop
// for a small file's write and syncs); a writer that has more to write posts
// the drain to the blocking pool instead, so the writes go on beside the
// syncs. The drain takes every queued chunk as one group, makes it durable
// and hands each chunk's slot its outcome through the chunk's own one-shot
// channel, then takes the chunks queued meanwhile as the next group, until
// the queue is empty. At most one drain runs per file, so at most one group
// is being synced; a chunk arriving during a sync starts a writer of its
// own, and a slot waits for the group that covers its chunk and for nothing
// else.
//
// Failures: a failed data write fails its own chunk at once. A failed data
// sync, marking or manifest sync fails every chunk of the group: each goes
// back to pending (`rollback_chunk_to_pending`) and each slot gets the error,
// so no chunk of the group is acknowledged, as when a single chunk fails. A
// drain that the blocking pool drops unrun (its shutdown) leaves its chunks
// "receiving", which reads as pending on the next load, and their slots get
// an error.
//
// Threading: `store` may be called by any number of slot tasks at once; the
// writes and syncs run on the blocking pool, the writer and the drain of a
// file side by side.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/oneshot.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/direct_io.hpp"

namespace varrowick::parallel_transfer {

namespace asio = boost::asio;

// The durable steps of one chunk, in the order they happen, and its ack. A
// chunk that arrives again after its ack is only acked again (AckSent alone).
enum class RecvFileOp : std::uint8_t { DataWritten, DataSynced, ManifestSynced, AckSent };

// One step of one chunk. `sync` numbers the file's group syncs from 1: the
// group that covered the chunk, on DataSynced, ManifestSynced and the
// AckSent after them; 0 on DataWritten and on a repeated ack.
struct RecvFileStep {
  RecvFileOp op = RecvFileOp::DataWritten;
  std::uint64_t chunk_index = 0;
  std::uint64_t sync = 0;
  friend bool operator==(const RecvFileStep&, const RecvFileStep&) = default;
};

// Told of every step (tests record the order); may be empty. Called on the
// blocking pool (DataWritten under the committer's lock, so it must be short
// and must not call the committer) and on the slot's task (AckSent).
using RecvFileOpObserver = std::function<void(const RecvFileStep& step)>;

// Acked chunks and the bytes they cover, as read from the manifest.
struct AckedTotals {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};

// Zeros when the manifest cannot be read: published, they raise nothing.
[[nodiscard]] AckedTotals read_acked_totals(const ChunkManifest& manifest);

class ChunkCommitter : public std::enable_shared_from_this<ChunkCommitter> {
 public:
  // The two syncs of a group; empty members are the real ones: fdatasync of
  // a descriptor of the partial file (0 or the errno of the failure) and
  // `ChunkManifest::sync_data`. Tests put failures in here.
  struct Syncs {
    std::function<int(int fd)> partial_data;
    std::function<Result<void>(const ChunkManifest& manifest)> manifest;
  };

  // `adopted`: a write descriptor of the partial file that the committer
  // takes over (-1: none; one is opened at the first need). `root`: the
  // directory the partial path lies beneath, from which every open of the
  // file and every directory made for it is reached without following a
  // link (core/beneath.hpp); empty: the path is opened as named.
  ChunkCommitter(std::shared_ptr<const ChunkManifest> manifest, std::filesystem::path partial_path, Syncs syncs = {},
                 int adopted = -1, std::filesystem::path root = {});
  ChunkCommitter(const ChunkCommitter&) = delete;
  ChunkCommitter& operator=(const ChunkCommitter&) = delete;
  ~ChunkCommitter();

  [[nodiscard]] const std::shared_ptr<const ChunkManifest>& manifest() const { return manifest_; }
  [[nodiscard]] const std::filesystem::path& partial_path() const { return partial_path_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  enum class Stored : std::uint8_t { Written, AlreadyAcked };
  struct Outcome {
    Stored how = Stored::Written;
    std::uint64_t sync = 0;  // the group that covered it (Written only)
    AckedTotals acked;       // read after that group's manifest sync (Written only)
  };

  // Makes chunk `index` (`data` at `offset`) durable and returns once it
  // is: written, then covered by a group sync. A chunk the manifest already
  // calls acked is left as it is (AlreadyAcked). `owner` keeps `data`'s
  // memory alive until the chunk is written, even when the call itself is
  // cancelled before. Failures: `Io` for opening the partial file,
  // `FileWriteFailed` for the write ("chunk write_all: …"), the data sync
  // ("chunk sync_data: …") and the manifest's steps; every failure from the
  // write on leaves the chunk pending. The work runs on `blocking`; the call
  // waits for its group without a time-out (syncs end).
  [[nodiscard]] asio::awaitable<Result<Outcome>> store(std::uint64_t index, std::uint64_t offset,
                                                       std::span<const std::uint8_t> data,
                                                       std::shared_ptr<const void> owner,
                                                       async::BlockingExecutor blocking, RecvFileOpObserver observe);

  // Before a slot's share is received: the partial file (and its directory)
  // exists, and the kept descriptor names the file at its path. The file is
  // made exclusively when it is missing, also when it was deleted or moved
  // away since its descriptor was opened; an existing one is opened as a
  // plain file (never through a link) and never truncated. `Io` on failure;
  // `FileWriteFailed` for a link on the way from the root. Blocking.
  [[nodiscard]] Result<void> ensure_partial_file();
  // Closes the committer's descriptor (the file was renamed or given up);
  // chunks still being synced keep theirs. A later write opens it again.
  void release_partial_file();

  // Groups synced so far (succeeded or failed).
  [[nodiscard]] std::uint64_t syncs() const { return syncs_.load(); }

  // True when no writer and no drain is queued or running: the file's
  // manifest no longer changes until the next `store`. A slot's wait for its
  // chunk can be cancelled while the chunk's group is still being synced, so
  // a closed receiver's last marks may land after its slots ended.
  [[nodiscard]] bool settled() const;

 private:
  struct Arrived;
  struct Queued;
  class PartialFile;
  class Job;

  // On the blocking pool: the chunks that arrived, in turn, until none waits.
  void write_arrived(const async::BlockingExecutor& blocking);
  // One chunk's write through the file's descriptor (`file`, taken at the
  // batch's first chunk): true when the manifest already calls it acked
  // (nothing written).
  Result<bool> write(const Arrived& chunk, std::shared_ptr<const PartialFile>& file);
  // The kept descriptor, opened when there is none.
  Result<std::shared_ptr<const PartialFile>> partial_file();
  // Whether the file may take a direct descriptor: more than one chunk.
  [[nodiscard]] bool direct_allowed() const;
  // On the blocking pool: group after group until no chunk waits.
  void drain(const async::BlockingExecutor& blocking);
  // The pool dropped the writer or the drain unrun: the chunks waiting for
  // it fail.
  void abandon_arrived();
  void abandon();
  Result<Outcome> make_durable(std::vector<Queued>& group, std::uint64_t sync);

  const std::shared_ptr<const ChunkManifest> manifest_;
  const std::filesystem::path partial_path_;
  const std::filesystem::path root_;
  const Syncs hooks_;
  mutable std::mutex mutex_;
  std::shared_ptr<const PartialFile> file_;  // guarded by mutex_
  std::vector<Arrived> arrived_;             // guarded by mutex_: waiting for the writer
  bool writing_ = false;                     // guarded by mutex_
  std::vector<Queued> queued_;               // guarded by mutex_: written, waiting for the next group
  bool draining_ = false;                    // guarded by mutex_
  std::atomic<std::uint64_t> syncs_{0};
};

}  // namespace varrowick::parallel_transfer
