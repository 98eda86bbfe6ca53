// The sending end of a worker slot against a scripted receiver: a coroutine
// in the test plays the receiver's side of the slot protocol over a real
// loopback TLS connection.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/task_group.hpp"
#include "core/envelope.hpp"
#include "core/identity.hpp"
#include "core/parallel_transfer/direct_io.hpp"
#include "core/parallel_transfer/slot_sender.hpp"
#include "core/parallel_transfer/slot_worker.hpp"
#include "tests/core/parallel_transfer/chunk_decisions.hpp"
#include "tests/core/parallel_transfer/scripted_receiver.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/scoped_log_level.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick::parallel_transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using test::ids;
using test::pattern;
using test::SeenChunk;
using Receiver = test::ScriptedReceiver;

// Builds a share of "task_1", the same task id that file() gives the sender, so it is accepted
// unless the numbers are wrong. The indices keep the order they are given in, and with none the
// share is empty.
template <class... I>
WorkerAssignment assignment(std::uint64_t file_size, std::uint64_t chunk_size, I... indices) {
  return WorkerAssignment{"task_1", file_size, chunk_size, ids(indices...)};
}

// The temporary stream closes at the end of the statement, so the four bytes are in the file when
// this returns: a source of 10 bytes is then 14 long.
void append_to(const std::filesystem::path& path) { std::ofstream(path, std::ios::app) << "more"; }

// Gives each test three connected TLS pairs, a source directory and the counters, progress and log
// that a send reports to. Sender and receiver script both run on io_ through run(), while the
// sender's blocking file work goes to blocking_. Tests with a table of cases take a pair by index,
// so a case that kills its stream does not harm the next one.
class SlotProtocol : public ::testing::Test {
 protected:
  // Three pairs are enough for the test that sends one file over three slots; longer tables come
  // back to a pair with i % 3. If a pair fails to connect, the fatal assertion keeps the test body
  // from running.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      auto pair = test::connect_tls_stream_pair(io_, receiver_id_, sender_id_);
      ASSERT_TRUE(pair);
      pairs_.push_back(std::move(*pair));
    }
  }

  // The stream is a temporary that closes at the end of its statement, so the whole content is on
  // disk before the path is handed out. A second call with the same name replaces the file.
  std::filesystem::path write_file(const Bytes& bytes, std::string_view name = "source.bin") {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Describes a file whose task id and size match what assignment() is given. Slot index 5 differs
  // from the default worker id, which keeps the two apart in the checks: the alive mask and the
  // log lines use 5, while the "pool slot N" error texts use the worker id.
  SlotFile file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t chunk_size = 4) {
    SlotFile f;
    f.file_path = path;
    f.task_id = "task_1";
    f.file_seq = 1;
    f.file_size = size;
    f.chunk_size = chunk_size;
    f.slot_index = 5;
    return f;
  }

  // Each call makes a fresh env, but the token, the counters and the progress channel are the
  // fixture's. That is how a test can cancel a send already running, and how several sends add up
  // in one place.
  SlotSendEnv env() {
    SlotSendConfig config;
    config.frame_io_timeout = 5s;
    config.ack_drain_timeout = test::kMustNotFire;
    config.pre_send_ping_timeout = test::kMustNotFire;
    // Three waits mean three retries: a chunk that keeps failing is tried four times before the
    // sender gives up.
    config.chunk_retry_backoff = {1ms, 2ms, 3ms};
    SlotSendEnv made{cancel_, progress_tx_, counters_, link_, blocking_.get_executor(), config};
    // Turns each decision into one line of text that decisions() can compare. The hook points back
    // to the fixture, so an env must not outlive it.
    made.on_chunk_decision = [this](std::uint64_t chunk, const ChunkDecision& decision) {
      const std::lock_guard lock(decisions_mutex_);
      decisions_.push_back(fmt::format("chunk {}: {}", chunk, test::describe(decision)));
    };
    return made;
  }

  // A slot claimed for a file, as the pooled send hands it to a supervisor.
  static worker_pool::SlotHandle busy_slot() {
    // The slot starts without a stream or an inflight entry. The stream travels in the
    // SlotDispatch, so finding one in the slot afterwards shows that the supervisor put it there.
    worker_pool::PoolSlot busy;
    busy.state = worker_pool::SlotState::Busy;
    busy.slot_index = 5;
    return std::make_shared<worker_pool::SlotCell>(std::move(busy));
  }
  // The env whose owner's pause reads `held`.
  SlotSendEnv held_env(const std::atomic<bool>& held) {
    // The hook refers to `held` and reads it at each call, so a test can pause or resume a send
    // that is under way. The flag must live longer than the env and its copies.
    SlotSendEnv made = env();
    made.hold = [&held] { return held.load(); };
    return made;
  }

  // The chunk-failure decisions so far, in order.
  std::vector<std::string> decisions() const {
    // Returns a copy made under the lock, so callers can compare or walk it while a send goes on
    // adding lines.
    const std::lock_guard lock(decisions_mutex_);
    return decisions_;
  }
  // Lets a receiver script wait until the sender has reached a certain decision. Only the start
  // has to match, so error details can be left off.
  bool decided(std::string_view start) const {
    const auto all = decisions();
    return std::any_of(all.begin(), all.end(), [&](const std::string& d) { return d.starts_with(start); });
  }

  // Runs the receiver script beside the sender; returns the sender's result.
  template <class Send, class Receive>
  Result<void> run(Send send, Receive receive) {
    // The sender runs inside this coroutine and the receiver script beside it on the same
    // io_context, so each can wait for the other's frames. The sender's result is held back until
    // the script has also ended, because the script writes to the test's local variables.
    auto scenario = [&]() -> asio::awaitable<Result<void>> {
      // Shared with the detached script by value, so the flag is still there for the script to set
      // if this coroutine has already ended.
      auto done = std::make_shared<bool>(false);
      asio::co_spawn(
          io_,
          [&, done]() -> asio::awaitable<void> {
            co_await receive();
            *done = true;
          },
          asio::detached);
      auto result = co_await send();
      EXPECT_TRUE(CO_EVENTUALLY(*done)) << "receiver script did not finish";
      co_return result;
    };
    // The deadline covers both sides. Running out of it comes back as a Protocol error with the
    // text "deadline", so a hang shows up as a failed result and does not block the test run.
    auto outcome = test::run_coro(io_, scenario(), 20s);
    return outcome ? *outcome : Result<void>(fail(error::Protocol{"deadline"}));
  }

  // The sender is the client end of the pair and the script the server end. A Receiver only refers
  // to the stream in pairs_, so it must not be used once that stream has been moved out.
  TlsStream& sender(std::size_t i = 0) { return pairs_[i].client; }
  Receiver receiver(std::size_t i = 0) { return Receiver{pairs_[i].server}; }
  // Reads the latest published value from the sending half of the channel; the receiving half is
  // not kept.
  TransferProgress progress() const { return progress_tx_.borrow(); }

  // Declared ahead of pairs_, so the pairs are destroyed while their io_context still exists.
  asio::io_context io_;
  // With one thread, a single job that blocks holds up all later blocking work. The test that
  // cancels between chunks depends on this.
  asio::thread_pool blocking_{1};
  const Identity receiver_id_ = *Identity::generate_with_id("device_receiver", "receiver");
  const Identity sender_id_ = *Identity::generate_with_id("device_sender", "sender");
  std::vector<test::TlsStreamPair> pairs_;
  test::TempDir dir_;
  async::CancellationToken cancel_;
  // The totals fit the usual file: 10 bytes in chunks of 4 make 3 chunks. Tests with another size
  // put a new channel here before they call env().
  async::WatchSender<TransferProgress> progress_tx_ =
      async::watch_channel(TransferProgress{"task_1", 0, 3, 0, 10}).first;
  std::shared_ptr<PoolSendCounters> counters_ = std::make_shared<PoolSendCounters>();
  std::shared_ptr<LinkCounters> link_ = std::make_shared<LinkCounters>();
  // The per-file lines the tests wait for (a slot's assignment, the pool at a
  // send's entry) are debug.
  test::ScopedLogLevel debug_lines_{spdlog::level::debug};
  test::LogCapture logs_;
  mutable std::mutex decisions_mutex_;
  std::vector<std::string> decisions_;  // guarded by decisions_mutex_
};

