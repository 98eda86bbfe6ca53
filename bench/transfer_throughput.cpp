// Throughput of the pooled sender and the slot receiver over real loopback TLS.
//
// One run makes a source file of pseudo-random bytes in a temporary
// directory, then measures, on the multi-threaded runtime:
//   raw    one TLS stream writing 4 MiB frames to a reader that discards them
//          (the ceiling the slot protocol is compared against);
//   slots  the file sent with send_file_via_pool over a worker pool of 1, 3
//          and 8 idle slots (claim, ping, BeginFile, assignment, chunk meta +
//          data, acks, EndFile, slots back to idle) to the engine's slot
//          receiver, which writes each chunk at its offset into the partial
//          file and syncs it and the chunk manifest before it acknowledges it.
// After each slot run the output's SHA-256 must equal the input's; a
// mismatch or any protocol failure makes the program exit non-zero.
//
// Each TLS connection is made with blocking calls from the main thread (the
// server's handshake on a helper thread) on sockets that belong to strands of
// the runtime's io_context; only afterwards do the runtime's threads touch
// them, so no io_context is driven by two parties at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/common.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/async/watch.hpp"
#include "core/envelope.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "core/parallel_transfer/records.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "core/session/frame.hpp"
#include "core/session/session_manager.hpp"
#include "core/time.hpp"
#include "core/worker_pool/worker_pool.hpp"

namespace varrowick::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::array<std::uint8_t, 3> SLOT_COUNTS = {1, 3, 8};
constexpr std::string_view TASK_ID = "bench_task";

struct Options {
  std::uint64_t size = 1024 * MIB;
  std::uint64_t chunk_size = 4 * MIB;
  std::optional<std::filesystem::path> dir;  // where the temporary directory goes
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--size-mib N] [--chunk-mib N] [--sync] [--dir PATH]\n"
               "  --size-mib N   file size in MiB (default 1024)\n"
               "  --chunk-mib N  chunk size in MiB, 1..64 (default 4)\n"
               "  --sync         accepted for older command lines; the receiver always syncs every chunk\n"
               "  --dir PATH     parent of the temporary directory (default: the system's)\n",
               argv0);
}

