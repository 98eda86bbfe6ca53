#include "core/parallel_transfer/slot_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/async/both.hpp"
#include "core/envelope.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/direct_io.hpp"
#include "core/parallel_transfer/source_file.hpp"
#include "core/parallel_transfer/transfer_log.hpp"
#include "core/time.hpp"

namespace varrowick::parallel_transfer {

namespace {

using detail::logger;

std::atomic<std::uint64_t> g_concurrent_dying_slots{0};

class DyingSlotGuard {
 public:
  DyingSlotGuard() { g_concurrent_dying_slots.fetch_add(1); }
  ~DyingSlotGuard() { g_concurrent_dying_slots.fetch_sub(1); }
  DyingSlotGuard(const DyingSlotGuard&) = delete;
  DyingSlotGuard& operator=(const DyingSlotGuard&) = delete;
};

std::string_view io_kind_name(error::IoKind kind) {
  using error::IoKind;
  switch (kind) {
    case IoKind::ConnectionReset:
      return "ConnectionReset";
    case IoKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoKind::NotConnected:
      return "NotConnected";
    case IoKind::BrokenPipe:
      return "BrokenPipe";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::TimedOut:
      return "TimedOut";
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::Other:
      return "Other";
  }
  return "Other";
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

// Everything the chunk steps of one call share.
struct ChunkContext {
  TlsStream& stream;
  const SlotFile& file;
  const SlotSendEnv& env;
  const SourceFile& source;
  // The call's one chunk buffer, aligned and as long as its longest chunk
  // rounded up for direct reads: each chunk is read into it and written
  // from it, and it is free again once the data frame is written.
  std::span<std::uint8_t> buffer;
  PoolSendCounters& counters;
  std::uint64_t file_size = 0;   // from the assignment (checked equal to the offer)
  std::uint64_t chunk_size = 0;  // from the assignment: the receiver's geometry
  std::uint64_t chunks_sent = 0;
  // A chunk the buffer already holds, read with the source's open.
  std::optional<std::uint64_t> in_buffer = std::nullopt;
};

struct AckVerdict {
  bool ok = false;
  std::optional<ChunkNackReason> reason;
};

void report_slot_death(const ChunkContext& ctx, std::uint64_t chunk, const VarrowickError& e) {
  DyingSlotGuard guard;
  std::optional<std::uint64_t> since_connected;
  if (ctx.file.slot_connected_at_ms) {
    const std::uint64_t now = now_ms();
    since_connected = now > *ctx.file.slot_connected_at_ms ? now - *ctx.file.slot_connected_at_ms : 0;
  }
  std::optional<int> errno_value;
  std::string_view kind;
  if (const auto code = e.source()) {
    if (code->category() == std::system_category() || code->category() == std::generic_category()) {
      errno_value = code->value();
    }
    kind = io_kind_name(error::io_kind(*code));
  }
  logger()->warn(
      "chunk {} hit non-retriable error: {}; skipping chunk retry, escalating to slot reconnect "
      "diag_tag=SLOT_DEATH_DETAIL slot={} chunk={} task_id={} errno={} error_kind={} ms_since_slot_connected={} "
      "concurrent_dying_slots={}",
      chunk, e.display(), ctx.file.slot_index.value_or(255), chunk, ctx.file.task_id, optional_text(errno_value), kind,
      optional_text(since_connected), g_concurrent_dying_slots.load());
}

// A chunk the receiver acknowledged: counted, shown and told to the link.
void settle_delivered(ChunkContext& ctx, std::uint32_t length) {
  ++ctx.chunks_sent;
  ctx.counters.completed_chunks.fetch_add(1);
  publish_progress(ctx.env.progress, ctx.counters);
  if (!ctx.env.link) return;
  ctx.env.link->link_bytes_sent.fetch_add(length);
  const unsigned bit = ctx.file.slot_index ? *ctx.file.slot_index : ctx.file.worker_id;
  if (bit < 64) ctx.env.link->slot_alive_mask.fetch_or(std::uint64_t{1} << bit);
}

// The log line of a decision; `failed` is the attempt's own error, when it
// had one.
void log_decision(const ChunkContext& ctx, const ChunkAttempt& at, const VarrowickError* failed,
                  const ChunkDecision& decision) {
  const std::uint64_t index = at.chunk_index;
  const std::uint32_t worker = ctx.file.worker_id;
  const std::string cause = failed != nullptr ? failed->display() : std::string();
  if (decision.verdict == ChunkVerdict::Delivered) {
    logger()->info("chunk {} drain after ACK timeout returned Acked; treating as success", index);
    return;
  }
  if (decision.verdict == ChunkVerdict::RetryAfter) {
    logger()->warn("chunk {} attempt {} failed: {}; retrying after {}ms", index, at.attempt, cause,
                   std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count());
    return;
  }
  if (decision.verdict != ChunkVerdict::GiveUp) return;
  switch (decision.why) {
    case GiveUpWhy::WatchdogNacked:
      logger()->warn("Chunk {} NACK reason=RecvWatchdogInterrupted on pool slot {} — receiver gave up; not retrying",
                     index, worker);
      return;
    case GiveUpWhy::PeerNacked:
      logger()->warn("Chunk {} ack failed (peer rejected) on pool slot {}", index, worker);
      return;
    case GiveUpWhy::DrainNacked: {
      const bool watchdog = decision.error && decision.error->kind() == ErrorKind::RecvWatchdogInterrupted;
      logger()->warn("chunk {} drain after FrameIoTimeout returned {}; {}", index,
                     watchdog ? "RecvWatchdogInterrupted" : "ChunkHashMismatch",
                     watchdog ? "escalating without retry" : "reporting ChunkVerifyFailed");
      return;
    }
    case GiveUpWhy::DrainFailed:
      logger()->warn(
          "chunk {} drain after FrameIoTimeout failed; escalating to slot reconnect (no rewrite — wire desync risk)",
          index);
      return;
    case GiveUpWhy::WriteTimedOut:
      logger()->warn("chunk {} write timed out on pool slot {}; escalating to slot reconnect", index, worker);
      return;
    case GiveUpWhy::StreamTouched:
      logger()->warn("chunk {} attempt {} failed after bytes reached the stream: {}; escalating to slot reconnect",
                     index, at.attempt, cause);
      return;
    case GiveUpWhy::RetriesSpent:
      logger()->warn("chunk {} retriable error after {} attempts: {}; escalating to slot reconnect", index,
                     at.attempt + 1, cause);
      return;
    case GiveUpWhy::SlotDeath:
      if (decision.error) report_slot_death(ctx, index, *decision.error);
      return;
  }
}

// One chunk written to the stream, its ack not yet read. `bytes` counts
// what the attempt put into the counters (the data frame's pieces), taken
// back out when the chunk is not delivered.
struct ChunkOnWire {
  std::uint64_t index = 0;
  std::uint32_t length = 0;
  std::size_t attempt = 0;
  std::uint64_t bytes = 0;
};

// One attempt at writing one chunk: read from the source, then the meta
// frame and the data frame. `touched_stream` turns true as soon as a byte of
// the attempt may have reached the stream.
asio::awaitable<Result<void>> write_chunk(ChunkContext& ctx, std::uint64_t index, ChunkSpan span,
                                          std::atomic<std::uint64_t>& attempt_bytes, bool& touched_stream) {
  const auto& env = ctx.env;
  const auto& task_id = ctx.file.task_id;
  const std::size_t length = span.length;
  const std::span<std::uint8_t> buffer = ctx.buffer;
  const SourceFile& source = ctx.source;
  if (std::exchange(ctx.in_buffer, std::nullopt) != index) {
    auto read = co_await async::run_blocking(
        env.blocking, [&source, buffer, length, span] { return source.read_exact(buffer, length, span.offset); });
    if (!read) co_return tl::unexpected(std::move(read.error()));
  }
  const std::uint8_t* data = buffer.data();

  touched_stream = true;
  const WorkerChunkMeta meta{index, span.offset, span.length};
  const auto meta_bytes = meta.encode();
  PoolSendCounters& counters = ctx.counters;
  const PieceCallback on_piece = [&attempt_bytes, &counters, &env](std::size_t piece) {
    attempt_bytes.fetch_add(piece);
    counters.bytes_sent.fetch_add(piece);
    publish_progress(env.progress, counters);
  };
  // The meta frame and the data frame in one write: the data goes from the
  // buffer it was read into.
  co_return co_await frame_io_with_cancel<void>(
      task_id, "ChunkData", env.cancel, env.config.frame_io_timeout,
      ctx.stream.write_frames_with_progress(std::span(meta_bytes), std::span<const std::uint8_t>(data, length),
                                            env.config.data_progress_step, on_piece));
}

// The ack of the oldest chunk on the wire: acks come in the order the chunks
// went out.
asio::awaitable<Result<AckVerdict>> read_chunk_ack(ChunkContext& ctx, std::uint64_t index) {
  const auto& env = ctx.env;
  const auto& task_id = ctx.file.task_id;
  auto frame = co_await async::with_cancel_and_timeout(env.cancel, ctx.stream.read_frame(SLOT_REPLY_FRAME_CAP),
                                                       env.config.frame_io_timeout, [&task_id, index] {
                                                         return error::ChunkAckTimeout{task_id, index};
                                                       });
  if (!frame) co_return tl::unexpected(std::move(frame.error()));
  auto ack = ChunkAck::decode(*frame);
  if (!ack) co_return tl::unexpected(std::move(ack.error()));
  if (ack->chunk_index != index) {
    VarrowickError mismatch =
        error::Protocol{fmt::format("ack chunk_index mismatch: expected {}, got {}", index, ack->chunk_index)};
    co_return tl::unexpected(std::move(mismatch));
  }
  if (!ack->ok) co_return AckVerdict{false, ack->reason};
  co_return AckVerdict{true, std::nullopt};
}

// The decision after a setback of `at`, told to the observer and logged.
// A late ack is read here when the policy asks for it.
asio::awaitable<ChunkDecision> decide(ChunkContext& ctx, const ChunkAttempt& at, ChunkSetback setback) {
  const SlotSendConfig& config = ctx.env.config;
  const auto* failed = std::get_if<ChunkAttemptFailed>(&setback);
  ChunkDecision decision = decide_chunk_setback(setback, at, config.chunk_retry_backoff);
  if (ctx.env.on_chunk_decision) ctx.env.on_chunk_decision(at.chunk_index, decision);
  if (decision.verdict == ChunkVerdict::DrainAck) {
    auto drained = co_await drain_pending_ack_once(ctx.stream, at.chunk_index, config.ack_drain_timeout);
    decision = decide_chunk_setback(ChunkAckDrained{std::move(drained)}, at, config.chunk_retry_backoff);
    if (ctx.env.on_chunk_decision) ctx.env.on_chunk_decision(at.chunk_index, decision);
  }
  log_decision(ctx, at, failed != nullptr ? &failed->error : nullptr, decision);
  co_return decision;
}

VarrowickError given_up(const ChunkContext& ctx, ChunkDecision& decision) {
  return std::move(decision.error).value_or(error::FrameIoTimeout{ctx.file.task_id, "ChunkData"});
}

// Writes one chunk, trying again after a back-off while no byte of an
// attempt reached the stream (the file read failed transiently); any other
// failure fails the file on this slot, and `in_step` then says whether the
// stream is still between frames.
asio::awaitable<Result<ChunkOnWire>> send_chunk(ChunkContext& ctx, std::uint64_t index, bool& in_step) {
  auto span = chunk_span(index, ctx.file_size, ctx.chunk_size);
  if (!span) co_return tl::unexpected(std::move(span.error()));
  for (std::size_t attempt = 0;; ++attempt) {
    std::atomic<std::uint64_t> bytes{0};
    bool touched_stream = false;
    auto written = co_await write_chunk(ctx, index, *span, bytes, touched_stream);
    if (written) co_return ChunkOnWire{index, span->length, attempt, bytes.load()};
    ctx.counters.bytes_sent.fetch_sub(bytes.load());
    in_step = !touched_stream;
    ChunkSetback setback = ChunkAttemptFailed{std::move(written).error(), touched_stream};
    const ChunkAttempt at{ctx.file.task_id, index, attempt};
    ChunkDecision decision = co_await decide(ctx, at, std::move(setback));
    if (decision.verdict != ChunkVerdict::RetryAfter) co_return tl::unexpected(given_up(ctx, decision));
    if (!co_await async::with_cancel(ctx.env.cancel, async::sleep_for(decision.delay))) {
      logger()->info(
          "sender chunk-retry backoff observed cancel diag_tag=CANCEL_OBSERVED site=sender_chunk_retry_backoff "
          "task_id={} chunk={}",
          ctx.file.task_id, index);
      co_return fail(error::Cancelled{});
    }
  }
}

// Reads the ack of the oldest chunk on the wire until it is delivered or
// fails the file on this slot; `in_step` then says whether the failed chunk
// left the stream between frames. A whole chunk is never written twice on one
// stream: after a nack or a lost ack the slot is redialled and the file
// resumed from what the receiver's manifest holds.
asio::awaitable<Result<void>> settle_chunk(ChunkContext& ctx, ChunkOnWire& chunk, bool& in_step) {
  auto verdict = co_await read_chunk_ack(ctx, chunk.index);
  if (verdict && verdict->ok) {
    settle_delivered(ctx, chunk.length);
    co_return Result<void>{};
  }
  ctx.counters.bytes_sent.fetch_sub(chunk.bytes);
  ChunkSetback setback = verdict ? ChunkSetback{ChunkNacked{verdict->reason}}
                                 : ChunkSetback{ChunkAttemptFailed{std::move(verdict).error(), true}};
  const ChunkAttempt at{ctx.file.task_id, chunk.index, chunk.attempt};
  ChunkDecision decision = co_await decide(ctx, at, std::move(setback));
  // Refused: the receiver read the whole chunk and answered it.
  in_step = decision.why == GiveUpWhy::PeerNacked || decision.why == GiveUpWhy::WatchdogNacked ||
            decision.why == GiveUpWhy::DrainNacked;
  if (decision.verdict != ChunkVerdict::Delivered) co_return tl::unexpected(given_up(ctx, decision));
  ctx.counters.bytes_sent.fetch_add(chunk.bytes);
  settle_delivered(ctx, chunk.length);
  co_return Result<void>{};
}

// Chunks written whose acks will not be read on this stream: their data no
// longer counts.
void abandon(ChunkContext& ctx, std::deque<ChunkOnWire>& on_wire) {
  for (const ChunkOnWire& chunk : on_wire) ctx.counters.bytes_sent.fetch_sub(chunk.bytes);
  on_wire.clear();
  publish_progress(ctx.env.progress, ctx.counters);
}

// Before the file stops between chunks, the acks of the chunks still on the
// wire are read, so that the stream is between files again. A late or lost
// ack leaves the stream out of step: the slot is then dropped (Cancelled).
asio::awaitable<Result<void>> collect_on_wire(ChunkContext& ctx, std::deque<ChunkOnWire>& on_wire) {
  while (!on_wire.empty()) {
    ChunkOnWire& chunk = on_wire.front();
    auto drained = co_await drain_pending_ack_once(ctx.stream, chunk.index, ctx.env.config.ack_drain_timeout);
    if (!drained || drained->kind == DrainKind::Failed) {
      abandon(ctx, on_wire);
      co_return fail(error::Cancelled{});
    }
    if (drained->kind == DrainKind::Acked) {
      settle_delivered(ctx, chunk.length);
    } else {
      ctx.counters.bytes_sent.fetch_sub(chunk.bytes);
      publish_progress(ctx.env.progress, ctx.counters);
    }
    on_wire.pop_front();
  }
  co_return Result<void>{};
}

// The file fails on this slot with chunks behind the failed one still on the
// wire. While the stream is in step their acks are read too, so that it stays
// so; otherwise they are only taken out of the counters.
asio::awaitable<void> give_up_on_wire(ChunkContext& ctx, std::deque<ChunkOnWire>& on_wire, bool in_step) {
  if (in_step) {
    (void)co_await collect_on_wire(ctx, on_wire);
    co_return;
  }
  abandon(ctx, on_wire);
}

asio::awaitable<Result<void>> write_end_file(TlsStream& stream, const SlotFile& file, const SlotSendEnv& env, bool ok) {
  auto end = EndFile{file.task_id, file.file_seq, ok}.encode();
  if (!end) co_return tl::unexpected(std::move(end.error()));
  if (ok) {
    co_return co_await frame_io_with_cancel<void>(file.task_id, "EndFile", env.cancel, env.config.frame_io_timeout,
                                                  stream.write_frame(std::span<const std::uint8_t>(*end)));
  }
  // Closing after a cancellation or a refusal: the token may already have
  // fired, so only the deadline bounds it, and its outcome is not reported.
  auto written = co_await async::with_timeout(stream.write_frame(std::span<const std::uint8_t>(*end)),
                                              env.config.frame_io_timeout);
  (void)written;
  co_return Result<void>{};
}

// What the receiver lacks in this slot's share, for the file's counters.
void count_share(const SlotSendEnv& env, PoolSendCounters& counters, const WorkerAssignment& assignment) {
  std::uint64_t lacking = 0;
  for (const std::uint64_t index : assignment.chunks) {
    const auto span = chunk_span(index, assignment.file_size, assignment.chunk_size);
    if (span) lacking += span->length;  // the assignment was validated: every index has one
  }
  const std::uint64_t total = chunk_count(assignment.file_size, assignment.chunk_size).value_or(0);
  count_assignment(env.progress, counters, lacking, assignment.chunks.size(), total);
}

// The longest chunk of an assignment's share: a whole chunk unless the share
// is the short last one alone.
std::size_t longest_chunk(const WorkerAssignment& assignment) {
  std::size_t longest = 0;
  for (const std::uint64_t index : assignment.chunks) {
    const auto span = chunk_span(index, assignment.file_size, assignment.chunk_size);
    if (span) longest = std::max<std::size_t>(longest, span->length);
  }
  return longest;
}

// The chunk a fresh receive gives this worker first: the head of its block.
std::optional<ChunkSpan> likely_first_chunk(const SlotFile& file) {
  const auto total = chunk_count(file.file_size, file.chunk_size);
  if (!total) return std::nullopt;
  const ChunkManifest::Block block = ChunkManifest::block_of(*total, file.num_workers, file.worker_id);
  if (block.count == 0) return std::nullopt;
  const auto span = chunk_span(block.first, file.file_size, file.chunk_size);
  if (!span) return std::nullopt;
  return *span;
}

// The source as opened beside the wait for the assignment.
struct OpenedSource {
  Result<SourceFile> source;
  bool read_likely = false;  // the buffer holds the likely first chunk
};

void log_assignment_parse_failure(const std::string& task_id, std::span<const std::uint8_t> frame,
                                  const VarrowickError& e) {
  const std::optional<unsigned> first_byte = frame.empty() ? std::nullopt : std::optional<unsigned>(frame[0]);
  logger()->warn(
      "WorkerAssignment parse failed. If looks_like_endfile_ok_false=true, receiver wrote EndFile(ok=false) on the "
      "F4 fast-rejection path — pair with RECV_TASK_LOOKUP_FAILED_F4_REJECT in receiver log. "
      "diag_tag=ASSIGNMENT_PARSE_FAILED task_id={} bytes_len={} first_byte={} looks_like_endfile_ok_false={} err={}",
      task_id, frame.size(), optional_text(first_byte), first_byte == envelope::TAG_END_FILE, e.display());
}

}  // namespace

Result<void> SourceVerification::check(std::uint64_t actual_mtime_ms, std::uint64_t actual_size,
                                       const std::filesystem::path& path) const {
  if (actual_size != expected_size) {
    return fail(
        error::SourceFileChanged{path.string(), fmt::format("size {} != expected {}", actual_size, expected_size)});
  }
  if (expected_mtime_ms != 0 && actual_mtime_ms != expected_mtime_ms) {
    return fail(error::SourceFileChanged{path.string(),
                                         fmt::format("mtime {} != expected {}", actual_mtime_ms, expected_mtime_ms)});
  }
  return {};
}

Result<void> verify_source_unchanged(const std::filesystem::path& path, const SourceVerification& verification) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "stat source file"));
  std::uint64_t mtime_ms = 0;
  if (info.st_mtim.tv_sec >= 0) {
    mtime_ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
               static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
  }
  return verification.check(mtime_ms, static_cast<std::uint64_t>(info.st_size), path);
}