// The share is given as 2, 0, 1, so a sender that sorted it or walked the file from the front
// would fail. Each chunk is acknowledged before the next is read.
TEST_F(SlotProtocol, SendsTheAssignedChunksInOrderAndClosesTheFile) {
  const Bytes content = pattern(10);
  const auto path = write_file(content);
  std::vector<SeenChunk> seen;
  EndFile end;
  auto result = run([&] { return send_one_file_through_slot(sender(), file(path, 10), env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      const BeginFile begin = co_await r.begin_file();
                      EXPECT_EQ(begin.file_size, 10u);
                      co_await r.assign(assignment(10, 4, 2, 0, 1));
                      for (std::uint64_t index : ids(2, 0, 1)) {
                        seen.push_back(co_await r.chunk());
                        co_await r.ack(index);
                      }
                      end = co_await r.end_file();
                    });
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(seen.size(), 3u);
  // 10 bytes in chunks of 4 leave 2 bytes for chunk 2, at offset 2 * 4 = 8. Chunk 0 has the full 4
  // bytes at offset 0.
  EXPECT_EQ(seen[0].meta, (WorkerChunkMeta{2, 8, 2}));
  EXPECT_EQ(seen[1].meta, (WorkerChunkMeta{0, 0, 4}));
  EXPECT_EQ(seen[0].data, Bytes(content.begin() + 8, content.end()));
  EXPECT_EQ(seen[1].data, Bytes(content.begin(), content.begin() + 4));
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(progress().bytes_sent, 10u);
  EXPECT_EQ(progress().completed_chunks, 3u);
  // Only file content is counted here: 4 + 4 + 2 bytes, without the chunk headers or the other
  // records.
  EXPECT_EQ(link_->link_bytes_sent.load(), 10u);
  // One bit for each slot, placed by the slot index from file(), which is 5, and not by the worker
  // id.
  EXPECT_EQ(link_->slot_alive_mask.load(), std::uint64_t{1} << 5);
  EXPECT_TRUE(decisions().empty()) << "every chunk was acked at the first attempt";
}

// The script reads two chunks before it acknowledges the first, which would hang if the sender
// waited for each ack in turn. It then checks the upper limit: the third chunk may only come after
// the oldest ack.
TEST_F(SlotProtocol, KeepsTwoChunksOnTheWireAndReadsTheirAcksInOrder) {
  const Bytes content = pattern(10);
  const auto path = write_file(content);
  bool third_waited = false;
  auto result = run([&] { return send_one_file_through_slot(sender(), file(path, 10), env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 4, 0, 1, 2));
                      EXPECT_EQ((co_await r.chunk()).meta.chunk_index, 0u);
                      EXPECT_EQ((co_await r.chunk()).meta.chunk_index, 1u) << "written before chunk 0's ack";
                      // Has to run before the first ack. With two chunks unanswered nothing more
                      // may arrive during the wait, and a third chunk sent too early would be read
                      // here and turn the result false.
                      third_waited = co_await r.quiet();
                      // This one ack makes room for chunk 2 while chunk 1 is still waiting for its
                      // own.
                      co_await r.ack(0);
                      EXPECT_EQ((co_await r.chunk()).meta.chunk_index, 2u);
                      co_await r.ack(1);
                      co_await r.ack(2);
                      EXPECT_TRUE((co_await r.end_file()).ok);
                    });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(third_waited) << "no more than two chunks wait for their acks";
  EXPECT_EQ(progress().completed_chunks, 3u);
}

// The sender's file says chunks of 4 and the receiver answers with chunks of 3, and the receiver's
// number must win. Chunk 3 is then the last byte, at offset 9, and would not exist at size 4,
// where 10 bytes end with chunk 2.
TEST_F(SlotProtocol, TakesTheGeometryFromTheReceiversChunkSize) {
  const Bytes content = pattern(10);
  const auto path = write_file(content);
  std::vector<SeenChunk> seen;
  auto result = run([&] { return send_one_file_through_slot(sender(), file(path, 10, 4), env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 3, 3, 1));
                      for (std::uint64_t index : ids(3, 1)) {
                        seen.push_back(co_await r.chunk());
                        co_await r.ack(index);
                      }
                      co_await r.end_file();
                    });
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].meta, (WorkerChunkMeta{3, 9, 1}));
  EXPECT_EQ(seen[1].meta, (WorkerChunkMeta{1, 3, 3}));
  EXPECT_EQ(seen[1].data, Bytes(content.begin() + 3, content.begin() + 6));
}

