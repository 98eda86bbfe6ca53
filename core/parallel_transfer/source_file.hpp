#pragma once
// The sender's descriptors of one source file, one set per slot and file:
// reads go through pread at each chunk's offset, so no cursor is shared.
//
// Chunks are read with direct I/O (O_DIRECT) where the file system allows
// it: from the disk straight into the slot's reused, aligned buffer, with no
// copy out of the page cache and no page-cache pages to allocate. Direct
// reads want the buffer, the offset and the length on DIRECT_IO_ALIGNMENT:
// a chunk is read as its length rounded up (the file ends within the last
// block, which is where the read stops), so only a chunk at an unaligned
// offset, a buffer too short for the rounding, or a read that came back
// short in the middle of a block takes the ordinary descriptor. A file
// system that refuses the flag at open, or the first direct read with
// EINVAL, leaves the file on the ordinary descriptor for good.
//
// Threading: blocking calls for the blocking pool. One slot reads one chunk
// at a time; nothing else touches its SourceFile.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace varrowick::parallel_transfer {

// The two system calls a source file makes. The product uses open(2) and
// pread(2); tests put in their own to play a file system that refuses
// direct I/O.
struct SourceFileCalls {
  int (*open)(const char* path, int flags);
  ssize_t (*pread)(int fd, void* out, std::size_t length, off_t offset);
};

[[nodiscard]] const SourceFileCalls& system_source_file_calls();

class SourceFile {
 public:
  SourceFile(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  SourceFile& operator=(SourceFile&&) = delete;
  ~SourceFile();

  // Opens `path` read-only (following links), with a direct descriptor
  // beside the ordinary one where the file system takes the flag.
  [[nodiscard]] static Result<SourceFile> open(const std::filesystem::path& path,
                                               const SourceFileCalls& calls = system_source_file_calls());

  // Exactly `length` bytes at `offset` into the front of `room`, which is at
  // least `length` long (and up to `round_up_for_direct_io(length)` of it may
  // be overwritten); a file that ends first is UnexpectedEof.
  [[nodiscard]] Result<void> read_exact(std::span<std::uint8_t> room, std::size_t length, std::uint64_t offset) const;

  // Whether reads may still go direct (false once refused).
  [[nodiscard]] bool direct() const { return direct_fd_ >= 0; }

 private:
  SourceFile(const SourceFileCalls& calls, int fd, int direct_fd) : calls_(&calls), fd_(fd), direct_fd_(direct_fd) {}

  const SourceFileCalls* calls_;
  int fd_;
  mutable int direct_fd_;  // -1 when refused; only the slot's one reader changes it
};

}  // namespace varrowick::parallel_transfer
