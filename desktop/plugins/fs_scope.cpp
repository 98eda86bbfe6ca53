/*
 * Confines folder creation, existence tests and file writes to one root folder in two stages.
 * First resolve_in_scope turns the given text into a resolved root and the components below it, or
 * refuses it. Then open_parent opens that root and walks down by directory descriptor, and the
 * last component is handled relative to its parent's descriptor. The second stage does not rely on
 * the file system staying as the first one saw it, so each step refuses symlinks again. Helpers
 * pass errno values upwards, and the public methods turn them into text with the path as the
 * caller gave it.
 */
#include "desktop/plugins/fs_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/platform/unique_fd.hpp"

namespace varrowick::desktop {

namespace {

namespace fs = std::filesystem;

using Fd = platform::UniqueFd;

std::string system_text(std::string_view path, int error) {
  if (error == ELOOP) return forbidden_path_text(path);  // a symlink where the check saw none
  return fmt::format("{}: {}", path, std::generic_category().message(error));
}

// `path` with its existing prefix resolved; none when that prefix cannot
// be resolved (a dangling symlink, a folder that cannot be searched).
std::optional<fs::path> resolve_existing(const fs::path& path) {
  // Missing names are peeled off the end until something exists. If only /data exists, /data/app/x
  // leaves "x" and "app" in `rest`; /data is then made canonical and the names go back on in
  // reverse order, giving app/x below it.
  fs::path existing = path;
  std::vector<fs::path> rest;
  for (;;) {
    std::error_code ec;
    // symlink_status does not follow the link, so a dangling symlink counts as existing and
    // canonical() fails on it below. With status() it would look missing and be appended
    // unresolved.
    const auto type = fs::symlink_status(existing, ec).type();
    if (type != fs::file_type::not_found && type != fs::file_type::none) break;
    // Type none means that the lookup itself failed, for instance for lack of permission. That is
    // not proof of absence, so the path is given up.
    if (type == fs::file_type::none) return std::nullopt;
    if (!existing.has_relative_path()) break;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) resolved /= *it;
  return resolved;
}

fs::path without_trailing_separator(fs::path path) {
  // "/a/b/" becomes "/a/b", while "/" stays. A trailing separator would otherwise iterate as an
  // extra empty component and upset the comparison with the root.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The scope's root opened as a folder.
Fd open_root(const fs::path& root) { return Fd(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)); }

// Walks from `dir` into each of `folders`, never following a symlink;
// creates missing ones when `create`. The errno of the first failure.
tl::expected<Fd, int> walk(Fd dir, const std::vector<std::string>& folders, bool create) {
  // Each name is opened relative to the descriptor of the folder before it, so renaming or
  // replacing a folder already passed cannot redirect the rest of the walk. An empty list returns
  // `dir` itself, the case of a target directly below the root.
  for (const std::string& name : folders) {
    Fd next(::openat(dir.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (!next.ok() && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder since the failed open.
      // The second open then decides whether what stands there is a real folder.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return tl::unexpected(errno);
      next = Fd(::openat(dir.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    }
    if (!next.ok()) {
      // Saved at once, because the fstatat below may overwrite errno.
      const int error = errno;
      // A symlink in the way reads as "not a directory"; report it as the
      // link it is (an escape, refused as such).
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return tl::unexpected(ELOOP);
      }
      return tl::unexpected(error);
    }
    dir = std::move(next);
  }
  return dir;
}

std::vector<std::string> components(const fs::path& relative) {
  std::vector<std::string> out;
  for (const auto& part : relative) out.push_back(part.string());
  return out;
}

struct Resolved {
  fs::path root;   // the scope's root, resolved
  fs::path below;  // the target's components below it; empty for the root
};

// Both paths go through the same resolution, so a root that is itself reached through a symlink
// still matches its own children.
tl::expected<Resolved, std::string> resolve_in_scope(const fs::path& scope_root, std::string_view given) {
  const fs::path path(given);
  if (given.empty() || !path.is_absolute()) return tl::unexpected(forbidden_path_text(given));
  // Tested on the path as given, because lexically_normal would fold "a/../b" to "b" and hide the
  // "..".
  for (const auto& part : path) {
    if (part == "..") return tl::unexpected(forbidden_path_text(given));
  }
  const auto resolved = resolve_existing(without_trailing_separator(path.lexically_normal()));
  const auto root = resolve_existing(without_trailing_separator(scope_root.lexically_normal()));
  if (!resolved || !root) return tl::unexpected(forbidden_path_text(given));

  auto at = resolved->begin();
  // Whole components are compared, so with root /data/app the path /data/app2/x is refused, though
  // it begins with the same characters. What remains after the root's components becomes `below`.
  for (const auto& part : *root) {
    if (at == resolved->end() || *at != part) return tl::unexpected(forbidden_path_text(given));
    ++at;
  }
  Resolved out{*root, {}};
  for (; at != resolved->end(); ++at) out.below /= *at;
  return out;
}

// The folder that holds the target (opened by walking down from the root,
// creating missing folders when `create`) and the target's own name. For a
// target below the root only. The errno of the first failure.
struct Parent {
  Fd dir;
  std::string name;
};

// `below` must not be empty, since back() is taken from its components; callers deal with the root
// first. For a/b/c.txt the folders a and b are walked and "c.txt" is returned as the name. Even
// with `create` the last component is not made here.
tl::expected<Parent, int> open_parent(const Resolved& resolved, bool create) {
  Fd top = open_root(resolved.root);
  if (!top.ok()) return tl::unexpected(errno);
  std::vector<std::string> folders = components(resolved.below);
  std::string name = std::move(folders.back());
  folders.pop_back();
  auto dir = walk(std::move(top), folders, create);
  if (!dir) return tl::unexpected(dir.error());
  return Parent{std::move(*dir), std::move(name)};
}

}  // namespace

std::string forbidden_path_text(std::string_view path) { return fmt::format("forbidden path: {}", path); }

std::string file_exists_text(std::string_view path) { return system_text(path, EEXIST); }

tl::expected<fs::path, std::string> FsScope::check(std::string_view given) const {
  auto resolved = resolve_in_scope(root_, given);
  if (!resolved) return tl::unexpected(std::move(resolved).error());
  return std::move(resolved->below);
}

tl::expected<void, std::string> FsScope::mkdir(std::string_view path, bool recursive) const {
  auto resolved = resolve_in_scope(root_, path);
  if (!resolved) return tl::unexpected(std::move(resolved).error());
  if (between_check_and_open_) between_check_and_open_();
  const fs::path& root = resolved->root;
  // The root has no parent inside the scope to open, so it is created by path.
  if (resolved->below.empty()) {
    std::error_code ec;
    if (recursive) {
      fs::create_directories(root, ec);
      // Checked separately so that success always means a folder stands at the root.
      if (!ec && !fs::is_directory(root, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    } else if (::mkdir(root.c_str(), 0777) != 0) {
      ec.assign(errno, std::generic_category());
    }
    if (ec) return tl::unexpected(system_text(path, ec.value()));
    return {};
  }
  // open_parent does not create the root, so a recursive call has to make it first. Without
  // `recursive`, a missing root fails with ENOENT.
  if (recursive) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return tl::unexpected(system_text(path, ec.value()));
  }
  auto parent = open_parent(*resolved, recursive);
  if (!parent) return tl::unexpected(system_text(path, parent.error()));
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0777) == 0) return {};
  const int error = errno;
  // An existing folder counts as success only for a recursive call; a plain one reports the name
  // as taken.
  if (error == EEXIST && recursive) {
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    // `st` starts zeroed, so if fstatat failed this test is false and the EEXIST text is returned.
    if (S_ISLNK(st.st_mode)) return tl::unexpected(forbidden_path_text(path));
  }
  return tl::unexpected(system_text(path, error));
}

tl::expected<bool, std::string> FsScope::exists(std::string_view path) const {
  auto resolved = resolve_in_scope(root_, path);
  if (!resolved) return tl::unexpected(std::move(resolved).error());
  if (between_check_and_open_) between_check_and_open_();
  if (resolved->below.empty()) {
    Fd top = open_root(resolved->root);
    if (top.ok()) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return tl::unexpected(system_text(path, errno));
  }
  // A query must not leave folders behind, hence no creation. A missing folder on the way, or a
  // file in its place, simply means that the target does not exist.
  auto parent = open_parent(*resolved, false);
  if (!parent) {
    if (parent.error() == ENOENT || parent.error() == ENOTDIR) return false;
    return tl::unexpected(system_text(path, parent.error()));
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return tl::unexpected(system_text(path, errno));
}

tl::expected<void, std::string> FsScope::write_file(std::string_view path, std::span<const std::uint8_t> data,
                                                    Write mode) const {
  auto resolved = resolve_in_scope(root_, path);
  if (!resolved) return tl::unexpected(std::move(resolved).error());
  if (between_check_and_open_) between_check_and_open_();
  // The root is a folder and has no name to open below it, so it is refused before open_parent,
  // which needs one.
  if (resolved->below.empty()) return tl::unexpected(system_text(path, EISDIR));
  auto parent = open_parent(*resolved, false);
  if (!parent) return tl::unexpected(system_text(path, parent.error()));
  // O_NONBLOCK: a FIFO planted under the name fails at once instead of
  // blocking the caller until a reader comes.
  // O_EXCL fails on any existing name, a symlink too (never followed).
  const int how = mode == Write::CreateNew ? O_EXCL : O_TRUNC;
  Fd file(::openat(parent->dir.get(), parent->name.c_str(),
                   O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file.ok()) {
    if (errno == EEXIST) return tl::unexpected(file_exists_text(path));
    return tl::unexpected(system_text(path, errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return tl::unexpected(system_text(path, errno));
  // A FIFO that already has a reader, or a device, can still open successfully, so the type is
  // checked on the open descriptor before any byte is written.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(system_text(path, EINVAL));
  std::size_t written = 0;
  while (written < data.size()) {
    // write may accept only part of the data: if 4 of 10 bytes go through, the next round starts
    // at offset 4 with 6 left. Empty data skips the loop and leaves an empty file.
    const ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(system_text(path, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace varrowick::desktop
