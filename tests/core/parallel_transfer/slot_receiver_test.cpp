// The receiving end of a worker slot over real loopback TLS, with a real
// chunk manifest and partial file in a temporary directory: against the
// engine's own slot sender end to end, and against a sender scripted in the
// test for the refusals and the ends of a file.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/envelope.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "core/parallel_transfer/slot_sender.hpp"
#include "core/parallel_transfer/slot_worker.hpp"
#include "core/session/frame.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick::parallel_transfer {
namespace {

using test::error_text;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Task = std::function<asio::awaitable<void>()>;

// Byte i is i * 7 + seed cut to eight bits, so the default seed gives 3, 10, 17, 24 and the
// sequence repeats after 256 bytes. Another seed shifts each byte by the same amount, which makes
// data of two seeds differ at every position.
Bytes pattern(std::size_t size, std::uint8_t seed = 3) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

// A file that is missing or cannot be opened reads as an empty vector, so a comparison with
// non-empty content fails instead of throwing.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The parent directory has to exist and a failed write is not
// reported here; it shows up when the content is compared later.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies without a bounds check: offset + length must lie within `bytes`. With ten bytes,
// slice(content_, 8, 2) is the last short chunk.
Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

Bytes end_file(bool ok) { return *EndFile{"task_1", 1, ok}.encode(); }

// The third field is left out, so comparing a whole answer with these bytes also proves that the
// receiver attached no reason to it.
Bytes ack_bytes(std::uint64_t index, bool ok) { return ChunkAck{index, ok, std::nullopt}.encode(); }

// Start value for result slots: a coroutine that never got to store its outcome then reads as an
// error and cannot pass for a success.
Result<void> not_run() { return fail(error::Protocol{"not run"}); }

// Kept out of co_await expressions as a function: g++ 12 mishandles braced
// aggregate temporaries there (and destroys some other temporaries twice).
WorkerChunkMeta header(std::uint64_t index, std::uint64_t offset, std::uint32_t length) {
  return WorkerChunkMeta{index, offset, length};
}

// Holds what the slots of one receive share: a manifest, its committer, the byte counter and the
// progress channel. A test connects pairs, makes the manifest, swaps in other syncs or warnings if
// it needs them, and then runs receivers and senders together on io_, while file work goes to
// blocking_. The server end of each pair receives and the client end sends.
class RecvSlotTest : public ::testing::Test {
 protected:
  // Appends to the pairs already there, so a second call extends the set. Growing the vector can
  // move the streams, hence no coroutine may hold a reference to one while this runs.
  void connect(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto pair = test::connect_tls_stream_pair(io_, receiver_id_, sender_id_);
      ASSERT_TRUE(pair);
      pairs_.push_back(std::move(*pair));
    }
  }

  // The manifest of the incoming file, with `acked` already acknowledged;
  // the in-flight counter and the progress start from it, as the receive
  // task's set-up has them.
  void make_manifest(std::uint64_t file_size, std::uint64_t chunk_size, std::uint32_t workers,
                     const std::vector<std::uint64_t>& acked = {}) {
    auto manifest =
        ChunkManifest::create(partial_.string() + ".manifest", "task_1", "data.bin", file_size, chunk_size, workers);
    ASSERT_TRUE(manifest) << manifest.error().display();
    // The states have to be set before the counter and progress are derived from the manifest
    // below.
    for (auto index : acked) ASSERT_TRUE(manifest->set_state(index, ChunkManifest::ACKED));
    manifest_ = std::make_shared<ChunkManifest>(std::move(*manifest));
    // A new manifest needs a new committer, and this one has the default syncs. A test with syncs
    // of its own must therefore replace commits_ after calling make_manifest.
    commits_ = std::make_shared<ChunkCommitter>(manifest_, partial_);
    // Bytes of acknowledged chunks count from the start. For 45,000 bytes in chunks of 4,096 with
    // 1, 5 and 10 acked, that is 4,096 + 4,096 + 4,040 = 12,232, as chunk 10 is the short last
    // one.
    inflight_->store(*manifest_->acked_bytes());
    progress_.send(TransferProgress{"task_1", acked.size(), manifest_->total_chunks(), inflight_->load(), file_size});
  }

  // Builds one worker's view of the file. Workers of the same run get the same committer, counters
  // and operation log, which is what lets their chunks share a sync and their bytes add up in one
  // progress value.
  SlotRecvFile share(std::uint8_t worker, std::uint8_t workers) {
    // The observer captures this shared pointer and not the fixture, so the log lives as long as
    // any copy of the observer.
    auto ops = ops_;
    RecvFileOpObserver record = [ops](const RecvFileStep& step) {
      {
        // The lock ends before the notification, so a waiter that wakes, such as the held sync of
        // RecvSlotGroups, does not run straight into a mutex still held here.
        const std::lock_guard lock(ops->mutex);
        ops->seen.push_back(step);
      }
      ops->changed.notify_all();
    };
    SlotRecvFile file{"task_1",         worker,        workers,
                      commits_,         cancel_,       progress_,
                      inflight_,        last_advance_, blocking_.get_executor(),
                      std::move(record)};
    file.warnings = slot_warnings_;
    return file;
  }

  // Every written chunk went through its durable steps in order, and no ack
  // went out before them. Returns the chunks that were written.
  std::set<std::uint64_t> expect_acks_follow_syncs() const {
    const std::lock_guard lock(ops_->mutex);
    std::map<std::uint64_t, std::vector<RecvFileOp>> by_chunk;
    // Grouping keeps the order within a chunk and ignores how chunks interleave: written 0,
    // written 1, synced 0 is fine, while an ack of chunk 0 before its own sync is not.
    for (const RecvFileStep& step : ops_->seen) by_chunk[step.chunk_index].push_back(step.op);
    const std::vector<RecvFileOp> durable_then_ack{RecvFileOp::DataWritten, RecvFileOp::DataSynced,
                                                   RecvFileOp::ManifestSynced, RecvFileOp::AckSent};
    std::set<std::uint64_t> written;
    for (const auto& [chunk, ops] : by_chunk) {
      // The comparison is exact, so a chunk written twice fails as well: its list would be longer
      // than the four steps.
      EXPECT_EQ(ops, durable_then_ack) << "chunk " << chunk;
      written.insert(chunk);
    }
    // With nothing written the loop checks nothing and the set is empty; callers compare its size
    // with the number of chunks they expect.
    return written;
  }

  // One byte per chunk in index order. In the expectations below 0 is pending, 1 is assigned and
  // being received, and 2 is acknowledged.
  std::vector<std::uint8_t> states() const { return *manifest_->read_all_states(); }

