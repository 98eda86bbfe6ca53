#pragma once
// Plain helpers behind the library's favorites
// (service/library/favorites.cpp): the preview text of a message and the naming and
// copying of a favorite's file into the favorites folder.
//
// A favorited "file" message keeps a copy of the file this device holds for
// it: for a received message the file this device saved (the saved path the
// receive recorded when it completed), for a sent one its source. A path a
// peer wrote into its payload is never opened. A favorited folder message,
// like a local file or folder favorited by path, keeps the path where the
// folder is (it is not copied, and removing the favorite leaves it).
//
// Blocking file calls; callable from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varrowick::api {

// remove_favorite and check_favorites_file_status look at this many favorites.
inline constexpr std::uint32_t FAVORITE_SCAN_LIMIT = 1000;
// Numbered names tried for a copy before a UUID is appended.
inline constexpr int FAVORITE_COPY_NUMBERS = 999;
// Name of a copy whose message gave no usable file name.
inline constexpr std::string_view FAVORITE_UNKNOWN_NAME = "unknown";

// The favorites' preview of a message: the first 100 characters of "text"
// for "text" and "voice", "file_name" for "file", "image" and "screenshot";
// none for other types, payloads that are not JSON and missing fields.
[[nodiscard]] std::optional<std::string> extract_content_preview(std::string_view msg_type,
                                                                 std::string_view payload_json);

// The first free name for `file_name` in `dir`: the name itself, else
// stem_1.ext ... stem_999.ext (stem_N without an extension), else the whole
// name + "_" + a new UUID.
[[nodiscard]] std::filesystem::path favorite_copy_destination(const std::filesystem::path& dir,
                                                              std::string_view file_name);

// Creates `dir` when missing and copies the regular file `source` into it
// under `favorite_copy_destination`; error::FileWriteFailed when the folder
// or the copy cannot be made (a partial copy is removed).
[[nodiscard]] Result<std::filesystem::path> copy_into_favorites(const std::filesystem::path& dir,
                                                                const std::filesystem::path& source,
                                                                std::string_view file_name);

}  // namespace varrowick::api
