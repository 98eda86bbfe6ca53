#pragma once
// Worker-slot records: what the two ends of a worker slot exchange for one
// file besides the raw chunk data, and the chunk geometry both ends agree on.
//
//   sender   -> receiver  WorkerChunkMeta  25 bytes ahead of each data frame
//   receiver -> sender    ChunkAck         14 bytes, 15 with a nack reason
//   receiver -> sender    WorkerAssignment JSON: the chunks this slot sends
//
// A binary record is the whole payload of its frame. It opens with the
// version byte 1 (which is also how the receiver's frame dispatcher tells a
// chunk header from a tagged envelope) and a four-letter ASCII magic; its
// integers are little-endian. Decoders check length, then version, then
// magic, and ignore bytes after the record.
//
// The receiver owns the chunk manifest, so it decides the chunk size: the
// assignment carries the receiver's chunk size, which may differ from the
// sender's setting, and the sender takes every offset and length from the
// assignment (`WorkerAssignment::validate`, then `chunk_span`).
//
// Every refusal is `error::Protocol` with a descriptive text, the way the
// parallel transfer module reports a peer's protocol faults.
//
// Codecs are pure and callable from any thread. `rollback_chunk_to_pending`
// is blocking file I/O, run on the receiving slot's task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/manifest.hpp"
#include "core/transfer/progress.hpp"

namespace varrowick {

// First byte of every binary worker-slot record.
inline constexpr std::uint8_t SLOT_RECORD_VERSION = 1;

// Where one chunk lies in its file. The length is 32 bits wide because the
// chunk header carries it so.
struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// max(1, ceil(file_size / chunk_size)): an empty file has the single chunk 0
// of length 0. A chunk size of 0 is refused. Same count as the manifest's.
[[nodiscard]] Result<std::uint64_t> chunk_count(std::uint64_t file_size, std::uint64_t chunk_size);

// Chunk `index` of a file cut into `chunk_size` pieces: offset index ×
// chunk_size, length the smaller of chunk_size and what is left of the file
// (the last chunk shorter). Refuses a chunk size of 0, an index at or past
// the chunk count and a length that does not fit 32 bits.
[[nodiscard]] Result<ChunkSpan> chunk_span(std::uint64_t index, std::uint64_t file_size, std::uint64_t chunk_size);

// The header the sender writes ahead of each chunk's data frame.
struct WorkerChunkMeta {
  static constexpr std::size_t LEN = 25;
  static constexpr std::array<std::uint8_t, 4> MAGIC = {'C', 'M', 'T', 'A'};

  std::uint64_t chunk_index = 0;  // zero-based, within the file
  std::uint64_t offset = 0;       // byte position of the chunk's data in the file
  std::uint32_t length = 0;       // bytes in the data frame that follows

  // Into a fixed array: this runs once per chunk on the sender's hot path.
  [[nodiscard]] std::array<std::uint8_t, LEN> encode() const;
  // Refuses fewer than 25 bytes, a version other than 1, a magic other than
  // "CMTA"; bytes after the 25th are ignored.
  [[nodiscard]] static Result<WorkerChunkMeta> decode(std::span<const std::uint8_t> bytes);

  // For the receiver, before it reads or writes any data for the chunk: the
  // header must name a chunk of the file and exactly that chunk's offset and
  // length under the receiver's own file size and chunk size. The peer's
  // length is the size of the data frame it is about to send, so this is the
  // cap on it.
  [[nodiscard]] Result<void> check_geometry(std::uint64_t file_size, std::uint64_t chunk_size) const;