// The sender reads the head of its block while it waits for the
// assignment: that read goes out only as the very chunk it is, whatever
// the receiver's geometry and whatever the share starts with.
TEST_F(SlotProtocol, TheChunkReadAheadGoesOutOnlyAsItself) {
  struct Case {
    std::uint32_t worker;
    std::uint64_t receiver_chunk;
    std::vector<std::uint64_t> assigned;
  };
  // In the second case the 4 bytes read ahead are one short of the 5 that chunk 0 needs. In the
  // last case index 2 lies at byte 8 under the sender's size but at byte 6 under the receiver's,
  // so bytes read at 8 must not go out under that index.
  const std::vector<Case> cases = {
      {0, 4, {0, 1}},  // the head of the block, as read
      {0, 5, {0, 1}},  // chunk 0 again, but longer under the receiver's size
      {0, 4, {1, 2}},  // a resumed share that starts past the head
      {1, 4, {2}},     // another worker's head, read from its own offset
      {1, 3, {2}},     // the same index at another offset under the receiver's size
  };
  const Bytes content = pattern(10);
  const auto path = write_file(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "worker " << c.worker << ", receiver chunk " << c.receiver_chunk);
    SlotFile f = file(path, 10, 4);
    // The worker id and the number of workers decide where the sender's block begins, and so which
    // chunk it reads ahead.
    f.worker_id = c.worker;
    f.num_workers = 2;
    std::vector<SeenChunk> seen;
    auto result = run([&] { return send_one_file_through_slot(sender(), f, env()); },
                      [&]() -> asio::awaitable<void> {
                        auto r = receiver();
                        co_await r.begin_file();
                        const WorkerAssignment share{"task_1", 10, c.receiver_chunk, c.assigned};
                        co_await r.assign(share);
                        for (std::uint64_t index : c.assigned) {
                          seen.push_back(co_await r.chunk());
                          co_await r.ack(index);
                        }
                        co_await r.end_file();
                      });
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(seen.size(), c.assigned.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const WorkerChunkMeta& meta = seen[i].meta;
      EXPECT_EQ(meta.chunk_index, c.assigned[i]);
      // The expected offset uses the receiver's chunk size, not the 4 the file was offered with.
      EXPECT_EQ(meta.offset, c.assigned[i] * c.receiver_chunk);
      const auto from = content.begin() + static_cast<std::ptrdiff_t>(meta.offset);
      // Compares the bytes with the place in the source that the header names. A read-ahead sent
      // under another chunk's header would pass the checks on index and offset and fail here.
      EXPECT_EQ(seen[i].data, Bytes(from, from + meta.length)) << "chunk " << meta.chunk_index;
    }
  }
}

TEST_F(SlotProtocol, AlignedChunksAndTheShortLastOneArriveWhole) {
  // Chunks on the direct-read boundary, read into the slot's one reused
  // buffer where the volume allows it, and a short last chunk after them;
  // every chunk differs from the others.
  constexpr std::uint64_t CHUNK = 2 * DIRECT_IO_ALIGNMENT;
  // Two full chunks and 100 bytes more, so chunk 2 is the short one.
  Bytes content(2 * CHUNK + 100);
  // A small xorshift generator with a fixed start, so every run has the same content. The state
  // must not be zero, as it would stay zero. pattern() would not do: it repeats every 256 bytes,
  // so chunks whose size is a multiple of 256 would all look alike and a mix-up would go unseen.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& byte : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state);
  }
  const auto path = write_file(content);
  progress_tx_ = async::watch_channel(TransferProgress{"task_1", 0, 3, 0, content.size()}).first;
  std::vector<SeenChunk> seen;
  auto result = run([&] { return send_one_file_through_slot(sender(), file(path, content.size(), CHUNK), env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      // The short chunk is asked for first, so full-size reads have to follow a
                      // 100-byte one on the same slot.
                      co_await r.assign(assignment(content.size(), CHUNK, 2, 0, 1));
                      for (std::uint64_t index : ids(2, 0, 1)) {
                        seen.push_back(co_await r.chunk());
                        co_await r.ack(index);
                      }
                      EXPECT_TRUE((co_await r.end_file()).ok);
                    });
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(seen.size(), 3u);
  // Each chunk is checked at the offset it claims, so data left over from another chunk would show
  // as a difference.
  for (const SeenChunk& chunk : seen) {
    const auto from = content.begin() + static_cast<std::ptrdiff_t>(chunk.meta.offset);
    EXPECT_EQ(chunk.data, Bytes(from, from + chunk.meta.length)) << "chunk " << chunk.meta.chunk_index;
  }
  EXPECT_EQ(seen[0].meta.length, 100u);
  EXPECT_EQ(progress().bytes_sent, content.size());
}