  // Runs every task on io_ at once, driven by this thread, until all ended.
  bool run_together(std::vector<Task> tasks) {
    // The closure is named because a coroutine lambda keeps its captures in the closure object,
    // not in the coroutine frame; it has to stay alive until run_coro returns. The same holds for
    // the tasks, which is why they stay in the vector for the whole run.
    auto scenario = [&]() -> asio::awaitable<bool> {
      // A plain count is enough because the tasks all resume on io_, which one thread drives. It
      // is shared so that each detached coroutine holds its own reference.
      auto remaining = std::make_shared<std::size_t>(tasks.size());
      for (auto& task : tasks) {
        asio::co_spawn(
            io_,
            [&task, remaining]() -> asio::awaitable<void> {
              co_await task();
              // Reached after a normal return of the task; one that throws leaves the count above
              // zero, so the wait below is not satisfied.
              --*remaining;
            },
            asio::detached);
      }
      // Named: g++ 12 destroys a temporary inside co_await twice.
      std::function<bool()> all_ended = [remaining] { return *remaining == 0; };
      co_return static_cast<bool>(co_await test::co_eventually("every task ended", std::move(all_ended)));
    };
    auto done = test::run_coro(io_, scenario(), 20s);
    // False covers both the 20 second limit and tasks that had not ended when the inner wait gave
    // up.
    return done && *done;
  }

  // The receiver for worker `worker` of `workers` on pair `pair`.
  Task receive(std::size_t pair, std::uint8_t worker, std::uint8_t workers, Result<void>& result) {
    // `result` is kept by reference, so the caller's variable or vector element must stay in place
    // until the run is over. share() is called when the task starts, not when it is made, and so
    // picks up the commits_ and slot_warnings_ of that moment.
    return [this, pair, worker, workers, &result]() -> asio::awaitable<void> {
      result = co_await recv_one_file_through_slot(pairs_[pair].server, share(worker, workers));
    };
  }

  // Declared before pairs_, so that on destruction the streams go before the context their sockets
  // belong to.
  asio::io_context io_;
  // More than one thread is needed: some tests hold a data sync on a pool thread until other
  // chunks have been read or written, and those writes need a thread too.
  asio::thread_pool blocking_{4};
  const Identity receiver_id_ = *Identity::generate_with_id("device_receiver", "receiver");
  const Identity sender_id_ = *Identity::generate_with_id("device_sender", "sender");
  std::vector<test::TlsStreamPair> pairs_;
  test::TempDir dir_;
  // The "in" directory is not made by the fixture's members, so a test that places its own partial
  // file creates the parent first.
  const fs::path partial_ = dir_ / "in" / "data.bin.downloading";
  std::shared_ptr<ChunkManifest> manifest_;
  // Handed to each share; cancelling it from a script is how the tests stop a receiver from
  // outside.
  async::CancellationToken cancel_;
  async::WatchSender<TransferProgress> progress_ = async::watch_channel(TransferProgress{}).first;
  std::shared_ptr<std::atomic<std::uint64_t>> inflight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Stays 0 until the receive makes headway. Tests read it as a yes or no: above 0 after a
  // finished file, still 0 after a failed write.
  std::shared_ptr<std::atomic<std::uint64_t>> last_advance_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  test::LogCapture logs_;
  // The session's slot lines a share is given; null: the call's own.
  RepeatedWarnings* slot_warnings_ = nullptr;
  std::shared_ptr<ChunkCommitter> commits_;
  struct OpLog {
    std::mutex mutex;
    std::condition_variable changed;  // told after every step
    std::vector<RecvFileStep> seen;   // guarded by mutex
  };
  std::shared_ptr<OpLog> ops_ = std::make_shared<OpLog>();
};

// The committer's writes: aligned chunks go straight to the disk where the
// file system allows it, the short last chunk and file systems without
// direct I/O (tmpfs) through the page cache; the file is the same.
TEST(ChunkCommitterWrites, AlignedOrNotAndWithOrWithoutDirectIoTheFileIsTheSame) {
  // Two alignment units, so each full chunk has both an aligned offset and an aligned length.
  constexpr std::uint64_t CHUNK = 2 * DIRECT_IO_ALIGNMENT;
  // Four chunks: three full ones and a last one of 100 bytes, which cannot be an aligned write.
  constexpr std::uint64_t SIZE = 3 * CHUNK + 100;  // the last chunk is short
  test::TempDir disk;
  std::vector<fs::path> dirs{disk.path()};
  // On Linux this is usually a tmpfs, which adds the case without direct I/O; where the directory
  // is absent only the temporary directory is tested.
  if (fs::is_directory("/dev/shm")) dirs.emplace_back("/dev/shm");
  for (const fs::path& dir : dirs) {
    SCOPED_TRACE(dir.string());
    // /dev/shm is shared by all processes, and the process id keeps test runs at the same time off
    // each other's files.
    const fs::path partial = dir / fmt::format("varrowick-commit-{}.downloading", ::getpid());
    // Makes the empty partial file before the first store; the temporary stream closes it again at
    // the end of the statement.
    ASSERT_TRUE(std::ofstream(partial).good());
    auto manifest = ChunkManifest::create(partial.string() + ".manifest", "task_1", "data.bin", SIZE, CHUNK, 1);
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto shared = std::make_shared<ChunkManifest>(std::move(*manifest));
    auto commits = std::make_shared<ChunkCommitter>(shared, partial);
    const Bytes content = pattern(SIZE, 11);
    asio::io_context io;
    asio::thread_pool blocking{2};
    // The coroutine lambda is called where it is written. Its closure is a temporary, but it lives
    // to the end of this full expression and so through the whole run_coro call.
    auto stored = test::run_coro(
        io,
        [&]() -> asio::awaitable<bool> {
          for (std::uint64_t index = 0; index * CHUNK < SIZE; ++index) {
            const std::uint64_t offset = index * CHUNK;
            const std::size_t length = static_cast<std::size_t>(std::min(CHUNK, SIZE - offset));
            auto buffer = make_chunk_buffer(length);
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), length, buffer.get());
            // The span is a view without ownership; the buffer that owns the bytes is handed to
            // store() along with it.
            const std::span<const std::uint8_t> data(buffer.get(), length);
            auto done = co_await commits->store(index, offset, data, buffer, blocking.get_executor(), {});
            EXPECT_TRUE(done) << index << ": " << (done ? std::string() : done.error().display());
            if (!done) co_return false;
          }
          co_return true;
        }(),
        20s);
    EXPECT_TRUE(stored && *stored);
    EXPECT_EQ(read_file(partial), content);
    EXPECT_TRUE(*shared->is_complete());
    // The file in /dev/shm lies outside the temporary directory and has to be removed by hand. The
    // error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    fs::remove(partial, ignored);
    fs::remove(partial.string() + ".manifest", ignored);
  }
}

