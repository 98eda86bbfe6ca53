#pragma once
// Paths that a peer names, made and opened beneath a root directory without
// following a symbolic link.
//
// The files of a received folder lie in directories whose names come from
// the peer. Such a directory may be replaced by a link meanwhile (by another
// program, or another user of a shared folder); a path-based call such as
// `create_directories` or `open` follows it and writes wherever it points,
// and O_NOFOLLOW guards only the last component of a path. Here every
// component below the root is opened relative to the one before with
// O_NOFOLLOW | O_DIRECTORY (and made with `mkdirat` where it is missing and
// making is asked for), so the descriptor at the end names a directory that
// lies beneath the root, and whatever is then made, opened, renamed or
// removed relative to it with the `*at` calls and the entry's own name stays
// there. A link met on the way refuses the path. The root itself is the
// directory the user chose (the receive directory, a save-as directory) and
// is opened as named, links included.
//
// Every call is blocking file-system work.

#include <filesystem>

#include "core/error.hpp"
#include "core/fd_guard.hpp"

namespace varrowick::storage {

// The directory `dir`, which is `root` itself or lies lexically beneath it,
// opened for the `*at` calls (and for fsync). With `create`, the root (with
// its parents, as named) and every missing component below it are made,
// mode 0777 before the creation mask. Failures: `error::FileWriteFailed`
// when `dir` is not beneath `root` or a component below the root is a
// symbolic link or no directory ("refusing \"<dir>\": \"<component>\" is a
// symbolic link"); `error::Io` with the errno for every other failure (a
// missing component without `create`, EMFILE, EACCES, ...).
[[nodiscard]] Result<FdGuard> open_dir_beneath(const std::filesystem::path& root, const std::filesystem::path& dir,
                                               bool create);

// Removes the file `path`, which lies beneath `root`, without following a
// link on the way: false when it (or its directory) is not there. Refuses
// what `open_dir_beneath` refuses.
[[nodiscard]] Result<bool> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace varrowick::storage
