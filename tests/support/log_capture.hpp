#pragma once
// Captures what every logger writes while the object lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"

namespace varrowick::test {

class LogCapture {
 public:
  struct Line {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<Line> lines() const;
  // True when some captured line of at least `level` contains `fragment`.
  [[nodiscard]] bool contains(std::string_view fragment, spdlog::level::level_enum level = spdlog::level::trace) const;
  // The captured lines that contain `fragment`.
  [[nodiscard]] std::size_t count(std::string_view fragment) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace varrowick::test
