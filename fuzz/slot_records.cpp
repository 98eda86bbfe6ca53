// The binary worker-slot records (chunk header, chunk acknowledgement) and
// the chunk geometry a receiver checks a header against.
#include "core/parallel_transfer/records.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  if (auto meta = WorkerChunkMeta::decode(input)) {
    const auto written = meta->encode();
    // The input may run on past the header, so the comparison covers just as many bytes as were
    // written.
    fuzz::require(std::equal(written.begin(), written.end(), input.begin()), "a chunk header encodes to its bytes");
    // The receiver's own geometry, drawn from the bytes after the header.
    fuzz::Draw draw(input.subspan(WorkerChunkMeta::LEN));
    // Two numbers of eight bytes, most significant first, follow the header. An input that ends
    // with the header gives zero for both.
    const auto file_size = draw.number<std::uint64_t>();
    const auto chunk_size = draw.number<std::uint64_t>();
    if (meta->check_geometry(file_size, chunk_size)) {
      auto span = chunk_span(meta->chunk_index, file_size, chunk_size);
      fuzz::require(span.has_value(), "an accepted header names a chunk of the file");
      fuzz::require(span->offset == meta->offset && span->length == meta->length,
                    "an accepted header has exactly its chunk's place");
      // Subtracting after the first test avoids the sum of offset and length, which could wrap
      // past 64 bits and look small.
      fuzz::require(meta->offset <= file_size && meta->length <= file_size - meta->offset,
                    "an accepted chunk lies inside the file");
    }
  }
  // The same input is also tried as an acknowledgement, whatever became of it as a chunk header.
  if (auto ack = ChunkAck::decode(input)) {
    auto again = ChunkAck::decode(ack->encode());
    fuzz::require(again.has_value() && *again == *ack, "an acknowledgement survives encoding and decoding");
    (void)chunk_nack_reason_name(ack->reason.value_or(ChunkNackReason::ChunkHashMismatch));
  }
  return 0;
}
