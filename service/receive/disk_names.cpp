/*
 * Derives the saved, partial and manifest names of received files from one another, and claims or
 * looks them up in a directory. An offered name is first reduced to a saved name, from which the
 * partial name and then the manifest name are built by adding suffixes; the reverse functions
 * strip one suffix at a time. That works only while saved names never end in those suffixes, so
 * new names have to pass through `single_file_saved_name`. The claim relies on the file system,
 * not on a lock, to settle races between receives.
 */
#include "service/receive/disk_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/manifest.hpp"
#include "core/storage.hpp"

namespace varrowick::api {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t NAME_ATTEMPTS = 9999;
// Only the last part of `MANIFEST_SUFFIX`: stripping it from "a.txt.downloading.manifest" leaves
// the partial name "a.txt.downloading", not the saved name.
constexpr std::string_view MANIFEST_EXTENSION = ".manifest";

// A partial file's name has exactly one ".downloading" and its manifest one
// ".manifest" more; a saved name never ends in either (see
// single_file_saved_name), so stripping one suffix gives the saved name back.
std::string strip_one(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

}  // namespace

std::string single_file_saved_name(std::string_view offered) {
  // Drops any directories: "docs/a.txt" gives "a.txt", and "docs/" gives an empty name, replaced
  // below.
  std::string name = fs::path(std::string(offered)).filename().string();
  if (name.empty() || name == "." || name == "..") name = "unknown";
  // A name that looks like this side's own partial or manifest files would
  // be taken for one on resume or by the clean-up of stale files.
  if (name.ends_with(PARTIAL_SUFFIX) || name.ends_with(MANIFEST_SUFFIX)) name += "_";
  return name;
}

// The number goes before the last extension only: "a.tar.gz" with 2 gives "a.tar (2).gz". A
// leading dot starts no extension, so ".profile" gives ".profile (2)".
std::string numbered_name(std::string_view name, std::uint32_t n) {
  const fs::path path(name);
  std::string stem = path.stem().string();
  std::string ext = path.extension().string();
  if (stem.empty()) {
    stem = std::string(name);
    ext.clear();
  }
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::string folder_root_name(std::string_view name, std::uint32_t n) {
  return n == 0 ? std::string(name) : fmt::format("{} ({})", name, n);
}

bool is_folder_root_name(std::string_view entry, std::string_view name) {
  if (entry == name) return true;
  // Four is the shortest numbering, " (1)".
  if (entry.size() < name.size() + 4 || entry.substr(0, name.size()) != name) return false;
  std::string_view rest = entry.substr(name.size());
  if (!rest.starts_with(" (") || !rest.ends_with(")")) return false;
  // Cuts " (" and ")": for "Docs (12)" the rest " (12)" has 5 characters, and the 2 from offset 2
  // are "12".
  rest = rest.substr(2, rest.size() - 3);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_partial_name(std::string_view name) { return name.ends_with(PARTIAL_SUFFIX); }

bool is_manifest_name(std::string_view name) { return name.ends_with(MANIFEST_SUFFIX); }

std::string partial_name_of_manifest(std::string_view manifest_name) {
  return strip_one(manifest_name, MANIFEST_EXTENSION);
}

std::string resumed_saved_name(std::string_view header_name, std::string_view partial_name) {
  return storage::partial_name_for(header_name) == partial_name ? std::string(header_name)
                                                                : strip_one(partial_name, PARTIAL_SUFFIX);
}

std::string own_manifest_name(std::string_view offered) {
  return storage::partial_name_for(single_file_saved_name(offered)) + std::string(MANIFEST_EXTENSION);
}

RecvFileNames child_file_names(const fs::path& folder_root, std::string_view relative_path) {
  fs::path offered = folder_root / fs::path(relative_path);
  // A path ending in a slash has no last component; its parent is the same path without the slash.
  if (!offered.has_filename()) offered = offered.parent_path();
  RecvFileNames names;
  names.saved_name = single_file_saved_name(offered.filename().string());
  names.final_path = offered.parent_path() / names.saved_name;
  names.partial_path = offered.parent_path() / storage::partial_name_for(names.saved_name);
  names.manifest_path = StorageManager::manifest_path_for(names.partial_path);
  return names;
}

DownloadingPath downloading_file_path_in(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto try_claim = [&](const std::string& candidate) {
    std::error_code exists_ec;
    // An error counts as taken, since the name can't be shown to be free.
    if (fs::exists(dir / candidate, exists_ec) || exists_ec) return false;
    const fs::path partial = dir / storage::partial_name_for(candidate);
    // `O_EXCL` makes creating the file the claim itself: of two receives trying the same name, one
    // succeeds and the other moves on to the next candidate.
    const int fd = ::open(partial.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  const std::string first(name);
  if (try_claim(first)) return {dir / storage::partial_name_for(first), first};
  for (std::uint32_t n = 1; n <= NAME_ATTEMPTS; ++n) {
    std::string candidate = numbered_name(name, n);
    // Braced initialisers run left to right, so the path is built before `candidate` is moved
    // from.
    if (try_claim(candidate)) return {dir / storage::partial_name_for(candidate), std::move(candidate)};
  }
  return {dir / storage::partial_name_for(first), first};
}

std::uint64_t bytes_held_for(const fs::path& dir, std::string_view task_id, std::uint64_t size) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_manifest_name(name)) continue;
    auto header = ChunkManifest::read_header(it->path());
    // The size must match as well as the task id, or a manifest for different content would count
    // as progress.
    if (!header || header->task_id != task_id || header->file_size != size) continue;
    // The space its partial file takes already: the chunks still to come
    // are written over it or beside it.
    struct stat st {};
    // The first matching manifest decides: with no regular partial file beside it, nothing is
    // held.
    if (::stat((dir / partial_name_of_manifest(name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // Counts allocated 512-byte blocks, not the file's length, which may include holes: 2048
    // blocks are 1 MiB even in a file 10 MiB long. Allocation can also exceed the content, hence
    // the cap at `size`.
    return std::min<std::uint64_t>(size, static_cast<std::uint64_t>(st.st_blocks) * 512);
  }
  return 0;
}

}  // namespace varrowick::api
