/*
 * Formats log records into single lines and delivers them to the console or, through a queue, to
 * the rolling file. Both sinks use format_line, which escapes the logger name and the message. The
 * console writes at once on the logging thread. The file sink shares a bounded queue between
 * logging threads and one writer thread, with a single mutex and condition variable covering room
 * in the queue, new lines, drained and stopping.
 */
#include "desktop/logging/log_sinks.hpp"

#include <fmt/format.h>

#include "core/time.hpp"
#include "core/utf8.hpp"

namespace varrowick::desktop::logging {

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "OFF";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    case spdlog::level::err:
      return "\x1b[31m";
    default:
      return "\x1b[1;31m";
  }
}

std::string_view view(spdlog::string_view_t text) { return {text.data(), text.size()}; }

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8::sequence_length(text);
    const auto lead = static_cast<unsigned char>(text.front());
    if (length == 0) {
      out += fmt::format("\\x{:02x}", lead);
      text.remove_prefix(1);
      continue;
    }
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
      switch (lead) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          out += fmt::format("\\u{{{:x}}}", lead);
      }
    } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[1]));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string format_line(const spdlog::details::log_msg& msg, LineStyle style) {
  std::string line = rfc3339_local(msg.time);
  const std::string_view level = level_name(msg.level);
  // Right-aligns names to five columns after one space: INFO gets 6 - 4 = 2 spaces, ERROR gets 1,
  // and CRITICAL gets 1 and runs wider.
  line.append(level.size() < 5 ? 6 - level.size() : 1, ' ');
  if (style.colours) {
    line += level_colour(msg.level);
    line += level;
    line += "\x1b[0m";
  } else {
    line += level;
  }
  if (style.thread_id) line += fmt::format(" ThreadId({})", msg.thread_id);
  line += ' ';
  line += escape_controls(view(msg.logger_name));
  line += ": ";
  line += escape_controls(view(msg.payload));
  line += '\n';
  return line;
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = format_line(msg, {.thread_id = false, .colours = colours_});
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void ConsoleSink::flush_() { std::fflush(out_); }

// The thread starts in the initialiser list and uses the mutex, condition and queue at once;
// writer_ must therefore stay the last member declared.
FileSink::FileSink(std::unique_ptr<RollingFile> file) : file_(std::move(file)), writer_([this] { run(); }) {}

FileSink::~FileSink() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = format_line(msg, {.thread_id = true, .colours = false});
  std::unique_lock lock(queue_mutex_);
  // Waiting here also holds base_sink's mutex, so other threads logging to this sink queue up
  // behind it. stop_ ends the wait even when the queue is full.
  changed_.wait(lock, [this] { return queue_.size() < QUEUE_LINES || stop_; });
  queue_.push_back(std::move(line));
  lock.unlock();
  // Writers, drainers and loggers wait on the same condition, so notify_one could wake the wrong
  // one.
  changed_.notify_all();
}

void FileSink::drain() {
  std::unique_lock lock(queue_mutex_);
  // An empty queue is not enough: the writer takes lines out before writing them, and writing_
  // covers that batch.
  changed_.wait(lock, [this] { return (queue_.empty() && !writing_) || stop_; });
}

void FileSink::run() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queue_.empty() || stop_; });
    // Checked after the wait and before stop_ matters, so lines still queued at shutdown are
    // written first.
    if (queue_.empty()) return;  // stopping with nothing left
    std::deque<std::string> batch;
    // Taking the whole queue lets the file be written without the lock, while loggers fill the
    // emptied queue.
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    changed_.notify_all();
    for (const std::string& line : batch) file_->write(line);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace varrowick::desktop::logging
