#pragma once
// Crash-safe replacement of small files: the new content goes to a temporary
// file in the same folder, is synced, and is renamed over the old name, so a
// reader sees either the old file or the whole new one, never a torn mix.
// The temporary file is created with its final mode, so a private file is
// never readable by others, not even for a moment.
//
// Blocking calls; run them where blocking file I/O is allowed.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "core/error.hpp"

namespace varrowick {

// Writes `content` to `path` atomically. `mode` is the file's mode (reduced by
// the process's creation mask, except that 0600 is also forced explicitly).
// The containing folder must exist. Errors are `error::Io`.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                 mode_t mode = 0666);

// Syncs a folder so that renames and creations inside it are durable.
[[nodiscard]] Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace varrowick
