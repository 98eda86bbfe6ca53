#include "core/storage.hpp"

#include <pwd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace varrowick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECEIVE_DIR_NAME = "Varrowick";

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value of a user-dirs assignment: a double-quoted text whose backslash
// escapes the next character, or a bare word.
std::string unquote(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < value.size()) {
      out.push_back(value[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_windows_reserved(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// A drive letter ("C:") at the start of a name: a Windows peer or volume
// would take what follows as a path on another drive.
bool has_drive_letter(std::string_view name) {
  return name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':';
}

// The format characters that only join what stands beside them into what
// the reader sees: the zero-width non-joiner and joiner (Persian and Indic
// words, emoji sequences such as a family) and the tag characters of
// subdivision flags. A name without them would read differently.
bool joins_visible_text(char32_t c) { return c == 0x200C || c == 0x200D || (c >= 0xE0020 && c <= 0xE007F); }

// Why one component of a peer's name breaks the name rule, or nothing.
// Every byte is part of a well-formed UTF-8 sequence and no character is a
// control character (C0, DEL, C1) or an invisible format character: such
// names would break log lines, file managers and the peers that read them
// back, or show the user another name than the one on disk. A component
// longer than MAX_NAME_COMPONENT_BYTES could not be stored with the suffixes
// a receive adds to it.
std::optional<std::string_view> component_fault(std::string_view component, storage::NameRules rules) {
  if (component == "..") return "contains '..' in";
  if (component.size() > storage::MAX_NAME_COMPONENT_BYTES) return "component too long in";
  for (std::size_t at = 0; at < component.size();) {
    const std::size_t length = utf8::sequence_length(component.substr(at));
    if (length == 0) return "invalid UTF-8 in";
    const char32_t c = utf8::decode(component.substr(at), length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "control character in";
    if (utf8::is_format_character(c) && !joins_visible_text(c)) return "invisible or bidirectional format character in";
    at += length;
  }
  if (has_drive_letter(component)) return "drive letter in";
  if (rules == storage::NameRules::Windows && component.find('\\') != std::string_view::npos) {
    return "backslash (not allowed on this file system) in";
  }
  if (component.back() == ' ' || component.back() == '.') return "trailing dot/space in component of";
  if (is_windows_reserved(component)) return "Windows-reserved name in";
  return std::nullopt;
}

// A peer's name as a reason quotes it: cut when long.
std::string quoted(std::string_view path) { return utf8::debug_quoted_prefix(path, MAX_QUOTED_NAME_BYTES); }

Result<void> check_path(std::string_view path, std::string_view prefix, storage::NameRules rules) {
  const auto reject = [prefix](std::string_view why) {
    return fail(error::FileWriteFailed{fmt::format("{}: {}", prefix, why)});
  };
  if (path.empty()) return reject("empty");
  if (path == ".") return reject("bare '.'");
  if (path.size() > MAX_NAME_PATH_BYTES) {
    return reject(fmt::format("longer than {} bytes: {}", MAX_NAME_PATH_BYTES, quoted(path)));
  }
  if (path.find('\0') != std::string_view::npos) return reject("contains NUL byte");
  if (path.front() == '/') return reject(fmt::format("absolute path {}", quoted(path)));

  bool has_real_component = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (const auto fault = component_fault(component, rules)) return reject(fmt::format("{} {}", *fault, quoted(path)));
    has_real_component = true;
  }
  if (!has_real_component) return reject(fmt::format("no real components in {}", quoted(path)));
  return {};
}

}  // namespace

namespace storage {

std::optional<fs::path> xdg_download_dir(const fs::path& user_dirs_file, const fs::path& home) {
  std::ifstream in(user_dirs_file);
  if (!in) return std::nullopt;
  constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view entry = trim(line);
    if (!entry.starts_with(KEY)) continue;
    const std::string value = unquote(trim(entry.substr(KEY.size())));
    const std::string_view v = value;
    if (v == "$HOME") {
      found = home;
    } else if (v.starts_with("$HOME/")) {
      found = home / fs::path(v.substr(6));
    } else if (v.starts_with("/")) {
      found = fs::path(v);
    }
  }
  return found;
}

UserFolders user_folders() {
  UserFolders folders;
  folders.home = home_dir();
  if (!folders.home) return folders;
  fs::path config_dir = *folders.home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') config_dir = xdg;
  folders.downloads = xdg_download_dir(config_dir / "user-dirs.dirs", *folders.home);
  if (!folders.downloads) folders.downloads = *folders.home / "Downloads";
  return folders;
}

NameRules name_rules_for_fs_type(std::uint64_t fs_type) {
  // Linux's magic numbers of the volumes whose names follow Windows rules:
  // FAT (msdos and vfat), exFAT, NTFS (ntfs and ntfs3), and SMB shares
  // (smbfs, cifs, smb3), whose server takes a backslash as a separator.
  constexpr std::uint64_t WINDOWS_NAMED[] = {0x4d44, 0x2011BAB0, 0x5346544e, 0x517B, 0xFF534D42, 0xFE534D42};
  for (const std::uint64_t magic : WINDOWS_NAMED) {
    if (fs_type == magic) return NameRules::Windows;
  }
  return NameRules::Posix;
}

NameRules name_rules_of(const fs::path& dir) {
  // A directory not made yet lands on the volume of its nearest ancestor.
  fs::path probe = dir;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec) && probe != probe.parent_path()) probe = probe.parent_path();
  if (probe.empty()) return NameRules::Posix;
#if defined(__linux__)
  struct statfs info {};
  if (::statfs(probe.c_str(), &info) != 0) return NameRules::Posix;
  return name_rules_for_fs_type(static_cast<std::uint64_t>(info.f_type));
#elif defined(__APPLE__)
  struct statfs info {};
  if (::statfs(probe.c_str(), &info) != 0) return NameRules::Posix;
  for (const char* kind : {"msdos", "exfat", "ntfs", "smbfs"}) {
    if (std::strcmp(info.f_fstypename, kind) == 0) return NameRules::Windows;
  }
  return NameRules::Posix;
#else
  return NameRules::Posix;
#endif
}

Result<void> validate_relative_path(std::string_view path, NameRules rules) {
  return check_path(path, "rejected relative path", rules);
}

Result<void> validate_file_name(std::string_view name, NameRules rules) {
  if (auto ok = check_path(name, "rejected file name", rules); !ok) return ok;
  if (name.find('/') != std::string_view::npos) {
    return fail(error::FileWriteFailed{fmt::format("rejected file name: more than one component in {}", quoted(name))});
  }
  return {};
}

}  // namespace storage

