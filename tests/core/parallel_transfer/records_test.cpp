/*
 * Pins down the exact bytes, JSON text and error wording of the records two peers exchange about
 * file chunks, and the arithmetic that places those chunks in a file. An assignment lists chunk
 * indices, chunk_span turns an index into an offset and length, a chunk header carries these three
 * values, and an acknowledgement answers for one index. The record and geometry tests run tables
 * of cases and compare whole values or whole error texts, so a reworded message fails here just as
 * a changed byte does. The rollback tests work on a manifest on disk instead, and judge the result
 * by its bytes, a fresh load and the captured log.
 */
#include "core/parallel_transfer/records.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/limits.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::error_text;

using test::bytes;

using test::Bytes;

// Joins the parts in the given order, which lets an expected record be written field by field. An
// empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Both heads are one version byte followed by four magic bytes, so the chunk index begins at byte
// 5 in either record.
const Bytes META_HEAD = {0x01, 0x43, 0x4D, 0x54, 0x41};  // 1, "CMTA"
const Bytes ACK_HEAD = {0x01, 0x43, 0x41, 0x43, 0x4B};   // 1, "CACK"

// ---- chunk header ----------------------------------------------------------

TEST(WorkerChunkMeta, EncodesGoldenBytesAndReadsThemBack) {
  struct Case {
    WorkerChunkMeta meta;
    Bytes expected;
  };
  // Integers are little-endian: 12582912 is 0xC00000 and becomes 00 00 C0 followed by five zeros.
  // A header is 5 + 8 + 8 + 4 = 25 bytes long. The all-ones case shows that offset and length use
  // their full width, and the 0x0102030405060708 index would expose swapped bytes.
  const Case cases[] = {
      {{3, 12582912, 4194304},
       concat({META_HEAD, {0x03, 0, 0, 0, 0, 0, 0, 0}, {0x00, 0x00, 0xC0, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x40, 0x00}})},
      {{0x0102030405060708, UINT64_MAX, UINT32_MAX},
       concat({META_HEAD, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, Bytes(8, 0xFF), Bytes(4, 0xFF)})},
      {{0, 0, 0}, concat({META_HEAD, Bytes(20, 0)})},
  };
  for (const Case& c : cases) {
    const auto encoded = c.meta.encode();
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.expected) << c.meta.chunk_index;
    // Decoding starts from the hand-written bytes rather than from the encoder's output, so a
    // mistake made alike in both directions can't cancel out.
    const auto decoded = WorkerChunkMeta::decode(c.expected);
    ASSERT_TRUE(decoded) << error_text(decoded);
    EXPECT_EQ(*decoded, c.meta);
  }
  // Bytes after the record are not part of it.
  Bytes longer = cases[0].expected;
  // A 26-byte input must give the same header as the 25-byte one: the length check is a minimum,
  // not an exact match.
  longer.push_back(0xAB);
  EXPECT_EQ(WorkerChunkMeta::decode(longer), cases[0].meta);
}

// ---- chunk acknowledgement -------------------------------------------------

TEST(ChunkAck, EncodesGoldenBytes) {
  const Bytes index5 = {0x05, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::string_view name;
    ChunkAck ack;
    Bytes expected;
  };
  // The reason is an optional last byte: without one the record has 5 + 8 + 1 = 14 bytes, with one
  // it has 15. An absent reason therefore differs on the wire from ChunkHashMismatch, which is
  // written as an explicit 0x00. The encoder writes a reason even for a positive ack, although the
  // decoder drops it there.
  const Case cases[] = {
      {"positive", {5, true, std::nullopt}, concat({ACK_HEAD, index5, {0x01}})},
      {"negative without reason", {5, false, std::nullopt}, concat({ACK_HEAD, index5, {0x00}})},
      {"negative, watchdog",
       {5, false, ChunkNackReason::RecvWatchdogInterrupted},
       concat({ACK_HEAD, index5, {0x00, 0x01}})},
      {"negative, mismatch", {5, false, ChunkNackReason::ChunkHashMismatch}, concat({ACK_HEAD, index5, {0x00, 0x00}})},
      {"positive with a reason keeps it",
       {5, true, ChunkNackReason::RecvWatchdogInterrupted},
       concat({ACK_HEAD, index5, {0x01, 0x01}})},
      {"large index",
       {0x1122334455667788, true, std::nullopt},
       concat({ACK_HEAD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, {0x01}})},
  };
  for (const Case& c : cases) {
    const Bytes encoded = c.ack.encode();
    EXPECT_EQ(encoded, c.expected) << c.name;
    // Even the form without a reason must have room reserved for the longer one, whatever its
    // size, so adding the reason byte needs no second allocation.
    EXPECT_GE(encoded.capacity(), ChunkAck::LEN_WITH_REASON) << c.name;
  }
}

