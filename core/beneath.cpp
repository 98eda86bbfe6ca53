/*
 * Walks from a root directory down to a directory beneath it, one component at a time, looking
 * each up in the descriptor of the one before. A check on the path text first refuses what lies
 * outside the root; the walk then refuses the links that the text cannot show. Removing a file
 * uses the same walk, without creating, and then acts on the last name alone.
 */
#include "core/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace varrowick::storage {

namespace fs = std::filesystem;

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string quoted(const fs::path& path) { return utf8::debug_quoted(path.native()); }

tl::unexpected<VarrowickError> refused(const fs::path& dir, const fs::path& component, std::string_view why) {
  return fail(error::FileWriteFailed{fmt::format("refusing {}: {} {}", quoted(dir), quoted(component), why)});
}

// Without "." and ".." steps, nor a trailing "/".
fs::path normal(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // "a/b/" ends in an empty file name, which would count as one more component; its parent is
  // "a/b". The bare "/" stays as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

Result<FdGuard> open_dir_beneath(const fs::path& root, const fs::path& dir, bool create) {
  const fs::path relative = normal(dir).lexically_relative(normal(root));
  // For the root "/r", "/r/a/../b" gives "b" and "/x" gives "../x". The result is empty when no
  // relative path exists, as between an absolute and a relative one.
  if (relative.empty() || *relative.begin() == "..") return refused(dir, root, "does not hold it");

  FdGuard fd(::open(root.c_str(), DIR_FLAGS));
  if (fd.get() < 0 && errno == ENOENT && create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return tl::unexpected(VarrowickError::io(ec, "create directory " + quoted(root)));
    fd.reset(::open(root.c_str(), DIR_FLAGS));
  }
  if (fd.get() < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "open directory " + quoted(root)));

  fs::path reached;
  for (const fs::path& component : relative) {
    // The relative path is "." when dir is the root itself; the root's descriptor is then the
    // result.
    if (component == ".") continue;
    reached /= component;
    int next = ::openat(fd.get(), component.c_str(), DIR_FLAGS | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      // Made by another receive a moment ago is as good.
      if (::mkdirat(fd.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
        return tl::unexpected(VarrowickError::io_from_errno(errno, "create directory " + quoted(root / reached)));
      }
      // Opened with the same flags even after EEXIST, since what another process made there may be
      // a link.
      next = ::openat(fd.get(), component.c_str(), DIR_FLAGS | O_NOFOLLOW);
    }
    if (next < 0) {
      // Saved first, because fstatat may overwrite errno.
      const int err = errno;
      struct stat st {};
      // These errors do not tell a link from a plain file, so the entry itself is looked at to
      // name the reason.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return refused(dir, reached, "is a symbolic link");
        if (!S_ISDIR(st.st_mode)) return refused(dir, reached, "is not a directory");
      }
      return tl::unexpected(VarrowickError::io_from_errno(err, "open directory " + quoted(root / reached)));
    }
    fd.reset(next);
  }
  return fd;
}

Result<bool> remove_beneath(const fs::path& root, const fs::path& path) {
  auto dir = open_dir_beneath(root, path.parent_path(), false);
  if (!dir) {
    // A missing directory means the file is gone too, which is no failure.
    if (const auto code = dir.error().source(); code && *code == std::errc::no_such_file_or_directory) return false;
    return tl::unexpected(std::move(dir.error()));
  }
  // Acts on the entry itself: a link in the last place is removed, not its target.
  if (::unlinkat(dir->get(), path.filename().c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return tl::unexpected(VarrowickError::io_from_errno(errno, "remove " + quoted(path)));
}

}  // namespace varrowick::storage
