#include "core/parallel_transfer/slot_receiver.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/async/both.hpp"
#include "core/envelope.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/parallel_transfer/records.hpp"
#include "core/parallel_transfer/slot_sender.hpp"
#include "core/time.hpp"

namespace varrowick::parallel_transfer {

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::shared_ptr<spdlog::logger>& slot_receiver_logger() {
  static const auto instance = log::get("varrowick_core::parallel_transfer");
  return instance;
}

// What the peer sent breaks the slot protocol.
VarrowickError protocol_fault(std::string message) { return error::Protocol{std::move(message)}; }

bool is_cancelled(const VarrowickError& e) { return e.kind() == ErrorKind::Cancelled; }

// Raises the published bytes and chunks where these are higher, like the
// sending side's publication.
void publish(const async::WatchSender<TransferProgress>& progress, std::uint64_t bytes, std::uint64_t chunks) {
  publish_progress(progress, PoolSendCounters(bytes, chunks));
}

}  // namespace

Result<RecvShare> prepare_recv_share(ChunkCommitter& commits, std::uint32_t num_workers, std::uint32_t worker_id) {
  const ChunkManifest& manifest = *commits.manifest();
  // The assignment lists the block's chunks: one no reader would take is not
  // even read.
  if (const auto block = manifest.worker_block(num_workers, worker_id); block.count > WorkerAssignment::MAX_CHUNKS) {
    return tl::unexpected(
        protocol_fault(fmt::format("worker {} of {} would be assigned {} chunks, more than {}", worker_id, num_workers,
                                   block.count, WorkerAssignment::MAX_CHUNKS)));
  }
  auto pending = manifest.worker_pending_with_n(num_workers, worker_id);
  if (!pending) return tl::unexpected(std::move(pending.error()));
  // Not synced: a chunk left receiving by a crash reads as pending on the
  // next load.
  if (auto marked = manifest.set_states(*pending, ChunkManifest::RECEIVING); !marked) {
    return tl::unexpected(std::move(marked.error()));
  }
  if (!pending->empty()) {
    // Normally the set-up's own descriptor, kept by the committer; a file
    // deleted meanwhile is made anew.
    if (auto created = commits.ensure_partial_file(); !created) return tl::unexpected(std::move(created.error()));
  }
  return RecvShare{std::move(*pending), read_acked_totals(manifest)};
}

namespace {

asio::awaitable<Result<void>> write_ack(TlsStream& stream, std::uint64_t chunk_index, bool ok) {
  const auto ack = ChunkAck{chunk_index, ok, std::nullopt}.encode();
  co_return co_await stream.write_frame(std::span<const std::uint8_t>(ack));
}

// Reads and drops `length` payload bytes through `scratch`, which grows to at
// most RECV_CONTROL_FRAME_CAP bytes.
asio::awaitable<Result<void>> drop_payload(TlsStream& stream, std::uint32_t length, Bytes& scratch) {
  const std::size_t want = std::min<std::size_t>(length, RECV_CONTROL_FRAME_CAP);
  if (scratch.size() < want) scratch.resize(want);
  for (std::size_t left = length; left > 0;) {
    const std::size_t step = std::min(left, scratch.size());
    auto read = co_await stream.read_payload(std::span<std::uint8_t>(scratch.data(), step));
    if (!read) co_return read;
    left -= step;
  }
  co_return Result<void>{};
}

// Bytes of one chunk's data counted into the task's in-flight counter; taken
// out again unless the chunk was acked.
class InflightShare {
 public:
  explicit InflightShare(std::atomic<std::uint64_t>& counter) : counter_(&counter) {}
  InflightShare(InflightShare&& other) noexcept
      : counter_(other.counter_), counted_(std::exchange(other.counted_, 0)) {}
  InflightShare(const InflightShare&) = delete;
  InflightShare& operator=(const InflightShare&) = delete;
  InflightShare& operator=(InflightShare&& other) noexcept {
    if (this != &other) {
      give_back();
      counter_ = other.counter_;
      counted_ = std::exchange(other.counted_, 0);
    }
    return *this;
  }
  ~InflightShare() { give_back(); }
  // The counter's new value.
  std::uint64_t add(std::size_t bytes) {
    counted_ += bytes;
    return counter_->fetch_add(bytes) + bytes;
  }
  void commit() { counted_ = 0; }