// The descriptor the set-up created the file with serves the writes; when
// the path no longer names that file (deleted or moved away) the next share
// makes it anew, and the chunks after that land in the new file.
TEST(ChunkCommitterWrites, KeepsTheSetUpsDescriptorUntilThePathNamesAnotherFile) {
  constexpr std::uint64_t CHUNK = 64;
  test::TempDir disk;
  const fs::path partial = disk / "data.bin.downloading";
  // O_EXCL makes the open fail if the name exists, so the descriptor is certain to belong to a
  // file made here.
  const int created = ::open(partial.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(created, 0);
  auto manifest = ChunkManifest::create(partial.string() + ".manifest", "task_1", "data.bin", 2 * CHUNK, CHUNK, 1);
  ASSERT_TRUE(manifest) << manifest.error().display();
  auto shared = std::make_shared<ChunkManifest>(std::move(*manifest));
  // The committer gets the descriptor here, and the test neither uses nor closes it afterwards.
  auto commits = std::make_shared<ChunkCommitter>(shared, partial, ChunkCommitter::Syncs{}, created);
  const Bytes content = pattern(2 * CHUNK, 5);
  const auto chunk = [&](std::uint64_t index) {
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(index * CHUNK),
                 content.begin() + static_cast<std::ptrdiff_t>((index + 1) * CHUNK));
  };
  asio::io_context io;
  asio::thread_pool blocking{2};
  // Stores one chunk without calling ensure_partial_file first, so the test alone decides when the
  // path is looked at again. False means either the time limit or a failed store.
  const auto store = [&](std::uint64_t index) {
    auto buffer = std::make_shared<Bytes>(chunk(index));
    auto done =
        test::run_coro(io, commits->store(index, index * CHUNK, *buffer, buffer, blocking.get_executor(), {}), 20s);
    return done && *done;
  };

  // At this point the path still names the created file. The rename that follows moves the name,
  // not the open file, so chunk 0 goes to moved.bin.
  ASSERT_TRUE(commits->ensure_partial_file());
  const fs::path moved = disk / "moved.bin";
  fs::rename(partial, moved);
  ASSERT_TRUE(store(0));
  EXPECT_EQ(read_file(moved), chunk(0)) << "written through the set-up's descriptor";

  // Now the path names nothing, so this call makes a new file and chunk 1 lands there.
  ASSERT_TRUE(commits->ensure_partial_file());
  ASSERT_TRUE(store(1));
  // The new file starts empty and chunk 1 is written at offset 64. The first 64 bytes are a gap
  // that reads as zeros: chunk 0 is not carried over from the moved file.
  Bytes remade(CHUNK, 0);
  const Bytes second = chunk(1);
  remade.insert(remade.end(), second.begin(), second.end());
  EXPECT_EQ(read_file(partial), remade);
  EXPECT_EQ(read_file(moved), chunk(0));
}

// ---- against the engine's slot sender ----------------------------------------

struct EndToEnd {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores
  // and must be unique in the list.
  const char* name;
  std::uint64_t file_size;
  std::uint64_t recv_chunk;  // the receiver's chunk size (the manifest's)
  std::uint64_t send_chunk;  // the sender's own setting, announced in BeginFile
  std::uint8_t workers;
  std::vector<std::uint64_t> acked;  // acknowledged before this run (resume)
};

class RecvSlotEndToEnd : public RecvSlotTest, public ::testing::WithParamInterface<EndToEnd> {
 protected:
  // What the receiving slot loop does around one file: answers the sender's
  // ping, reads its BeginFile and hands the file over.
  asio::awaitable<Result<void>> serve_one_file(TlsStream& stream) {
    // The order is fixed by the sender: ping, pong, then BeginFile. Any failed step returns its
    // error as the file's result, so it shows in the test's message.
    auto ping = co_await stream.read_frame(SLOT_REPLY_FRAME_CAP);
    if (!ping) co_return tl::unexpected(ping.error());
    // The decoders take what follows the tag, hence the first byte of the frame is skipped here
    // and for BeginFile below.
    auto nonce = envelope::decode_pool_ping_pong(std::span<const std::uint8_t>(*ping).subspan(1));
    if (!nonce) co_return tl::unexpected(nonce.error());
    const auto pong = envelope::build_pool_pong(*nonce);
    if (auto sent = co_await stream.write_frame(std::span<const std::uint8_t>(pong)); !sent) co_return sent;
    auto frame = co_await stream.read_frame(RECV_CONTROL_FRAME_CAP);
    if (!frame) co_return tl::unexpected(frame.error());
    auto begin = BeginFile::decode_after_tag(std::span<const std::uint8_t>(*frame).subspan(1));
    if (!begin) co_return tl::unexpected(begin.error());
    // Worker number and count come from the sender's frame and not from the test's loop, so a
    // sender that announced the wrong share would be noticed.
    co_return co_await recv_one_file_through_slot(stream, share(begin->worker_id, begin->num_workers));
  }
};

// Each worker has a receiver and a sender on its own TLS stream, all running at once over one
// manifest and one partial file. The checks afterwards tie the file's bytes, the manifest, the
// counters and the recorded steps together.
TEST_P(RecvSlotEndToEnd, WorkersOfOneFileRebuildItOverTheirOwnStreams) {
  const EndToEnd& c = GetParam();
  connect(c.workers);
  make_manifest(c.file_size, c.recv_chunk, c.workers, c.acked);
  const Bytes content = pattern(static_cast<std::size_t>(c.file_size));
  const fs::path source = dir_ / "source.bin";
  write_file(source, content);
  // A resumed file holds its acknowledged chunks already; the rest is junk.
  fs::create_directories(partial_.parent_path());
  // The filler makes a chunk that was neither acked before nor received now stand out when the
  // files are compared.
  Bytes partial(content.size(), 0xEE);
  for (auto index : c.acked) {
    const auto span = *chunk_span(index, c.file_size, c.recv_chunk);
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(span.offset), span.length,
                partial.begin() + static_cast<std::ptrdiff_t>(span.offset));
  }
  write_file(partial_, partial);

  auto counters = std::make_shared<PoolSendCounters>();
  SlotSendConfig config;
  // Both timeouts lie well below the 20 second limit of run_together, leaving room for a stuck
  // exchange to end as the sender's own error first.
  config.frame_io_timeout = 5s;
  config.pre_send_ping_timeout = 5s;
  // The senders get a cancellation token and a progress channel of their own, so what progress_
  // holds afterwards was published by the receivers alone. The counters are shared by all senders
  // and add up over the workers.
  const SlotSendEnv env{async::CancellationToken(),
                        async::watch_channel(TransferProgress{}).first,
                        counters,
                        std::make_shared<LinkCounters>(),
                        blocking_.get_executor(),
                        config};
  // Sized before the tasks are made, because the coroutines write through references to these
  // vectors and must find the elements in place.
  std::vector<Result<void>> received(c.workers, not_run());
  std::vector<Result<void>> sent(c.workers, not_run());
  std::vector<Task> tasks;
  for (std::uint8_t w = 0; w < c.workers; ++w) {
    tasks.push_back(
        [this, w, &received]() -> asio::awaitable<void> { received[w] = co_await serve_one_file(pairs_[w].server); });
    SlotFile file{source, "task_1", 1, c.file_size, c.send_chunk, w, c.workers, std::nullopt, w, std::nullopt};
    // The client stream is moved into the sender, so pairs_[w].client must not be used after this.
    // `env` is held by reference and outlives the run; `file` is copied into each closure because
    // it changes with every turn of the loop.
    tasks.push_back([this, w, file, &env, &sent]() -> asio::awaitable<void> {
      auto [stream, result] = co_await slot_send_task(std::move(pairs_[w].client), file, env);
      sent[w] = std::move(result);
    });
  }
  ASSERT_TRUE(run_together(std::move(tasks)));

  for (std::uint8_t w = 0; w < c.workers; ++w) {
    EXPECT_TRUE(received[w]) << "receiver " << int(w) << ": " << error_text(received[w]);
    EXPECT_TRUE(sent[w]) << "sender " << int(w) << ": " << error_text(sent[w]);
  }
  EXPECT_EQ(read_file(partial_), content);
  EXPECT_TRUE(*manifest_->is_complete());
  const std::uint64_t total = manifest_->total_chunks();
  // The resumed file has 11 chunks, 3 of them acked, which leaves 8 to send. A sender set to 1,000
  // byte chunks still completes 11 and not 45: the manifest's chunk size decides.
  EXPECT_EQ(counters->completed_chunks.load(), total - c.acked.size()) << "acknowledged chunks are not sent again";
  // Completed chunks and bytes include those acknowledged before this run, so a resumed file ends
  // at the full totals too.
  EXPECT_EQ(progress_.borrow(), (TransferProgress{"task_1", total, total, c.file_size, c.file_size}));
  EXPECT_EQ(inflight_->load(), c.file_size);
  // Checked for every case, the empty file included.
  EXPECT_GT(last_advance_->load(), 0u);
  // A line per file is debug: a folder of many small files logs none at info.
  EXPECT_FALSE(logs_.contains("RECV_PROGRESS slot=0 chunks_on_slot=1 ", spdlog::level::info));
  // Together with the exact step list this shows that each missing chunk was written once and no
  // acked chunk was written again.
  EXPECT_EQ(expect_acks_follow_syncs().size(), total - c.acked.size());
}

