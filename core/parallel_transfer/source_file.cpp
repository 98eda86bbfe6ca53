#include "core/parallel_transfer/source_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/parallel_transfer/direct_io.hpp"

namespace varrowick::parallel_transfer {

namespace {

int system_open(const char* path, int flags) { return ::open(path, flags); }
ssize_t system_pread(int fd, void* out, std::size_t length, off_t offset) { return ::pread(fd, out, length, offset); }

constexpr SourceFileCalls SYSTEM_CALLS{system_open, system_pread};

constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC;

}  // namespace

const SourceFileCalls& system_source_file_calls() { return SYSTEM_CALLS; }

SourceFile::SourceFile(SourceFile&& other) noexcept
    : calls_(other.calls_), fd_(std::exchange(other.fd_, -1)), direct_fd_(std::exchange(other.direct_fd_, -1)) {}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
  if (direct_fd_ >= 0) ::close(direct_fd_);
}

Result<SourceFile> SourceFile::open(const std::filesystem::path& path, const SourceFileCalls& calls) {
  const int fd = calls.open(path.c_str(), READ_FLAGS);
  if (fd < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "open source file"));
  // Refused where the file system has no direct I/O: the ordinary one serves.
  const int direct = calls.open(path.c_str(), READ_FLAGS | O_DIRECT);
  return SourceFile(calls, fd, direct);
}

Result<void> SourceFile::read_exact(std::span<std::uint8_t> room, std::size_t length, std::uint64_t offset) const {
  std::uint8_t* const out = room.data();
  // The direct descriptor reads whole blocks: up to the rounded length, of
  // which the bytes past `length` (the file's next chunk, or nothing past
  // its end) are left unused.
  const std::size_t whole = round_up_for_direct_io(length);
  const bool may_go_direct = whole <= room.size() && aligned_for_direct_io(out, offset, whole);
  std::size_t done = 0;
  while (done < length) {
    const bool go_direct = may_go_direct && direct_fd_ >= 0 && done % DIRECT_IO_ALIGNMENT == 0;
    const int fd = go_direct ? direct_fd_ : fd_;
    const std::size_t want = (go_direct ? whole : length) - done;
    const ssize_t got = calls_->pread(fd, out + done, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      if (go_direct && errno == EINVAL) {
        // Taken at open, refused at the read (the file system, or a block
        // size above the alignment): the ordinary descriptor from here on.
        ::close(std::exchange(direct_fd_, -1));
        continue;
      }
      return tl::unexpected(VarrowickError::io_from_errno(errno, "read source file"));
    }
    if (got == 0) return tl::unexpected(VarrowickError::io(error::make_unexpected_eof(), "source file ended early"));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace varrowick::parallel_transfer