std::optional<std::uint64_t> parse_count(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0) return std::nullopt;
  return value;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--sync") {
      // The receiver syncs every chunk before acknowledging it, always.
    } else if ((arg == "--size-mib" || arg == "--chunk-mib") && has_value) {
      const auto value = parse_count(argv[++i]);
      if (!value) return std::nullopt;
      if (arg == "--size-mib") {
        options.size = *value * MIB;
      } else {
        if (*value > MAX_FRAME_LEN / MIB) return std::nullopt;
        options.chunk_size = *value * MIB;
      }
    } else if (arg == "--dir" && has_value) {
      options.dir = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---- receiver ---------------------------------------------------------------------

// What one run's receiving slots share, as a receive task holds it.
struct ReceiveTask {
  std::shared_ptr<parallel_transfer::ChunkCommitter> commits;  // the partial file and its manifest
  async::CancellationToken cancel;
  async::WatchSender<TransferProgress> progress;
  std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> last_byte_advance_ms;
  async::BlockingExecutor blocking;
};

Result<envelope::Tagged> expect_tag(const std::vector<std::uint8_t>& frame, std::uint8_t tag, std::string_view what) {
  auto tagged = envelope::split_tag(frame);
  if (!tagged) return tagged;
  if (tagged->tag != tag)
    return tl::unexpected(bench_error(fmt::format("expected {}, got tag 0x{:02X}", what, tagged->tag)));
  return tagged;
}

// The receiving end of one slot for one file, as the receiving slot loop
// runs it: answers the ping, reads BeginFile and hands the file to the
// engine's receiver (assignment, checked chunk records, pwrite, data and
// manifest syncs shared by the chunks written before them, then the ack,
// EndFile).
asio::awaitable<Result<void>> receive_slot(TlsStream& stream, const ReceiveTask& task) {
  auto ping = co_await stream.read_frame(SLOT_REPLY_FRAME_CAP);
  if (!ping) co_return tl::unexpected(std::move(ping.error()));
  auto ping_body = expect_tag(*ping, envelope::TAG_POOL_PING, "POOL_PING");
  if (!ping_body) co_return tl::unexpected(std::move(ping_body.error()));
  auto nonce = envelope::decode_pool_ping_pong(ping_body->rest);
  if (!nonce) co_return tl::unexpected(std::move(nonce.error()));
  const auto pong = envelope::build_pool_pong(*nonce);
  if (auto sent = co_await stream.write_frame(std::span<const std::uint8_t>(pong)); !sent) co_return sent;

  auto begin_frame = co_await stream.read_frame(parallel_transfer::RECV_CONTROL_FRAME_CAP);
  if (!begin_frame) co_return tl::unexpected(std::move(begin_frame.error()));
  auto begin_body = expect_tag(*begin_frame, envelope::TAG_BEGIN_FILE, "BeginFile");
  if (!begin_body) co_return tl::unexpected(std::move(begin_body.error()));
  auto begin = BeginFile::decode_after_tag(begin_body->rest);
  if (!begin) co_return tl::unexpected(std::move(begin.error()));
  // A named record: g++ 12 mishandles a braced aggregate temporary inside co_await.
  parallel_transfer::SlotRecvFile share{
      begin->task_id, begin->worker_id,    begin->num_workers,        task.commits,  task.cancel,
      task.progress,  task.inflight_bytes, task.last_byte_advance_ms, task.blocking, {}};
  co_return co_await parallel_transfer::recv_one_file_through_slot(stream, std::move(share));
}

// ---- slots ----------------------------------------------------------------------

// What the pooled send needs besides the slots: a session manager (never
// asked for anything here, the pool has its slots already) and the engine's
// task group.
struct Engine {
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<async::TaskGroup> tasks;
};

struct SlotRun {
  double mb_per_s = 0;
  bool identical = false;
};

// A pool of `slots` idle slots over fresh connections; every file is big, so
// it wants them all.
asio::awaitable<worker_pool::SharedPool> make_pool(std::vector<StreamPair>& pairs, std::uint8_t slots) {
  worker_pool::PoolConfig config;
  config.big_file_threshold = 0;
  config.big_file_workers = slots;
  config.pool_base_workers = slots;
  config.max_concurrent_files = 1;
  auto pool = std::make_shared<worker_pool::WorkerPool>("bench_session", worker_pool::DIRECTION_OUTGOING, config, 0);
  for (std::uint8_t w = 0; w < slots; ++w) {
    worker_pool::PoolSlot slot;
    slot.connected_at_ms = now_ms();
    slot.stream.emplace(std::move(pairs[w].sender));
    slot.slot_index = w;
    co_await pool->add_slot(std::move(slot));
  }
  co_return pool;
}

Result<SlotRun> run_slots(async::Runtime& runtime, const Engine& engine, const Peers& peers, const Options& options,
                          const std::filesystem::path& source, const Digest& source_digest,
                          const std::filesystem::path& output, std::uint8_t slots) {
  auto pairs = peers.connect(runtime.io_context(), slots);
  if (!pairs) return tl::unexpected(std::move(pairs.error()));
  // A fresh partial file and manifest per run, as for a new transfer.
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  const std::filesystem::path manifest_path = output.string() + ".manifest";
  auto manifest = ChunkManifest::create(manifest_path, TASK_ID, "output.bin", options.size, options.chunk_size, slots);
  if (!manifest) return tl::unexpected(std::move(manifest.error()));
  auto receive_progress =
      async::watch_channel(TransferProgress{std::string(TASK_ID), 0, manifest->total_chunks(), 0, options.size}).first;
  const ReceiveTask task{std::make_shared<parallel_transfer::ChunkCommitter>(
                             std::make_shared<ChunkManifest>(std::move(*manifest)), output),
                         async::CancellationToken(),
                         receive_progress,
                         std::make_shared<std::atomic<std::uint64_t>>(0),
                         std::make_shared<std::atomic<std::uint64_t>>(0),
                         runtime.blocking_executor()};

  auto total_chunks = chunk_count(options.size, options.chunk_size);
  if (!total_chunks) return tl::unexpected(std::move(total_chunks.error()));
  auto progress = async::watch_channel(TransferProgress{std::string(TASK_ID), 0, *total_chunks, 0, options.size}).first;
  auto pool = run_on(runtime, make_pool(*pairs, slots));
  parallel_transfer::PoolSendEnv env{engine.manager,
                                     pool,
                                     DeviceInfo{},
                                     nullptr,
                                     engine.tasks,
                                     runtime.blocking_executor(),
                                     parallel_transfer::PoolSendTiming{}};
  parallel_transfer::PoolFile file{std::string(TASK_ID), source, options.size, options.chunk_size, std::nullopt};

  const auto started = Clock::now();
  std::vector<std::future<Result<void>>> receivers;
  for (std::uint8_t w = 0; w < slots; ++w)
    receivers.push_back(start_on(runtime, receive_slot((*pairs)[w].receiver, task)));
  auto sender = start_on(runtime, parallel_transfer::send_file_via_pool(std::move(env), std::move(file),
                                                                        async::CancellationToken(), progress));
  std::optional<VarrowickError> failure;
  if (auto sent = sender.get(); !sent) failure = std::move(sent.error());
  for (auto& done : receivers) {
    auto result = done.get();
    if (!result && !failure) failure = std::move(result.error());
  }
  const auto elapsed = Clock::now() - started;
  if (failure) return tl::unexpected(std::move(*failure));
  auto complete = task.commits->manifest()->is_complete();
  if (!complete) return tl::unexpected(std::move(complete.error()));
  if (!*complete) return tl::unexpected(bench_error("the manifest is not complete after the run"));

  auto output_digest = hash_file(output);
  if (!output_digest) return tl::unexpected(std::move(output_digest.error()));
  return SlotRun{mb_per_s(options.size, elapsed), *output_digest == source_digest};
}

int run(const Options& options) {
  const ScratchDir scratch(options.dir.value_or(std::filesystem::temp_directory_path()));
  const auto source = scratch.path() / "source.bin";
  const auto output = scratch.path() / "output.bin";
  std::printf("file %llu MiB, chunk %llu MiB, receiver sync %s, in %s\n",
              static_cast<unsigned long long>(options.size / MIB),
              static_cast<unsigned long long>(options.chunk_size / MIB), "on", scratch.path().c_str());
  auto digest = write_source(source, options.size);
  if (!digest) {
    std::fprintf(stderr, "cannot write the source file: %s\n", digest.error().display().c_str());
    return 1;
  }
  settle_disk(scratch.path());

  auto receiver_identity = Identity::generate("bench receiver");
  auto sender_identity = Identity::generate("bench sender");
  if (!receiver_identity || !sender_identity) {
    std::fprintf(stderr, "cannot make the identities\n");
    return 1;
  }
  auto acceptor = receiver_identity->tls_acceptor();
  auto connector = sender_identity->tls_connector();
  if (!acceptor || !connector) {
    std::fprintf(stderr, "cannot make the TLS configurations\n");
    return 1;
  }
  const Peers peers{*acceptor, *connector};

  async::Runtime runtime;
  std::printf("runtime: %zu I/O threads\n", runtime.io_thread_count());
  int status = 0;
  DeviceInfo local;
  local.id = sender_identity->device_id;
  const Engine engine{
      SessionManager::new_with_db({runtime.executor(), runtime.blocking_executor()}, *sender_identity, local, nullptr),
      std::make_shared<async::TaskGroup>(runtime.executor(), "transfer_bench")};

  auto raw = run_raw(runtime, peers, options.size);
  if (raw) {
    std::printf("%-24s %10.1f MB/s\n", "raw TLS stream, 4 MiB", *raw);
  } else {
    std::printf("%-24s failed: %s\n", "raw TLS stream, 4 MiB", raw.error().display().c_str());
    status = 1;
  }
  for (const std::uint8_t slots : SLOT_COUNTS) {
    const std::string label = fmt::format("{} slot{}", slots, slots == 1 ? "" : "s");
    auto result = run_slots(runtime, engine, peers, options, source, *digest, output, slots);
    if (!result) {
      std::printf("%-24s failed: %s\n", label.c_str(), result.error().display().c_str());
      status = 1;
      continue;
    }
    std::printf("%-24s %10.1f MB/s  output %s\n", label.c_str(), result->mb_per_s,
                result->identical ? "matches" : "DIFFERS from the input");
    if (!result->identical) status = 1;
  }
  std::fflush(stdout);
  run_on(runtime, engine.tasks->close());
  run_on(runtime, engine.manager->close());
  runtime.stop();
  runtime.join();
  return status;
}

}  // namespace
}  // namespace varrowick::bench

int main(int argc, char** argv) {
  using namespace varrowick::bench;
  return bench_main<Options>(argc, argv, "transfer_bench", parse_options, usage, run);
}
