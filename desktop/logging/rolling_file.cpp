/*
 * Appends log text to one file and moves it aside when it is full or the local day changes. open
 * creates the file and picks up its present size; write checks both limits before each text and
 * calls rotate when one is met. There is no locking here, so calls to write must come from one
 * thread at a time.
 */
#include "desktop/logging/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace varrowick::desktop::logging {

namespace {

// O_APPEND puts each write at the file's end, and O_CLOEXEC keeps the descriptor out of programs
// the process starts.
int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::filesystem::path numbered(const std::filesystem::path& dir, int n) {
  return dir / fmt::format("{}.{}", LOG_FILE_NAME, n);
}

}  // namespace

// Packs the date into one number to compare, so 15 December 2026 gives 20261215; tm counts years
// from 1900 and months from 0.
int local_day(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

tl::expected<std::unique_ptr<RollingFile>, std::string> RollingFile::open(std::filesystem::path dir, Clock clock,
                                                                          std::uint64_t max_bytes) {
  const auto path = dir / LOG_FILE_NAME;
  const int fd = open_for_append(path);
  if (fd < 0) return tl::unexpected(fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
  struct stat st {};
  // Counting what an earlier run left makes the size limit hold across restarts; if fstat fails,
  // counting starts at 0.
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::unique_ptr<RollingFile>(new RollingFile(std::move(dir), std::move(clock), max_bytes, fd, size));
}

RollingFile::RollingFile(std::filesystem::path dir, Clock clock, std::uint64_t max_bytes, int fd, std::uint64_t size)
    : dir_(std::move(dir)), clock_(std::move(clock)), max_bytes_(max_bytes), fd_(fd), size_(size) {}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RollingFile::rotate() {
  std::error_code ec;
  std::filesystem::remove(numbered(dir_, MAX_ROTATED), ec);
  // Goes from the highest number down so that no rename overwrites a file not yet moved: with a
  // maximum of 3, ".2" becomes ".3" before ".1" becomes ".2". Missing numbers only set ec, which
  // is ignored.
  for (int n = MAX_ROTATED - 1; n >= 1; --n) std::filesystem::rename(numbered(dir_, n), numbered(dir_, n + 1), ec);
  std::filesystem::rename(current_path(), numbered(dir_, 1), ec);
  // Until the new file is open the old descriptor (now ".1") keeps taking
  // lines, so a failed open loses nothing.
  // The size starts again either way, so a failing open is retried after
  // another full file rather than on every line.
  size_ = 0;
  const int fresh = open_for_append(current_path());
  if (fresh < 0) return;
  ::close(fd_);
  fd_ = fresh;
}

void RollingFile::write(std::string_view text) {
  const int day = local_day(clock_());
  // Tested before writing, so a text is not split between files and the last one may carry the
  // file past max_bytes_. last_day_ is empty until the first write, which can therefore rotate
  // only for size.
  if (size_ >= max_bytes_ || (last_day_ && *last_day_ != day)) rotate();
  last_day_ = day;
  // write may accept only part of the text; the loop continues with the rest, retries after a
  // signal and gives up on other errors.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_ += static_cast<std::uint64_t>(n);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace varrowick::desktop::logging