void publish_progress(const async::WatchSender<TransferProgress>& progress, const PoolSendCounters& counters) {
  progress.send_if_modified([&](TransferProgress& p) {
    // Read under the channel's lock: a publication with a count from before
    // the move to the receiver's holdings cannot land after that move.
    const std::uint64_t sent = counters.bytes_sent.load();
    const std::uint64_t bytes = p.total_bytes > 0 ? std::min(sent, p.total_bytes) : sent;
    const std::uint64_t chunks = counters.completed_chunks.load();
    bool rose = false;
    if (bytes > p.bytes_sent) {
      p.bytes_sent = bytes;
      rose = true;
    }
    // Acknowledged chunks are the receiver's, which may cut the file finer
    // than the total the caller counted with: never more done than in all.
    const std::uint64_t shown = p.total_chunks > 0 ? std::min(chunks, p.total_chunks) : chunks;
    if (shown > p.completed_chunks) {
      p.completed_chunks = shown;
      rose = true;
    }
    return rose;
  });
}

void count_assignment(const async::WatchSender<TransferProgress>& progress, PoolSendCounters& counters,
                      std::uint64_t lacking_bytes, std::uint64_t lacking_chunks, std::uint64_t total_chunks) {
  if (counters.awaited_.load() == 0) return;  // nobody expects assignments
  counters.lacking_bytes_.fetch_add(lacking_bytes);
  counters.lacking_chunks_.fetch_add(lacking_chunks);
  if (counters.awaited_.fetch_sub(1) != 1) return;
  const std::uint64_t file_size = counters.file_size_;
  const std::uint64_t held_bytes = file_size - std::min(file_size, counters.lacking_bytes_.load());
  const std::uint64_t held_chunks = total_chunks - std::min(total_chunks, counters.lacking_chunks_.load());
  progress.send_if_modified([&](TransferProgress& p) {
    // The counters hold the start plus what this call sent so far; the
    // difference to the holdings is added in unsigned arithmetic, which
    // wraps, so a lower holding is taken off while the slots go on adding.
    const std::uint64_t byte_shift = held_bytes - counters.start_bytes_;
    const std::uint64_t chunk_shift = held_chunks - counters.start_chunks_;
    const std::uint64_t bytes = counters.bytes_sent.fetch_add(byte_shift) + byte_shift;
    const std::uint64_t chunks = counters.completed_chunks.fetch_add(chunk_shift) + chunk_shift;
    p.bytes_sent = p.total_bytes > 0 ? std::min(bytes, p.total_bytes) : bytes;
    p.completed_chunks = p.total_chunks > 0 ? std::min(chunks, p.total_chunks) : chunks;
    return true;
  });
}

