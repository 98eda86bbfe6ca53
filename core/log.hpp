#pragma once
// Named loggers. Every module logs through its own target, for example
// `log::get("varrowick_core::session")`. All loggers write to one shared
// distributing sink, so the process decides where output goes (the desktop
// program installs its file and console writers; tests attach a capture sink)
// without any module knowing. Messages are constant English texts with named
// fields; never a key, a certificate, a payload or message text.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace varrowick::log {

// The logger for a target, created on first use. Safe from any thread.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds or removes a destination for every logger, present and future.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The lowest level any logger passes on to the sinks (default: info).
void set_level(spdlog::level::level_enum level);

}  // namespace varrowick::log