TEST(ChunkAck, DecodesOkAndReasonBytes) {
  const Bytes index9 = {0x09, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::string_view name;
    Bytes tail;  // the bytes after the chunk index
    ChunkAck expected;
  };
  // Only reason byte 1 means RecvWatchdogInterrupted; the other values tried, 0, 2, 7 and 255, all
  // read as ChunkHashMismatch, so an unfamiliar reason still yields a usable nack. The reason is
  // looked at only when the ok byte is zero, which is why the tail 01 01 decodes to a plain
  // positive ack.
  const Case cases[] = {
      {"14 bytes, nack", {0x00}, {9, false, std::nullopt}},
      {"14 bytes, ack", {0x01}, {9, true, std::nullopt}},
      {"any non-zero ok byte is true", {0x05}, {9, true, std::nullopt}},
      {"reason 1", {0x00, 0x01}, {9, false, ChunkNackReason::RecvWatchdogInterrupted}},
      {"reason 0", {0x00, 0x00}, {9, false, ChunkNackReason::ChunkHashMismatch}},
      {"reason 2", {0x00, 0x02}, {9, false, ChunkNackReason::ChunkHashMismatch}},
      {"reason 7", {0x00, 0x07}, {9, false, ChunkNackReason::ChunkHashMismatch}},
      {"reason 255", {0x00, 0xFF}, {9, false, ChunkNackReason::ChunkHashMismatch}},
      {"positive ack ignores its reason byte", {0x01, 0x01}, {9, true, std::nullopt}},
      {"bytes after the 15th ignored", {0x00, 0x01, 0xEE, 0xEE}, {9, false, ChunkNackReason::RecvWatchdogInterrupted}},
  };
  for (const Case& c : cases) {
    // Five head bytes, eight index bytes and a one-byte tail make the shortest accepted record, 14
    // bytes.
    const auto decoded = ChunkAck::decode(concat({ACK_HEAD, index9, c.tail}));
    ASSERT_TRUE(decoded) << c.name << ": " << error_text(decoded);
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
  EXPECT_EQ(chunk_nack_reason_name(ChunkNackReason::RecvWatchdogInterrupted), "RecvWatchdogInterrupted");
  EXPECT_EQ(chunk_nack_reason_name(ChunkNackReason::ChunkHashMismatch), "ChunkHashMismatch");
}

// ---- binary refusals -------------------------------------------------------

TEST(SlotRecords, BinaryDecodersRefuseInLengthVersionMagicOrder) {
  const auto encoded_meta = WorkerChunkMeta{1, 2, 3}.encode();
  const Bytes meta(encoded_meta.begin(), encoded_meta.end());
  // Built without a reason on purpose: cutting one byte from this 14-byte record gives 13, just
  // below the minimum. With a reason, the same cut would leave a valid ack.
  const Bytes ack = ChunkAck{1, true, std::nullopt}.encode();
  // Takes the record by value, so each case changes its own copy and the valid original stays
  // usable for the next one.
  const auto with_first = [](Bytes record, std::uint8_t first) {
    record[0] = first;
    return record;
  };
  // Overwrites bytes 1 to 4 and leaves the version alone. The magic must be four characters long,
  // or it would leave old magic bytes behind or run into the index.
  const auto with_magic = [](Bytes record, std::string_view magic) {
    std::copy(magic.begin(), magic.end(), record.begin() + 1);
    return record;
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::string expected;
  };
  // The texts are computed while the table is built, which lets two decoders with different result
  // types share one loop. The two-byte input 02 43 is both too short and of another version, and
  // must be reported as too short: the length comes first because the later checks read bytes that
  // may not exist.
  const Case cases[] = {
      {"empty meta", error_text(WorkerChunkMeta::decode({})), "meta too short"},
      {"24-byte meta", error_text(WorkerChunkMeta::decode(Bytes(meta.begin(), meta.end() - 1))), "meta too short"},
      {"short meta of another version", error_text(WorkerChunkMeta::decode(Bytes{0x02, 0x43})), "meta too short"},
      {"meta version 2", error_text(WorkerChunkMeta::decode(with_first(meta, 2))),
       "meta version mismatch: got 2, expected 1"},
      {"meta version 0", error_text(WorkerChunkMeta::decode(with_first(meta, 0))),
       "meta version mismatch: got 0, expected 1"},
      {"meta with the ack magic", error_text(WorkerChunkMeta::decode(with_magic(meta, "CACK"))), "meta magic mismatch"},
      {"empty ack", error_text(ChunkAck::decode({})), "ack too short"},
      {"13-byte ack", error_text(ChunkAck::decode(Bytes(ack.begin(), ack.end() - 1))), "ack too short"},
      {"ack version 2", error_text(ChunkAck::decode(with_first(ack, 2))), "ack version mismatch: got 2, expected 1"},
      {"ack with the meta magic", error_text(ChunkAck::decode(with_magic(ack, "CMTA"))), "ack magic mismatch"},
      {"ack magic in lower case", error_text(ChunkAck::decode(with_magic(ack, "cack"))), "ack magic mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, "Protocol error: " + c.expected) << c.name;
  EXPECT_EQ(WorkerChunkMeta::decode({}).error().kind(), ErrorKind::Protocol);
}

// ---- chunk geometry --------------------------------------------------------

TEST(ChunkGeometry, SpansCountsAndTheirRefusals) {
  constexpr std::uint64_t MIB = 1 << 20;
  struct Case {
    std::uint64_t index;
    std::uint64_t file_size;
    std::uint64_t chunk_size;
    std::string expected;  // "offset/length" or the refusal's text
  };
  // The header's 32-bit limit applies to a chunk's real length, not to the nominal chunk size. A
  // file of UINT32_MAX bytes with chunk size UINT64_MAX passes, since its one chunk has 4294967295
  // bytes, while 2^32 bytes in one chunk is a single byte too many.
  const Case cases[] = {
      {0, 10, 4, "0/4"},
      {2, 10, 4, "8/2"},  // the last chunk is shorter
      {2, 12, 4, "8/4"},
      {0, 0, 4, "0/0"},  // an empty file has the single chunk 0
      {0, UINT32_MAX, UINT64_MAX, "0/4294967295"},
      // the last chunk of the largest file: no overflow on the way
      {(std::uint64_t{1} << 44) - 1, UINT64_MAX, MIB, "18446744073708503040/1048575"},
      {3, 10, 4, "Protocol error: chunk index 3 out of range (3 chunks)"},
      {1, 0, 4, "Protocol error: chunk index 1 out of range (1 chunks)"},
      {UINT64_MAX, 10, 4, "Protocol error: chunk index 18446744073709551615 out of range (3 chunks)"},
      {0, 10, 0, "Protocol error: chunk size must be at least 1"},
      {0, std::uint64_t{1} << 32, std::uint64_t{1} << 32,
       "Protocol error: chunk 0 length 4294967296 does not fit a chunk header"},
  };
  for (const Case& c : cases) {
    const auto span = chunk_span(c.index, c.file_size, c.chunk_size);
    // Folds both outcomes into one string, so accepted and refused cases can share a table and a
    // single comparison.
    const std::string got = span ? std::to_string(span->offset) + "/" + std::to_string(span->length) : error_text(span);
    EXPECT_EQ(got, c.expected) << c.index << " of " << c.file_size << " by " << c.chunk_size;
  }
  EXPECT_EQ(chunk_count(10, 4), 3u);
  EXPECT_EQ(chunk_count(8, 4), 2u);
  EXPECT_EQ(chunk_count(0, 4), 1u);
  // 2^64 - 1 bytes cut by 2^20 round up to 2^44 chunks. Rounding up by first adding chunk_size - 1
  // would wrap around to 2^20 - 2 and give a count of 0, so the division must not be written that
  // way.
  EXPECT_EQ(chunk_count(UINT64_MAX, MIB), std::uint64_t{1} << 44);
  EXPECT_FALSE(chunk_count(10, 0));
}

TEST(ChunkGeometry, ReceiverChecksAHeaderAgainstItsOwnGeometry) {
  struct Case {
    WorkerChunkMeta meta;
    std::string expected;
  };
  // The local geometry is 10 bytes cut by 4, which gives the spans 0/4, 4/4 and 8/2. A header must
  // match its span exactly: chunk 2 claiming 4 bytes is refused because only 2 are left. The index
  // is checked before the offset, so chunk 3 is reported as out of range and not as a mismatch.
  const Case cases[] = {
      {{2, 8, 2}, "<success>"},
      {{0, 0, 4}, "<success>"},
      {{2, 8, 4},
       "Protocol error: chunk meta: chunk 2 lies at offset 8 with 2 bytes, header says offset 8 with 4 bytes"},
      {{1, 0, 4},
       "Protocol error: chunk meta: chunk 1 lies at offset 4 with 4 bytes, header says offset 0 with 4 bytes"},
      {{3, 12, 0}, "Protocol error: chunk meta: chunk index 3 out of range (3 chunks)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.meta.check_geometry(10, 4)), c.expected) << c.meta.chunk_index;
  }
}

// ---- worker assignment -----------------------------------------------------

TEST(WorkerAssignment, SerializesCompactInKeyOrder) {
  struct Case {
    WorkerAssignment assignment;
    std::string_view expected;
  };
  // Chunk indices keep the order they were given in and are not sorted. UINT64_MAX has to appear
  // as an exact integer, which a detour through a double would spoil. A byte that is not valid
  // UTF-8 is written as the replacement character EF BF BD instead of failing the call.
  const Case cases[] = {
      {{"task_1", 10, 4, {0, 2}}, R"({"task_id":"task_1","file_size":10,"chunk_size":4,"chunks":[0,2]})"},
      {{"t", 0, 2097152, {}}, R"({"task_id":"t","file_size":0,"chunk_size":2097152,"chunks":[]})"},
      {{"a\"b\\c\n", UINT64_MAX, 1, {UINT64_MAX, 7, 3, 5}},
       R"({"task_id":"a\"b\\c\n","file_size":18446744073709551615,"chunk_size":1,"chunks":[18446744073709551615,7,3,5]})"},
      {{"bad\xFF", 1, 1, {0}}, "{\"task_id\":\"bad\xEF\xBF\xBD\",\"file_size\":1,\"chunk_size\":1,\"chunks\":[0]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.assignment.serialize(), bytes(c.expected)) << c.expected;
    // The replaced byte can't be recovered, so this task id would not compare equal after parsing;
    // only its serialized text is checked.
    if (c.assignment.task_id.find('\xFF') != std::string::npos) continue;
    const auto parsed = WorkerAssignment::parse(c.assignment.serialize());
    ASSERT_TRUE(parsed) << error_text(parsed);
    EXPECT_EQ(*parsed, c.assignment);
  }
}

TEST(WorkerAssignment, ReadsKeysInAnyOrderSkippingUnknownOnes) {
  const WorkerAssignment expected{"t1", 10, 4, {2, 0}};
  // Unknown values are skipped as a whole. Keys inside them, such as a nested chunks or task_id,
  // must not be taken for the record's own fields, and a key repeated inside a nested object is
  // tolerated, unlike one repeated at the top level.
  const std::string_view texts[] = {
      R"({"chunks":[2,0],"chunk_size":4,"file_size":10,"task_id":"t1"})",
      " \t{\"task_id\":\"t1\",\"file_size\":10,\"chunk_size\":4,\"chunks\":[2,0]}\n",
      R"({"task_id":"t1","extra":{"chunks":"x","a":[1,{"a":1,"a":2}],"task_id":null},"file_size":10,)"
      R"("more":[-1,1.5,true,null,"s"],"chunk_size":4,"chunks":[ 2 , 0 ],"last":false})",
  };
  for (const std::string_view text : texts) {
    const auto parsed = WorkerAssignment::parse(bytes(text));
    ASSERT_TRUE(parsed) << text << ": " << error_text(parsed);
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(WorkerAssignment, ReaderRefusals) {
  // MAX_DEPTH arrays inside the outer object make MAX_DEPTH + 1 levels. The brackets balance and
  // the required fields are present, so depth is the only ground for refusal.
  const std::string deep = R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[],"x":)" +
                           std::string(WorkerAssignment::MAX_DEPTH, '[') +
                           std::string(WorkerAssignment::MAX_DEPTH, ']') + "}";
  std::string many_fields = "{";
  // The inclusive bound produces MAX_FIELDS + 1 keys, enough to pass the limit before a required
  // field is reached. The names must differ, or the duplicate check would answer first.
  for (std::size_t i = 0; i <= WorkerAssignment::MAX_FIELDS; ++i) many_fields += "\"k" + std::to_string(i) + "\":0,";
  many_fields += R"("task_id":"t","file_size":1,"chunk_size":1,"chunks":[]})";

  struct Case {
    std::string text;
    std::string expected;  // after "parse assignment: "; a trailing '*' matches any rest
  };
  // With several fields absent, the error names the first in the order task_id, file_size,
  // chunk_size, chunks. Duplicates are refused at the top level even for the unknown key x. The
  // number 18446744073709551616 is 2^64, one above the u64 range, and the parser hands it over as
  // floating point, hence a type error rather than a range error.
  const Case cases[] = {
      {R"({"task_id":"t","file_size":1,"chunk_size":1})", "missing field `chunks`"},
      {R"({})", "missing field `task_id`"},
      {R"({"task_id":"t","chunk_size":1})", "missing field `file_size`"},
      {R"({"task_id":"t","file_size":1,"chunks":[]})", "missing field `chunk_size`"},
      {R"({"task_id":"t","task_id":"u","file_size":1,"chunk_size":1,"chunks":[]})", "duplicate field `task_id`"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[],"chunks":[1]})", "duplicate field `chunks`"},
      {R"({"x":1,"task_id":"t","file_size":1,"chunk_size":1,"chunks":[],"x":2})", "duplicate field `x`"},
      {R"([1,2])", "invalid type: sequence, expected struct WorkerAssignment"},
      {R"(5)", "invalid type: integer `5`, expected struct WorkerAssignment"},
      {R"("t")", "invalid type: string, expected struct WorkerAssignment"},
      {R"({"task_id":7,"file_size":1,"chunk_size":1,"chunks":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"task_id":"t","file_size":-1,"chunk_size":1,"chunks":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"task_id":"t","file_size":"1","chunk_size":1,"chunks":[]})", "invalid type: string, expected u64"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1.5,"chunks":[]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"task_id":"t","file_size":18446744073709551616,"chunk_size":1,"chunks":[]})",
       "invalid type: floating point*"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":{}})", "invalid type: map, expected a sequence"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":null})", "invalid type: null, expected a sequence"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[0,"1"]})", "invalid type: string, expected u64"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[0,[1]]})", "invalid type: sequence, expected u64"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[-3]})", "invalid value: integer `-3`, expected u64"},
      {deep, "nesting too deep"},
      {many_fields, "more than 256 fields"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[]}x)", "parse error at line 1, column *"},
      {R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[]}{})", "parse error at line 1, column *"},
      {"", "parse error at line 1, column *"},
      // the parser quotes the token it stopped at: a peer's long token is cut
      {"{\"task_id\":\"" + std::string(100000, 'a'), "parse error at line 1, column 100013: *"},
      // the receiver's fast rejection, an EndFile with ok false
      {"\x11{\"task_id\":\"t\",\"file_seq\":1,\"ok\":false}", "parse error at line 1, column *"},
  };
  for (const Case& c : cases) {
    const auto parsed = WorkerAssignment::parse(bytes(c.text));
    ASSERT_FALSE(parsed) << c.text.substr(0, 80);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Protocol);
    const std::string text = parsed.error().display();
    const std::string want = "Protocol error: parse assignment: " + c.expected;
    // Keeps the size of an error independent of the input. The unterminated 100000-character
    // string fails at column 100013, after 12 opening characters and the string itself, and would
    // otherwise be quoted in full.
    EXPECT_LT(text.size(), 400u) << c.text.substr(0, 80);
    // The star only marks a prefix match and is dropped from the comparison. It stands where the
    // rest is the parser's own wording or number formatting.
    if (want.back() == '*') {
      EXPECT_EQ(text.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << c.text.substr(0, 80);
    } else {
      EXPECT_EQ(text, want) << c.text.substr(0, 80);
    }
  }
}

