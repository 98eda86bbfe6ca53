#pragma once
// The file work behind the page's file commands, as plain functions without
// Qt: finding a transferred file on this device, the extension tests, quick
// metadata, folder sizes, copies for "save as" and the checks that keep a
// peer's file from being launched. Blocking file-system calls: the commands
// run them on the service's blocking pool.
//
// A transferred file's `fileName` is chosen by the peer, so it is cut to its
// last normal component before it is joined to the receive folder.
// Failures are the platform's text for the failure: its description and the
// error number, "No such file or directory (os error 2)".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "service/commands/command.hpp"

namespace varrowick::desktop::files {

namespace fs = std::filesystem;

template <class T>
using FileResult = tl::expected<T, std::string>;

// "<description> (os error <n>)".
[[nodiscard]] std::string platform_error_text(const std::error_code& code);

// Whether the text, lower-cased, ends with a dot and one of `extensions`
// (given in lower case). "photo.JPG" and ".png" match, "png" does not.
[[nodiscard]] bool has_ext(std::string_view text, std::initializer_list<std::string_view> extensions);
[[nodiscard]] bool is_image_file(std::string_view file_name);
[[nodiscard]] bool is_video_file(std::string_view file_name);
[[nodiscard]] bool is_image_extension(std::string_view path);

// "image", "video" or null.
[[nodiscard]] commands::CommandValue media_type(std::string_view file_name);

// Exists, links followed.
[[nodiscard]] bool path_exists(const fs::path& path);

// The saved path, else the source path, else the receive folder joined with
// the last normal component of `file_name`: the first that exists.
[[nodiscard]] std::optional<fs::path> resolve_transferred_file(const fs::path& receive_dir, std::string_view file_name,
                                                               const std::optional<std::string>& source_path,
                                                               const std::optional<std::string>& saved_path);

// Why `path` must not be handed to the system opener, if it must not: a
// desktop entry or a program (execute bits, an ELF or PE header, a "#!"
// script, or a name the desktop runs: .desktop, .exe, .msi, .bat, .cmd,
// .com, .jar, .appimage). Such a file can still be shown in its folder.
[[nodiscard]] std::optional<std::string> launch_refusal(const fs::path& path);

// {name, size, is_dir}, links followed; "unknown" for a path without a
// UTF-8 last component.
[[nodiscard]] FileResult<commands::CommandValue> quick_file_info(const fs::path& path);

// Bytes of the regular files in the tree (links, devices and the like add
// 0, unreadable parts are skipped), saturating at 2^64 - 1.
// "not a directory: <path>" when `path` is no folder.
[[nodiscard]] FileResult<std::uint64_t> folder_recursive_size(const fs::path& path);

// Tries of "<name> (n)" before the UUID suffix.
inline constexpr std::uint32_t DEDUP_MAX_TRIES = 10000;

// A free name beside an existing `dest`: "<name> (1)", "<name> (2)", ... up to
// `max_tries`, then "<name> (<uuid>)", checked too. Never the existing folder.
[[nodiscard]] FileResult<fs::path> dedup_dir_target(const fs::path& dest, std::uint32_t max_tries = DEDUP_MAX_TRIES);

// Copies a folder tree; a link to a file arrives as a regular file. The
// first failure ends it; what was copied stays.
[[nodiscard]] FileResult<void> copy_dir_recursive(const fs::path& source, const fs::path& target);

// Copies `source` (file or folder) to `dest` as "save as" does: a folder
// onto an existing path goes beside it under a free name, a file replaces
// what is there. The path written.
[[nodiscard]] FileResult<fs::path> save_copy(const fs::path& source, const fs::path& dest);

// A cache name the thumbnail cache may look up: not empty, not absolute, no
// path separator and no ".." component.
[[nodiscard]] bool is_plain_cache_name(std::string_view name);

// `length` letters and digits, each equally likely, for names made unique
// by exclusive creation.
[[nodiscard]] std::string random_name_part(std::size_t length);

// The whole file, or the platform's text.
[[nodiscard]] FileResult<std::string> read_whole_file(const fs::path& path);

}  // namespace varrowick::desktop::files
