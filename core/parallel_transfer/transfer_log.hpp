#pragma once
// The parallel transfer module's logger (target
// "varrowick_core::parallel_transfer") and its per-thread random generator
// (ping nonces, redial jitter). Internal to core/parallel_transfer.

#include <memory>
#include <random>

#include <spdlog/logger.h>

#include "core/log.hpp"

namespace varrowick::parallel_transfer::detail {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_core::parallel_transfer");
  return instance;
}

inline std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace varrowick::parallel_transfer::detail
