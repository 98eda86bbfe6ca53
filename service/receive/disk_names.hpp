#pragma once
// The names a receive gives its files on disk. A received file is saved
// under `single_file_saved_name` of its offered name (a folder child under
// that of its path's last component, in its folder's root); until it is
// complete its bytes are in the partial file "<saved name>.downloading"
// (`storage::partial_name_for`) beside its chunk manifest
// "<partial>.manifest"; a name taken already is numbered, "name (n).ext"
// for a file and "name (n)" for a folder's root. No saved name ends like a
// partial file or a manifest, so no file of one receive is ever taken for
// another's partial file, and the clean-up of stale files never takes a
// saved file for one.
//
// The functions above the line are pure; those below it look at or claim
// names in a directory and block.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varrowick::api {

inline constexpr std::string_view PARTIAL_SUFFIX = ".downloading";
inline constexpr std::string_view MANIFEST_SUFFIX = ".downloading.manifest";

// The name a received file is saved under, a single file or a folder
// child alike: the last component of the offered name, with "_" added when
// it would end like a partial file (".downloading") or its manifest, so no
// saved name is ever another file's partial file.
[[nodiscard]] std::string single_file_saved_name(std::string_view offered);

// "name (n).ext" style candidate n of `name` (n >= 1).
[[nodiscard]] std::string numbered_name(std::string_view name, std::uint32_t n);

// Candidate n of a folder's root named `name`: the name itself for 0, else
// "name (n)".
[[nodiscard]] std::string folder_root_name(std::string_view name, std::uint32_t n);
// Whether `entry` is a candidate of `folder_root_name` for `name`: the name
// itself or "name (n)" for a number n.
[[nodiscard]] bool is_folder_root_name(std::string_view entry, std::string_view name);

// Whether `name` is a partial file's, or a chunk manifest's.
[[nodiscard]] bool is_partial_name(std::string_view name);
[[nodiscard]] bool is_manifest_name(std::string_view name);
// The partial file's name beside the manifest `manifest_name`.
[[nodiscard]] std::string partial_name_of_manifest(std::string_view manifest_name);
// The saved name of a receive that resumes the partial file `partial_name`
// whose manifest names `header_name`: that name, unless the partial file's
// name is not the one it gives (a long name's partial file is a shortened
// one, while the header keeps the saved name whole); then the partial file's
// name without ".downloading".
[[nodiscard]] std::string resumed_saved_name(std::string_view header_name, std::string_view partial_name);
// The manifest a single file offered as `offered` has under its own name.
[[nodiscard]] std::string own_manifest_name(std::string_view offered);

// The files of one received file.
struct RecvFileNames {
  std::string saved_name;
  std::filesystem::path partial_path;
  std::filesystem::path final_path;
  std::filesystem::path manifest_path;
};
// The names of the folder child at `relative_path` (already checked by the
// name rules) of the folder whose root is `folder_root`. A child is named
// as a single file is, so no child's partial file is the final file of a
// sibling ("f" and "f.downloading").
[[nodiscard]] RecvFileNames child_file_names(const std::filesystem::path& folder_root, std::string_view relative_path);

// ---------------------------------------------------------------------------

struct DownloadingPath {
  std::filesystem::path partial_path;
  std::string saved_name;
};
// Claims a free name in `dir` (made first when missing) by creating its
// empty partial file: `name`, else its numbered candidates in turn, a name
// free when neither it nor its partial file is there. Blocking.
[[nodiscard]] DownloadingPath downloading_file_path_in(const std::filesystem::path& dir, std::string_view name);

// The bytes a receive of task `task_id` (a file of `size` bytes) already
// holds in `dir`: the space taken by the partial file beside the manifest
// there that names the task with that size (at most `size`), 0 when there
// is none. A resume needs room only for the rest. Blocking.
[[nodiscard]] std::uint64_t bytes_held_for(const std::filesystem::path& dir, std::string_view task_id,
                                           std::uint64_t size);

}  // namespace varrowick::api
