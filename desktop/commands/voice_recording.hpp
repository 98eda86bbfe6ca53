#pragma once
// save_voice_recording {"base64Data": text, "fileName": text} -> the full
// path of a new file holding the decoded bytes.
//
// The data must be canonical standard Base64 ("=" padding where it belongs,
// no spare bits, nothing stripped: a "data:" head is refused). The file is
// "vrw_voice_" + six random letters or digits + "_" + fileName, created new
// (never over an existing file; a clash draws another random part), mode
// 0600, in a folder of the temporary directory that only this user may
// enter ("varrowick-voice-<uid>", mode 0700, created on first use and
// refused when someone else made it or opened it up). fileName must be one
// plain name: no "/", no NUL, no "..", and short enough that the whole name
// fits the file system's 255 bytes. The file stays after the call.
//
// Failures (nothing of the call is left behind):
//   "Failed to decode base64: <what is wrong and where>"
//   "Failed to create temp file: <system error or refused name, naming it>"
//   "Failed to write voice data: <system error>"
// Plain blocking file calls: the command runs them on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/commands/dispatcher.hpp"

namespace varrowick::desktop {

inline constexpr std::string_view VOICE_FILE_PREFIX = "vrw_voice_";
// The longest fileName: 255 bytes less "vrw_voice_", six random characters and "_".
inline constexpr std::size_t VOICE_FILE_NAME_MAX = 255 - VOICE_FILE_PREFIX.size() - 7;

// The private folder's place under `temp_dir`.
[[nodiscard]] std::filesystem::path voice_folder(const std::filesystem::path& temp_dir);

[[nodiscard]] commands::CommandResult save_voice_recording(std::string_view base64_data, std::string_view file_name,
                                                           const std::filesystem::path& temp_dir);

// Adds the command; files go under `temp_dir` (empty: the system's
// temporary directory, $TMPDIR or /tmp, looked up at each call).
void add_save_voice_recording(Dispatcher& dispatcher, std::filesystem::path temp_dir = {});

}  // namespace varrowick::desktop
