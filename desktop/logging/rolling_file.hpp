#pragma once
// The log file: "varrowick.log" in the log folder, written by appending.
// A new file starts before a write when the current one has reached
// MAX_FILE_BYTES, or when the local calendar day of the write differs from
// that of the previous write (the first write after opening never starts
// one for the day). On a rotation "varrowick.log.10" is deleted, each
// numbered file moves up by one and the current file becomes
// "varrowick.log.1", so at most MAX_ROTATED files exist beside the current
// one, ".1" the newest.
//
// One writer at a time (the log writer thread); the clock is injectable so
// tests can move the day.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varrowick::desktop::logging {

inline constexpr std::string_view LOG_FILE_NAME = "varrowick.log";
inline constexpr std::uint64_t MAX_FILE_BYTES = 20'971'520;  // 20 MiB
inline constexpr int MAX_ROTATED = 10;

class RollingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (creating it when missing) the current file in `dir`, which must
  // exist. The error is the system's text.
  [[nodiscard]] static tl::expected<std::unique_ptr<RollingFile>, std::string> open(
      std::filesystem::path dir, Clock clock = std::chrono::system_clock::now,
      std::uint64_t max_bytes = MAX_FILE_BYTES);

  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;
  ~RollingFile();

  // Appends `text` whole, rotating first when due. Write failures are
  // swallowed: the log has nowhere to report them.
  void write(std::string_view text);

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::filesystem::path current_path() const { return dir_ / LOG_FILE_NAME; }

 private:
  RollingFile(std::filesystem::path dir, Clock clock, std::uint64_t max_bytes, int fd, std::uint64_t size);
  void rotate();

  std::filesystem::path dir_;
  Clock clock_;
  std::uint64_t max_bytes_;
  int fd_;
  std::uint64_t size_;
  std::optional<int> last_day_;  // local yyyymmdd of the previous write
};

// The local calendar day of `t` as yyyymmdd.
[[nodiscard]] int local_day(std::chrono::system_clock::time_point t);

}  // namespace varrowick::desktop::logging