 private:
  void give_back() {
    if (counted_ != 0) counter_->fetch_sub(std::exchange(counted_, 0));
  }

  std::atomic<std::uint64_t>* counter_;
  std::uint64_t counted_ = 0;
};

// What one call keeps from chunk to chunk.
struct ChunkLoop {
  TlsStream& stream;
  const SlotRecvFile& file;
  RepeatedWarnings& warnings;  // the file's, or its session's slots
  const ChunkManifest& manifest;
  std::vector<std::uint64_t> assignment;  // ascending
  std::vector<bool> acked_here;           // per assignment entry: acked by this call
  AckedTotals acked;                      // the latest totals this call read
  Bytes control;                          // chunk headers, EndFile, dropped data
  // Chunk data, allocated at the first chunk: one buffer is read into while
  // the chunk in the other is made durable and acked.
  std::array<std::shared_ptr<std::uint8_t[]>, 2> data;
  std::size_t next_buffer = 0;
  std::uint64_t chunks_on_slot = 0;
};

void log_cancel_inside_data(const SlotRecvFile& file, std::uint64_t chunk) {
  slot_receiver_logger()->info(
      "recv_one_file_through_slot: cancel fired between meta and data on task {} worker {} chunk {} — slot will be "
      "poisoned diag_tag=CANCEL_OBSERVED site=recv_data_after_meta task_id={} worker={} chunk={}",
      file.task_id, file.worker_id, chunk, file.task_id, file.worker_id, chunk);
}

// The chunk's position in the assignment, or the reason the header is
// refused: it must name exactly one of this worker's assigned chunks.
Result<std::size_t> check_chunk_record(const ChunkLoop& loop, const WorkerChunkMeta& meta) {
  const ManifestHeader& header = loop.manifest.header();
  if (auto fits = meta.check_geometry(header.file_size, header.chunk_size); !fits) {
    return tl::unexpected(std::move(fits.error()));
  }
  const auto found = std::lower_bound(loop.assignment.begin(), loop.assignment.end(), meta.chunk_index);
  if (found == loop.assignment.end() || *found != meta.chunk_index) {
    return tl::unexpected(protocol_fault(fmt::format("chunk meta: chunk {} is not in the assignment of worker {}",
                                                     meta.chunk_index, loop.file.worker_id)));
  }
  return static_cast<std::size_t>(found - loop.assignment.begin());
}

void log_recv_progress(const ChunkLoop& loop, spdlog::level::level_enum level) {
  const SlotRecvFile& file = loop.file;
  slot_receiver_logger()->log(
      level,
      "RECV_PROGRESS slot={} chunks_on_slot={} acked_total={} bytes_total={} diag_tag=RECV_PROGRESS slot={} "
      "worker={}/{} task_id={} chunks_on_slot={} chunks_acked_total={} bytes_acked_total={}",
      file.worker_id, loop.chunks_on_slot, loop.acked.chunks, loop.acked.bytes, file.worker_id, file.worker_id,
      file.num_workers, file.task_id, loop.chunks_on_slot, loop.acked.chunks, loop.acked.bytes);
}

// What the reading half found in the next frame (or frames), for the
// answering half, which writes every answer in the order the chunks came.
struct SenderEnded {};     // EndFile: no more chunks
struct StoppedBetween {};  // the token, seen before a frame began
struct ReadChunk {         // a chunk's data, read into `buffer`
  WorkerChunkMeta meta;
  std::size_t position = 0;  // in the assignment
  std::size_t buffer = 0;
  InflightShare counted;
};
struct Refusal {                  // answered with a negative ack; then the file
  std::uint64_t chunk_index = 0;  // ends with `ends_with`, when it has one
  std::optional<VarrowickError> ends_with;
};
using Arrival = std::variant<SenderEnded, StoppedBetween, ReadChunk, Refusal>;

// The data frame after an accepted header, into the free buffer.
asio::awaitable<Result<Arrival>> read_chunk_data(ChunkLoop& loop, const WorkerChunkMeta& meta, std::size_t position) {
  const SlotRecvFile& file = loop.file;
  TlsStream& stream = loop.stream;
  const std::uint64_t index = meta.chunk_index;
  auto length = co_await async::with_cancel(file.cancel, stream.read_frame_length());
  if (!length) {
    if (is_cancelled(length.error())) log_cancel_inside_data(file, index);
    co_return tl::unexpected(std::move(length.error()));
  }
  if (*length != meta.length) {
    loop.warnings.warn("Chunk {} size mismatch on pool slot {}: meta={} data={}", index, file.worker_id, meta.length,
                       *length);
    auto dropped = co_await async::with_cancel(file.cancel, drop_payload(stream, *length, loop.control));
    if (!dropped) {
      if (is_cancelled(dropped.error())) log_cancel_inside_data(file, index);
      co_return tl::unexpected(std::move(dropped.error()));
    }
    co_return Arrival{Refusal{index, std::nullopt}};
  }

  const std::size_t buffer = loop.next_buffer;
  loop.next_buffer ^= 1;
  auto& data_buffer = loop.data[buffer];
  if (!data_buffer) {
    // Every chunk fits the first one's length (the checked header bounds it).
    const ManifestHeader& header = loop.manifest.header();
    const auto first = chunk_span(0, header.file_size, header.chunk_size);
    data_buffer = make_chunk_buffer(first ? first->length : 0);
  }
  const std::span<std::uint8_t> data(data_buffer.get(), meta.length);
  const bool again = loop.acked_here[position];
  InflightShare counted(*file.inflight_bytes);
  const PieceCallback on_piece = [&counted, &loop](std::size_t piece) {
    const std::uint64_t inflight = counted.add(piece);
    publish(loop.file.progress, std::max(inflight, loop.acked.bytes), loop.acked.chunks);
  };
  // A chunk this call acked already is not counted as progress again.
  auto read = co_await async::with_cancel(file.cancel,
                                          stream.read_payload(data, RECV_PROGRESS_STEP, again ? nullptr : &on_piece));
  if (!read) {
    if (is_cancelled(read.error())) log_cancel_inside_data(file, index);
    co_return tl::unexpected(std::move(read.error()));
  }
  Arrival chunk{ReadChunk{meta, position, buffer, std::move(counted)}};
  co_return chunk;
}

// The reading half: the next frame, and the data frame after a chunk header.
asio::awaitable<Result<Arrival>> read_arrival(ChunkLoop& loop) {
  const SlotRecvFile& file = loop.file;
  TlsStream& stream = loop.stream;
  // Between frames: a cancellation here leaves the stream in step.
  auto length = co_await async::with_cancel(file.cancel, stream.read_frame_length(RECV_CONTROL_FRAME_CAP));
  if (!length) {
    if (!is_cancelled(length.error())) co_return tl::unexpected(std::move(length.error()));
    slot_receiver_logger()->info(
        "cancel fired before reading meta frame diag_tag=CANCEL_OBSERVED site=recv_meta task_id={} worker={}",
        file.task_id, file.worker_id);
    co_return Arrival{StoppedBetween{}};
  }
  loop.control.resize(*length);
  auto payload = co_await async::with_cancel(file.cancel, stream.read_payload(loop.control));
  if (!payload) {
    if (is_cancelled(payload.error())) {
      slot_receiver_logger()->info(
          "recv_one_file_through_slot: cancel fired inside a frame on task {} worker {} — slot will be poisoned "
          "diag_tag=CANCEL_OBSERVED site=recv_meta task_id={} worker={}",
          file.task_id, file.worker_id, file.task_id, file.worker_id);
    }
    co_return tl::unexpected(std::move(payload.error()));
  }
  if (loop.control.empty()) co_return tl::unexpected(protocol_fault("empty frame in pool recv loop"));

  const std::uint8_t tag = loop.control.front();
  if (tag == envelope::TAG_END_FILE) {
    auto end = EndFile::decode_after_tag(std::span<const std::uint8_t>(loop.control).subspan(1));
    if (!end) co_return tl::unexpected(std::move(end.error()));
    slot_receiver_logger()->debug("Pool slot {} saw EndFile: task={} seq={} ok={}", file.worker_id,
                                  log::escape(end->task_id), end->file_seq, end->ok);
    co_return Arrival{SenderEnded{}};
  }
  if (tag != envelope::TAG_CHUNK) {
    co_return tl::unexpected(protocol_fault(fmt::format("unexpected frame tag 0x{:02X} in pool recv chunk loop", tag)));
  }
  auto meta = WorkerChunkMeta::decode(loop.control);
  if (!meta) co_return tl::unexpected(std::move(meta.error()));
  auto position = check_chunk_record(loop, *meta);
  if (position) co_return co_await read_chunk_data(loop, *meta, *position);

  // A refused header: its data frame is read and dropped so that the nack
  // is the sender's next frame.
  slot_receiver_logger()->warn("Chunk record refused on pool slot {} for task {}: {}", file.worker_id, file.task_id,
                               position.error().display());
  auto data_length = co_await async::with_cancel(file.cancel, stream.read_frame_length());
  if (!data_length) co_return tl::unexpected(std::move(data_length.error()));
  auto dropped = co_await async::with_cancel(file.cancel, drop_payload(stream, *data_length, loop.control));
  if (!dropped) co_return tl::unexpected(std::move(dropped.error()));
  Arrival refusal{Refusal{meta->chunk_index, std::move(position.error())}};
  co_return refusal;
}

// The answering half for one chunk read whole: durable write, then the ack.
asio::awaitable<Result<void>> answer_chunk(ChunkLoop& loop, ReadChunk chunk) {
  const SlotRecvFile& file = loop.file;
  TlsStream& stream = loop.stream;
  const std::uint64_t index = chunk.meta.chunk_index;
  const std::span<const std::uint8_t> data(loop.data[chunk.buffer].get(), chunk.meta.length);
  auto stored = co_await file.commits->store(index, chunk.meta.offset, data, loop.data[chunk.buffer], file.blocking,
                                             file.on_file_op);
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (stored->how == ChunkCommitter::Stored::AlreadyAcked) {
    loop.warnings.log(spdlog::level::info,
                      "Chunk {} arrived again on pool slot {} for task {}; already acked, not written again", index,
                      file.worker_id, file.task_id);
    if (file.on_file_op) file.on_file_op(RecvFileStep{RecvFileOp::AckSent, index, 0});
    co_return co_await write_ack(stream, index, true);
  }
  chunk.counted.commit();
  loop.acked_here[chunk.position] = true;
  loop.acked.chunks = std::max(loop.acked.chunks, stored->acked.chunks);
  loop.acked.bytes = std::max(loop.acked.bytes, stored->acked.bytes);

  if (file.on_file_op) file.on_file_op(RecvFileStep{RecvFileOp::AckSent, index, stored->sync});
  if (auto acked = co_await write_ack(stream, index, true); !acked) co_return acked;
  ++loop.chunks_on_slot;
  // The first chunk is a line per file (debug); every hundredth one of a
  // long file is worth an info line.
  if (loop.chunks_on_slot % RECV_PROGRESS_LOG_EVERY == 0) {
    log_recv_progress(loop, spdlog::level::info);
  } else if (loop.chunks_on_slot == 1) {
    log_recv_progress(loop, spdlog::level::debug);
  }
  file.last_byte_advance_ms->store(now_ms());
  publish(file.progress, loop.acked.bytes, loop.acked.chunks);
  co_return Result<void>{};
}

// The answering half: what an arrival asks for. Success lets the loop go on.
asio::awaitable<Result<void>> answer(ChunkLoop& loop, Arrival arrival) {
  if (auto* chunk = std::get_if<ReadChunk>(&arrival)) co_return co_await answer_chunk(loop, std::move(*chunk));
  if (auto* refusal = std::get_if<Refusal>(&arrival)) {
    if (auto nacked = co_await write_ack(loop.stream, refusal->chunk_index, false); !nacked) co_return nacked;
    if (refusal->ends_with) co_return tl::unexpected(std::move(*refusal->ends_with));
  }
  co_return Result<void>{};
}

bool ends_the_file(const Arrival& arrival) {
  return std::holds_alternative<SenderEnded>(arrival) || std::holds_alternative<StoppedBetween>(arrival);
}

// A refused header ends the file once its nack is out: nothing after it is
// read, so the stream stays at the frame after the dropped data.
bool ends_after_its_answer(const Arrival& arrival) {
  const auto* refusal = std::get_if<Refusal>(&arrival);
  return refusal != nullptr && refusal->ends_with.has_value();
}

// The chunks of the call, two at a time: while one chunk is written, synced
// and acked, the next frame is read. Answers go out in the order the chunks
// came, so a sender that waits for each ack before its next chunk, and one
// that sends the next chunk first, are served alike.
asio::awaitable<Result<void>> receive_chunks(ChunkLoop& loop) {
  auto first = co_await read_arrival(loop);
  if (!first) co_return tl::unexpected(std::move(first.error()));
  Arrival waiting = std::move(*first);
  while (!ends_the_file(waiting)) {
    if (ends_after_its_answer(waiting)) co_return co_await answer(loop, std::move(waiting));
    auto [next, answered] = co_await async::both(read_arrival(loop), answer(loop, std::move(waiting)));
    if (answered && !*answered) co_return std::move(*answered);
    if (!next) co_return tl::unexpected(error::Cancelled{});  // cut short; unreachable without a failed answer
    if (!*next) co_return tl::unexpected(std::move(next->error()));
    waiting = std::move(**next);
  }
  co_return Result<void>{};
}

// After an empty assignment only the sender's EndFile may follow.
asio::awaitable<Result<void>> await_end_after_empty(TlsStream& stream) {
  auto frame = co_await stream.read_frame(RECV_CONTROL_FRAME_CAP);
  if (!frame) co_return tl::unexpected(std::move(frame.error()));
  auto tagged = envelope::split_tag(*frame);
  if (!tagged) co_return tl::unexpected(std::move(tagged.error()));
  if (tagged->tag != envelope::TAG_END_FILE) {
    co_return tl::unexpected(
        protocol_fault(fmt::format("expected EndFile after empty assignment, got tag 0x{:02X}", tagged->tag)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_assignment(TlsStream& stream, const SlotRecvFile& file,
                                               const std::vector<std::uint64_t>& chunks) {
  const ManifestHeader& header = file.commits->manifest()->header();
  const auto bytes = WorkerAssignment{file.task_id, header.file_size, header.chunk_size, chunks}.serialize();
  auto sent = co_await stream.write_frame(std::span<const std::uint8_t>(bytes));
  if (sent) {
    slot_receiver_logger()->debug("Pool slot {} sent assignment with {} chunks for task {}", file.worker_id,
                                  chunks.size(), file.task_id);
  }
  co_return sent;
}

VarrowickError bad_worker(const SlotRecvFile& file) {
  return protocol_fault(
      fmt::format("BeginFile for task {} names worker {} of {}; the worker must be below a count of "
                  "at least 1",
                  file.task_id, file.worker_id, file.num_workers));
}

}  // namespace

asio::awaitable<Result<void>> recv_one_file_through_slot(TlsStream& stream, SlotRecvFile file) {
  if (file.num_workers == 0 || file.worker_id >= file.num_workers) {
    VarrowickError refused = bad_worker(file);
    slot_receiver_logger()->warn("Pool slot refused a file: {}", refused.display());
    co_return tl::unexpected(std::move(refused));
  }
  if (!file.share) {
    ChunkCommitter& commits = *file.commits;
    auto prepared =
        co_await async::run_blocking(file.blocking, [&commits, workers = file.num_workers, worker = file.worker_id] {
          return prepare_recv_share(commits, workers, worker);
        });
    if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
    file.share = std::move(*prepared);
  }
  RecvShare& share = *file.share;

  if (auto sent = co_await write_assignment(stream, file, share.chunks); !sent) co_return sent;
  if (share.chunks.empty()) co_return co_await await_end_after_empty(stream);

  // Without the session's counter, the file's own.
  std::optional<RepeatedWarnings> own_warnings;
  RepeatedWarnings* warnings = file.warnings;
  if (warnings == nullptr) {
    warnings = &own_warnings.emplace(slot_receiver_logger(),
                                     fmt::format("pool slot {} of task {}", file.worker_id, file.task_id));
  }
  const std::size_t count = share.chunks.size();
  ChunkLoop loop{stream,
                 file,
                 *warnings,
                 *file.commits->manifest(),
                 std::move(share.chunks),
                 std::vector<bool>(count),
                 share.acked,
                 {},
                 {},
                 0,
                 0};
  co_return co_await receive_chunks(loop);
}

}  // namespace varrowick::parallel_transfer