fs::path StorageConfig::default_receive_dir() { return default_receive_dir(storage::user_folders()); }

fs::path StorageConfig::default_receive_dir(const storage::UserFolders& folders) {
  if (folders.downloads) return *folders.downloads / RECEIVE_DIR_NAME;
  if (folders.home) return *folders.home / RECEIVE_DIR_NAME;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) current = ".";
  return current / RECEIVE_DIR_NAME;
}

Result<std::shared_ptr<StorageManager>> StorageManager::init(StorageConfig config) {
  return init(std::move(config), storage::user_folders());
}

Result<std::shared_ptr<StorageManager>> StorageManager::init(StorageConfig config,
                                                             const storage::UserFolders& folders) {
  if (config.receive_dir.empty() || !config.receive_dir.is_absolute()) {
    fs::path fallback = StorageConfig::default_receive_dir(folders);
    log::get("varrowick_core::storage")
        ->warn("Receive directory is not an absolute path, using the default: configured={} default={}",
               utf8::debug_quoted(config.receive_dir.native()), utf8::debug_quoted(fallback.native()));
    config.receive_dir = std::move(fallback);
  }
  std::error_code ec;
  fs::create_directories(config.receive_dir, ec);
  if (ec) return tl::unexpected(VarrowickError::io(ec, "create receive directory " + config.receive_dir.string()));
  return std::shared_ptr<StorageManager>(new StorageManager(std::move(config.data_dir), std::move(config.receive_dir)));
}

fs::path StorageManager::receive_dir() const {
  std::shared_lock lock(receive_dir_mutex_);
  return receive_dir_;
}

Result<void> StorageManager::set_receive_dir(const fs::path& dir) {
  if (dir.empty() || !dir.is_absolute()) {
    return tl::unexpected(VarrowickError::io(std::make_error_code(std::errc::invalid_argument),
                                             "receive directory must be an absolute path"));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(VarrowickError::io(ec, "create receive directory " + dir.string()));
  std::unique_lock lock(receive_dir_mutex_);
  receive_dir_ = dir;
  return {};
}

storage::NameRules StorageManager::name_rules_at(const fs::path& dir) const {
  NameRulesProbe probe;
  {
    std::lock_guard lock(probe_mutex_);
    probe = name_rules_probe_;
  }
  return probe ? probe(dir) : storage::name_rules_of(dir);
}

void StorageManager::set_name_rules_probe(NameRulesProbe probe) {
  std::lock_guard lock(probe_mutex_);
  name_rules_probe_ = std::move(probe);
}

fs::path StorageManager::manifest_path_for(const fs::path& partial_file) {
  // The last name, seen past trailing "/" and "." as the platform does.
  fs::path named = partial_file;
  while (named.has_relative_path() && (named.filename().empty() || named.filename() == ".")) {
    named = named.parent_path();
  }
  const fs::path name = named.has_relative_path() ? named.filename() : fs::path();
  if (name.empty() || name == "..") return partial_file / "file.downloading.manifest";
  // The name's bytes are kept as they are, even when they are not UTF-8, so
  // that two partial files never share one manifest.
  return named.parent_path() / fs::path(name.native() + ".manifest");
}

namespace storage {

std::string partial_name_for(std::string_view saved_name) {
  static constexpr std::string_view downloading = ".downloading";
  static constexpr std::string_view manifest = ".manifest";
  if (saved_name.size() + downloading.size() + manifest.size() <= NAME_MAX_BYTES) {
    return fmt::format("{}{}", saved_name, downloading);
  }
  // FNV-1a: fixed by its definition, so a restarted program finds the same
  // name again.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : saved_name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  const std::string tag = fmt::format("~{:016x}", hash);
  std::size_t keep = NAME_MAX_BYTES - tag.size() - downloading.size() - manifest.size();
  // Not inside a multi-byte character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(saved_name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}{}{}", saved_name.substr(0, keep), tag, downloading);
}

}  // namespace storage

}  // namespace varrowick
