#pragma once
// The page's file commands: open_file, open_file_folder, save_file_as,
// quick_file_info, folder_recursive_size, get_file_media_type,
// get_file_thumbnail and read_cached_thumbnail. Asynchronous desktop
// commands; their file work (desktop/commands/file_ops.hpp) and thumbnails
// (desktop/commands/thumbnails.hpp) run on the service's blocking pool, the
// opener (desktop/platform/file_opener.hpp) there too.
//
// `open_file` hands no desktop entry and no program to the opener (a peer
// may have sent it); such a file can still be shown in its folder.
//
// Error texts the page shows as they stand:
//   no file:            File not found: <fileName>   (get_file_thumbnail: File not found)
//   no thumbnail:       Failed to generate thumbnail
//   cache name unknown: Thumbnail not found
//   cache read failed:  Failed to read thumbnail: <platform text>

#include <cstdint>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/platform/file_opener.hpp"
#include "service/commands/command.hpp"

namespace varrowick::desktop {

inline constexpr std::uint32_t DEFAULT_THUMBNAIL_SIZE = 600;

// Adds the commands above; `opener` must outlive the dispatcher.
void add_file_commands(Dispatcher& dispatcher, platform::FileOpener& opener);

// The hooks the desktop gives the service's commands: thumbnails for offers.
[[nodiscard]] commands::CommandHooks desktop_command_hooks();

}  // namespace varrowick::desktop