asio::awaitable<Result<DrainOutcome>> drain_pending_ack_once(TlsStream& stream, std::uint64_t chunk_index,
                                                             Duration limit) {
  auto frame = co_await async::with_timeout(stream.read_frame(SLOT_REPLY_FRAME_CAP), limit, [] {
    return error::FrameIoTimeout{"", "ChunkAckDrain"};
  });
  if (!frame) {
    if (frame.error().kind() == ErrorKind::FrameIoTimeout) co_return tl::unexpected(std::move(frame.error()));
    co_return DrainOutcome{};
  }
  auto ack = ChunkAck::decode(*frame);
  if (!ack || ack->chunk_index != chunk_index) co_return DrainOutcome{};
  if (ack->ok) co_return DrainOutcome{DrainKind::Acked};
  co_return DrainOutcome{DrainKind::Nacked, ack->reason.value_or(ChunkNackReason::ChunkHashMismatch)};
}

std::uint64_t concurrent_dying_slots() { return g_concurrent_dying_slots.load(); }

namespace {

// The receiver's answer to the BeginFile, read, parsed and checked against
// the file.
asio::awaitable<Result<WorkerAssignment>> read_assignment(TlsStream& stream, const SlotFile& file,
                                                          const SlotSendEnv& env) {
  const auto& task_id = file.task_id;
  auto frame = co_await frame_io_with_cancel<std::vector<std::uint8_t>>(
      task_id, "WorkerAssignment", env.cancel, env.config.frame_io_timeout, stream.read_frame());
  if (!frame) co_return tl::unexpected(std::move(frame.error()));
  // The receiver refuses a file it has no receive for (or whose set-up
  // failed on its side) with the file's own EndFile, ok false, in place of
  // the assignment: that is its answer, not a malformed one.
  if (!frame->empty() && frame->front() == envelope::TAG_END_FILE) {
    auto end = EndFile::decode_after_tag(std::span<const std::uint8_t>(*frame).subspan(1));
    if (end && !end->ok && end->task_id == task_id && end->file_seq == file.file_seq) {
      logger()->warn("Pool slot {}: the receiver refused task {} seq {} (EndFile ok=false in place of the assignment)",
                     file.worker_id, task_id, file.file_seq);
      co_return fail(error::TaskNotFound{task_id});
    }
  }
  auto assignment = WorkerAssignment::parse(*frame);
  if (!assignment) {
    log_assignment_parse_failure(task_id, *frame, assignment.error());
    co_return tl::unexpected(std::move(assignment.error()));
  }
  if (auto valid = assignment->validate(task_id, file.file_size); !valid) {
    logger()->warn("Pool slot {} refused the assignment for task {}: {}", file.worker_id, task_id,
                   valid.error().display());
    co_return tl::unexpected(std::move(valid.error()));
  }
  if (assignment->chunks.empty()) {
    // Nothing for this slot; the other slots' shares still count for
    // themselves, so progress is left alone.
    logger()->debug("Pool slot {} received empty assignment for task {}", file.worker_id, task_id);
  } else {
    logger()->debug("Pool slot {} assigned {} chunks for task {} (first={}, last={})", file.worker_id,
                    assignment->chunks.size(), task_id, assignment->chunks.front(), assignment->chunks.back());
  }
  co_return assignment;
}

}  // namespace

