/*
 * Brings up the program's logging and offers a way to wait for the file output at exit.
 * init_logging clears old files, opens the rolling file, then sets the level and registers the
 * console and file sinks. It also keeps a shared pointer to the file sink, guarded by a mutex,
 * which flush_logging later reads to drain the queue. The environment readers fall back to
 * defaults instead of failing.
 */
#include "desktop/logging/log_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/logging/log_sinks.hpp"

namespace varrowick::desktop::logging {

namespace {

namespace fs = std::filesystem;

// Guards the shared pointer returned by file_sink(), not the sink itself, which has its own
// locking.
std::mutex& file_sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The process's file sink; never destroyed, like the loggers that hold it.
std::shared_ptr<FileSink>& file_sink() {
  static auto* sink = new std::shared_ptr<FileSink>();
  return *sink;
}

// Steps over one whole sequence at a time; a length of 0 marks bytes that are not valid UTF-8.
// Empty text passes.
bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8::sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// The cast is needed because system_clock may tick more coarsely than the nanoseconds of st_mtim.
std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

void remove_old_logs(const fs::path& log_dir, std::chrono::system_clock::time_point now, std::FILE* report) {
  const auto cutoff = now - OLD_LOG_AGE;
  // The trailing dot keeps the live log file, which has no suffix, out of the sweep whatever its
  // age.
  const std::string prefix = fmt::format("{}.", LOG_FILE_NAME);
  std::error_code ec;
  fs::directory_iterator entries(log_dir, ec);
  if (ec) return;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!is_utf8(name) || !name.starts_with(prefix)) continue;
    struct stat st {};
    // lstat and unlink both act on a symbolic link itself, so its target is neither judged nor
    // deleted. A directory with a matching name stays, as unlink refuses it.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (modified(st) >= cutoff) continue;
    if (::unlink(path.c_str()) == 0) std::fprintf(report, "Cleaned up old log file: %s\n", path.c_str());
  }
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string name;
  for (const char c : text) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto first = name.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  // Trims blanks and tabs only: for " Warn\t" first is 1 and the last match 4, so 4 characters
  // remain, "warn". Text with nothing but blanks has already returned none, so neither search can
  // fail here.
  name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
  if (name == "trace") return spdlog::level::trace;
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "warn" || name == "warning") return spdlog::level::warn;
  if (name == "error" || name == "err") return spdlog::level::err;
  if (name == "critical") return spdlog::level::critical;
  if (name == "off") return spdlog::level::off;
  return std::nullopt;
}

spdlog::level::level_enum level_from_environment() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (value == nullptr) return spdlog::level::info;
  return parse_level(value).value_or(spdlog::level::info);
}

bool console_colours_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

tl::expected<void, std::string> init_logging(const fs::path& log_dir) {
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  // Deletions go to stderr because the sinks are not registered until further down.
  remove_old_logs(log_dir, std::chrono::system_clock::now(), stderr);
  auto file = RollingFile::open(log_dir);
  if (!file) return tl::unexpected(fmt::format("Failed to create log file appender: {}", file.error()));

  auto sink = std::make_shared<FileSink>(std::move(*file));
  {
    // Stored only after the file has opened, so flush_logging finds a null pointer, and does
    // nothing, if set-up failed.
    std::lock_guard lock(file_sink_mutex());
    file_sink() = sink;
  }
  log::set_level(level_from_environment());
  log::add_sink(std::make_shared<ConsoleSink>(stdout, console_colours_from_environment()));
  log::add_sink(sink);
  // Only for display: if no absolute path can be formed, the folder is logged as given.
  const fs::path shown = fs::absolute(log_dir, ec);
  log::get("varrowick_desktop_lib")
      ->info("Logging initialised — dir: {}, max_size: {}MB, max_files: {}", (ec ? log_dir : shown).string(),
             MAX_FILE_BYTES / (1024 * 1024), MAX_ROTATED);
  return {};
}

void flush_logging() {
  // The pointer is copied under the lock and drained outside it, so a slow disk does not keep the
  // mutex held.
  std::shared_ptr<FileSink> sink;
  {
    std::lock_guard lock(file_sink_mutex());
    sink = file_sink();
  }
  if (sink) sink->drain();
}

}  // namespace varrowick::desktop::logging