  friend bool operator==(const WorkerChunkMeta&, const WorkerChunkMeta&) = default;
};

// Why the receiver refused a chunk; one byte on the wire.
enum class ChunkNackReason : std::uint8_t {
  ChunkHashMismatch = 0,        // the receiver did not accept the chunk's data
  RecvWatchdogInterrupted = 1,  // the receiver's watchdog has given up on the file
};

// 1 is RecvWatchdogInterrupted; every other byte reads as ChunkHashMismatch.
[[nodiscard]] ChunkNackReason chunk_nack_reason_from_byte(std::uint8_t byte);
// "ChunkHashMismatch" or "RecvWatchdogInterrupted", for logs.
[[nodiscard]] std::string_view chunk_nack_reason_name(ChunkNackReason reason);

// The receiver's answer for one chunk. This system's receiver sends a nack
// with RecvWatchdogInterrupted when the file's watchdog fired and a nack
// without a reason otherwise; it never writes ChunkHashMismatch itself.
struct ChunkAck {
  static constexpr std::size_t LEN = 14;
  static constexpr std::size_t LEN_WITH_REASON = 15;
  static constexpr std::array<std::uint8_t, 4> MAGIC = {'C', 'A', 'C', 'K'};

  std::uint64_t chunk_index = 0;
  bool ok = false;  // written, synced and marked acked in the manifest
  std::optional<ChunkNackReason> reason;

  // 14 bytes, or 15 when a reason is present (also on a positive ack).
  [[nodiscard]] std::vector<std::uint8_t> encode() const;
  // Refuses fewer than 14 bytes, a version other than 1, a magic other than
  // "CACK". Any non-zero ok byte is true. A reason is read only for a nack of
  // at least 15 bytes; bytes after the 15th are ignored.
  [[nodiscard]] static Result<ChunkAck> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const ChunkAck&, const ChunkAck&) = default;
};

// The receiver's answer to BeginFile: which chunks this slot is to send, in
// the order listed. The whole frame is the JSON object
// {"task_id":…,"file_size":…,"chunk_size":…,"chunks":[…]}, compact, keys in
// that order, "chunks" always present (an empty array when there is nothing
// to send).
struct WorkerAssignment {
  // Most chunk indices one assignment may list: one slot's share of a 4 TiB
  // file at the smallest chunk size (1 MiB). The reader refuses a longer list
  // before storing its first index past the cap, so a hostile frame cannot
  // make it allocate more than 32 MiB. A receiver must not list more.
  static constexpr std::size_t MAX_CHUNKS = 4'194'304;
  // Most distinct top-level keys the reader keeps track of (known and unknown).
  static constexpr std::size_t MAX_FIELDS = 256;
  // Deepest nesting the reader walks through inside unknown values.
  static constexpr std::size_t MAX_DEPTH = 64;

  std::string task_id;
  std::uint64_t file_size = 0;   // bytes
  std::uint64_t chunk_size = 0;  // the receiver's chunk size, bytes
  std::vector<std::uint64_t> chunks;

  // Cannot fail: text that is not UTF-8 in the task id is written as U+FFFD.
  [[nodiscard]] std::vector<std::uint8_t> serialize() const;
  // One JSON object, keys in any order, white space around it allowed.
  // Unknown keys are skipped with their values; a missing key (the first in
  // declaration order is named), a repeated key, a wrong type or range, a
  // list past MAX_CHUNKS or anything else after the object is refused with
  // "parse assignment: " followed by the reason, e.g.
  // "parse assignment: missing field `chunks`".
  [[nodiscard]] static Result<WorkerAssignment> parse(std::span<const std::uint8_t> bytes);

  // The sender's check before it opens the file: the assignment is for this
  // task and this file size, its chunk size is at least 1 and gives chunks
  // whose length fits the chunk header, every index is below the chunk count
  // under that chunk size, and no index is listed twice. Refusals read
  // "assignment: …".
  [[nodiscard]] Result<void> validate(std::string_view expected_task_id, std::uint64_t expected_file_size) const;

  friend bool operator==(const WorkerAssignment&, const WorkerAssignment&) = default;
};

// Puts chunk `chunk_index` of an incoming file back to pending and syncs the
// manifest, so that a resume asks for the chunk again. The receiving slot
// calls it when it could not write or sync the chunk's data or mark it acked.
// Failures are logged as warnings and not returned: the slot goes on with its
// own error handling. An index outside the manifest is refused (logged)
// without touching the file.
void rollback_chunk_to_pending(const ChunkManifest& manifest, std::uint64_t chunk_index);

}  // namespace varrowick