TEST(WorkerAssignment, ReaderCapsTheChunkList) {
  std::string text = R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[0)";
  // Each added element takes two characters, so reserving up front spares repeated copying of a
  // text of several megabytes.
  text.reserve(text.size() + 2 * WorkerAssignment::MAX_CHUNKS + 4);
  // The list already holds one 0, so MAX_CHUNKS more make it one element too long. Repeated
  // indices are not what the reader objects to here; validate is the step that refuses them.
  for (std::size_t i = 0; i < WorkerAssignment::MAX_CHUNKS; ++i) text += ",0";
  text += "]}";
  EXPECT_EQ(error_text(WorkerAssignment::parse(bytes(text))),
            "Protocol error: parse assignment: more than 4194304 chunks");
}

TEST(WorkerAssignment, SenderValidation) {
  constexpr std::uint64_t BIG = std::uint64_t{1} << 33;
  struct Case {
    std::string_view name;
    WorkerAssignment assignment;
    std::uint64_t file_size;  // what the sender offered
    std::string expected;     // after "Protocol error: "
  };
  // The number of chunks follows from the chunk size in the assignment: 10 bytes give 3 chunks by
  // 4, 2 by 5 and 10 by 1, so index 2 is refused at size 5 while index 9 is fine at size 1. The
  // chunk size is checked even when the list is empty, as the cases with size 0 and with 2^32-byte
  // chunks show. MAX_FRAME_LEN itself is still allowed; one byte more is not.
  const Case cases[] = {
      {"as expected", {"task_1", 10, 4, {2, 0, 1}}, 10, ""},
      {"empty list", {"task_1", 10, 4, {}}, 10, ""},
      {"empty file", {"task_1", 0, 4, {0}}, 0, ""},
      {"another task", {"task_2", 10, 4, {0}}, 10, "assignment: task id mismatch (expected task_1)"},
      {"another file size", {"task_1", 11, 4, {0}}, 10, "assignment: file size mismatch: got 11, expected 10"},
      {"index at the count", {"task_1", 10, 4, {0, 3}}, 10, "assignment: chunk index 3 out of range (3 chunks)"},
      {"largest index",
       {"task_1", 10, 4, {UINT64_MAX}},
       10,
       "assignment: chunk index 18446744073709551615 out of range (3 chunks)"},
      {"empty file, chunk 1", {"task_1", 0, 4, {1}}, 0, "assignment: chunk index 1 out of range (1 chunks)"},
      {"index listed twice", {"task_1", 10, 4, {1, 2, 1}}, 10, "assignment: chunk index 1 listed twice"},
      // the receiver's chunk size decides the count, not the sender's
      {"larger chunk size", {"task_1", 10, 5, {0, 1}}, 10, ""},
      {"larger chunk size, old index", {"task_1", 10, 5, {2}}, 10, "assignment: chunk index 2 out of range (2 chunks)"},
      {"smaller chunk size", {"task_1", 10, 1, {9, 0}}, 10, ""},
      {"chunk size 0", {"task_1", 10, 0, {}}, 10, "assignment: chunk size must be at least 1"},
      {"chunk too long for its header",
       {"task_1", BIG, BIG / 2, {}},
       BIG,
       "assignment: chunk 0 length 4294967296 does not fit a chunk header"},
      // the sender reads each chunk into one buffer and sends it as one frame
      {"chunk too long for a frame",
       {"task_1", BIG, std::uint64_t{MAX_FRAME_LEN} + 1, {0}},
       BIG,
       "assignment: chunks of 67108865 bytes exceed the frame limit (67108864 bytes)"},
      {"chunk as long as a frame", {"task_1", BIG, MAX_FRAME_LEN, {0}}, BIG, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.assignment.validate("task_1", c.file_size)),
              c.expected.empty() ? "<success>" : "Protocol error: " + c.expected)
        << c.name;
  }
  // With the receiver's chunk size the offsets differ from the sender's.
  const WorkerAssignment other{"task_1", 10, 5, {1}};
  ASSERT_TRUE(other.validate("task_1", 10));
  // Chunk 1 starts at byte 5 and has 5 bytes here; cut by 4 it would start at byte 4 and have 4.
  // Reading with any size but the assignment's would send the wrong part of the file.
  EXPECT_EQ(chunk_span(other.chunks[0], other.file_size, other.chunk_size), (ChunkSpan{5, 5}));
}

