#pragma once
// The two outputs of the desktop program's log, as sinks of the shared
// distributing sink of core/log.hpp.
//
// Line format, both outputs (times local RFC 3339, from one formatter):
//   console: 2026-12-15T21:00:02.123+01:00  INFO varrowick_desktop_lib: message
//   file:    2026-12-15T21:00:02.123+01:00  INFO ThreadId(4711) varrowick_desktop_lib: message
// The console colours the level (ANSI) when asked; the file never does.
// Control characters in the message and the target (C0, DEL, C1) and bytes
// that are not UTF-8 are escaped, so no logged text can start a line of its
// own or drive the terminal; quotes and backslashes stay as they are
// (callers escape peer texts with log::escape, which makes those
// unambiguous).
//
// FileSink is the non-blocking writer: a logging thread only formats and
// queues its line; one background thread writes the queue to the rolling
// file. The queue holds QUEUE_LINES lines; a full queue makes the logging
// thread wait for room rather than lose lines.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "desktop/logging/rolling_file.hpp"

namespace varrowick::desktop::logging {

[[nodiscard]] std::string escape_controls(std::string_view text);

struct LineStyle {
  bool thread_id = false;
  bool colours = false;
};
[[nodiscard]] std::string format_line(const spdlog::details::log_msg& msg, LineStyle style);

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(std::FILE* out, bool colours) : out_(out), colours_(colours) {}

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

  std::FILE* out_;
  bool colours_;
};

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t QUEUE_LINES = 8192;

  explicit FileSink(std::unique_ptr<RollingFile> file);
  // Writes what is queued, then stops the writer thread.
  ~FileSink() override;

  // Waits until every line queued so far is in the file.
  void drain();

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  void run();

  std::unique_ptr<RollingFile> file_;
  std::mutex queue_mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace varrowick::desktop::logging
