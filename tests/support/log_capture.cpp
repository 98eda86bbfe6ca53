/*
 * Registers a sink with the program's logging for the lifetime of the capture and keeps a copy of
 * each message it receives. Queries work on a snapshot of those lines, so other threads may go on
 * logging meanwhile.
 */
#include "tests/support/log_capture.hpp"

namespace varrowick::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds around sink_it_(), so the copy never sees a half-added
  // line.
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only views its name and payload, so both are copied into strings that outlive
    // the call.
    lines_.push_back(Line{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                          std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->snapshot(); }

bool LogCapture::contains(std::string_view fragment, spdlog::level::level_enum level) const {
  for (const Line& line : lines()) {
    if (line.level >= level && line.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::size_t LogCapture::count(std::string_view fragment) const {
  std::size_t found = 0;
  for (const Line& line : lines()) found += line.text.find(fragment) != std::string::npos;
  return found;
}

}  // namespace varrowick::test
