/*
 * Turns system clock readings into text or a millisecond count. Both text functions share one
 * formatter, which splits the time into whole seconds and a fraction, breaks the seconds into UTC
 * or local calendar fields, then appends the fraction and the offset.
 */
#include "core/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace varrowick {

namespace {

std::string format(SystemTime t, bool local) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  // duration_cast rounds towards zero, so a time before 1970 leaves a negative fraction: -0.25 s
  // splits into 0 s and -250000000 ns, which becomes -1 s and 750000000 ns and prints as
  // 23:59:59.750.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  long offset_seconds = 0;
  if (local) {
    localtime_r(&tt, &tm);
    offset_seconds = tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes both divide a positive number: -12600
  // gives "-03:30".
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  text += fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
  return text;
}

}  // namespace

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // Cast to unsigned, a negative count would turn into a huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::string rfc3339_utc(SystemTime t) { return format(t, false); }

std::string rfc3339_local(SystemTime t) { return format(t, true); }

}  // namespace varrowick
