#pragma once
// Log lines at a rate. A peer can make this device repeat some lines at will
// (a frame that does not decode, a refused connection, a chunk that does not
// fit): written one per occurrence they would fill the disk. `LogThrottle`
// counts occurrences and lets one through per interval; `RepeatedWarnings`
// writes the lines of one loop that way (a session's read loop, the worker
// slots of one session): the first line of a burst at once, and the next one
// an interval later with the number left out since; what is left out when
// the loop ends is written then. The caller passes its own time to
// `LogThrottle`; `RepeatedWarnings` reads its clock, which tests replace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/limits.hpp"

namespace varrowick {

// A plain value; one user at a time.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // The number of occurrences left out since the last one allowed when this
  // one may be logged; none when it falls within the interval.
  [[nodiscard]] std::optional<std::uint64_t> allow(Clock::time_point now);
  // The occurrences left out since the last one allowed, which are then
  // forgotten.
  [[nodiscard]] std::uint64_t take_left_out() { return std::exchange(suppressed_, 0); }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

// Safe from any thread: the slots of one pool run on several.
class RepeatedWarnings {
 public:
  using Clock = LogThrottle::Clock;
  using Now = std::function<Clock::time_point()>;

  // `scope` names whose lines these are in the count ("session sess_1").
  RepeatedWarnings(std::shared_ptr<spdlog::logger> logger, std::string scope,
                   Clock::duration interval = REPEATED_WARNING_INTERVAL, Now now = &Clock::now)
      : logger_(std::move(logger)), scope_(std::move(scope)), now_(std::move(now)), throttle_(interval) {}
  RepeatedWarnings(const RepeatedWarnings&) = delete;
  RepeatedWarnings& operator=(const RepeatedWarnings&) = delete;
  // Writes what is left out.
  ~RepeatedWarnings() { flush(); }

  // The line at `level`, or only counted when the interval since the last
  // written one has not passed; a written line that follows left-out ones
  // says how many. The text is formatted only when it is written.
  template <class... Args>
  void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    const std::optional<std::uint64_t> left_out = admit();
    if (!left_out) return;
    write(level, fmt::format(format, std::forward<Args>(args)...), *left_out);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    log(spdlog::level::warn, format, std::forward<Args>(args)...);
  }
  // Writes the count of the lines left out since the last written one, if
  // any (the loop ends, or the caller wants the count now).
  void flush();

 private:
  [[nodiscard]] std::optional<std::uint64_t> admit();
  void write(spdlog::level::level_enum level, const std::string& line, std::uint64_t left_out) const;

  std::shared_ptr<spdlog::logger> logger_;
  std::string scope_;
  Now now_;
  std::mutex mutex_;      // guards throttle_; never held while a line is written
  LogThrottle throttle_;  // guarded by mutex_
};

}  // namespace varrowick
