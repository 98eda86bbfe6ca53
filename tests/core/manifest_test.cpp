/*
 * Checks the chunk manifest on real files in a temporary folder: a 512-byte header followed by one
 * state byte per chunk. The fixture creates a manifest at one fixed path and sets its first
 * states; the tests then question that object, load the file again, or compare its raw bytes.
 * Counting, the split of chunks among workers and the return of acked chunks to pending are
 * checked with numbers small enough to work out by hand. The rest is about refusals: damaged
 * files, files that cannot be opened, indexes out of range and bad arguments.
 */
#include "core/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fd_guard.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fd_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::error_text;

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty vector, not an error, so a missing file shows only
// when the bytes are compared.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so a short case leaves no tail of a longer one written to the same path before
// it.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ManifestTest : public ::testing::Test {
 protected:
  // A new manifest at path_ with its first states set as given.
  ChunkManifest make(std::uint64_t file_size, std::uint64_t chunk_size, std::uint32_t workers,
                     const std::vector<std::uint8_t>& states = {}) {
    // Create starts over whatever an earlier call left at path_, which lets one test call make
    // again and again.
    auto manifest = ChunkManifest::create(path_, "task_1", "a.txt", file_size, chunk_size, workers);
    EXPECT_TRUE(manifest) << error_text(manifest);
    // Chunks beyond the end of the list stay 0, pending, so the list may be shorter than the chunk
    // count.
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_TRUE(manifest->set_state(i, states[i]));
    return std::move(*manifest);
  }

  // Must stay above path_, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  test::TempDir dir_;
  fs::path path_ = dir_ / "a.txt.downloading.manifest";
};

TEST_F(ManifestTest, FileLayoutOfASmallManifest) {
  // Cut to whole seconds, the unit of created_at, and taken before the create, so it serves as the
  // lower bound; the upper bound leaves 5 seconds for a slow run.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const ChunkManifest manifest = make(10, 4, 3);
  const std::uint64_t created_at = manifest.header().created_at;
  EXPECT_GE(created_at, before);
  EXPECT_LE(created_at, before + 5);

  // 512 header bytes and 3 states: 10 bytes in chunks of 4 are 4 + 4 + 2. What is not put below
  // must be zero in the file, the gap from offset 48 to 79 and the ends of the text fields
  // included.
  std::vector<std::uint8_t> expected(515, 0);
  // Lowest byte first, whatever the byte order of the machine: 512 in 2 bytes becomes 0x00 at
  // offset 6 and 0x02 at offset 7.
  const auto put = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) expected[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  const auto put_text = [&](std::size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  put_text(0, "VRWM");
  put(4, 1, 2);    // version
  put(6, 512, 2);  // header length
  put(8, 10, 8);   // file size
  put(16, 4, 8);   // chunk size
  put(24, 3, 8);   // total chunks
  put(32, 3, 4);   // workers
  put(36, 1, 4);   // chunks per worker
  put(40, created_at, 8);
  put_text(80, "a.txt");
  put_text(336, "task_1");
  EXPECT_EQ(read_file(path_), expected);

  const ManifestHeader& header = manifest.header();
  EXPECT_EQ(header.total_chunks, 3u);
  EXPECT_EQ(header.chunks_per_worker, 1u);
  EXPECT_EQ(manifest.read_all_states(), (std::vector<std::uint8_t>{0, 0, 0}));

  // The header decodes from its own 512 bytes, without the states, and must give back the one the
  // live manifest holds.
  const auto decoded = ManifestHeader::decode(std::span(expected).first(512));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, header);
}

TEST_F(ManifestTest, StatesPersistAcrossLoad) {
  {
    // Lives only inside these braces, so the states checked after the load can come from nowhere
    // but the file.
    const ChunkManifest manifest = make(10, 4, 1, {2, 0, 2});
    ASSERT_TRUE(manifest.sync_data());
  }
  const auto loaded = ChunkManifest::load(path_);
  ASSERT_TRUE(loaded) << error_text(loaded);
  EXPECT_EQ(loaded->get_state(0), 2);
  EXPECT_EQ(loaded->get_state(1), 0);
  EXPECT_EQ(loaded->acked_count(), 2u);
  EXPECT_EQ(loaded->acked_bytes(), 6u);  // 4 + the last chunk's 2
  EXPECT_EQ(loaded->is_complete(), false);
  EXPECT_EQ(loaded->header().task_id, "task_1");
  EXPECT_EQ(loaded->header().file_name, "a.txt");
}

