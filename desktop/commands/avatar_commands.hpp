#pragma once
// The picture of a custom avatar, kept as one file "custom_avatar.png" in
// the folder "avatars" of the shell's application-data folder (not the
// service's data directory). `save_custom_avatar` writes the decoded bytes
// as given (nothing checks that they are a PNG) and answers the bare file
// name; `load_custom_avatar` answers a file of that folder in Base64.
//
// Base64 both ways is the standard alphabet with "=" padding and no "data:"
// prefix. Decoding is strict and canonical: the padding must be there and
// the bits left over in the last character must be zero, so every picture
// has exactly one text.
//
// Texts: "Invalid base64: <what is wrong>"; "Avatar not found: <why>" for
// a name that is not one plain file name (nothing is read) and for a file
// that cannot be read; the system's error text alone when the folder cannot
// be made or the file cannot be written. The bodies run on the service's
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "desktop/commands/dispatcher.hpp"

namespace varrowick::desktop {

inline constexpr std::string_view CUSTOM_AVATAR_FILE = "custom_avatar.png";

[[nodiscard]] commands::CommandResult save_custom_avatar(const std::filesystem::path& app_data,
                                                         std::string_view base64_data);
[[nodiscard]] commands::CommandResult load_custom_avatar(const std::filesystem::path& app_data,
                                                         std::string_view filename);

// Adds "save_custom_avatar" and "load_custom_avatar" to the table.
void add_avatar_commands(Dispatcher& dispatcher, std::filesystem::path app_data);

}  // namespace varrowick::desktop