TEST_F(SlotProtocol, ThreeSlotsShareOneFile) {
  // 30 bytes in chunks of 4 make 8 chunks, the last of 2 bytes. All three slots publish to this
  // one channel.
  progress_tx_ = async::watch_channel(TransferProgress{"task_1", 0, 8, 0, 30}).first;
  const Bytes content = pattern(30);
  const auto path = write_file(content);
  Bytes rebuilt(30);
  // Starts one send for each slot and waits for all of them. The wait comes before the results are
  // read, because the spawned coroutines write into this coroutine's variables.
  auto send_all = [&]() -> asio::awaitable<Result<void>> {
    auto done = std::make_shared<int>(0);
    // Sized in advance: each coroutine writes only its own element and the vector never moves.
    std::vector<Result<void>> results(3);
    for (std::uint8_t w = 0; w < 3; ++w) {
      asio::co_spawn(
          io_,
          [&, w, done]() -> asio::awaitable<void> {
            // `w` is captured by value, since the loop has moved on by the time the coroutine
            // resumes.
            SlotFile f = file(path, 30);
            f.worker_id = w;
            f.num_workers = 3;
            // Replaces the usual index 5, so the three slots set bits 0, 1 and 2 and the alive
            // mask ends as 0b111.
            f.slot_index = w;
            results[w] = co_await send_one_file_through_slot(sender(w), f, env());
            ++*done;
          },
          asio::detached);
    }
    EXPECT_TRUE(CO_EVENTUALLY(*done == 3));
    for (auto& r : results) {
      if (!r) co_return r;
    }
    co_return Result<void>{};
  };
  // Plays three receivers at once, one for each pair, and puts their chunks together in one
  // buffer. The shares do not overlap, so each byte of it is written once.
  auto receive_all = [&]() -> asio::awaitable<void> {
    auto done = std::make_shared<int>(0);
    for (std::size_t w = 0; w < 3; ++w) {
      asio::co_spawn(
          io_,
          [&, w, done]() -> asio::awaitable<void> {
            auto r = receiver(w);
            co_await r.begin_file();
            auto a = assignment(30, 4);
            // Every third chunk from the worker's number on: slot 0 gets 0, 3, 6, slot 1 gets 1,
            // 4, 7 and slot 2 gets 2, 5.
            for (std::uint64_t i = w; i < 8; i += 3) a.chunks.push_back(i);
            co_await r.assign(a);
            for (auto index : a.chunks) {
              auto c = co_await r.chunk();
              std::copy(c.data.begin(), c.data.end(), rebuilt.begin() + static_cast<std::ptrdiff_t>(c.meta.offset));
              co_await r.ack(index);
            }
            co_await r.end_file();
            ++*done;
          },
          asio::detached);
    }
    EXPECT_TRUE(CO_EVENTUALLY(*done == 3));
  };
  auto result = run(send_all, receive_all);
  ASSERT_TRUE(result) << result.error().display();
  // Chunks arrive in no fixed order across the slots and are placed by offset. Equal content
  // therefore means that none was lost or put in the wrong place.
  EXPECT_EQ(rebuilt, content);
  EXPECT_EQ(progress().bytes_sent, 30u);
  EXPECT_EQ(progress().completed_chunks, 8u);
  EXPECT_EQ(link_->slot_alive_mask.load(), 0b111u);
}

TEST_F(SlotProtocol, AnEmptyAssignmentClosesAtOnceAndAddsNoProgress) {
  EndFile end;
  // This source is never created, so success also shows that a slot with nothing to send does not
  // fail over a missing file.
  auto result = run([&] { return send_one_file_through_slot(sender(), file(dir_ / "missing.bin", 10), env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 4));
                      end = co_await r.end_file();
                    });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(progress().bytes_sent, 0u) << "the other slots' shares are not this slot's to count";
  // Both numbers stay at 0 although the file closes with ok=true: progress comes from chunks this
  // slot delivered, not from the file's size.
  EXPECT_EQ(progress().completed_chunks, 0u);
}

// The receiver's refusal of the file (its EndFile, ok false, in place of the
// assignment) ends the file as refused; an EndFile of another file there, or
// an assignment that is not this file's, breaks the protocol.
TEST_F(SlotProtocol, RefusesARejectionOrAForeignAssignment) {
  struct Case {
    Bytes answer;
    std::string error_start;
  };
  // Against a file with task_1, seq 1 and 10 bytes: the first answer is a real refusal, the second
  // carries another seq, the third names another task, the fourth lists chunk 1 twice, and the
  // fifth asks for chunk 3 where chunks of 4 give only 0 to 2.
  const std::vector<Case> cases{
      {*EndFile{"task_1", 1, false}.encode(), "Task not found: task_1"},
      {*EndFile{"task_1", 2, false}.encode(), "Protocol error: parse assignment: "},
      {WorkerAssignment{"task_2", 10, 4, {0}}.serialize(), "Protocol error: assignment: "},
      {assignment(10, 4, 1, 1).serialize(), "Protocol error: assignment: "},
      {assignment(10, 4, 3).serialize(), "Protocol error: assignment: "},
  };
  const auto path = write_file(pattern(10));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bool quiet = false;
    auto result = run([&] { return send_one_file_through_slot(sender(i % 3), file(path, 10), env()); },
                      [&]() -> asio::awaitable<void> {
                        // Five cases share three pairs, so the last two run on streams where an
                        // earlier answer was already refused.
                        auto r = receiver(i % 3);
                        co_await r.begin_file();
                        co_await r.send_raw(cases[i].answer);
                        quiet = co_await r.quiet();
                      });
    ASSERT_FALSE(result) << i;
    // rfind with position 0 looks only at the start of the text, so the detail after the prefix is
    // free to differ.
    EXPECT_EQ(result.error().display().rfind(cases[i].error_start, 0), 0u) << result.error().display();
    EXPECT_TRUE(quiet) << "nothing is sent after a refused answer, case " << i;
    if (i == 1) {
      EXPECT_TRUE(logs_.contains("diag_tag=ASSIGNMENT_PARSE_FAILED task_id=task_1 bytes_len="));
      // 17 is 0x11, the tag of an EndFile. The log line points out that a refusal came where an
      // assignment was expected, even though it was for another file.
      EXPECT_TRUE(logs_.contains("first_byte=17 looks_like_endfile_ok_false=true"));
    }
  }
}

// Runs three sends over the same stream: two that are refused and one that works. The last can
// only succeed if each failed send had read every answer still due to it, as a leftover ack would
// be taken for the next assignment.
TEST_F(SlotProtocol, ANackFailsTheChunkAndTheSameStreamCarriesTheNextTry) {
  const auto path = write_file(pattern(10));
  struct Case {
    std::optional<ChunkNackReason> reason;
    ErrorKind kind;
  };
  // The reason byte picks the error kind: none means the chunk failed its check, the watchdog
  // reason means the receiver was interrupted.
  for (const Case& c : {Case{std::nullopt, ErrorKind::ChunkVerifyFailed},
                        Case{ChunkNackReason::RecvWatchdogInterrupted, ErrorKind::RecvWatchdogInterrupted}}) {
    auto nacked = run([&] { return send_one_file_through_slot(sender(), file(path, 10), env()); },
                      [&]() -> asio::awaitable<void> {
                        auto r = receiver();
                        co_await r.begin_file();
                        co_await r.assign(assignment(10, 4, 0, 1));
                        co_await r.chunk();
                        co_await r.ack(0, false, c.reason);
                        // The next chunk went out before the nack came back;
                        // its answer is read too, so the stream stays in step.
                        co_await r.chunk();
                        co_await r.ack(1, false, c.reason);
                      });
    ASSERT_FALSE(nacked);
    EXPECT_EQ(nacked.error().kind(), c.kind);
    // Both chunks were counted when they went out, 4 + 4 bytes, and both are taken off again once
    // they are refused.
    EXPECT_EQ(counters_->bytes_sent.load(), 0u) << "the refused attempts' bytes are taken back";
  }
  // The counter went up to 8 and back to 0 twice, while the published figure stays at the highest
  // value it reached.
  EXPECT_EQ(progress().bytes_sent, 8u) << "published progress never goes back";

  auto retried = run([&] { return send_one_file_through_slot(sender(), file(path, 10), env()); },
                     [&]() -> asio::awaitable<void> {
                       auto r = receiver();
                       co_await r.begin_file();
                       co_await r.assign(assignment(10, 4, 0));
                       co_await r.chunk();
                       co_await r.ack(0);
                       co_await r.end_file();
                     });
  ASSERT_TRUE(retried) << retried.error().display();
  // Only the chunk of 4 bytes that was accepted counts; nothing is left over from the two refused
  // sends.
  EXPECT_EQ(counters_->bytes_sent.load(), 4u);
  EXPECT_EQ(progress().completed_chunks, 1u);
}

