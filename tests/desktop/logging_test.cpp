// The desktop log: the rolling file's size and day rotation and its names,
// the three-day clean-up, the console's colours, the level from the
// environment and the escaping of control characters.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "desktop/logging/log_setup.hpp"
#include "desktop/logging/log_sinks.hpp"
#include "desktop/logging/rolling_file.hpp"
#include "tests/desktop/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;
using varrowick::test::ScopedEnv;

// A file that is missing reads as an empty string, because inserting from a stream that failed to
// open adds no characters. An equality check on the content therefore covers existence too, as
// long as the expected text is not empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Local noon of a day, so a day step never lands on a changed offset.
system_clock::time_point local_noon(int year, int month, int day) {
  // The tm fields count years from 1900 and months from 0, so 2026, 12, 15 is stored as 126, 11,
  // 15.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // With -1 mktime works out for itself whether summer time applies. The 0 left by the
  // initialisation would claim standard time and could move noon by an hour.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// Runs a RollingFile in a temporary directory on a clock the test owns: assigning to `now` moves
// time for a file that is already open, so a day change needs no waiting.
class RollingFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RollingFile> open(std::uint64_t max_bytes = MAX_FILE_BYTES) {
    // The clock lambda captures the fixture and reads `now` anew whenever it is called, so the
    // file must not outlive the fixture; the tests keep it in a local variable. A failed open is
    // reported with EXPECT, since ASSERT cannot be used in a function that returns a value, and
    // gives null.
    auto file = RollingFile::open(
        dir.path(), [this] { return now; }, max_bytes);
    EXPECT_TRUE(file) << file.error();
    return file ? std::move(*file) : nullptr;
  }
  fs::path numbered(int n) const { return dir / ("varrowick.log." + std::to_string(n)); }

  varrowick::test::TempDir dir;
  system_clock::time_point now = local_noon(2026, 12, 15);
};

TEST_F(RollingFileTest, SizeRotationKeepsTenNumberedFilesNewestFirst) {
  auto file = open(8);
  for (int i = 0; i <= 12; ++i) file->write("line " + std::to_string(i) + ".\n");  // 8 or 9 bytes: one fills a file

  // Each write after the first found the file full: 12 rotations, of which
  // the oldest two fell off the end.
  EXPECT_EQ(read_file(dir / "varrowick.log"), "line 12.\n");
  for (int n = 1; n <= MAX_ROTATED; ++n) EXPECT_EQ(read_file(numbered(n)), "line " + std::to_string(12 - n) + ".\n");
  EXPECT_FALSE(fs::exists(numbered(11)));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
  // The current file and ten numbered ones.
  EXPECT_EQ(files, 11u);
}

TEST_F(RollingFileTest, TheRealThresholdIsTwentyMebibytesReachedBeforeTheWrite) {
  // The size is compared before the write, without counting the new line. One byte below the limit
  // the 5 bytes are still appended and the file ends 4 bytes over it; exactly at the limit the
  // file is rotated and the new one holds just those 5 bytes.
  for (const auto& [existing, rotates] : {std::pair{MAX_FILE_BYTES - 1, false}, std::pair{MAX_FILE_BYTES, true}}) {
    // Starts from an empty directory, so a numbered file found below can come from this pass
    // alone.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    // resize_file needs an existing file, so the left side of the comma creates it through a
    // temporary stream and the right side gives the path. Growing the file this way fills it with
    // zeros without writing 20 MiB from the test.
    fs::resize_file((std::ofstream(dir / "varrowick.log"), dir / "varrowick.log"), existing);
    auto file = open();
    file->write("next\n");
    EXPECT_EQ(fs::exists(numbered(1)), rotates) << existing;
    EXPECT_EQ(fs::file_size(dir / "varrowick.log"), rotates ? 5 : existing + 5) << existing;
  }
}

// The inner block closes the first file before the second is opened on the same directory, which
// makes the last part a true reopening.
TEST_F(RollingFileTest, ADayChangeRotatesButNeverTheFirstWriteAfterOpening) {
  {
    auto file = open();
    file->write("monday 1\n");
    file->write("monday 2\n");
    EXPECT_FALSE(fs::exists(numbered(1)));
    now = local_noon(2026, 12, 16);
    file->write("tuesday 1\n");
    EXPECT_EQ(read_file(numbered(1)), "monday 1\nmonday 2\n");
    EXPECT_EQ(read_file(dir / "varrowick.log"), "tuesday 1\n");
    now += 11h;  // 23:00, same day
    file->write("tuesday 2\n");
    EXPECT_FALSE(fs::exists(numbered(2)));
  }
  // The file on disk still holds lines of the 16th, yet the first write on the 18th is appended to
  // it: the day rotation compares days within one opening and does not look at the age of what it
  // finds.
  now = local_noon(2026, 12, 18);  // reopened two days later
  auto file = open();
  file->write("thursday 1\n");
  EXPECT_FALSE(fs::exists(numbered(2)));
  EXPECT_EQ(read_file(dir / "varrowick.log"), "tuesday 1\ntuesday 2\nthursday 1\n");
}

