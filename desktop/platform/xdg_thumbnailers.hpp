#pragma once
// The desktop's external thumbnailers (the freedesktop thumbnailer entries):
// "*.thumbnailer" files in the "thumbnailers" folder of each XDG data folder
// ($XDG_DATA_HOME first, then $XDG_DATA_DIRS), each naming MIME types and a
// command line:
//
//   [Thumbnailer Entry]
//   TryExec=evince-thumbnailer
//   Exec=evince-thumbnailer -s %s %u %o
//   MimeType=application/pdf;application/x-bzpdf;
//
// %i is the input path, %u its file:// address, %o the output picture, %s the
// size in pixels, %% a percent sign. A file's entry is the first, in folder
// order and by file name within a folder, that lists the file's MIME type or
// one it inherits from (QMimeDatabase). The program is started directly,
// never through a shell, in its own process group so that a kill reaches
// whatever it started.
//
// Blocking; any thread (QProcess is waited on without an event loop).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varrowick::desktop::platform {

inline constexpr std::chrono::milliseconds THUMBNAILER_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds THUMBNAILER_POLL{50};

struct ThumbnailerEntry {
  std::filesystem::path file;
  std::string exec;
  std::string try_exec;
  std::vector<std::string> mime_types;
};

// None when the text has no [Thumbnailer Entry] group with an Exec line.
[[nodiscard]] std::optional<ThumbnailerEntry> parse_thumbnailer_entry(std::string_view text);

// The "thumbnailers" folders, in precedence order: $XDG_DATA_HOME (else
// ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share).
[[nodiscard]] std::vector<std::filesystem::path> thumbnailer_dirs();

// The entry for `file` whose program can be found, or none.
[[nodiscard]] std::optional<ThumbnailerEntry> find_thumbnailer(const std::filesystem::path& file);

// The argument list of `exec` with its field codes filled in; none for a
// malformed line (an open quote, an unknown field code).
[[nodiscard]] std::optional<std::vector<std::string>> expand_thumbnailer_exec(std::string_view exec,
                                                                              const std::filesystem::path& input,
                                                                              const std::filesystem::path& output,
                                                                              std::uint32_t size);

// Runs `argv` with its output discarded, polling every `poll`; past
// `timeout` it kills the whole process group. True for a normal exit with
// code 0.
[[nodiscard]] bool run_thumbnailer(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout = THUMBNAILER_TIMEOUT,
                                   std::chrono::milliseconds poll = THUMBNAILER_POLL);

// The external thumbnail of `file`: a private new folder ".tmp" + six
// letters and digits under the system's temporary folder, the entry's
// program writing "thumbnail.png" in it, then `encode` of the first file
// found there. The folder is removed on every way out. None when no entry
// fits, the program fails or times out, or it wrote nothing.
[[nodiscard]] std::optional<std::string> external_thumbnail(
    const std::filesystem::path& file, std::uint32_t size,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& encode);

}  // namespace varrowick::desktop::platform
