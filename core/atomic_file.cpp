/*
 * Replaces a file by filling a sibling, named with ".tmp" added, and renaming it over the target;
 * syncing a folder is a separate step. A failure before the rename leaves the old file as it was.
 * The rename itself is not synced here, so a caller that needs it to survive a power loss calls
 * sync_directory on the containing folder afterwards.
 */
#include "core/atomic_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varrowick {

namespace {

Result<void> io_failure(int errno_value, std::string_view what, const std::filesystem::path& path) {
  return tl::unexpected(VarrowickError::io_from_errno(errno_value, std::string(what) + " " + path.string()));
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // A temporary left by a crash may carry another mode: start afresh.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return io_failure(errno, "removing", tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return io_failure(errno, "creating", tmp);
  // The error number comes in by value, so the close and unlink here cannot overwrite the error
  // being reported.
  auto abandon = [&](int err, std::string_view what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return io_failure(err, what, tmp);
  };
  // The creation mask may have taken owner bits away at the open; a mode without group and other
  // bits is therefore set again exactly.
  if ((mode & 0077) == 0 && ::fchmod(fd, mode) != 0) return abandon(errno, "setting permissions of");
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, "writing");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon(errno, "syncing");
  // After a failed close the descriptor must not be closed again, so abandon is not used here.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_failure(err, "closing", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_failure(err, "renaming into place", path);
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_failure(errno, "opening folder", dir);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return io_failure(err, "syncing folder", dir);
  return {};
}

}  // namespace varrowick