TEST(LogCleanUp, RotatedFilesOlderThanThreeDaysGo) {
  varrowick::test::TempDir dir;
  // The same instant sets the file ages and is handed to the clean-up, so the time the test takes
  // does not shift the boundary.
  const auto now = system_clock::now();
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool stays;
  };
  // Three days are 259'200 seconds, and the first two cases lie one second to either side. The
  // name rule is the prefix "varrowick.log." with its final dot: what follows need not be a number
  // and may be empty, while the name without that dot is kept.
  const std::vector<Case> table = {
      {"varrowick.log.1", 259'201s, false},
      {"varrowick.log.2", 259'199s, true},
      {"varrowick.log.anything", 400'000s, false},
      {"varrowick.log", 9'000'000s, true},  // the current file, whatever its age
      {"other.log.1", 400'000s, true},
      {"varrowick.log.", 400'000s, false},
  };
  for (const Case& c : table) {
    const fs::path path = dir / c.name;
    // The temporary stream closes at the end of this statement. That has to come before utimensat,
    // because a later write would set the modification time back to the present.
    std::ofstream(path) << "x";
    // time_t holds whole seconds, so a file may turn out a fraction of a second older than its
    // case says; 259'199 plus a fraction is still below 259'200.
    const auto when = system_clock::to_time_t(now - c.age);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* report = ::open_memstream(&text, &size);
  remove_old_logs(dir.path(), now, report);
  // open_memstream makes `text` and `size` valid only after a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to the caller, hence the copy and the
  // free.
  std::fclose(report);
  const std::string reported(text, size);
  std::free(text);

  for (const Case& c : table) {
    EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
    // The newline is part of the search: without it the line for "varrowick.log" would also be
    // found inside the one for "varrowick.log.1".
    const std::string line = "Cleaned up old log file: " + (dir / c.name).string() + "\n";
    EXPECT_EQ(reported.find(line) != std::string::npos, !c.stays) << c.name << "\n" << reported;
  }
}

// A log_msg keeps views of the name and the text, not copies, so the caller's text must live as
// long as the message does.
spdlog::details::log_msg message(std::string_view text, spdlog::level::level_enum level = spdlog::level::info) {
  return spdlog::details::log_msg(spdlog::source_loc{}, "varrowick_desktop_lib", level, text);
}

TEST(LogLines, ColoursFollowNoColorAndTheFileNeverHasThem) {
  struct Case {
    const char* no_color;
    bool colours;
  };
  // An empty NO_COLOR counts as unset, and any other tested value turns colours off, "0" included:
  // what matters is that there is a value, not what it says.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
    ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(console_colours_from_environment(), c.colours) << (c.no_color ? c.no_color : "(unset)");
  }
  const auto msg = message("hello", spdlog::level::warn);
  const std::string coloured = format_line(msg, {.thread_id = false, .colours = true});
  const std::string plain = format_line(msg, {.thread_id = false, .colours = false});
  const std::string file = format_line(msg, {.thread_id = true, .colours = false});
  // The reset comes directly after the level, so the logger name and the message stay in the
  // terminal's own colour.
  EXPECT_NE(coloured.find("\x1b[33mWARN\x1b[0m varrowick_desktop_lib: hello\n"), std::string::npos) << coloured;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("  WARN varrowick_desktop_lib: hello\n"), std::string::npos) << plain;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_NE(file.find(" WARN ThreadId("), std::string::npos) << file;
  // Local RFC 3339 time first: date, "T", time, numeric offset.
  EXPECT_EQ(plain[10], 'T') << plain;
  const std::string time = plain.substr(0, plain.find(' '));
  // A numeric offset such as "+01:00" takes the last six characters, so its sign sits at size - 6.
  // The length is tested first to keep the index in range; an offset written as "Z" would fail.
  EXPECT_TRUE(time.size() > 6 && (time[time.size() - 6] == '+' || time[time.size() - 6] == '-')) << time;
}

TEST(LogLines, ControlCharactersAreEscapedAndOtherTextKept) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"forged\n2026-01-01T00:00:00+00:00  INFO x: line", "forged\\n2026-01-01T00:00:00+00:00  INFO x: line"},
      {"bell\x07 esc\x1b[31m del\x7f", "bell\\u{7} esc\\u{1b}[31m del\\u{7f}"},
      {"c1 \xc2\x9b", "c1 \\u{9b}"},
      {"bad \xff byte", "bad \\xff byte"},
      {"tab\there \"quoted\" C:\\path 名前", "tab\\there \"quoted\" C:\\path 名前"},
  };
  for (const auto& [raw, escaped] : table) {
    EXPECT_EQ(escape_controls(raw), escaped);
    // format_line must do the escaping itself, as it is given the raw text here. The one real
    // newline is the one that ends the line.
    EXPECT_NE(format_line(message(raw), {}).find(": " + escaped + "\n"), std::string::npos);
  }
}