// An empty file still has one chunk, of 0 bytes, and is complete only once that chunk is acked.
// One chunk shared by 2 workers is 0 chunks per worker in whole numbers, and the file is 512 + 1
// bytes long.
TEST_F(ManifestTest, EmptyFileHasOneChunkCountingNoBytes) {
  const ChunkManifest manifest = make(0, 4, 2);
  EXPECT_EQ(manifest.total_chunks(), 1u);
  EXPECT_EQ(manifest.header().chunks_per_worker, 0u);
  EXPECT_EQ(fs::file_size(path_), 513u);
  EXPECT_EQ(manifest.is_complete(), false);
  ASSERT_TRUE(manifest.set_state(0, ChunkManifest::ACKED));
  EXPECT_EQ(manifest.is_complete(), true);
  EXPECT_EQ(manifest.acked_bytes(), 0u);
  EXPECT_EQ(manifest.acked_count(), 1u);
}

// A partial file shorter than its acked chunks: what lies past its end is
// pending again, the rest stays; an empty file's one chunk is never past it.
TEST_F(ManifestTest, AckedChunksPastThePartialFilesEndArePendingAgain) {
  struct Case {
    std::uint64_t length;
    std::uint64_t back;               // chunks that went back
    std::vector<std::uint8_t> after;  // states afterwards
  };
  const std::vector<Case> cases = {
      {10, 0, {2, 0, 2}},  // whole file: nothing changes
      {9, 1, {2, 0, 0}},   // the short last chunk lacks a byte
      {4, 1, {2, 0, 0}},   // exactly the first chunk
      {3, 2, {0, 0, 0}},  {0, 2, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A chunk stays acked only if its whole range lies within the length. The chunks end at 4, 8
    // and 10, so length 9 keeps chunk 0 and takes back chunk 2. Chunk 1 was pending before and is
    // not counted among those that went back.
    const ChunkManifest manifest = make(10, 4, 1, {2, 0, 2});
    EXPECT_EQ(manifest.pend_acked_beyond(c.length), c.back) << c.length;
    EXPECT_EQ(manifest.read_all_states(), c.after) << c.length;
  }
  const ChunkManifest empty = make(0, 4, 1, {2});
  EXPECT_EQ(empty.pend_acked_beyond(0), 0u);
  EXPECT_EQ(empty.is_complete(), true);
}

TEST_F(ManifestTest, AckedBytesAtTheLargestFileSize) {
  // Two chunks: 2^63 + 1 bytes and the rest up to 2^64 - 1.
  const ChunkManifest manifest = make(UINT64_MAX, (std::uint64_t{1} << 63) + 1, 1, {2, 2});
  // Sums near the top of 64 bits wrap here. Rounding up by adding chunk size - 1 to the file size
  // would leave 2^63 - 1, and dividing that by the chunk size gives 0 chunks instead of 2.
  // Likewise chunk 1 holds 2^63 - 2 bytes, and its start plus a full chunk size would be 2^64 + 2.
  EXPECT_EQ(manifest.total_chunks(), 2u);
  EXPECT_EQ(manifest.acked_bytes(), UINT64_MAX);
}

TEST_F(ManifestTest, WorkerBlocks) {
  struct Case {
    std::uint64_t chunks;
    std::uint32_t workers;
    std::vector<std::uint8_t> states;
    // Blocks are contiguous, and the first (chunks % workers) of them hold one chunk more: 10
    // chunks for 3 workers split into 4, 3 and 3, and 2 chunks for 4 workers leave the last two
    // with nothing. Each list names the chunks of the block that are not acked.
    std::vector<std::vector<std::uint64_t>> pending;  // by worker
  };
  const Case cases[] = {
      {10, 3, {}, {{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
      {10, 3, {0, 0, 0, 0, 0, 2}, {{0, 1, 2, 3}, {4, 6}, {7, 8, 9}}},
      {2, 4, {}, {{0}, {1}, {}, {}}},
      {4, 2, {1, 7, 2, 2}, {{0, 1}, {}}},  // receiving and foreign chunks are not acked
      {5, 1, {}, {{0, 1, 2, 3, 4}}},
  };
  for (const auto& c : cases) {
    // The header says 2 workers in every case; the split must follow the count passed to the call,
    // not the stored one.
    const ChunkManifest manifest = make(c.chunks * 4, 4, 2, c.states);
    for (std::uint32_t w = 0; w < c.workers; ++w) {
      EXPECT_EQ(manifest.worker_pending_with_n(c.workers, w), c.pending[w])
          << c.chunks << " chunks, " << c.workers << " workers, worker " << w;
    }
    // A worker number past the last one is no error, it just has an empty list. A worker count of
    // 0 is an error, since no split exists for it.
    EXPECT_EQ(manifest.worker_pending_with_n(c.workers, c.workers), std::vector<std::uint64_t>{});
    EXPECT_EQ(error_text(manifest.worker_pending_with_n(0, 0)),
              "File write failed: worker_pending_with_n: worker count must be at least 1");
  }
}

TEST_F(ManifestTest, LoadResetsReceivingChunksAndKeepsForeignBytes) {
  { const ChunkManifest manifest = make(20, 4, 1, {2, 1, 0, 1, 7}); }
  // Load writes to the file: a chunk left at 1, receiving, goes back to 0 and will be listed as
  // pending, while the unknown value 7 is kept.
  const auto loaded = ChunkManifest::load(path_);
  ASSERT_TRUE(loaded) << error_text(loaded);
  EXPECT_EQ(loaded->read_all_states(), (std::vector<std::uint8_t>{2, 0, 0, 0, 7}));
  // The raw bytes show that the reset reached the file and not only the loaded object.
  const auto bytes = read_file(path_);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 512, bytes.end()), (std::vector<std::uint8_t>{2, 0, 0, 0, 7}));
  EXPECT_EQ(loaded->get_state(4), ChunkManifest::FOREIGN);
  // Neither the two reset chunks nor the foreign one count as acked, which leaves chunk 0 and its
  // 4 bytes.
  EXPECT_EQ(loaded->acked_count(), 1u);
  EXPECT_EQ(loaded->acked_bytes(), 4u);
}

// The counting calls and load read the states in blocks: chunks on both
// sides of a block's edge count the same as any other.
TEST_F(ManifestTest, CountsAndResetsAcrossStateBlocks) {
  constexpr std::uint64_t kChunks = 150'000;  // more than two blocks of 65 536
  // The first chunk, the last of block one, the first of block two, the first of block three and
  // the last chunk of all: a block read one byte too short or too far would change the counts.
  const std::vector<std::uint64_t> acked = {0, 65'535, 65'536, 131'072, kChunks - 1};
  {
    const ChunkManifest manifest = make(kChunks * 4 - 1, 4, 2);
    for (const std::uint64_t i : acked) ASSERT_TRUE(manifest.set_state(i, ChunkManifest::ACKED));
    // One receiving chunk in the second block and one in the third, so a load that reset only the
    // first block would leave both behind.
    ASSERT_TRUE(manifest.set_state(70'000, ChunkManifest::RECEIVING));
    ASSERT_TRUE(manifest.set_state(140'000, ChunkManifest::RECEIVING));
  }
  auto loaded = ChunkManifest::load(path_);
  ASSERT_TRUE(loaded) << error_text(loaded);
  EXPECT_EQ(loaded->get_state(70'000), ChunkManifest::PENDING);
  EXPECT_EQ(loaded->get_state(140'000), ChunkManifest::PENDING);
  EXPECT_EQ(loaded->acked_count(), acked.size());
  EXPECT_EQ(loaded->acked_bytes(), 4 * 4 + 3u);  // the last chunk is one byte short
  EXPECT_EQ(loaded->is_complete(), false);
  // Worker 1 of 2 starts at chunk 75 000 and has 75 000 chunks. The acked chunks 131 072 and 149
  // 999 fall in its block, which leaves 74 998 pending. Chunk 140 000 is one of those, because
  // load reset it.
  const ChunkManifest::Block second = loaded->worker_block(2, 1);
  EXPECT_EQ(second.first, kChunks / 2);
  EXPECT_EQ(second.count, kChunks / 2);
  auto pending = loaded->worker_pending_with_n(2, 1);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), kChunks / 2 - 2);  // 131 072 and the last one are acked
  EXPECT_EQ(pending->front(), kChunks / 2);
  EXPECT_EQ(std::count(pending->begin(), pending->end(), 131'072u), 0);

  std::vector<std::uint8_t> all(kChunks, ChunkManifest::ACKED);
  // Takes an offset in the file, not a chunk index. The states begin right after the header, so
  // one call can write all 150 000 of them.
  ASSERT_TRUE(loaded->pwrite(all, ManifestHeader::LEN));
  EXPECT_EQ(loaded->is_complete(), true);
  EXPECT_EQ(loaded->acked_bytes(), kChunks * 4 - 1);
}

// A look at the header leaves a receiving chunk as it is (its receive may
// still run) and does not open a manifest through a symbolic link.
TEST_F(ManifestTest, ReadHeaderChangesNothingAndFollowsNoLink) {
  { const ChunkManifest manifest = make(20, 4, 1, {2, 1, 0, 1, 7}); }
  const auto before = read_file(path_);
  const auto header = ChunkManifest::read_header(path_);
  ASSERT_TRUE(header) << error_text(header);
  EXPECT_EQ(header->task_id, "task_1");
  EXPECT_EQ(header->total_chunks, 5u);
  // Chunks 1 and 3 must still hold 1 here; load would have set them to 0.
  EXPECT_EQ(read_file(path_), before);

  // The link leads to a manifest that was just read without trouble, so the link itself is the
  // only reason for the refusal.
  const fs::path link = dir_ / "link.downloading.manifest";
  fs::create_symlink(path_, link);
  EXPECT_FALSE(ChunkManifest::read_header(link));
}

TEST_F(ManifestTest, TextsAreCutToTheirFields) {
  // The name field has 256 bytes and the id field 64: this name loses 44 of its 300, and the id
  // below fills its field exactly.
  const std::string long_name(300, 'n');
  const std::string task_id(64, 't');
  {
    const auto manifest = ChunkManifest::create(path_, task_id, long_name, 1, 1, 1);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->header().file_name, long_name);  // as given, not cut
  }
  const auto bytes = read_file(path_);
  // The name takes offsets 80 to 335 and the id 336 to 399. A full name has no NUL before the id,
  // so a reader has to stop at the field's width or it would run on into the id.
  EXPECT_EQ(std::string(bytes.begin() + 80, bytes.begin() + 336), std::string(256, 'n'));
  EXPECT_EQ(std::string(bytes.begin() + 336, bytes.begin() + 400), task_id);  // no NUL after it
  EXPECT_EQ(bytes[400], 0);

  const auto loaded = ChunkManifest::load(path_);
  ASSERT_TRUE(loaded);
  // A name longer than its field therefore differs between the manifest that created the file and
  // the one loaded from it.
  EXPECT_EQ(loaded->header().file_name, std::string(256, 'n'));
  EXPECT_EQ(loaded->header().task_id, task_id);
}

TEST_F(ManifestTest, HeaderTextsDecodeInvalidUtf8AsReplacement) {
  ManifestHeader header;
  header.file_size = 1;
  header.chunk_size = 1;
  header.total_chunks = 1;
  // The literal is split because a hex escape swallows each hex digit that follows: without the
  // break, the letters b and c would become part of the escape before them.
  header.file_name =
      "a\xFF"
      "b\xE2\x82"
      "c\xE2\x82\xAC";  // a stray byte, a cut sequence, then a whole one
  header.task_id = "t\0hidden";
  const auto decoded = ManifestHeader::decode(header.encode());
  ASSERT_TRUE(decoded);
  // \xEF\xBF\xBD is U+FFFD, the replacement character. The cut sequence of two bytes becomes one
  // such character, not one per byte, and the b and c after the bad bytes survive.
  EXPECT_EQ(decoded->file_name,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xE2\x82\xAC");
  EXPECT_EQ(decoded->task_id, "t");
}

TEST_F(ManifestTest, RefusesDamagedAndForeignFiles) {
  std::vector<std::uint8_t> good;
  {
    // 40 bytes in chunks of 4 are 10 chunks, so the good file has 522 bytes.
    const ChunkManifest manifest = make(40, 4, 1);
    good = read_file(path_);
  }
  // Changes a copy, so no case inherits the damage of another.
  const auto with = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
  // Used at offset 8 for the file size, 16 for the chunk size and 24 for the chunk count, lowest
  // byte first as in the file.
  const auto set_u64 = [](std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", {}, "File write failed: read header: unexpected end of file"},
      {"511 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 511),
       "File write failed: read header: unexpected end of file"},
      {"cut inside the states", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
       "File write failed: pread: unexpected end of file"},
      {"foreign magic", with([](auto& b) { b[0] = 'X'; }), "File write failed: manifest magic mismatch"},
      // Consistent but far larger than the file: refused before any state buffer is made.
      {"huge chunk count", with([&](auto& b) {
         set_u64(b, 8, std::uint64_t{1} << 62);
         set_u64(b, 16, 1);
         set_u64(b, 24, std::uint64_t{1} << 62);
       }),
       "File write failed: pread: unexpected end of file"},
      {"largest chunk count", with([&](auto& b) {
         // Here 512 + count wraps around to 511, so a length check that added the two in 64 bits
         // would find the 522-byte file long enough.
         set_u64(b, 8, UINT64_MAX);
         set_u64(b, 16, 1);
         set_u64(b, 24, UINT64_MAX);
       }),
       "File write failed: pread: unexpected end of file"},
      {"too few chunks", with([&](auto& b) { set_u64(b, 24, 0); }),
       "File write failed: manifest header inconsistent: total_chunks 0 for file_size 40 and chunk_size 4"},
      {"chunk size 0", with([&](auto& b) { set_u64(b, 16, 0); }),
       "File write failed: manifest header inconsistent: total_chunks 10 for file_size 40 and chunk_size 0"},
  };
  for (const auto& c : cases) {
    // Written once for four ways of opening it. Each must meet the same bytes, which holds only as
    // long as a refused open writes nothing.
    write_file(path_, c.bytes);
    EXPECT_EQ(error_text(ChunkManifest::load(path_)), c.expected) << c.name;
    EXPECT_EQ(error_text(ChunkManifest::read_header(path_)), c.expected) << c.name;
    // Each was read whole and found malformed: that is damage.
    auto opened = ChunkManifest::open_existing(AT_FDCWD, path_);
    auto inspected = ChunkManifest::inspect(AT_FDCWD, path_);
    ASSERT_FALSE(opened) << c.name;
    ASSERT_FALSE(inspected) << c.name;
    EXPECT_TRUE(opened.error().damaged) << c.name;
    EXPECT_TRUE(inspected.error().damaged) << c.name;
    EXPECT_EQ(read_file(path_), c.bytes) << c.name << ": a failed load changes nothing";
  }
  EXPECT_EQ(error_text(ChunkManifest::load(dir_ / "missing")),
            "File write failed: open manifest: No such file or directory");
  // Too short a span has an error text of its own, distinct from that of a file that ends early.
  EXPECT_EQ(error_text(ManifestHeader::decode(std::span(good).first(100))),
            "File write failed: manifest header too short");
}

// A manifest that cannot be opened or read proves nothing about itself:
// a missing one, a directory or a link in its place, a process out of
// descriptors. None of them counts as damaged.
TEST_F(ManifestTest, AFailureToOpenOrReadIsNoProofOfDamage) {
  { const ChunkManifest manifest = make(40, 4, 1, {2, 2}); }
  fs::create_directory(dir_ / "dir.manifest");
  fs::create_symlink(path_, dir_ / "link.manifest");
  struct Case {
    fs::path path;
    std::string expected;
    int spare = -1;  // descriptors left to open; -1: no limit
    // A condition with a code of its own (no descriptor left) stays an I/O
    // error with its errno.
    ErrorKind kind = ErrorKind::FileWriteFailed;
  };
  const Case cases[] = {
      {dir_ / "missing.manifest", "open manifest: No such file or directory"},
      {dir_ / "dir.manifest", "Is a directory"},
      {dir_ / "link.manifest", "open manifest: Too many levels of symbolic links"},
      {path_, "open manifest: Too many open files", 0, ErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    std::optional<test::SpareDescriptors> limit;
    // Zero is a real limit, with no descriptor left to open; only a negative number means none is
    // set.
    if (c.spare >= 0) {
      limit.emplace(c.spare);
      ASSERT_TRUE(limit->ok());
    }
    auto opened = ChunkManifest::open_existing(AT_FDCWD, c.path);
    auto inspected = ChunkManifest::inspect(AT_FDCWD, c.path);
    // Lifted as soon as both calls are done, so that whatever follows can open files again.
    limit.reset();
    ASSERT_FALSE(opened);
    ASSERT_FALSE(inspected);
    EXPECT_FALSE(opened.error().damaged);
    EXPECT_FALSE(inspected.error().damaged);
    EXPECT_EQ(opened.error().error.kind(), c.kind);
    // A part of the text is enough. Opening a directory for writing fails at once, while opening
    // it for reading lets only the read fail, so that case names no step.
    EXPECT_THAT(opened.error().error.display(), ::testing::HasSubstr(c.expected));
  }
  // The same manifest that was refused for want of a descriptor now loads with both chunks still
  // acked.
  auto kept = ChunkManifest::load(path_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->acked_count(), 2u);
}

// Acked chunks in whose range the partial file holds no data (holes, as a
// file the receiver never preallocates has only where nothing was written)
// go back to pending; chunks with data stay, wherever the file system can
// tell.
TEST_F(ManifestTest, AckedChunksInHolesOfThePartialFileArePendingAgain) {
  const fs::path partial = dir_ / "a.txt.downloading";
  // 1 MiB, far above the usual block size of a file system: holes exist only in whole blocks, so
  // much smaller chunks might share a block with data.
  constexpr std::uint64_t CHUNK = 1 << 20;
  {
    FdGuard out(::open(partial.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    ASSERT_GE(out.get(), 0);
    const std::string data(CHUNK, 'd');
    // Chunks 0 and 3 hold data; 1, 2 and 4 are holes; 5 lies past the end.
    for (const std::uint64_t chunk : {0, 3}) {
      ASSERT_EQ(::pwrite(out.get(), data.data(), data.size(), static_cast<off_t>(chunk * CHUNK)),
                static_cast<ssize_t>(CHUNK));
    }
    // Lengthens the file without writing, which makes chunk 4 a hole. Chunks 1 and 2 became holes
    // when chunk 3 was written beyond them.
    ASSERT_EQ(::ftruncate(out.get(), static_cast<off_t>(5 * CHUNK)), 0);
    ASSERT_EQ(::fsync(out.get()), 0);
  }
  FdGuard held(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  // Holds the start of the first data at or after chunk 1, which is chunk 3 where holes are
  // reported. A file system that does not track them answers with the offset asked for, and the
  // test is skipped.
  const off_t hole = ::lseek(held.get(), static_cast<off_t>(CHUNK), SEEK_DATA);
  if (hole != static_cast<off_t>(3 * CHUNK)) GTEST_SKIP() << "this file system does not report holes";

  const ChunkManifest manifest = make(6 * CHUNK, CHUNK, 2, {2, 2, 2, 2, 2, 2});
  // Chunks 1, 2 and 4 go back as holes and chunk 5 because it lies past the end, which makes 4.
  EXPECT_EQ(manifest.pend_acked_unheld(5 * CHUNK, held.get()), 4u);
  EXPECT_EQ(manifest.read_all_states(), (std::vector<std::uint8_t>{2, 0, 0, 2, 0, 0}));
  // Without a descriptor only the end counts.
  const ChunkManifest again = make(6 * CHUNK, CHUNK, 2, {2, 2, 2, 2, 2, 2});
  // Chunk 5 alone: with nothing to ask about holes, chunks 1, 2 and 4 stay acked.
  EXPECT_EQ(again.pend_acked_unheld(5 * CHUNK, -1), 1u);
}

TEST_F(ManifestTest, RefusesChunkIndexesOutOfRange) {
  const ChunkManifest manifest = make(10, 4, 1);
  // 3 is the first index past the end. The last two wrap when 512 is added: UINT64_MAX - 511 lands
  // on offset 0 and UINT64_MAX on 511, both inside the header. The index must therefore be checked
  // before it is turned into an offset.
  for (const std::uint64_t index : {std::uint64_t{3}, std::uint64_t{512}, UINT64_MAX - 511, UINT64_MAX}) {
    EXPECT_EQ(error_text(manifest.get_state(index)),
              "File write failed: chunk index " + std::to_string(index) + " out of range (3 chunks)");
    EXPECT_EQ(error_text(manifest.set_state(index, 2)),
              "File write failed: chunk index " + std::to_string(index) + " out of range (3 chunks)");
    // A list with one index out of range writes none of the others.
    const std::vector<std::uint64_t> listed{0, index};
    EXPECT_EQ(error_text(manifest.set_states(listed, 2)),
              "File write failed: chunk index " + std::to_string(index) + " out of range (3 chunks)");
  }
  // A write past the end would have made the file longer than 512 + 3. Chunk 0 stood first in each
  // refused list, so a call that checked indexes while writing would have left a 2 there.
  EXPECT_EQ(fs::file_size(path_), 515u);
  EXPECT_EQ(manifest.get_state(0), 0);
  EXPECT_EQ(manifest.get_state(2), 0);
}

TEST_F(ManifestTest, SetStatesWritesOnlyTheListedChunks) {
  const ChunkManifest manifest = make(10, 1, 1);
  ASSERT_TRUE(manifest.set_state(4, 1));
  // Two runs, 0 to 2 and 7 to 8, and a single 5. The gaps must keep their bytes, also chunk 4 with
  // its 1, if neighbours are ever written together.
  const std::vector<std::uint64_t> listed{0, 1, 2, 5, 7, 8};
  ASSERT_TRUE(manifest.set_states(listed, 2));
  EXPECT_EQ(manifest.read_all_states(), (std::vector<std::uint8_t>{2, 2, 2, 0, 1, 2, 0, 2, 2, 0}));
}

TEST_F(ManifestTest, CreateChecksItsArgumentsAndFolders) {
  EXPECT_EQ(error_text(ChunkManifest::create(path_, "t", "f", 10, 0, 1)),
            "File write failed: create manifest: chunk size must be at least 1");
  EXPECT_EQ(error_text(ChunkManifest::create(path_, "t", "f", 10, 1, 0)),
            "File write failed: create manifest: worker count must be at least 1");
  // The arguments are checked before anything is made, so neither refusal leaves a file behind.
  EXPECT_FALSE(fs::exists(path_));

  // Neither x nor y exists yet; create makes the missing folders. 10 chunks of 1 byte give 512 +
  // 10 bytes.
  const fs::path nested = dir_ / "x" / "y" / "m.manifest";
  ASSERT_TRUE(ChunkManifest::create(nested, "t", "f", 10, 1, 1));
  EXPECT_EQ(fs::file_size(nested), 522u);

  // A plain file where a folder is needed makes the folder step fail.
  write_file(dir_ / "plain", {1});
  EXPECT_TRUE(error_text(ChunkManifest::create(dir_ / "plain" / "m.manifest", "t", "f", 1, 1, 1))
                  .starts_with("File write failed: mkdir: "));
}

TEST_F(ManifestTest, CreateStartsOverAnExistingFile) {
  // Filled with 2, the acked state: if the old content survived, the new chunks would read as
  // already received and the size would stay 4096.
  write_file(path_, std::vector<std::uint8_t>(4096, 2));
  const ChunkManifest manifest = make(8, 4, 1);
  EXPECT_EQ(fs::file_size(path_), 514u);
  EXPECT_EQ(manifest.read_all_states(), (std::vector<std::uint8_t>{0, 0}));
}

TEST_F(ManifestTest, CreateNewMakesOneOnlyWhereNothingIs) {
  auto made = ChunkManifest::create_new(path_, "task_1", "a.txt", 8, 4, 1);
  ASSERT_TRUE(made) << error_text(made);
  // Two layers: the outer result tells whether the call failed, the inner optional whether a
  // manifest was made. A path already taken is no failure, only an empty optional.
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ((*made)->header().task_id, "task_1");
  EXPECT_EQ(fs::file_size(path_), 514u);

  // Whatever is there already stays as it is: a manifest, a file, a link.
  const std::vector<std::uint8_t> before = read_file(path_);
  for (const fs::path& taken : {path_, dir_ / "plain", dir_ / "link"}) {
    if (taken == dir_ / "plain") write_file(taken, {7});
    // The link's target does not exist. An open that followed the link would create it, which the
    // last check of the test rules out.
    if (taken == dir_ / "link") fs::create_symlink(dir_ / "nowhere", taken);
    auto again = ChunkManifest::create_new(taken, "task_2", "b.txt", 4, 4, 1);
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_FALSE(again->has_value()) << taken;
  }
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(read_file(dir_ / "plain"), (std::vector<std::uint8_t>{7}));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(ManifestTest, Remove) {
  { const ChunkManifest manifest = make(8, 4, 1); }
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_TRUE(ChunkManifest::remove(path_));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(ChunkManifest::remove(path_));  // already gone: no failure
  // A directory cannot be deleted as a file, and that is reported, unlike a path where nothing is.
  fs::create_directory(path_);
  EXPECT_TRUE(error_text(ChunkManifest::remove(path_)).starts_with("File write failed: delete: "));
}

}  // namespace
}  // namespace varrowick