// ---- rollback on a real manifest -------------------------------------------

class RollbackTest : public ::testing::Test {
 protected:
  // Cuts 40 bytes by 4 into ten chunks and marks them all ACKED, so a single chunk going back to
  // pending stands out. The fatal assertions keep the test body from running on a manifest that
  // was never created.
  void SetUp() override {
    auto created = ChunkManifest::create(path_, "task_1", "a.bin", 40, 4, 2);
    ASSERT_TRUE(created) << error_text(created);
    manifest_.emplace(std::move(*created));
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(manifest_->set_state(i, ChunkManifest::ACKED));
  }

  // Reads the file from disk on every call, so a comparison sees what was really written and not
  // the manifest object's state in memory.
  [[nodiscard]] Bytes file() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Counts entries at warning level or above from this one logger; lines from other loggers don't
  // disturb the expected totals.
  [[nodiscard]] std::size_t warnings(const test::LogCapture& capture) const {
    std::size_t count = 0;
    for (const auto& line : capture.lines()) {
      if (line.logger == "varrowick_core::parallel_transfer" && line.level >= spdlog::level::warn) ++count;
    }
    return count;
  }

  // The order of these members matters. path_ is built from dir_, and since destruction runs in
  // reverse, the manifest goes away before the directory that holds its file.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "a.bin.downloading.manifest";
  std::optional<ChunkManifest> manifest_;
};