// 45,000 bytes in chunks of 4,096 are 11 chunks, the last of 4,040 bytes. 5,000 bytes are 2 chunks
// for three workers, so one worker has nothing to do. 300,000 bytes are 74 chunks over eight
// streams, and 1,000,000 bytes in chunks of 300,000 are 4, the last of 100,000.
INSTANTIATE_TEST_SUITE_P(Files, RecvSlotEndToEnd,
                         ::testing::Values(EndToEnd{"three_workers", 45'000, 4'096, 4'096, 3, {}},
                                           EndToEnd{"resume_with_chunks_acked", 45'000, 4'096, 4'096, 3, {1, 5, 10}},
                                           EndToEnd{"sender_with_another_chunk_size", 45'000, 4'096, 1'000, 2, {}},
                                           EndToEnd{"more_workers_than_chunks", 5'000, 4'096, 4'096, 3, {}},
                                           EndToEnd{"empty_file", 0, 4'096, 4'096, 1, {}},
                                           EndToEnd{"eight_workers", 300'000, 4'096, 4'096, 8, {}},
                                           EndToEnd{
                                               "chunks_of_several_progress_steps", 1'000'000, 300'000, 300'000, 2, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- against a scripted sender ---------------------------------------------------

// The sending side, step by step, on the client end of a pair.
struct ScriptedSender {
  // A reference, so copies of this struct all drive the same stream and the pair must outlive
  // them. Scripts take the struct by value, which keeps it alive in their coroutine frame.
  TlsStream& stream;

  // Failures are recorded with EXPECT because ASSERT returns with a plain `return`, which a
  // coroutine may not contain. A failed read or parse yields an empty assignment and the script
  // goes on.
  asio::awaitable<WorkerAssignment> assignment() {
    auto frame = co_await stream.read_frame();
    auto parsed = WorkerAssignment::parse(frame ? *frame : Bytes{});
    EXPECT_TRUE(parsed);
    co_return parsed ? *parsed : WorkerAssignment{};
  }
  // Taken by value so that the bytes live in this coroutine until the write has ended.
  asio::awaitable<void> send(Bytes frame) {
    EXPECT_TRUE(co_await stream.write_frame(std::span<const std::uint8_t>(frame)));
  }
  // A chunk is two frames, the record and then the data. Their lengths are not compared here,
  // which lets a test announce 4 bytes and send 3.
  asio::awaitable<void> chunk(WorkerChunkMeta meta, Bytes data) {
    const auto header = meta.encode();
    co_await send(Bytes(header.begin(), header.end()));
    co_await send(std::move(data));
  }
  // The raw answer to a chunk.
  asio::awaitable<Bytes> ack() {
    auto frame = co_await stream.read_frame();
    EXPECT_TRUE(frame);
    co_return frame ? *frame : Bytes{};
  }
};

using Script = std::function<asio::awaitable<void>(ScriptedSender)>;

// 10 bytes in chunks of 4: chunk 0 at 0, chunk 1 at 4, chunk 2 at 8 (2 bytes).
// With two workers, worker 0 owns chunks 0 and 1, worker 1 chunk 2.
class RecvSlotScripted : public RecvSlotTest {
 protected:
  // Gives each test pair 0, so a test with n cases connects n - 1 more. The split follows the
  // worker count passed to run(), not the 2 given to the manifest: as worker 0 of 1 a receiver
  // gets all three chunks, as worker 0 of 2 just chunks 0 and 1.
  void SetUp() override {
    connect(1);
    make_manifest(10, 4, 2);
  }

  // The receiver on pair `pair` against `script` on the other end.
  Result<void> run(std::size_t pair, std::uint8_t worker, std::uint8_t workers, Script script) {
    // Both ends run until they return. The stream stays open when the script returns, because
    // pairs_ still holds it, so the receiver has to end by itself: through an EndFile, an error or
    // a cancel.
    Result<void> result = not_run();
    const bool finished =
        run_together({receive(pair, worker, workers, result), [this, pair, script]() -> asio::awaitable<void> {
                        const ScriptedSender sender{pairs_[pair].client};
                        co_await script(sender);
                      }});
    EXPECT_TRUE(finished);
    return result;
  }

  // The file's chunks from `first` on, each after the last one's ack, then
  // the EndFile.
  asio::awaitable<void> send_rest(ScriptedSender s, std::uint64_t first) const {
    // Needs a receiver that was assigned every chunk from `first` on, in practice worker 0 of 1.
    // The answers are read to keep in step, but their content is left to the test's checks on the
    // file and manifest.
    for (std::uint64_t index = first; index < 3; ++index) {
      const std::uint32_t length = index == 2 ? 2 : 4;
      co_await s.chunk(header(index, index * 4, length), slice(content_, index * 4, length));
      co_await s.ack();
    }
    co_await s.send(end_file(true));
  }

  const Bytes content_ = pattern(10);
};

// Ten chunks of one byte go to three workers, each of which looks at its assignment and ends the
// file at once. An EndFile with chunks still outstanding is accepted as a success.
TEST_F(RecvSlotScripted, AssignsEachWorkersPendingBlockAndMarksItReceiving) {
  connect(2);
  make_manifest(10, 1, 3, {1, 5});
  std::vector<WorkerAssignment> seen(3);
  std::vector<Result<void>> results(3, not_run());
  std::vector<Task> tasks;
  for (std::uint8_t w = 0; w < 3; ++w) {
    tasks.push_back(receive(w, w, 3, results[w]));
    tasks.push_back([this, w, &seen]() -> asio::awaitable<void> {
      ScriptedSender s{pairs_[w].client};
      seen[w] = co_await s.assignment();
      co_await s.send(end_file(true));
    });
  }
  ASSERT_TRUE(run_together(std::move(tasks)));
  // Ten chunks over three workers make blocks of 4, 3 and 3: 0 to 3, 4 to 6 and 7 to 9, the first
  // worker taking the remainder. The acked chunks 1 and 5 are then left out of their blocks.
  const std::vector<std::vector<std::uint64_t>> expected{{0, 2, 3}, {4, 6}, {7, 8, 9}};
  for (std::size_t w = 0; w < 3; ++w) {
    EXPECT_TRUE(results[w]) << error_text(results[w]);
    EXPECT_EQ(seen[w], (WorkerAssignment{"task_1", 10, 1, expected[w]}));
  }
  // The chunks listed in an assignment stay marked as being received although no data came; the
  // two acked ones keep their state.
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{1, 2, 1, 1, 1, 2, 1, 1, 1, 1}));
}

// A worker with nothing left still sends its assignment, with an empty list, and waits for the
// sender to close the file. A chunk record at that point is an error, even one whose fields are
// right.
TEST_F(RecvSlotScripted, AnEmptyAssignmentAcceptsOnlyTheSendersEndFile) {
  struct Case {
    const char* name;
    Bytes next;
    std::string error;  // empty: success
  };
  const auto meta = WorkerChunkMeta{2, 8, 2}.encode();
  const std::vector<Case> cases{
      {"end_file", end_file(true), ""},
      {"chunk_record", Bytes(meta.begin(), meta.end()),
       "Protocol error: expected EndFile after empty assignment, got tag 0x01"},
  };
  // Chunk 2 is the whole share of worker 1 of 2, so acknowledging it is what empties the
  // assignment.
  ASSERT_TRUE(manifest_->set_state(2, ChunkManifest::ACKED));
  connect(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Bytes assignment;
    // Reads the raw frame and not the parsed form, because the exact text sent for an empty list
    // is part of what is checked.
    auto result = run(i, 1, 2, [&, i](ScriptedSender s) -> asio::awaitable<void> {
      auto frame = co_await s.stream.read_frame();
      assignment = frame ? *frame : Bytes{};
      co_await s.send(cases[i].next);
    });
    EXPECT_EQ(std::string(assignment.begin(), assignment.end()),
              R"({"task_id":"task_1","file_size":10,"chunk_size":4,"chunks":[]})");
    EXPECT_EQ(error_text(result), cases[i].error.empty() ? "<success>" : cases[i].error);
  }
  EXPECT_FALSE(fs::exists(partial_)) << "nothing to receive, no partial file";
}

// Each bad record is answered with a nack that repeats the sender's index, even index 3 of a
// three-chunk file, and then ends the file with an error.
TEST_F(RecvSlotScripted, RefusesAChunkRecordOutsideItsShareBeforeWritingAnything) {
  struct Case {
    const char* name;
    WorkerChunkMeta meta;
    std::string error;
  };
  // The second and third records are wrong against the layout: chunk 1 starts at 4 and chunk 2 has
  // 2 bytes. Chunk 2 is not worker 0's either, yet the wrong length is what gets reported, so the
  // layout is checked before the assignment. The last record has the right layout and fails on
  // ownership alone.
  const std::vector<Case> cases{
      {"index_past_the_file", {3, 12, 4}, "chunk meta: chunk index 3 out of range (3 chunks)"},
      {"wrong_offset",
       {1, 5, 4},
       "chunk meta: chunk 1 lies at offset 4 with 4 bytes, header says offset 5 with 4 bytes"},
      {"wrong_length",
       {2, 8, 4},
       "chunk meta: chunk 2 lies at offset 8 with 2 bytes, header says offset 8 with 4 bytes"},
      {"another_workers_chunk", {2, 8, 2}, "chunk meta: chunk 2 is not in the assignment of worker 0"},
  };
  connect(cases.size() - 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Bytes answer;
    auto result = run(i, 0, 2, [&, i](ScriptedSender s) -> asio::awaitable<void> {
      co_await s.assignment();
      // The data has the length the record claims, so a mismatch between the two frames cannot be
      // the cause of the nack.
      co_await s.chunk(cases[i].meta, pattern(cases[i].meta.length));
      answer = co_await s.ack();
    });
    EXPECT_EQ(answer, ack_bytes(cases[i].meta.chunk_index, false)) << "a nack without a reason";
    EXPECT_EQ(error_text(result), "Protocol error: " + cases[i].error);
  }
  // file_size throws for a missing file, so this also shows that the partial file was created
  // before the first record was judged.
  EXPECT_EQ(fs::file_size(partial_), 0u);
  // Worker 0's two chunks stay marked as being received; chunk 2 belongs to worker 1 and was not
  // touched.
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(inflight_->load(), 0u);
}

// Unlike a bad record, data of the wrong length does not end the file. The frame is read whole, so
// the stream stays in step and the same chunk can be sent again after the nack.
TEST_F(RecvSlotScripted, RefusesDataOfAnotherLengthAndTakesTheChunkAgain) {
  Bytes short_answer;
  Bytes long_answer;
  Bytes good_answer;
  auto result = run(0, 0, 1, [&](ScriptedSender s) -> asio::awaitable<void> {
    co_await s.assignment();
    // The record promises 4 bytes, the data frame has 3, and the next attempt has 5: both
    // directions of the mismatch are covered.
    co_await s.chunk(header(0, 0, 4), pattern(3));
    short_answer = co_await s.ack();
    co_await s.chunk(header(0, 0, 4), pattern(5));
    long_answer = co_await s.ack();
    co_await s.chunk(header(0, 0, 4), slice(content_, 0, 4));
    good_answer = co_await s.ack();
    co_await send_rest(s, 1);
  });
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(short_answer, ack_bytes(0, false));
  EXPECT_EQ(long_answer, ack_bytes(0, false));
  EXPECT_EQ(good_answer, ack_bytes(0, true));
  EXPECT_EQ(read_file(partial_), content_);
  EXPECT_EQ(inflight_->load(), 10u) << "refused data is not counted";
  EXPECT_EQ(progress_.borrow(), (TransferProgress{"task_1", 3, 3, 10, 10}));
  EXPECT_TRUE(*manifest_->is_complete());
}

// A sender that sends data of the wrong length again and again has each
// chunk refused, and its lines go at the rate of the session's slots: the
// first at once, the others counted (here the clock never moves on).
TEST_F(RecvSlotScripted, RefusedChunksAreLoggedAtTheRateOfTheSessionsSlots) {
  constexpr int kRefused = 200;
  // With the clock held at one instant the 1 second interval never runs out, so the number of
  // logged lines does not depend on how fast the test runs.
  const auto frozen = RepeatedWarnings::Clock::now();
  RepeatedWarnings slot_lines(log::get("varrowick_core::parallel_transfer"), "the worker slots of session s", 1s,
                              [frozen] { return frozen; });
  slot_warnings_ = &slot_lines;
  int nacks = 0;
  auto result = run(0, 0, 1, [&](ScriptedSender s) -> asio::awaitable<void> {
    co_await s.assignment();
    for (int i = 0; i < kRefused; ++i) {
      co_await s.chunk(header(0, 0, 4), pattern(3));
      const Bytes answer = co_await s.ack();
      if (answer == ack_bytes(0, false)) ++nacks;
    }
    // After 200 refusals the file is sent from chunk 0 and completes, so the nacks leave no trace
    // in the stream or the chunk's state.
    co_await send_rest(s, 0);
  });
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(nacks, kRefused);
  EXPECT_EQ(read_file(partial_), content_);
  // One line at once; flush() then reports the other 199 as a single summary.
  EXPECT_EQ(logs_.count("Chunk 0 size mismatch on pool slot 0: meta=4 data=3"), 1u);
  slot_lines.flush();
  EXPECT_TRUE(logs_.contains(
      fmt::format("{} more warnings of the worker slots of session s left out since the last report", kRefused - 1),
      spdlog::level::warn));
  // slot_lines is destroyed when the test body ends, before the fixture, so the pointer is cleared
  // first.
  slot_warnings_ = nullptr;
}

TEST_F(RecvSlotScripted, ReadsTheNextChunkWhileTheLastIsMadeDurableAndAcksInOrder) {
  // The first data sync waits until the next chunk's data has been read (the
  // in-flight count holds both chunks): a receiver that read only after
  // answering would never get there.
  ChunkCommitter::Syncs syncs;
  // Atomic because the sync sets it on a pool thread while the test reads it from another.
  std::atomic<bool> read_during_sync{false};
  syncs.partial_data = [this, &read_during_sync](int fd) {
    static constexpr std::uint64_t BOTH_CHUNKS = 8;
    // At most 500 waits of 10 ms, about 5 seconds. A receiver that does not read ahead then fails
    // the check on the flag and does not hang the run. Once the flag is set, later syncs skip the
    // wait.
    for (int waited = 0; waited < 500 && !read_during_sync; ++waited) {
      read_during_sync = inflight_->load() >= BOTH_CHUNKS;
      if (!read_during_sync) std::this_thread::sleep_for(10ms);
    }
    return ::fdatasync(fd);
  };
  // Has to happen before run(), since the share takes the committer when the receiver starts.
  commits_ = std::make_shared<ChunkCommitter>(manifest_, partial_, std::move(syncs));
  std::vector<Bytes> answers;
  auto result = run(0, 0, 1, [&](ScriptedSender s) -> asio::awaitable<void> {
    co_await s.assignment();
    co_await s.chunk(header(0, 0, 4), slice(content_, 0, 4));
    // Sent without waiting for the first ack, which is the situation under test. From here on the
    // script reads one ack before it sends chunk 2, so no more than two chunks are unanswered at a
    // time.
    co_await s.chunk(header(1, 4, 4), slice(content_, 4, 4));
    answers.push_back(co_await s.ack());
    co_await s.chunk(header(2, 8, 2), slice(content_, 8, 2));
    answers.push_back(co_await s.ack());
    answers.push_back(co_await s.ack());
    co_await s.send(end_file(true));
  });
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_TRUE(read_during_sync) << "chunk 1 was read while chunk 0 was being made durable";
  // The acks carry their index, so comparing the list checks the order as well as the outcome.
  EXPECT_EQ(answers, (std::vector<Bytes>{ack_bytes(0, true), ack_bytes(1, true), ack_bytes(2, true)}));
  EXPECT_EQ(expect_acks_follow_syncs().size(), 3u);
  EXPECT_EQ(read_file(partial_), content_);
  EXPECT_TRUE(*manifest_->is_complete());
}

// Lets a sender repeat a chunk whose ack it missed: the repeat is answered with a positive ack,
// while the file, the counter and the manifest stay as they were.
TEST_F(RecvSlotScripted, AChunkSentAgainAfterItsAckIsAckedWithoutASecondWrite) {
  Bytes again;
  auto result = run(0, 0, 2, [&](ScriptedSender s) -> asio::awaitable<void> {
    co_await s.assignment();
    co_await s.chunk(header(0, 0, 4), slice(content_, 0, 4));
    co_await s.ack();
    // Seed 99 gives 99, 106, 113, 120 where the file holds 3, 10, 17, 24, so a second write would
    // show in the bytes.
    co_await s.chunk(header(0, 0, 4), pattern(4, 99));
    again = co_await s.ack();
    co_await s.send(end_file(false));  // closes the file half-way
  });
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(again, ack_bytes(0, true));
  EXPECT_EQ(slice(read_file(partial_), 0, 4), slice(content_, 0, 4));
  // 4 and not 8: the repeated chunk's bytes do not stay in the count.
  EXPECT_EQ(inflight_->load(), 4u);
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{2, 1, 0}));
}

// An EndFile that is not ok closes the file without an error, while an unknown tag, an empty frame
// and a record cut short end it with one. Each case has its own pair, so what one leaves on its
// stream cannot reach the next.
TEST_F(RecvSlotScripted, FramesOtherThanAChunkRecordEndTheFile) {
  struct Case {
    const char* name;
    Bytes frame;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases{
      {"end_file_not_ok", end_file(false), ""},
      {"unknown_tag", Bytes{0x42, 0x00}, "Protocol error: unexpected frame tag 0x42 in pool recv chunk loop"},
      {"empty_frame", Bytes{}, "Protocol error: empty frame in pool recv loop"},
      {"short_chunk_record", Bytes{0x01, 'C', 'M'}, "Protocol error: meta too short"},
  };
  connect(cases.size() - 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto result = run(i, 0, 2, [&, i](ScriptedSender s) -> asio::awaitable<void> {
      co_await s.assignment();
      co_await s.send(cases[i].frame);
    });
    EXPECT_EQ(error_text(result), cases[i].error.empty() ? "<success>" : cases[i].error);
  }
}

// Zero workers and a worker equal to the count are the two edges; with 2 workers the valid numbers
// are 0 and 1.
TEST_F(RecvSlotScripted, RefusesWorkerFieldsOutOfRangeBeforeTouchingAnything) {
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases{{0, 0}, {2, 2}};
  for (const auto& [worker, workers] : cases) {
    // Runs without a sender on the other end: the refusal needs no frame from it. The outer result
    // is run_coro's time limit, the inner one the receiver's.
    auto result = test::run_coro(io_, recv_one_file_through_slot(pairs_[0].server, share(worker, workers)));
    ASSERT_TRUE(result);
    EXPECT_EQ(error_text(*result),
              fmt::format("Protocol error: BeginFile for task task_1 names worker {} of {}; the worker must be "
                          "below a count of at least 1",
                          worker, workers));
  }
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_FALSE(fs::exists(partial_));
}

// A cancel at a frame boundary counts as a normal end, because the slot's stream is still usable
// for the next file.
TEST_F(RecvSlotScripted, ACancelBetweenFramesEndsWithSuccessAndLeavesTheStreamInStep) {
  const auto ping = envelope::build_pool_ping(7);
  auto result = run(0, 0, 2, [&](ScriptedSender s) -> asio::awaitable<void> {
    co_await s.assignment();
    co_await s.chunk(header(0, 0, 4), slice(content_, 0, 4));
    co_await s.ack();
    // The ack has been read, so chunk 0 is finished and the receiver stands between frames. The
    // ping goes out after the cancel and must be left for whoever reads the stream next.
    cancel_.cancel();
    co_await s.send(Bytes(ping.begin(), ping.end()));
  });
  ASSERT_TRUE(result) << error_text(result);
  // The slot loop reads on: the next frame arrives whole.
  auto frame = test::run_coro(io_, pairs_[0].server.read_frame());
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(**frame, Bytes(ping.begin(), ping.end()));
  // The finished chunk stays acknowledged, and the assigned chunk 1 stays marked as being
  // received.
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{2, 1, 0}));
}

// The counterpart of a cancel between frames: here part of a data frame has been consumed, so the
// next read would start in the middle of it, and the result is an error instead of a success.
TEST_F(RecvSlotScripted, ACancelInsideChunkDataEndsWithCancelledAndCountsNothing) {
  // A sender on the raw TLS stream, so that a data frame can stop half-way.
  auto acceptor = receiver_id_.tls_acceptor();
  auto connector = sender_id_.tls_connector();
  ASSERT_TRUE(acceptor && connector);
  auto raw = test::connect_tls_pair(io_, **acceptor, **connector);
  ASSERT_TRUE(raw.ok());
  // Only the receiving end is wrapped in frames. The client end stays raw, because the framed
  // writer would send whole frames.
  TlsStream receiving(std::move(*raw.server), TlsStream::Form::Server);
  // Replaces the manifest from SetUp: two chunks, of 200,000 and 100,000 bytes.
  make_manifest(300'000, 200'000, 1);
  Bytes bytes;
  const auto meta_header = frame::encode_header(WorkerChunkMeta::LEN);
  const auto meta = WorkerChunkMeta{0, 0, 200'000}.encode();
  // The frame header promises 200,000 bytes but only 100,000 follow, so the receiver is bound to
  // be waiting inside the data when the cancel comes.
  const auto data_header = frame::encode_header(200'000);
  const Bytes first_part = pattern(100'000);
  for (const auto& part : {std::span<const std::uint8_t>(meta_header), std::span<const std::uint8_t>(meta),
                           std::span<const std::uint8_t>(data_header), std::span<const std::uint8_t>(first_part)}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }

  Result<void> result = not_run();
  ASSERT_TRUE(run_together(
      {[&]() -> asio::awaitable<void> { result = co_await recv_one_file_through_slot(receiving, share(0, 1)); },
       [&]() -> asio::awaitable<void> {
         co_await asio::async_write(*raw.client, asio::buffer(bytes), asio::use_awaitable);
         // Waits until part of the chunk has been counted; a cancel before that could still hit a
         // frame boundary. The first part sent must hold at least one RECV_PROGRESS_STEP for this
         // to come true.
         std::function<bool()> reading = [&] { return inflight_->load() >= RECV_PROGRESS_STEP; };
         EXPECT_TRUE(co_await test::co_eventually("a step of the chunk read", std::move(reading)));
         cancel_.cancel();
       }}));
  EXPECT_EQ(error_text(result), Result<void>(fail(error::Cancelled{})).error().display());
  EXPECT_EQ(inflight_->load(), 0u) << "data of a chunk that was not acked leaves the counter";
  EXPECT_GE(progress_.borrow().bytes_sent, RECV_PROGRESS_STEP) << "while it arrived it was published";
  // Neither chunk goes back to pending on a cancel, in contrast to a failed write or sync.
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(fs::file_size(partial_), 0u);
}

// The receiver opens the partial path itself and must refuse a link there, or the chunks would
// overwrite the file it points to. It fails before it needs anything from the sender, so the
// script is empty.
TEST_F(RecvSlotScripted, APartialFileThatIsALinkIsNeverWrittenThrough) {
  const fs::path victim = dir_ / "victim.txt";
  write_file(victim, Bytes{'k', 'e', 'e', 'p'});
  fs::create_directories(partial_.parent_path());
  fs::create_symlink(victim, partial_);
  auto result = run(0, 0, 2, [](ScriptedSender) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
}

// A block longer than an assignment may list is refused before its states
// are read or marked, and nothing reaches the stream.
TEST_F(RecvSlotScripted, ABlockLongerThanAnAssignmentIsRefusedUnread) {
  // One byte per chunk makes the chunk count equal the file size, here one more than the limit,
  // all for a single worker.
  make_manifest(WorkerAssignment::MAX_CHUNKS + 1, 1, 1);
  auto result = run(0, 0, 1, [](ScriptedSender) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(error_text(result), "Protocol error: worker 0 of 1 would be assigned 4194305 chunks, more than 4194304");
  EXPECT_EQ(manifest_->get_state(0), ChunkManifest::PENDING);
  EXPECT_FALSE(fs::exists(partial_));
}

TEST_F(RecvSlotScripted, AFailedDataWritePutsTheChunkBackToPending) {
  // The partial file is a node of the "full" device (1, 7): every write
  // fails with ENOSPC. Links are never followed, so it must be a node.
  fs::create_directories(partial_.parent_path());
  // Making a device node needs privileges, so without them the test is skipped and not failed.
  if (::mknod(partial_.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a full-device node here (needs root): " << std::strerror(errno);
  }
  // Chunk 1 goes first, so the states afterwards tell the failed chunk, back at 0, from its
  // neighbours 0 and 2, which stay at 1. The script reads no ack because the receiver ends with
  // the write's error.
  auto result = run(0, 0, 1, [&](ScriptedSender s) -> asio::awaitable<void> {
    co_await s.assignment();
    co_await s.chunk(header(1, 4, 4), slice(content_, 4, 4));
  });
  // The volume's lack of space stays an I/O error the receive can name.
  EXPECT_EQ(error_text(result), "IO error: chunk write_all: No space left on device");
  ASSERT_FALSE(result);
  // The text alone would not be enough for callers that tell a full volume from other errors; the
  // typed code has to survive as well.
  ASSERT_NE(result.error().as<error::Io>(), nullptr);
  EXPECT_EQ(result.error().as<error::Io>()->code.value(), ENOSPC);
  EXPECT_EQ(states(), (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(inflight_->load(), 0u);
  EXPECT_EQ(last_advance_->load(), 0u);
}

// ---- group syncs under eight slots -----------------------------------------------

// Eight workers of 32 bytes in chunks of 4, one chunk each. Worker 0's chunk
// goes first and its group's data sync is held until every other worker's
// chunk is written: the first group is that chunk alone, the second the
// other seven, which arrived while the first synced.
class RecvSlotGroups : public RecvSlotTest {
 protected:
  static constexpr std::uint8_t WORKERS = 8;

  // `fail_data` / `fail_manifest`: the data or manifest sync that fails
  // (counted from 1), 0 for none.
  void SetUp() override {
    connect(WORKERS);
    make_manifest(32, 4, WORKERS);
  }

  // Call after make_manifest, whose manifest the new committer takes and whose plain committer it
  // replaces, and before the receivers start.
  void use_syncs(int fail_data, int fail_manifest) {
    ChunkCommitter::Syncs syncs;
    syncs.partial_data = [this, fail_data](int fd) {
      const int call = ++data_syncs_;
      if (call == 1) {
        // Has to come before the wait: workers 1 to 7 send their chunks after this signal, and the
        // wait ends once those chunks are written. The other way round neither side would move.
        first_sync_began_.send(true);
        std::unique_lock lock(ops_->mutex);
        // The wait gives up the mutex, so the observer can record further steps. The count
        // includes worker 0's own chunk, which was written before this sync, so it ends at 8 with
        // the other seven.
        ops_->changed.wait(lock, [this] {
          return std::count_if(ops_->seen.begin(), ops_->seen.end(),
                               [](const RecvFileStep& step) { return step.op == RecvFileOp::DataWritten; }) == WORKERS;
        });
      }
      // An injected failure returns the error number without syncing. Calls count from 1, so 0
      // matches none.
      return call == fail_data ? EIO : ::fdatasync(fd);
    };
    syncs.manifest = [this, fail_manifest](const ChunkManifest& manifest) -> Result<void> {
      if (++manifest_syncs_ == fail_manifest) return fail(error::FileWriteFailed{"manifest sync_data: injected"});
      return manifest.sync_data();
    };
    commits_ = std::make_shared<ChunkCommitter>(manifest_, partial_, std::move(syncs));
  }

  // Every worker's receiver and a sender that sends its one chunk (all but
  // worker 0 once the first sync began), then reads the ack and ends the
  // file when `read_acks`.
  std::vector<Result<void>> run_all(bool read_acks, std::vector<Bytes>& acks) {
    // Results and acks get their full size before the tasks are made, as the tasks keep references
    // to them.
    std::vector<Result<void>> results(WORKERS, not_run());
    acks.assign(WORKERS, {});
    std::vector<Task> tasks;
    for (std::uint8_t w = 0; w < WORKERS; ++w) {
      tasks.push_back(receive(w, w, WORKERS, results[w]));
      tasks.push_back([this, w, read_acks, &acks]() -> asio::awaitable<void> {
        ScriptedSender s{pairs_[w].client};
        co_await s.assignment();
        // The current value is looked at before waiting for a change, so a sync that began before
        // this subscription is not missed.
        if (w != 0) {
          auto began = first_sync_began_.subscribe();
          while (!began.borrow()) co_await began.changed();
        }
        co_await s.chunk(header(w, 4 * w, 4), slice(content_, 4 * w, 4));
        // When the second group fails, its workers get no ack to wait for. Worker 0 is in the
        // first group, which syncs well, so it reads its ack in either mode.
        if (!read_acks && w != 0) co_return;
        acks[w] = co_await s.ack();
        co_await s.send(end_file(true));
      });
    }
    EXPECT_TRUE(run_together(std::move(tasks)));
    return results;
  }

  // A copy taken under the lock, so callers can walk it without holding the mutex.
  std::vector<RecvFileStep> steps() const {
    const std::lock_guard lock(ops_->mutex);
    return ops_->seen;
  }

  const Bytes content_ = pattern(32);
  // The syncs run on pool threads and the tests read the counts from their own, hence atomics.
  std::atomic<int> data_syncs_{0};
  std::atomic<int> manifest_syncs_{0};
  async::WatchSender<bool> first_sync_began_ = async::watch_channel(false).first;
};

TEST_F(RecvSlotGroups, ChunksWrittenDuringASyncShareTheNextOneAndEachAckFollowsItsOwn) {
  use_syncs(0, 0);
  std::vector<Bytes> acks;
  const auto results = run_all(true, acks);
  for (std::uint8_t w = 0; w < WORKERS; ++w) {
    EXPECT_TRUE(results[w]) << "worker " << int(w) << ": " << error_text(results[w]);
    EXPECT_EQ(acks[w], ack_bytes(w, true)) << "worker " << int(w);
  }
  EXPECT_EQ(expect_acks_follow_syncs().size(), WORKERS);
  EXPECT_EQ(commits_->syncs(), 2u);
  EXPECT_EQ(data_syncs_.load(), 2) << "one data sync per group, the slots' file named once";
  EXPECT_EQ(manifest_syncs_.load(), 2) << "one manifest sync per group";
  // Each ack names the group that made its chunk durable.
  std::map<std::uint64_t, std::uint64_t> synced_by;
  // The steps are walked in the order they were recorded. An ack without an earlier sync would
  // find 0 in the map, which is no group's number as groups count from 1, and so fail.
  for (const RecvFileStep& step : steps()) {
    if (step.op == RecvFileOp::DataSynced) synced_by[step.chunk_index] = step.sync;
    if (step.op == RecvFileOp::AckSent) {
      EXPECT_EQ(step.sync, synced_by[step.chunk_index]) << step.chunk_index;
    }
  }
  EXPECT_EQ(synced_by,
            (std::map<std::uint64_t, std::uint64_t>{{0, 1}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}}));
  EXPECT_EQ(read_file(partial_), content_);
  EXPECT_TRUE(*manifest_->is_complete());
  EXPECT_EQ(progress_.borrow(), (TransferProgress{"task_1", 8, 8, 32, 32}));
}

// Two groups again, with the second failing once at the data sync and once at the manifest sync.
// Either way its seven chunks go back to pending and their workers all report the same error,
// while chunk 0 keeps its ack.
TEST_F(RecvSlotGroups, AFailedSyncLeavesEveryChunkItCoveredPendingAndUnacknowledged) {
  struct Case {
    const char* name;
    int fail_data;
    int fail_manifest;
    std::string error;
  };
  const std::vector<Case> cases{
      {"data_sync", 2, 0, "File write failed: chunk sync_data: Input/output error"},
      {"manifest_sync", 0, 2, "File write failed: manifest sync_data: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so everything the last run used is put back by hand. The old
    // streams belong to files that ended with errors; cleared and reconnected, pair w is again
    // worker w's.
    pairs_.clear();
    connect(WORKERS);
    make_manifest(32, 4, WORKERS);
    ops_->seen.clear();
    // The counts restart so that the failing call is number 2 in both cases.
    data_syncs_ = 0;
    manifest_syncs_ = 0;
    // Left at true from the case before, it would let workers 1 to 7 send at once, and their
    // chunks could join the first group.
    first_sync_began_.send(false);
    // Last, because make_manifest has just installed a committer with plain syncs.
    use_syncs(c.fail_data, c.fail_manifest);
    std::vector<Bytes> acks;
    const auto results = run_all(false, acks);

    EXPECT_TRUE(results[0]) << error_text(results[0]);
    EXPECT_EQ(acks[0], ack_bytes(0, true)) << "the first group synced well";
    for (std::uint8_t w = 1; w < WORKERS; ++w) EXPECT_EQ(error_text(results[w]), c.error) << "worker " << int(w);
    EXPECT_EQ(states(), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    for (const RecvFileStep& step : steps()) {
      if (step.op == RecvFileOp::AckSent) {
        EXPECT_EQ(step.chunk_index, 0u) << "no chunk of the failed group is acked";
      }
    }
    // All 32 bytes were read and counted on the way; the 28 of the failed group are taken off
    // again.
    EXPECT_EQ(inflight_->load(), 4u) << "only the acked chunk stays counted";
    EXPECT_EQ(progress_.borrow().completed_chunks, 1u);
  }
}

}  // namespace
}  // namespace varrowick::parallel_transfer
