// The sender's reads of a source file: direct where the volume allows, the
// page cache otherwise, and the same bytes either way.
#include "core/parallel_transfer/source_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/parallel_transfer/direct_io.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::parallel_transfer {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t BLOCK = DIRECT_IO_ALIGNMENT;

Bytes source_pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// A volume played through the seam, whatever the test directory's file
// system does: it keeps the kernel's rules for direct I/O (a direct read
// whose memory, offset or length is off the alignment fails with EINVAL),
// or it refuses direct I/O at open or at the first read, as file systems
// without it do. It counts the reads each descriptor kind served.
enum class Direct { Allowed, RefusedAtOpen, RefusedAtRead };

struct Volume {
  static inline Direct direct = Direct::Allowed;
  static inline std::set<int> direct_fds;
  static inline int direct_reads = 0;
  static inline int buffered_reads = 0;

  static void reset(Direct mode) {
    direct = mode;
    direct_fds.clear();
    direct_reads = 0;
    buffered_reads = 0;
  }

  static int open(const char* path, int flags) {
    const bool wants_direct = (flags & O_DIRECT) != 0;
    if (wants_direct && direct == Direct::RefusedAtOpen) {
      errno = EINVAL;
      return -1;
    }
    const int fd = ::open(path, flags & ~O_DIRECT);
    if (fd < 0) return fd;
    // A number handed out again names the new descriptor.
    if (wants_direct) {
      direct_fds.insert(fd);
    } else {
      direct_fds.erase(fd);
    }
    return fd;
  }

  static ssize_t pread(int fd, void* out, std::size_t length, off_t offset) {
    if (direct_fds.contains(fd)) {
      if (direct == Direct::RefusedAtRead || !aligned_for_direct_io(out, static_cast<std::uint64_t>(offset), length)) {
        errno = EINVAL;
        return -1;
      }
      ++direct_reads;
    } else {
      ++buffered_reads;
    }
    return ::pread(fd, out, length, offset);
  }
};

constexpr SourceFileCalls VOLUME{Volume::open, Volume::pread};

class SourceFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const Bytes& bytes) {
    const auto path = dir_ / "source.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  test::TempDir dir_;
};

TEST_F(SourceFileTest, ReadsDirectWhereTheChunkAllowsItAndThroughThePageCacheElsewhere) {
  struct Case {
    std::string_view name;
    std::size_t file_size;
    std::uint64_t offset;
    std::size_t length;
    std::size_t room;           // bytes of the buffer the read may use
    std::size_t memory_offset;  // from the buffer's aligned start
    bool direct;
  };
  const Case cases[] = {
      {"a whole chunk", 3 * BLOCK, BLOCK, BLOCK, BLOCK, 0, true},
      {"the short last chunk, rounded up", 2 * BLOCK + 100, 2 * BLOCK, 100, BLOCK, 0, true},
      {"a chunk that ends before the file", 3 * BLOCK, 0, BLOCK + 100, 2 * BLOCK, 0, true},
      {"no room to round up", 2 * BLOCK + 100, 2 * BLOCK, 100, 100, 0, false},
      {"an unaligned offset", 3 * BLOCK, 1000, BLOCK, 2 * BLOCK, 0, false},
      {"unaligned memory", 3 * BLOCK, 0, BLOCK, BLOCK, 8, false},
  };
  for (const Case& c : cases) {
    Volume::reset(Direct::Allowed);
    const Bytes content = source_pattern(c.file_size);
    const auto path = write(content);
    auto source = SourceFile::open(path, VOLUME);
    ASSERT_TRUE(source) << c.name;
    const auto buffer = make_chunk_buffer(c.memory_offset + c.room);
    const std::span<std::uint8_t> room(buffer.get() + c.memory_offset, c.room);
    auto read = source->read_exact(room, c.length, c.offset);
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    const auto from = content.begin() + static_cast<std::ptrdiff_t>(c.offset);
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(c.length)),
              Bytes(from, from + static_cast<std::ptrdiff_t>(c.length)))
        << c.name;
    EXPECT_EQ(Volume::direct_reads > 0, c.direct) << c.name;
    EXPECT_EQ(Volume::buffered_reads > 0, !c.direct) << c.name;
    EXPECT_TRUE(source->direct()) << c.name << ": an unaligned chunk does not give direct reads up";
  }
}

// Chunk by chunk through the whole file, its short last chunk included.
Bytes read_whole(const SourceFile& source, std::size_t file_size, std::size_t chunk) {
  Bytes out(file_size);
  const auto buffer = make_chunk_buffer(chunk);
  for (std::size_t offset = 0; offset < file_size; offset += chunk) {
    const std::size_t length = std::min(chunk, file_size - offset);
    auto read = source.read_exact(std::span(buffer.get(), chunk), length, offset);
    EXPECT_TRUE(read) << "offset " << offset << ": " << read.error().display();
    if (!read) break;
    std::memcpy(out.data() + offset, buffer.get(), length);
  }
  return out;
}

TEST_F(SourceFileTest, AVolumeThatRefusesDirectIoIsReadThroughThePageCache) {
  const Bytes content = source_pattern(3 * BLOCK + 100);
  const auto path = write(content);
  for (const Direct refusal : {Direct::RefusedAtOpen, Direct::RefusedAtRead}) {
    Volume::reset(refusal);
    auto source = SourceFile::open(path, VOLUME);
    ASSERT_TRUE(source);
    EXPECT_EQ(read_whole(*source, content.size(), BLOCK), content);
    EXPECT_FALSE(source->direct());
    EXPECT_EQ(Volume::direct_reads, 0);
    EXPECT_EQ(Volume::buffered_reads, 4) << "one read per chunk once refused";
  }
}

TEST_F(SourceFileTest, TheSystemsReadsGiveTheFileAndFindItsEarlyEnd) {
  // Direct where this directory's file system has it, the page cache where
  // not: the same bytes.
  const Bytes content = source_pattern(5 * BLOCK + 123);
  const auto path = write(content);
  auto source = SourceFile::open(path);
  ASSERT_TRUE(source);
  EXPECT_EQ(read_whole(*source, content.size(), 2 * BLOCK), content);

  // The file ends inside the chunk: the aligned read stops at its end.
  const auto buffer = make_chunk_buffer(2 * BLOCK);
  auto past_end = source->read_exact(std::span(buffer.get(), 2 * BLOCK), 2 * BLOCK, 4 * BLOCK);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().kind(), ErrorKind::Io);
  EXPECT_NE(past_end.error().display().find("source file ended early"), std::string::npos)
      << past_end.error().display();

  EXPECT_FALSE(SourceFile::open(dir_ / "missing.bin"));
}

TEST(ChunkBuffer, StartsOnTheDirectIoBoundaryAndHoldsItsLength) {
  // Small buffers come from the heap, from 2 MiB on from huge pages.
  for (const std::size_t length : {std::size_t{1}, BLOCK, std::size_t{2} << 20, (std::size_t{3} << 20) + 5}) {
    const auto buffer = make_chunk_buffer(length);
    ASSERT_TRUE(buffer) << length;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % DIRECT_IO_ALIGNMENT, 0u) << length;
    std::memset(buffer.get(), 0x5A, length);
    EXPECT_EQ(buffer[length - 1], 0x5A) << length;
  }
}

}  // namespace
}  // namespace varrowick::parallel_transfer