// An ack for chunk 6 while chunk 0 waits means the two sides no longer agree on the stream. The
// sender must end the slot at once, with no retry: there is a single decision, and it gives up.
TEST_F(SlotProtocol, AnAckForAnotherChunkEndsTheSlot) {
  const auto path = write_file(pattern(10));
  auto result = run([&] { return send_one_file_through_slot(sender(), file(path, 10), env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 4, 0));
                      co_await r.chunk();
                      co_await r.ack(6);
                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Protocol error: ack chunk_index mismatch: expected 0, got 6");
  EXPECT_EQ(decisions(),
            (std::vector<std::string>{
                "chunk 0: give up SlotDeath: Protocol error: ack chunk_index mismatch: expected 0, got 6"}));
  // The slot-death report names the slot, the chunk and the task.
  EXPECT_TRUE(logs_.contains("diag_tag=SLOT_DEATH_DETAIL slot=5 chunk=0 task_id=task_1"));
  // The count of slots that are dying must be back at zero when the send has returned.
  EXPECT_EQ(concurrent_dying_slots(), 0u);
}

// The ack wait is cut to 100 ms while the drain gets 5 s. The script holds its ack until the
// sender says it is draining, so the ack always falls into the second wait and must still count as
// a delivery, without the chunk being sent again.
TEST_F(SlotProtocol, ALateAckWithinTheDrainCountsAsDelivered) {
  const auto path = write_file(pattern(4));
  auto config = env();
  config.config.frame_io_timeout = 100ms;
  config.config.ack_drain_timeout = 5s;
  auto result = run([&] { return send_one_file_through_slot(sender(), file(path, 4), config); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(4, 4, 0));
                      co_await r.chunk();
                      // Acked only once the sender has given up waiting and drains.
                      EXPECT_TRUE(CO_EVENTUALLY(decided("chunk 0: drain")));
                      co_await r.ack(0);
                      co_await r.end_file();
                    });
  ASSERT_TRUE(result) << result.error().display();
  // No retry stands between the two lines: the chunk went over the wire once.
  EXPECT_EQ(decisions(), (std::vector<std::string>{"chunk 0: drain", "chunk 0: delivered"}));
  EXPECT_EQ(progress().completed_chunks, 1u);
}

TEST_F(SlotProtocol, RetriesAFailedReadWithBackOffThenEscalates) {
  // A directory opens for reading but every read of it fails (EISDIR): the
  // failure comes before any byte reaches the stream.
  std::filesystem::create_directory(dir_ / "folder");
  bool quiet = false;
  auto result = run([&] { return send_one_file_through_slot(sender(), file(dir_ / "folder", 10), env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 4, 0));
                      // Silence shows that no chunk header was written ahead of the failed read,
                      // which would have left the receiver waiting for data.
                      quiet = co_await r.quiet();
                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(quiet);
  const auto made = decisions();
  // One line for each attempt: three retries with the back-offs from env(), then the fourth
  // failure, which gives up.
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0], "chunk 0: retry after 1ms");
  EXPECT_EQ(made[1], "chunk 0: retry after 2ms");
  EXPECT_EQ(made[2], "chunk 0: retry after 3ms");
  // The end of the message is the system's own error text, so only the part before it is compared.
  EXPECT_TRUE(made[3].starts_with("chunk 0: give up RetriesSpent: IO error: ")) << made[3];
}

TEST_F(SlotProtocol, CancellingDuringTheBackOffEndsAtOnce) {
  std::filesystem::create_directory(dir_ / "folder");
  auto config = env();
  // Each wait is longer than the 20 s that run() allows. A sender that slept through the
  // cancellation would end with the "deadline" error and not as Cancelled.
  config.config.chunk_retry_backoff = {30s, 30s, 30s};
  auto result = run([&] { return send_one_file_through_slot(sender(), file(dir_ / "folder", 10), config); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 4, 0));
                      // Cancels only after the retry has been decided, so the token changes during
                      // the back-off and not while the chunk is being read.
                      EXPECT_TRUE(CO_EVENTUALLY(decided("chunk 0: retry after 30000ms")));
                      cancel_.cancel();
                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled) << "long before the 30 s back-off ends";
  // The one line is the retry that was cut short; no further attempt was made.
  EXPECT_EQ(decisions().size(), 1u);
}

