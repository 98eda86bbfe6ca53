#pragma once
// Lowers (or raises) the level of every logger while the object lives, for
// tests that check debug lines; the default level comes back afterwards.

#include "core/log.hpp"

namespace varrowick::test {

class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(spdlog::level::level_enum level) { log::set_level(level); }
  ~ScopedLogLevel() { log::set_level(spdlog::level::info); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;
};

}  // namespace varrowick::test