TEST_F(RollbackTest, ChangesOnlyTheChunksStateByte) {
  const test::LogCapture capture;
  Bytes expected = file();
  // 522 bytes are 512 ahead of the states plus one state byte for each of the ten chunks. Chunk 7
  // is therefore at 512 + 7 = 519, the only byte allowed to change.
  ASSERT_EQ(expected.size(), 522u);
  expected[519] = ChunkManifest::PENDING;

  rollback_chunk_to_pending(*manifest_, 7);

  EXPECT_EQ(file(), expected);
  EXPECT_EQ(warnings(capture), 0u);
  // Loading a second manifest from the path proves that the pending state reached the file and can
  // be read back. Chunk 7 is alone in the list because the other nine are still acked.
  const auto reloaded = ChunkManifest::load(path_);
  ASSERT_TRUE(reloaded) << error_text(reloaded);
  EXPECT_EQ(reloaded->worker_pending_with_n(2, 1), (std::vector<std::uint64_t>{7}));
}

TEST_F(RollbackTest, IndexOutsideTheManifestLogsOnceAndLeavesTheFile) {
  const test::LogCapture capture;
  const Bytes before = file();

  // Ten chunks have the indices 0 to 9, so 10 is the first one outside. The rollback carries on
  // after the refused write, and the log is where the failure shows.
  rollback_chunk_to_pending(*manifest_, 10);
  EXPECT_EQ(warnings(capture), 1u);
  // This index is 2^64 - 512. Added to the 512 bytes ahead of the states it wraps to offset 0, so
  // without a range check before the addition the write would land on the first byte of the file.
  rollback_chunk_to_pending(*manifest_, UINT64_MAX - 511);

  EXPECT_EQ(file(), before);
  EXPECT_EQ(warnings(capture), 2u);
  EXPECT_TRUE(
      capture.contains("rollback_chunk_to_pending: set_state failed for chunk 10: File write failed: chunk "
                       "index 10 out of range (10 chunks)",
                       spdlog::level::warn));
  // A refused state change must give the set_state warning alone, with no message about syncing
  // next to it.
  EXPECT_FALSE(capture.contains("sync_data"));
}

}  // namespace
}  // namespace varrowick
