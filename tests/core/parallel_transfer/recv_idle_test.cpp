// The receiving slot's step between files: a record in, a decision out.
#include "core/parallel_transfer/recv_idle.hpp"
#include "tests/support/bytes.hpp"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace varrowick::parallel_transfer::recv_idle {
namespace {

using test::tagged;

using test::Bytes;

// 16 << 20 is 16777216 bytes. Both tests pass this limit to interpret(), and the drain case with a
// length of UINT32_MAX expects exactly this number back as its cap.
constexpr std::uint64_t MAX_CHUNK = 16 << 20;

// The offset is fixed at four times the index, so chunk 7 says offset 28. Only the header is
// built: the step is expected to decide from it alone, with no data frame behind it.
Bytes chunk_header(std::uint64_t index, std::uint32_t length) {
  const auto meta = WorkerChunkMeta{index, index * 4, length}.encode();
  return {meta.begin(), meta.end()};
}

// Each byte gives two lowercase digits with nothing between them, so F8 00 05 reads f80005 and an
// empty frame gives an empty string.
std::string hex(const Bytes& bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

// One line per decision, with the bytes a reply would write.
std::string describe(const Decision& decision) {
  if (const auto* serve = std::get_if<ServeFile>(&decision)) {
    const BeginFile& b = serve->begin;
    return fmt::format("serve {} seq={} size={} chunk={} worker={}/{}", b.task_id, b.file_seq, b.file_size,
                       b.chunk_size, b.worker_id, b.num_workers);
  }
  if (const auto* reply = std::get_if<Reply>(&decision)) {
    // Two outcomes only: any kind of reply other than PoolPong prints as "nack", so a new kind
    // would need its own word here.
    return fmt::format("reply {} {}", reply->what == Reply::What::PoolPong ? "pong" : "nack", hex(reply->frame));
  }
  if (const auto* read_on = std::get_if<ReadOn>(&decision)) {
    return read_on->malformed ? "read on: " + read_on->malformed->display() : "read on";
  }
  if (const auto* drain = std::get_if<DrainChunk>(&decision)) {
    // The cap is printed apart from the index because it can be less than the header's length: a
    // length of 10 gives cap 10, UINT32_MAX gives MAX_CHUNK.
    return fmt::format("drain chunk {} cap {}", drain->meta.chunk_index, drain->data_cap);
  }
  if (std::holds_alternative<Close>(decision)) return "close";
  if (const auto* refused = std::get_if<RefuseFile>(&decision)) {
    // The reply frame is decoded again, so the cases compare its fields and not raw bytes. The
    // empty check must come before frame[0], and the tag is checked here because
    // decode_after_tag() only gets the bytes behind it.
    const Bytes& frame = refused->end_file;
    auto end = frame.empty() || frame[0] != envelope::TAG_END_FILE
                   ? Result<EndFile>(fail(error::Protocol{"not an EndFile"}))
                   : EndFile::decode_after_tag(std::span(frame).subspan(1));
    // A frame that does not decode prints its decode error in place of the fields, so the failed
    // comparison shows what was wrong with it.
    const std::string sent =
        end ? fmt::format("EndFile {} seq={} ok={}", end->task_id, end->file_seq, end->ok) : end.error().display();
    return fmt::format("refuse file with {}: {}", sent, refused->error.display());
  }
  // Whatever is left must be a Refuse. If Decision gains an alternative that is not handled above,
  // std::get throws here and the test fails.
  return "refuse: " + std::get<Refuse>(decision).error.display();
}

// Wraps each frame in a FrameRead, runs it through interpret() and compares the text from
// describe(). A ping's nonce is read big-endian from the eight bytes behind the tag: 00 00 00 00
// 00 00 01 02 is 0x0102, and the ninth byte, 03, does not reach the pong.
TEST(RecvIdleStep, DecidesEveryFrameBetweenFiles) {
  // The last two numbers are num_workers and then worker_id, which describe() prints the other way
  // round: 2, 1 becomes worker=1/2.
  const BeginFile begin{"task_1", 3, 10, 4, 2, 1};
  struct Case {
    const char* name;
    Bytes frame;
    std::string expected;  // the start of the description
  };
  const Case cases[] = {
      {"begin file", *begin.encode(), "serve task_1 seq=3 size=10 chunk=4 worker=1/2"},
      {"ping", envelope::build_pool_ping(5), "reply pong f80000000000000005"},
      {"ping with extra bytes, the first 8 count", tagged(0xF7, std::string("\0\0\0\0\0\0\1\2\3", 9)),
       "reply pong f80000000000000102"},
      {"residue EndFile, not even decoded", tagged(0x11, "not json"), "read on"},
      {"session shutdown", Bytes{0xF0}, "close"},
      {"a chunk outside a file", chunk_header(7, 10), "drain chunk 7 cap 10"},
      {"a residue chunk longer than any chunk", chunk_header(7, UINT32_MAX), "drain chunk 7 cap 16777216"},
      // Hostile or out of place: a ping too short is skipped, everything else
      // that does not belong between files ends the slot.
      {"short ping", Bytes{0xF7, 1, 2, 3},
       "read on: Pool slot ping protocol error: malformed POOL_PING payload: expected 8 bytes, got 3"},
      {"empty frame", Bytes{}, "refuse: Protocol error: empty v2 frame (no tag byte)"},
      {"unknown tag", Bytes{0x42, 0}, "refuse: Protocol error: unexpected envelope tag 0x42"},
      {"a session's pause", tagged(0xF1, R"({"task_ids":[],"reason":"screen_locked"})"),
       "refuse: Protocol error: unexpected envelope tag 0xF1"},
      {"a chat message", tagged(0x7B, R"("id":"m1"})"), "refuse: Protocol error: unexpected envelope tag 0x7B"},
      {"a pong the slot never asked for", envelope::build_pool_pong(1),
       "refuse: Protocol error: unexpected envelope tag 0xF8"},
      {"begin file that does not decode", tagged(0x10, R"({"task_id":"t"})"),
       "refuse: Protocol error: BeginFile decode: missing field"},
      {"begin file with a worker past one byte",
       tagged(0x10, R"({"task_id":"t","file_seq":1,"file_size":1,)"
                    R"("chunk_size":1,"num_workers":1,"worker_id":256})"),
       "refuse: Protocol error: BeginFile decode: invalid value: integer `256`, expected u8"},
      {"short chunk header", Bytes{0x01, 'C', 'M'}, "refuse: Protocol error: meta too short"},
      {"chunk header of another record",
       [] {
         Bytes ack = ChunkAck{7, true, std::nullopt}.encode();
         // Brings the ack to the length of a chunk header, so it passes the length check and it is
         // the magic that fails. At another length the case could stop at "meta too short".
         ack.resize(WorkerChunkMeta::LEN);
         return ack;
       }(),
       "refuse: Protocol error: meta magic mismatch"},
  };
  for (const Case& c : cases) {
    const std::string got = describe(interpret(FrameRead{c.frame}, MAX_CHUNK));
    // A matching start is enough, so "BeginFile decode: missing field" holds whatever detail
    // follows it.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
  }
}

// These inputs are not frames from the peer but results the loop reports back to the step. The
// refusal takes its task id and seq 3 from the BeginFile inside TaskMissing, while a nack needs
// only the index of the dropped chunk.
TEST(RecvIdleStep, AnswersWhatTheLoopFoundOut) {
  const BeginFile begin{"task_1", 3, 10, 4, 2, 1};
  // Of these three numbers only the index shows up in the nack, as 0700000000000000:
  // little-endian, unlike the ping nonce.
  const WorkerChunkMeta residue{7, 28, 4};
  struct Case {
    const char* name;
    Input input;
    std::string expected;
  };
  const Case cases[] = {
      {"a BeginFile for an unknown task is turned away with EndFile ok=false",
       TaskMissing{begin, error::TaskNotFound{"task_1"}},
       "refuse file with EndFile task_1 seq=3 ok=false: Task not found: task_1"},
      // 1 "CACK", chunk 7, ok 0, and the reason byte only for the watchdog.
      {"a dropped residue chunk is refused without a reason", ResidueDropped{residue, false},
       "reply nack 014341434b"
       "0700000000000000"
       "00"},
      {"after the watchdog gave the file up the refusal says so", ResidueDropped{residue, true},
       "reply nack 014341434b"
       "0700000000000000"
       "00"
       "01"},
  };
  for (const Case& c : cases) {
    // Compares the whole text, not just its start: the two nacks differ only in a trailing 01,
    // which a comparison of the start would let through in the case without a reason.
    EXPECT_EQ(describe(interpret(c.input, MAX_CHUNK)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace varrowick::parallel_transfer::recv_idle
