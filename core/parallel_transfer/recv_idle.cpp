/*
 * Maps one event on a slot between files to one decision, with no I/O and no state kept. A frame
 * is dispatched on its first byte; the other two inputs report how an earlier decision turned out,
 * TaskMissing after ServeFile and ResidueDropped after DrainChunk. The caller carries the
 * BeginFile or chunk header back in them, because the answer is built from it.
 */
#include "core/parallel_transfer/recv_idle.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace varrowick::parallel_transfer::recv_idle {

namespace {

Decision frame_decision(std::span<const std::uint8_t> frame, std::uint64_t max_chunk_size) {
  auto tagged = envelope::split_tag(frame);
  if (!tagged) return Refuse{std::move(tagged).error()};
  switch (tagged->tag) {
    case envelope::TAG_BEGIN_FILE: {
      auto begin = BeginFile::decode_after_tag(tagged->rest);
      if (!begin) return Refuse{std::move(begin).error()};
      return ServeFile{std::move(*begin)};
    }
    case envelope::TAG_POOL_PING: {
      auto nonce = envelope::decode_pool_ping_pong(tagged->rest);
      if (!nonce) return ReadOn{std::move(nonce).error()};
      return Reply{Reply::What::PoolPong, envelope::build_pool_pong(*nonce)};
    }
    case envelope::TAG_END_FILE:
      return ReadOn{};
    case envelope::TAG_SESSION_SHUTDOWN:
      return Close{};
    case envelope::TAG_CHUNK: {
      // Decodes the whole frame, not tagged->rest: the tag byte doubles as the record's version
      // byte, which decode checks.
      auto meta = WorkerChunkMeta::decode(frame);
      if (!meta) return Refuse{std::move(meta).error()};
      // No chunk is longer than the largest chunk size, whatever the header says.
      const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(meta->length, max_chunk_size));
      // The minimum cannot exceed the 32-bit header length, so the narrowing loses nothing: length
      // 5000 with a maximum of 4096 gives 4096.
      return DrainChunk{*meta, cap};
    }
    default:
      break;
  }
  return Refuse{error::Protocol{fmt::format("unexpected envelope tag 0x{:02X}", tagged->tag)}};
}

}  // namespace

Decision interpret(const Input& input, std::uint64_t max_chunk_size) {
  if (const auto* read = std::get_if<FrameRead>(&input)) return frame_decision(read->frame, max_chunk_size);
  if (const auto* missing = std::get_if<TaskMissing>(&input)) {
    auto encoded = EndFile{missing->begin.task_id, missing->begin.file_seq, false}.encode();
    return RefuseFile{encoded ? std::move(*encoded) : std::vector<std::uint8_t>{}, missing->error};
  }
  const auto& dropped = std::get<ResidueDropped>(input);
  ChunkAck nack{dropped.meta.chunk_index, false, std::nullopt};
  // Setting a reason makes the encoded nack 15 bytes instead of 14.
  if (dropped.watchdog_fired) nack.reason = ChunkNackReason::RecvWatchdogInterrupted;
  return Reply{Reply::What::ResidueNack, nack.encode()};
}

}  // namespace varrowick::parallel_transfer::recv_idle