TEST_F(SlotProtocol, CancellingBetweenChunksClosesTheFileOnTheSlot) {
  const auto path = write_file(pattern(10));
  // Holds the blocking pool's one thread, so the sender waits to open the
  // source until the token has been cancelled.
  std::promise<void> gate;
  // Must be queued before the send starts, so the sender's own file work lands behind it on the
  // single thread.
  asio::post(blocking_, [opened = gate.get_future().share()] { opened.wait(); });
  // Starts as ok=true, so the final check can only pass with an EndFile that was really received.
  EndFile end{"", 0, true};
  SlotFile f = file(path, 10);
  // Gives the error text a number of its own: it names pool slot 2 although the slot index is 5.
  f.worker_id = 2;
  auto result = run([&] { return send_one_file_through_slot(sender(), f, env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 4, 0, 1));
                      // This line in the log shows that the assignment was accepted. The token has
                      // to be cancelled before the gate opens; the other way round the sender
                      // could put a chunk on the wire first and the count of 0 would not hold.
                      EXPECT_TRUE(CO_EVENTUALLY(logs_.contains("assigned 2 chunks")));
                      cancel_.cancel();
                      gate.set_value();
                      end = co_await r.end_file();
                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Device unreachable: pool slot 2 cancelled after 0 chunks");
  EXPECT_FALSE(end.ok);
}

// The owner's pause: the slot stops before its next chunk as it does for a
// cancellation, once the acks of the chunks still on the wire are read, and
// its supervisor gives it back Idle with the stream, which is still in step
// (no redial). A stream that dies while the slot is held is redialled as it
// would be for a running file.
TEST_F(SlotProtocol, AHeldSlotStopsBeforeItsNextChunkAndKeepsALiveStream) {
  const auto path = write_file(pattern(10));
  struct Case {
    bool link_dies;  // instead of acknowledging chunk 0 the receiver goes away
    worker_pool::SlotState after;
  };
  const std::vector<Case> cases{{false, worker_pool::SlotState::Idle}, {true, worker_pool::SlotState::Reconnecting}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets a new slot and its own pair, because the second case destroys its connection.
    const worker_pool::SlotHandle slot = busy_slot();
    std::atomic<bool> held{false};
    int redials = 0;
    // The dispatch takes a stream handle and the source, and its last member counts how often a
    // redial is asked for. Nothing is really dialled in this test.
    SlotDispatch dispatch{5,
                          slot,
                          pairs_[i].client,
                          file(path, 10),
                          held_env(held),
                          [&](worker_pool::SlotHandle, std::uint8_t) { ++redials; }};
    std::optional<SlotOutcome> outcome;
    EndFile end{"", 0, true};
    auto result = run(
        [&]() -> asio::awaitable<Result<void>> {
          outcome.emplace(co_await supervise_slot_send(std::move(dispatch)));
          // The script run always reports success here; whether the file failed is read from
          // `outcome` instead.
          co_return Result<void>{};
        },
        [&]() -> asio::awaitable<void> {
          auto r = receiver(i);
          EXPECT_TRUE(co_await r.answer_ping());
          co_await r.begin_file();
          co_await r.assign(assignment(10, 4, 0, 1, 2));
          co_await r.chunk();
          co_await r.chunk();  // the second chunk is on the wire before the first one's ack
          // Set while both chunks still wait for their acks. Chunk 2 cannot start before the first
          // ack is read, so the sender meets the hold before it sends anything more.
          held = true;
          if (cases[i].link_dies) {
            const TlsStream gone = std::move(pairs_[i].server);  // the last handle: the connection closes
            co_return;
          }
          co_await r.ack(0);
          co_await r.ack(1);
          end = co_await r.end_file();
        });
    ASSERT_TRUE(result && outcome) << i;
    ASSERT_FALSE(outcome->result) << i;
    // try_lock succeeds only if the supervisor has let go of the slot, and it allows the fields to
    // be read outside a coroutine.
    auto guard = slot->mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(slot->slot.state, cases[i].after) << i;
    EXPECT_EQ(slot->slot.stream.has_value(), !cases[i].link_dies) << i;
    EXPECT_EQ(redials, cases[i].link_dies ? 1 : 0) << i;
    if (!cases[i].link_dies) {
      // Both chunks on the wire count, as their acks were read before the slot stopped. Slot 0 in
      // this text is the worker id.
      EXPECT_EQ(outcome->result.error().display(), "Device unreachable: pool slot 0 held after 2 chunks");
      EXPECT_FALSE(end.ok);
    }
  }
}

// The owner's pause and resume on one slot, as the pooled send runs them:
// the held call stops with EndFile ok=false once the acks still on the wire
// are read, and the next call on the stream its supervisor kept pings,
// reads the receiver's new assignment and closes with EndFile ok=true only
// after every chunk of it went out, each as itself. A hold that ended the
// share as if it were sent, an assignment or an ack taken from the held
// call, or the chunk read ahead sent as another one shows up here as an
// EndFile in place of a chunk or as a wrong chunk.
TEST_F(SlotProtocol, AShareResumedOnItsHeldStreamClosesOnlyAfterEveryChunkOfItsNewAssignment) {
  struct Case {
    std::size_t sent_before_hold;  // chunks of the held call on the wire when the hold is seen
    std::vector<std::uint64_t> resumed_share;
  };
  // The first case resumes with what was left after chunks 0 and 1. The second is held before
  // anything was sent, and its new share starts at chunk 4 and goes back to 1, so neither the
  // file's first chunk nor plain counting would fit.
  const std::vector<Case> cases{{2, {2, 3, 4}}, {0, {4, 1}}};
  const Bytes content = pattern(20);
  const auto path = write_file(content);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "held after " << c.sent_before_hold << " chunks");
    const worker_pool::SlotHandle slot = busy_slot();
    std::atomic<bool> held{false};
    // One env serves both calls. They read the same flag, so clearing it is all it takes to let
    // the second call run.
    const SlotSendEnv paused_by_owner = held_env(held);
    const SlotFile first = file(path, 20);
    SlotFile second = first;
    // A new seq for the second call, so the BeginFile and EndFile of the two calls can be told
    // apart.
    second.file_seq = 2;
    std::optional<SlotOutcome> stopped;
    std::optional<SlotOutcome> resumed;
    // The two records start with the opposite of what is expected, so a check cannot pass on a
    // frame that never arrived.
    EndFile held_end{"", 0, true};
    EndFile resumed_end{"", 0, false};
    std::vector<SeenChunk> seen;
    auto result = run(
        [&]() -> asio::awaitable<Result<void>> {
          SlotDispatch held_call{5, slot, pairs_[i].client, first, paused_by_owner, {}};
          stopped.emplace(co_await supervise_slot_send(std::move(held_call)));
          std::optional<TlsStream> kept;
          {
            auto guard = co_await slot->mutex.lock();
            // Leaves the slot without a stream and marks it Busy, as for a new claim. The check at
            // the end that it has a stream can then only be met by the second supervisor. The lock
            // is released with this scope, before that supervisor starts.
            kept = std::exchange(slot->slot.stream, std::nullopt);
            slot->slot.state = worker_pool::SlotState::Busy;
          }
          if (!kept) co_return fail(error::Cancelled{});  // the held slot lost its stream
          // Cleared only after the first call has returned, or that call might go on sending and
          // never stop.
          held = false;
          SlotDispatch resumed_call{5, slot, std::move(*kept), second, paused_by_owner, {}};
          resumed.emplace(co_await supervise_slot_send(std::move(resumed_call)));
          co_return Result<void>{};
        },
        [&]() -> asio::awaitable<void> {
          auto r = receiver(i);
          EXPECT_TRUE(co_await r.answer_ping());
          co_await r.begin_file();
          // Without a chunk to wait for, the flag has to be up before the assignment goes out, as
          // the sender may begin right after reading it.
          if (c.sent_before_hold == 0) held = true;  // seen before the first chunk
          co_await r.assign(assignment(20, 4, 0, 1, 2, 3, 4));
          for (std::size_t k = 0; k < c.sent_before_hold; ++k) co_await r.chunk();
          held = true;  // before the oldest chunk's ack: the next chunk waits for it
          // The held call still needs these answers: its EndFile comes only after the acks for all
          // chunks on the wire.
          for (std::size_t k = 0; k < c.sent_before_hold; ++k) co_await r.ack(k);
          held_end = co_await r.end_file();

          // The second call begins on the same stream with a ping of its own. A frame left over
          // from the held call would be read here in its place.
          EXPECT_TRUE(co_await r.answer_ping());
          EXPECT_EQ((co_await r.begin_file()).file_seq, 2u);
          const WorkerAssignment share{"task_1", 20, 4, c.resumed_share};
          co_await r.assign(share);
          for (const std::uint64_t index : c.resumed_share) {
            seen.push_back(co_await r.chunk());
            co_await r.ack(index);
          }
          resumed_end = co_await r.end_file();
        });
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(stopped && resumed);
    ASSERT_FALSE(stopped->result);
    EXPECT_EQ(stopped->result.error().display(),
              fmt::format("Device unreachable: pool slot 0 held after {} chunks", c.sent_before_hold));
    EXPECT_FALSE(held_end.ok);
    EXPECT_EQ(held_end.file_seq, 1u);
    EXPECT_TRUE(resumed->result) << resumed->result.error().display();
    EXPECT_TRUE(resumed_end.ok);
    EXPECT_EQ(resumed_end.file_seq, 2u);
    ASSERT_EQ(seen.size(), c.resumed_share.size());
    for (std::size_t k = 0; k < seen.size(); ++k) {
      const WorkerChunkMeta& meta = seen[k].meta;
      // 20 bytes in chunks of 4 are five full chunks, so every length is 4: chunk 4 sits at offset
      // 16 and chunk 1 at offset 4.
      EXPECT_EQ(meta, (WorkerChunkMeta{c.resumed_share[k], c.resumed_share[k] * 4, 4}));
      const auto from = content.begin() + static_cast<std::ptrdiff_t>(meta.offset);
      EXPECT_EQ(seen[k].data, Bytes(from, from + 4)) << "chunk " << meta.chunk_index;
    }
    auto guard = slot->mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(slot->slot.state, worker_pool::SlotState::Idle);
    EXPECT_TRUE(slot->slot.stream.has_value());
  }
}

