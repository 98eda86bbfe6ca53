#pragma once
// Wall-clock helpers. Transfer state and the wire carry milliseconds since the
// Unix epoch; texts the program writes itself are RFC 3339 with a numeric
// offset (never "Z") and 0, 3, 6 or 9 fraction digits, the fewest that hold
// the time exactly. Durations and time-outs use std::chrono::steady_clock.

#include <chrono>
#include <cstdint>
#include <string>

namespace varrowick {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch; 0 when the clock reads before it.
[[nodiscard]] std::uint64_t now_ms();

// "2026-12-15T04:06:10.123+00:00"
[[nodiscard]] std::string rfc3339_utc(SystemTime t);
// The same in local time with the local offset, e.g. "+01:00".
[[nodiscard]] std::string rfc3339_local(SystemTime t);

[[nodiscard]] inline std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }
[[nodiscard]] inline std::string rfc3339_local_now() { return rfc3339_local(std::chrono::system_clock::now()); }

}  // namespace varrowick
