#pragma once
// Logging of the desktop program, set up once at start before anything else
// logs:
//   1. the log folder is created with its parents (a failure is left to the
//      next step to report);
//   2. rotated files ("varrowick.log.<anything>") last modified more than
//      three days ago are deleted, each deletion reported on standard error
//      as "Cleaned up old log file: <path>";
//   3. the rolling file (rolling_file.hpp) opens behind the non-blocking
//      writer; failing that, set-up fails with "Failed to create log file
//      appender: <reason>";
//   4. the level comes from SPDLOG_LEVEL (one level name: trace, debug,
//      info, warn, error, critical, off, any letter case); absent or
//      anything else gives "info";
//   5. console (standard output; colours unless NO_COLOR is set to a
//      non-empty value) and file (thread ids, never colours) are added to
//      every logger, and the start-up line is logged.
// The writer thread lives until the process ends.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <tl/expected.hpp>

namespace varrowick::desktop::logging {

inline constexpr std::chrono::seconds OLD_LOG_AGE{259'200};  // three days

// Called once by the shell with the log folder ("logs" under the service's
// data folder). The error is the fatal text to print before exiting.
[[nodiscard]] tl::expected<void, std::string> init_logging(const std::filesystem::path& log_dir);

// Waits until every line logged so far is in the file (before the process
// ends). Nothing happens before init_logging succeeded.
void flush_logging();

// Step 2 on its own: deletes rotated files modified before `now` minus
// OLD_LOG_AGE and writes one line per deletion to `report`. A file whose
// time cannot be read stays; failures are passed over.
void remove_old_logs(const std::filesystem::path& log_dir, std::chrono::system_clock::time_point now,
                     std::FILE* report);

// A level name as SPDLOG_LEVEL gives it; none when it is not one.
[[nodiscard]] std::optional<spdlog::level::level_enum> parse_level(std::string_view text);
// The level for the environment's SPDLOG_LEVEL.
[[nodiscard]] spdlog::level::level_enum level_from_environment();
// Console colours for the environment's NO_COLOR.
[[nodiscard]] bool console_colours_from_environment();

}  // namespace varrowick::desktop::logging
