#pragma once
// Direct I/O (O_DIRECT) for chunk data on both ends of a transfer: the
// sender reads its chunks from the disk straight into its reused buffers
// (source_file.hpp), the receiver writes them from its reused buffers to the
// disk (chunk_committer.hpp), and neither pays for page-cache pages that are
// new for every chunk, nor for a copy through them. The file offset, the
// length and the memory of a direct transfer lie on DIRECT_IO_ALIGNMENT;
// what does not (a short last chunk, small chunk sizes) and file systems
// that refuse direct I/O go through the page cache instead.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace varrowick::parallel_transfer {

// Covers the logical block size of the disks and file systems in use
// (512 or 4096 bytes); one that wants more refuses with EINVAL, which both
// ends take as "no direct I/O here".
inline constexpr std::size_t DIRECT_IO_ALIGNMENT = 4096;

[[nodiscard]] bool aligned_for_direct_io(const void* data, std::uint64_t offset, std::size_t length);

// `length` rounded up to DIRECT_IO_ALIGNMENT.
[[nodiscard]] constexpr std::size_t round_up_for_direct_io(std::size_t length) {
  return (length + DIRECT_IO_ALIGNMENT - 1) / DIRECT_IO_ALIGNMENT * DIRECT_IO_ALIGNMENT;
}

// A buffer of `length` bytes (at least 1), uninitialised, starting on
// DIRECT_IO_ALIGNMENT, for chunk data. Allocated once per file and slot and
// reused for each of its chunks; from 2 MiB on it is made of huge pages
// where the kernel gives them.
[[nodiscard]] std::shared_ptr<std::uint8_t[]> make_chunk_buffer(std::size_t length);

}  // namespace varrowick::parallel_transfer
