#pragma once
// The receiving end of a worker slot, played step by step by a test over a
// real loopback TLS stream: the sender's tests script what the receiver
// answers and check what it was sent.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "core/async/timeout.hpp"
#include "core/envelope.hpp"
#include "core/parallel_transfer/records.hpp"
#include "core/session/frame.hpp"

namespace varrowick::test {

using Bytes = std::vector<std::uint8_t>;

// Initializer lists and string literals are kept out of coroutine bodies:
// g++ 12 refuses them there ("array used as initializer"). It also destroys a
// closure temporary inside a co_await expression twice, so predicates handed
// to eventually() there capture by reference, never a shared_ptr by value.
template <class... I>
std::vector<std::uint64_t> ids(I... indices) {
  return {static_cast<std::uint64_t>(indices)...};
}

inline Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// What the receiver saw of one chunk.
struct SeenChunk {
  WorkerChunkMeta meta;
  Bytes data;
};

struct ScriptedReceiver {
  TlsStream& stream;

  // Reads POOL_PING and answers it; false when no ping came.
  boost::asio::awaitable<bool> answer_ping() {
    auto ping = co_await stream.read_frame();
    EXPECT_TRUE(ping && ping->size() == 9 && (*ping)[0] == envelope::TAG_POOL_PING);
    if (!ping || ping->size() < 9) co_return false;
    auto nonce = envelope::decode_pool_ping_pong(std::span(*ping).subspan(1));
    co_await send_raw(envelope::build_pool_pong(nonce ? *nonce : 0));
    co_return true;
  }
  boost::asio::awaitable<BeginFile> begin_file() {
    auto frame = co_await stream.read_frame();
    EXPECT_TRUE(frame);
    const Bytes bytes = frame ? *frame : Bytes{};  // the tag's rest points into it
    auto tagged = envelope::split_tag(bytes);
    EXPECT_TRUE(tagged && tagged->tag == envelope::TAG_BEGIN_FILE);
    if (!tagged) co_return BeginFile{};
    auto begin = BeginFile::decode_after_tag(tagged->rest);
    EXPECT_TRUE(begin);
    co_return begin ? *begin : BeginFile{};
  }
  boost::asio::awaitable<void> assign(const WorkerAssignment& assignment) { co_await send_raw(assignment.serialize()); }
  boost::asio::awaitable<void> send_raw(Bytes bytes) {
    EXPECT_TRUE(co_await stream.write_frame(std::span<const std::uint8_t>(bytes)));
  }
  boost::asio::awaitable<SeenChunk> chunk() {
    auto meta_frame = co_await stream.read_frame();
    EXPECT_TRUE(meta_frame);
    auto meta = WorkerChunkMeta::decode(meta_frame ? *meta_frame : Bytes{});
    EXPECT_TRUE(meta);
    auto data = co_await stream.read_frame();
    EXPECT_TRUE(data);
    co_return SeenChunk{meta ? *meta : WorkerChunkMeta{}, data ? *data : Bytes{}};
  }
  boost::asio::awaitable<void> ack(std::uint64_t index, bool ok = true, std::optional<ChunkNackReason> reason = {}) {
    co_await send_raw(ChunkAck{index, ok, reason}.encode());
  }
  boost::asio::awaitable<EndFile> end_file() {
    auto frame = co_await stream.read_frame();
    EXPECT_TRUE(frame);
    const Bytes bytes = frame ? *frame : Bytes{};  // the tag's rest points into it
    auto tagged = envelope::split_tag(bytes);
    EXPECT_TRUE(tagged && tagged->tag == envelope::TAG_END_FILE);
    if (!tagged) co_return EndFile{};
    auto end = EndFile::decode_after_tag(tagged->rest);
    EXPECT_TRUE(end);
    co_return end ? *end : EndFile{};
  }
  // True when the sender wrote nothing more for a while (it gave up).
  boost::asio::awaitable<bool> quiet() {
    auto next = co_await async::with_timeout(stream.read_frame(), std::chrono::milliseconds(200));
    co_return !next || !*next;
  }

  // The share of worker `begin.worker_id` under the receiver's chunk size:
  // every num_workers-th chunk from the worker id on.
  static WorkerAssignment share_of(const BeginFile& begin, std::uint64_t chunk_size) {
    WorkerAssignment assignment{begin.task_id, begin.file_size, chunk_size, {}};
    const auto count = chunk_count(begin.file_size, chunk_size);
    const std::uint64_t stride = std::max<std::uint64_t>(begin.num_workers, 1);
    for (std::uint64_t i = begin.worker_id; count && i < *count; i += stride) assignment.chunks.push_back(i);
    return assignment;
  }

  // One whole file on this slot: ping, BeginFile, this worker's share under
  // `chunk_size`, each chunk copied into `file` at its offset and
  // acknowledged, EndFile ok=true. Returns the BeginFile.
  boost::asio::awaitable<BeginFile> serve_file(std::uint64_t chunk_size, Bytes& file) {
    EXPECT_TRUE(co_await answer_ping());
    const BeginFile begin = co_await begin_file();
    const WorkerAssignment assignment = share_of(begin, chunk_size);
    co_await assign(assignment);
    if (file.size() < begin.file_size) file.resize(begin.file_size);
    for (const std::uint64_t index : assignment.chunks) {
      const SeenChunk seen = co_await chunk();
      EXPECT_EQ(seen.meta.chunk_index, index);
      EXPECT_TRUE(seen.meta.check_geometry(begin.file_size, chunk_size));
      if (seen.meta.offset + seen.data.size() <= file.size()) {
        std::copy(seen.data.begin(), seen.data.end(), file.begin() + static_cast<std::ptrdiff_t>(seen.meta.offset));
      }
      co_await ack(index);
    }
    const EndFile end = co_await end_file();
    EXPECT_TRUE(end.ok);
    co_return begin;
  }
};

}  // namespace varrowick::test
