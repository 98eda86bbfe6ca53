#include "desktop/commands/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/file_name.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace varrowick::desktop::files {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t walk(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_regular_file(status)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total = saturating_add(total, size);
    } else if (fs::is_directory(status)) {
      total = saturating_add(total, walk(it->path()));
    }
  }
  return total;
}

// The first bytes of a file; empty when it cannot be read.
std::string head_of(const fs::path& path, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out(count, '\0');
  const ssize_t got = ::read(fd, out.data(), count);
  ::close(fd);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

// The last component, trailing separators ignored; empty for "/" or "".
std::string last_component(const fs::path& path) {
  fs::path trimmed = path;
  while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
  return trimmed.has_relative_path() ? trimmed.filename().string() : std::string();
}

std::string errno_text() { return platform_error_text({errno, std::generic_category()}); }

}  // namespace

std::string platform_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

bool has_ext(std::string_view text, std::initializer_list<std::string_view> extensions) {
  const std::string name = lower(text);
  return std::any_of(extensions.begin(), extensions.end(), [&name](std::string_view ext) {
    return name.size() > ext.size() && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.';
  });
}

bool is_image_file(std::string_view file_name) {
  return has_ext(file_name, {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "heic", "heif", "tiff", "tif"});
}

bool is_video_file(std::string_view file_name) { return commands::is_video_file(file_name); }

bool is_image_extension(std::string_view path) { return has_ext(path, {"png", "jpg", "jpeg", "webp", "gif", "bmp"}); }

commands::CommandValue media_type(std::string_view file_name) {
  if (is_image_file(file_name)) return "image";
  if (is_video_file(file_name)) return "video";
  return nullptr;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

std::optional<fs::path> resolve_transferred_file(const fs::path& receive_dir, std::string_view file_name,
                                                 const std::optional<std::string>& source_path,
                                                 const std::optional<std::string>& saved_path) {
  if (saved_path && !saved_path->empty() && path_exists(*saved_path)) return fs::path(*saved_path);
  if (source_path && !source_path->empty() && path_exists(*source_path)) return fs::path(*source_path);
  // A peer chose the name: only its last normal component joins the folder.
  if (auto plain = plain_file_name(file_name)) {
    fs::path candidate = receive_dir / *plain;
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> launch_refusal(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || fs::is_directory(status)) return std::nullopt;
  const std::string name = utf8::lossy(path.filename().native());
  const auto refuse = [&name](std::string_view what) {
    return fmt::format("Not opening {}: it is {}; show it in its folder instead", name, what);
  };
  if (has_ext(name, {"desktop"})) return refuse("a desktop entry");
  if (has_ext(name, {"exe", "msi", "bat", "cmd", "com", "jar", "appimage"})) return refuse("a program");
  constexpr auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & exec_bits) != fs::perms::none) return refuse("executable");
  const std::string head = head_of(path, 4);
  if (head.starts_with("\x7f"
                       "ELF") ||
      head.starts_with("MZ") || head.starts_with("#!")) {
    return refuse("a program");
  }
  return std::nullopt;
}

FileResult<commands::CommandValue> quick_file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(errno_text());
  const std::string last = last_component(path);
  std::string name = "unknown";
  if (!last.empty() && utf8::lossy(last) == last) name = last;
  commands::CommandValue out;
  out["name"] = name;
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  out["is_dir"] = S_ISDIR(st.st_mode);
  return out;
}

FileResult<std::uint64_t> folder_recursive_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(path, ec))) return tl::unexpected("not a directory: " + utf8::lossy(path.native()));
  return walk(path);
}

FileResult<fs::path> dedup_dir_target(const fs::path& dest, std::uint32_t max_tries) {
  fs::path trimmed = dest;
  while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
  fs::path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";
  std::string base = last_component(dest);
  if (base.empty()) base = "folder";
  const auto free_name = [&](const std::string& suffix) -> std::optional<fs::path> {
    fs::path candidate = parent / (base + " (" + suffix + ")");
    // Free only when nothing, not even a dangling link, is there.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    return std::nullopt;
  };
  for (std::uint32_t n = 1; n <= max_tries; ++n) {
    if (auto candidate = free_name(std::to_string(n))) return *candidate;
  }
  if (auto candidate = free_name(Uuid::new_v4().to_simple())) return *candidate;
  return tl::unexpected(fmt::format("No free folder name beside {}", utf8::lossy(dest.native())));
}

FileResult<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return tl::unexpected(platform_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return tl::unexpected(platform_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return tl::unexpected(platform_error_text(ec));
    const fs::path to = target / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(it->path(), to); !copied) return copied;
      continue;
    }
    // Follows a link: a link to a file arrives as a regular file.
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
    if (ec) return tl::unexpected(platform_error_text(ec));
  }
  if (ec) return tl::unexpected(platform_error_text(ec));
  return {};
}

FileResult<fs::path> save_copy(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  const bool is_dir = fs::is_directory(fs::status(source, ec));
  fs::path target = dest;
  if (is_dir && fs::exists(fs::symlink_status(dest, ec))) {
    auto free = dedup_dir_target(dest);
    if (!free) return tl::unexpected(free.error());
    target = *free;
  }
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return tl::unexpected(platform_error_text(ec));
  }
  if (is_dir) {
    if (auto copied = copy_dir_recursive(source, target); !copied) return tl::unexpected(copied.error());
    return target;
  }
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return tl::unexpected(platform_error_text(ec));
  return target;
}

bool is_plain_cache_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return name != ".." && name != ".";
}

std::string random_name_part(std::size_t length) {
  static constexpr std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    std::uint8_t bytes[16];
    random_bytes(bytes, sizeof bytes);
    for (const std::uint8_t byte : bytes) {
      // 248 = 4 * 62: no character is more likely than another.
      if (byte < 248 && out.size() < length) out.push_back(chars[byte % chars.size()]);
    }
  }
  return out;
}

FileResult<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(errno_text());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(errno_text());
  return bytes;
}

}  // namespace varrowick::desktop::files
