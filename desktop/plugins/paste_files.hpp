#pragma once
// Where pasted data is stored and under which name: the folder
// $APPDATA/paste/<local date YYYY-MM-DD>/, written through the file-system
// plug-in's scope (fs_scope.hpp), every candidate name written exclusively
// (createNew), so that no paste ever replaces an earlier file.
//
// The first name: a picture that brings no name of its own gets
// "paste_YYYYMMDD_HHMMSS." and the part of its type after the slash ("png"
// when that is empty); any other item keeps its own name, cleaned, or
// "pasted_file" when it has none. While a name is taken the next candidate
// is tried: <stem>_<HHMMSS><ext>, then <stem>_<HHMMSS>_2<ext>, _3, … up to
// PASTE_MAX_CANDIDATES names. The extension starts at the last dot, unless
// that dot is the name's first character. All dates and times are local,
// with zero-padded fields.
//
// A name that came with the clipboard is the sender's choice: it is cut to
// its last component (after the last "/" or "\"), loses control characters
// (C0, DEL, C1), is trimmed of spaces and capped at PASTE_NAME_MAX_BYTES of
// UTF-8 (the extension kept when it is short); nothing is left, ".", "..":
// "pasted_file".
//
// The page follows these rules when it stores a paste through the plug-in
// (mkdir with recursive, write_file with createNew, the next candidate while
// the answer is file_exists_text); `store_paste` is the same road on this
// side. Pure functions apart from `store_paste`, which blocks on small file
// calls.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "desktop/plugins/fs_scope.hpp"

namespace varrowick::desktop::paste {

inline constexpr std::size_t PASTE_NAME_MAX_BYTES = 200;
inline constexpr std::uint32_t PASTE_MAX_CANDIDATES = 1000;
inline constexpr std::string_view PASTE_FALLBACK_NAME = "pasted_file";
inline constexpr std::string_view PASTE_FOLDER = "paste";

// "2026-12-16".
[[nodiscard]] std::string day_folder(const std::tm& local);
// "paste_20261216_001500.png" for "image/png"; "png" for "image/" or a type
// without a slash.
[[nodiscard]] std::string image_name(const std::tm& local, std::string_view mime_type);
// The clipboard's name made safe as one file name (rules above).
[[nodiscard]] std::string clean_name(std::string_view name);
// Candidate `attempt` (0 is the name itself) for a cleaned name.
[[nodiscard]] std::string candidate(std::string_view name, const std::tm& local, std::uint32_t attempt);

// Creates $APPDATA/paste/<day>/ when missing and writes `data` under the
// first free candidate for clean_name(`name`); the path written, or the
// scope's failure text, or "no free name for a pasted file in <folder>".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> store_paste(const FsScope& scope, std::string_view name,
                                                                           const std::tm& local,
                                                                           std::span<const std::uint8_t> data);

}  // namespace varrowick::desktop::paste