asio::awaitable<Result<void>> send_one_file_through_slot(TlsStream& stream, SlotFile file, SlotSendEnv env) {
  const auto& task_id = file.task_id;
  const std::uint32_t worker = file.worker_id;
  auto begin =
      BeginFile{task_id, file.file_seq, file.file_size, file.chunk_size, file.num_workers, file.worker_id}.encode();
  if (!begin) co_return tl::unexpected(std::move(begin.error()));
  auto sent = co_await frame_io_with_cancel<void>(task_id, "BeginFile", env.cancel, env.config.frame_io_timeout,
                                                  stream.write_frame(std::span<const std::uint8_t>(*begin)));
  if (!sent) co_return sent;
  logger()->debug("Pool slot sent BeginFile: task={} seq={} worker={}/{} size={}", task_id, file.file_seq, worker,
                  file.num_workers, file.file_size);

  const auto& path = file.file_path;
  const std::optional<SourceVerification> expected = file.verification;
  const auto unchanged_now = [&path, &expected]() -> Result<void> {
    return expected ? verify_source_unchanged(path, *expected) : Result<void>{};
  };
  // While the receiver sets the file up, the source is opened and checked
  // and the chunk its share most likely starts with is read: a small file's
  // send is then its assignment, its one chunk and the chunk's ack. A failed
  // read is left to the chunk's own step, which reads again and decides.
  const std::optional<ChunkSpan> likely = likely_first_chunk(file);
  std::size_t room_size = round_up_for_direct_io(likely ? likely->length : 0);
  auto buffer = make_chunk_buffer(room_size);
  const auto open_source = [&]() -> OpenedSource {
    OpenedSource opened{SourceFile::open(path)};
    if (!opened.source) return opened;
    if (auto unchanged = unchanged_now(); !unchanged) {
      opened.source = tl::unexpected(std::move(unchanged.error()));
      return opened;
    }
    const std::span<std::uint8_t> room(buffer.get(), room_size);
    opened.read_likely = likely && opened.source->read_exact(room, likely->length, likely->offset).has_value();
    return opened;
  };
  // The open reports its failure as a value, so it never cuts the read of
  // the assignment short: the stream stays between frames.
  auto [got, prepared] =
      co_await async::both(read_assignment(stream, file, env), async::run_blocking(env.blocking, open_source));
  if (!got) co_return fail(error::Cancelled{});
  if (!*got) co_return tl::unexpected(std::move(got->error()));
  if (!prepared) co_return fail(error::Cancelled{});
  const WorkerAssignment& assignment = **got;
  if (env.counters) count_share(env, *env.counters, assignment);
  if (assignment.chunks.empty()) co_return co_await write_end_file(stream, file, env, true);
  const auto& chunks = assignment.chunks;

  auto& source = prepared->source;
  if (!source) co_return tl::unexpected(std::move(source.error()));
  // One buffer for every chunk of the share (the validated assignment keeps
  // each chunk within a frame); what was read ahead counts only when it is
  // the share's first chunk under the receiver's geometry.
  const auto first = chunk_span(chunks.front(), assignment.file_size, assignment.chunk_size);
  bool first_read = prepared->read_likely && first && *first == *likely;
  if (const std::size_t longest = round_up_for_direct_io(longest_chunk(assignment)); longest > room_size) {
    room_size = longest;
    buffer = make_chunk_buffer(room_size);
    first_read = false;
  }
  const std::span<std::uint8_t> room(buffer.get(), room_size);

  auto counters = env.counters ? env.counters : std::make_shared<PoolSendCounters>();
  const auto verify = [&]() -> asio::awaitable<Result<void>> {
    if (!expected) co_return Result<void>{};
    co_return co_await async::run_blocking(env.blocking, unchanged_now);
  };

  ChunkContext ctx{stream, file, env, *source, room, *counters, assignment.file_size, assignment.chunk_size};
  if (first_read) ctx.in_buffer = chunks.front();
  // Up to `window` chunks on the wire: the next chunk goes out while the
  // receiver makes the last one durable.
  const std::size_t window = std::max<std::size_t>(env.config.chunks_in_flight, 1);
  std::deque<ChunkOnWire> on_wire;
  for (auto next = chunks.begin(); next != chunks.end() || !on_wire.empty();) {
    bool in_step = false;
    if (next == chunks.end() || on_wire.size() >= window) {
      auto settled = co_await settle_chunk(ctx, on_wire.front(), in_step);
      on_wire.pop_front();
      if (!settled) {
        co_await give_up_on_wire(ctx, on_wire, in_step);
        co_return settled;
      }
      continue;
    }
    const bool cancelled = env.cancel.is_cancelled();
    if (cancelled || (env.hold && env.hold())) {
      if (auto collected = co_await collect_on_wire(ctx, on_wire); !collected) co_return collected;
      co_await write_end_file(stream, file, env, false);
      const std::string_view why = cancelled ? "cancelled" : "held";
      if (ctx.chunks_sent == 0) {
        logger()->info("Pool slot {} {} before any chunk sent", worker, why);
      } else {
        logger()->info("Pool slot {} {} mid-transfer after {} chunks", worker, why, ctx.chunks_sent);
      }
      VarrowickError stopped =
          error::DeviceUnreachable{fmt::format("pool slot {} {} after {} chunks", worker, why, ctx.chunks_sent)};
      co_return tl::unexpected(std::move(stopped));
    }
    auto sent = co_await send_chunk(ctx, *next, in_step);
    if (!sent) {
      co_await give_up_on_wire(ctx, on_wire, in_step);
      co_return tl::unexpected(std::move(sent.error()));
    }
    on_wire.push_back(std::move(*sent));
    ++next;
  }

  // Checked again once every chunk is out: a file changed while it was read
  // must not be confirmed as sent.
  if (auto unchanged = co_await verify(); !unchanged) {
    logger()->warn("Pool slot {} found the source of task {} changed during the send: {}", worker, task_id,
                   unchanged.error().display());
    co_await write_end_file(stream, file, env, false);
    co_return unchanged;
  }
  auto closed = co_await write_end_file(stream, file, env, true);
  if (!closed) co_return closed;
  logger()->debug("Pool slot {} sent EndFile: task={} seq={} chunks_sent={}", worker, task_id, file.file_seq,
                  ctx.chunks_sent);
  co_return Result<void>{};
}

}  // namespace varrowick::parallel_transfer