TEST_F(SlotProtocol, ASourceChangedDuringTheSendIsNotConfirmed) {
  const auto path = write_file(pattern(10));
  SlotFile f = file(path, 10);
  // The 10 is the size the source must still have when the send is about to confirm it.
  f.verification = SourceVerification{0, 10};
  EndFile end{"", 0, true};
  auto result = run([&] { return send_one_file_through_slot(sender(), f, env()); },
                    [&]() -> asio::awaitable<void> {
                      auto r = receiver();
                      co_await r.begin_file();
                      co_await r.assign(assignment(10, 4, 0));
                      co_await r.chunk();
                      // Between reading the chunk and acknowledging it: the chunk's bytes are
                      // already out and accepted, so only a check made after the last ack can
                      // notice the change.
                      append_to(path);
                      co_await r.ack(0);
                      end = co_await r.end_file();
                    });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::SourceFileChanged);
  EXPECT_NE(result.error().display().find("(size 14 != expected 10)"), std::string::npos) << result.error().display();
  // Every chunk was acknowledged, and still the file is closed as failed, which tells the receiver
  // not to take it as complete.
  EXPECT_FALSE(end.ok);
}

// Calls pre_send_ping() directly, with no file behind it. The checks run from outside in: the tag,
// then the length of the nonce, then its value, and each failure has its own message. A byte too
// many is accepted.
TEST_F(SlotProtocol, PreSendPingChecksTheAnswer) {
  struct Case {
    std::function<Bytes(std::uint64_t nonce)> answer;  // empty: no answer
    std::string error;                                 // empty: the ping passes
  };
  const std::vector<Case> cases{
      {[](std::uint64_t n) {
         auto pong = envelope::build_pool_pong(n);
         pong.push_back(0xAA);
         return pong;
       },
       ""},
      {[](std::uint64_t n) { return envelope::build_pool_pong(n ^ 1); }, "nonce mismatch: sent 0x"},
      {[](std::uint64_t) {
         return ChunkAck{1, true, {}}.encode();
       },
       "expected POOL_PONG (0xF8) but got 0x01"},
      {[](std::uint64_t) {
         return Bytes{0xF8, 1, 2, 3};
       },
       "decode nonce: Pool slot ping protocol error: malformed"},
      {nullptr, "Pool slot ping timed out"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto result = run([&] { return pre_send_ping(sender(i % 3), test::kMustNotFire); },
                      [&]() -> asio::awaitable<void> {
                        // Reads the ping by hand, since answer_ping() would always send back the
                        // right nonce.
                        auto ping = co_await pairs_[i % 3].server.read_frame();
                        EXPECT_TRUE(ping && ping->size() == 9 && (*ping)[0] == envelope::TAG_POOL_PING);
                        // For the case without an answer the script just ends, and the connection
                        // stays open, so the sender can only stop by timing out.
                        if (!ping || !cases[i].answer) co_return;
                        auto nonce = envelope::decode_pool_ping_pong(std::span(*ping).subspan(1));
                        co_await receiver(i % 3).send_raw(cases[i].answer(nonce ? *nonce : 0));
                      });
    if (cases[i].error.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result) << i;
      EXPECT_NE(result.error().display().find(cases[i].error), std::string::npos) << result.error().display();
    }
  }
}

