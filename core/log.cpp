/*
 * Keeps one logger per target name in a process-wide registry and points them at one shared sink.
 * `get` looks up or builds a logger under the registry mutex. `set_level` takes the same mutex to
 * store the level and apply it to existing loggers, so one created meanwhile cannot miss it.
 */
#include "core/log.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/dist_sink.h>

namespace varrowick::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers outlive static teardown
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

// Takes no registry lock: the sink pointer is set once at construction, and `dist_sink_mt` has its
// own mutex.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sink->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sink->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

}  // namespace varrowick::log