TEST(LogLevel, FromSpdlogLevelOrInfo) {
  // Case and surrounding blanks do not matter to parse_level. An unknown word gives nullopt rather
  // than some level, and level_from_environment turns that into info.
  EXPECT_EQ(parse_level("debug"), spdlog::level::debug);
  EXPECT_EQ(parse_level(" WARN "), spdlog::level::warn);
  EXPECT_EQ(parse_level("error"), spdlog::level::err);
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
  for (const char* value : {static_cast<const char*>(nullptr), "nonsense", "info,foo=debug"}) {
    ScopedEnv env("SPDLOG_LEVEL", value);
    EXPECT_EQ(level_from_environment(), spdlog::level::info) << (value ? value : "(unset)");
  }
  ScopedEnv env("SPDLOG_LEVEL", "trace");
  EXPECT_EQ(level_from_environment(), spdlog::level::trace);
}

TEST(LogFileSink, LinesReachTheFileThroughTheWriterThread) {
  varrowick::test::TempDir dir;
  auto file = RollingFile::open(dir.path());
  ASSERT_TRUE(file);
  auto sink = std::make_shared<FileSink>(std::move(*file));
  spdlog::logger logger("varrowick_desktop_lib", sink);
  for (int i = 0; i < 100; ++i) logger.info("line {}", i);
  logger.warn("peer said {}", "hi\r\nfake line");
  // The logger's calls return before the writer thread has necessarily written their lines, so the
  // queue must be drained before the file is read; otherwise the count would depend on timing.
  sink->drain();
  const std::string text = read_file(dir / "varrowick.log");
  // 100 info lines and one warning. The "\r\n" inside the warning is escaped, so it does not add a
  // line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 101);
  EXPECT_NE(text.find("varrowick_desktop_lib: line 0\n"), std::string::npos);
  EXPECT_NE(text.find("varrowick_desktop_lib: line 99\n"), std::string::npos);
  EXPECT_NE(text.find("peer said hi\\r\\nfake line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The whole set-up changes the process (its sinks stay), so it runs in a
// child process of its own; this is the child's part, its exit code the
// verdict.
int set_up_and_check(const fs::path& logs) {
  ::setenv("NO_COLOR", "1", 1);
  fs::create_directories(logs);
  std::ofstream(logs / "varrowick.log.3") << "old";
  // Four days is past the three-day limit, so init_logging has to remove this file during its
  // clean-up.
  const auto old = system_clock::to_time_t(system_clock::now() - 4 * 24h);
  const struct timespec times[2] = {{old, 0}, {old, 0}};
  ::utimensat(AT_FDCWD, (logs / "varrowick.log.3").c_str(), times, 0);
  // Each failure has its own exit code: 2 when the set-up fails, 3 when the start line is missing
  // and 4 when the old file is still there.
  if (!init_logging(logs)) return 2;
  // The start line may still be waiting for the writer thread, so it is flushed before the file is
  // read.
  flush_logging();
  const std::string text = read_file(logs / "varrowick.log");
  const std::string line =
      "varrowick_desktop_lib: Logging initialised — dir: " + logs.string() + ", max_size: 20MB, max_files: 10\n";
  if (text.find(line) == std::string::npos) return 3;
  return fs::exists(logs / "varrowick.log.3") ? 4 : 0;
}

TEST(LogSetUp, CleansUpOpensTheFileAndLogsTheStartLine) {
  // In this style the child starts the test program afresh and runs this test up to the
  // EXPECT_EXIT, instead of carrying on from a fork, which is unreliable once other threads exist.
  // The child builds its own TempDir on the way, so the pattern below does not name the directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  varrowick::test::TempDir dir;
  const fs::path logs = dir / "data" / "logs";
  // _Exit ends the child with the verdict without running exit handlers or static destructors
  // while the log sinks are still installed. The pattern is matched against the child's stderr, so
  // the clean-up has to report there.
  EXPECT_EXIT(std::_Exit(set_up_and_check(logs)), ::testing::ExitedWithCode(0),
              "Cleaned up old log file: .*varrowick.log.3");
}

}  // namespace
}  // namespace varrowick::desktop::logging