// The same dispatch is run twice and only the ping's answer differs. An answered ping leads
// through a whole file and the stream goes back into the slot; an unanswered one fails before any
// BeginFile, and the slot is handed over for a redial without its stream.
TEST_F(SlotProtocol, TheSupervisorReturnsAServedSlotIdleAndRedialsAFailedOne) {
  const auto path = write_file(pattern(4));
  struct Case {
    bool answer_ping;
    worker_pool::SlotState after;
    bool redial;
  };
  const std::vector<Case> cases{{true, worker_pool::SlotState::Idle, false},
                                {false, worker_pool::SlotState::Reconnecting, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    worker_pool::PoolSlot busy;
    busy.state = worker_pool::SlotState::Busy;
    busy.slot_index = 5;
    // Filled in so the test can see that the supervisor clears it on both paths, after a success
    // as well as a failure.
    busy.inflight = worker_pool::InflightFile{"task_1", cancel_, 1, 0, 1};
    auto slot = std::make_shared<worker_pool::SlotCell>(std::move(busy));
    int redials = 0;
    SlotDispatch dispatch{
        5, slot, pairs_[i].client, file(path, 4), env(), [&](worker_pool::SlotHandle, std::uint8_t index) {
          // A call with any index other than 5 adds 100, so a redial of the wrong slot fails the
          // comparison with 1.
          redials += index == 5 ? 1 : 100;
        }};
    std::optional<SlotOutcome> outcome;
    auto result = run(
        [&]() -> asio::awaitable<Result<void>> {
          outcome.emplace(co_await supervise_slot_send(std::move(dispatch)));
          co_return Result<void>{};
        },
        [&]() -> asio::awaitable<void> {
          auto ping = co_await pairs_[i].server.read_frame();
          if (!ping || !cases[i].answer_ping) co_return;
          auto nonce = envelope::decode_pool_ping_pong(std::span(*ping).subspan(1));
          auto r = receiver(i);
          co_await r.send_raw(envelope::build_pool_pong(nonce ? *nonce : 0));
          co_await r.begin_file();
          co_await r.assign(assignment(4, 4, 0));
          co_await r.chunk();
          co_await r.ack(0);
          co_await r.end_file();
        });
    ASSERT_TRUE(result && outcome) << i;
    EXPECT_EQ(outcome->slot_index, 5);
    EXPECT_EQ(outcome->result.has_value(), cases[i].answer_ping) << i;
    auto guard = slot->mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(slot->slot.state, cases[i].after) << i;
    EXPECT_EQ(slot->slot.stream.has_value(), !cases[i].redial) << i;
    EXPECT_FALSE(slot->slot.inflight.has_value());
    EXPECT_EQ(redials, cases[i].redial ? 1 : 0) << i;
  }
  // Comes from the second case: the log names the slot and the task whose ping was not answered.
  EXPECT_TRUE(logs_.contains("diag_tag=STALE_TLS_AFTER_RECONNECT slot_index=5 task_id=task_1"));
}

// Work that throws is a fault: reported, the slot Dead. The task group
// closing under a running slot (a quit) also leaves the slot Dead, its stream
// having gone with the work, but it is no fault and says nothing of one.
TEST_F(SlotProtocol, AFaultIsReportedAndAClosingGroupIsNot) {
  const auto path = write_file(pattern(4));
  struct Case {
    bool group_closes;  // else the hold check throws before the first chunk
    ErrorKind kind;
  };
  const std::vector<Case> cases{{false, ErrorKind::FileWriteFailed}, {true, ErrorKind::Cancelled}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A capture for each case. The fixture's own would still hold the error line of the first case
    // when the second checks that there is none.
    test::LogCapture logs;
    worker_pool::PoolSlot busy;
    busy.state = worker_pool::SlotState::Busy;
    busy.slot_index = 5;
    auto slot = std::make_shared<worker_pool::SlotCell>(std::move(busy));
    SlotSendEnv faulty = env();
    // The exception comes from the hold check, which runs after the assignment and before the
    // first chunk, so it starts inside the sender's own work.
    faulty.hold = []() -> bool { throw std::runtime_error("hook broke"); };
    int redials = 0;
    SlotDispatch dispatch{5,
                          slot,
                          pairs_[i].client,
                          file(path, 4),
                          cases[i].group_closes ? env() : faulty,
                          [&](worker_pool::SlotHandle, std::uint8_t) { ++redials; }};
    async::TaskGroup group(io_.get_executor(), "slots");
    std::optional<SlotOutcome> outcome;
    std::atomic<bool> pinged{false};
    auto result = run(
        [&]() -> asio::awaitable<Result<void>> {
          group.spawn(
              [&]() -> asio::awaitable<void> { outcome.emplace(co_await supervise_slot_send(std::move(dispatch))); });
          if (cases[i].group_closes) {
            // Waits until the ping has been read, so the group closes on a supervisor that has
            // started and is waiting for its pong.
            EXPECT_TRUE(CO_EVENTUALLY(pinged.load()));
          } else {
            // Lets the fault run its full course first. Closing the group straight away would
            // cancel the work before it could throw.
            co_await group.wait();
          }
          co_await group.close();
          co_return Result<void>{};
        },
        [&]() -> asio::awaitable<void> {
          if (cases[i].group_closes) {
            EXPECT_TRUE(co_await pairs_[i].server.read_frame());  // the ping stays unanswered
            pinged = true;
            co_return;
          }
          auto r = receiver(i);
          EXPECT_TRUE(co_await r.answer_ping());
          co_await r.begin_file();
          co_await r.assign(assignment(4, 4, 0));
        });
    ASSERT_TRUE(result && outcome);
    ASSERT_FALSE(outcome->result);
    EXPECT_EQ(outcome->result.error().kind(), cases[i].kind);
    auto guard = slot->mutex.try_lock();
    ASSERT_TRUE(guard);
    // Dead in both cases, with no stream and no redial, unlike a lost connection, which leaves the
    // slot Reconnecting.
    EXPECT_EQ(slot->slot.state, worker_pool::SlotState::Dead);
    EXPECT_FALSE(slot->slot.stream.has_value());
    EXPECT_EQ(redials, 0);
    // Checks both directions at once: the error line must be there after a fault and must be
    // absent when the group was closed.
    EXPECT_EQ(logs.contains("per-file task panicked or aborted on slot 5 task task_1", spdlog::level::err),
              !cases[i].group_closes);
    if (!cases[i].group_closes) {
      // The text of the exception is carried into the result, so the caller learns what broke and
      // on which slot.
      EXPECT_EQ(outcome->result.error().display(), "File write failed: send slot panic on slot 5: hook broke");
    }
  }
}

}  // namespace
}  // namespace varrowick::parallel_transfer
