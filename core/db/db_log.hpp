#pragma once
// The logger of the database module, shared by its source files.

#include <memory>

#include <spdlog/logger.h>

#include "core/log.hpp"

namespace varrowick::db {

[[nodiscard]] inline const std::shared_ptr<spdlog::logger>& db_logger() {
  static const std::shared_ptr<spdlog::logger> logger = log::get("varrowick_core::db");
  return logger;
}

}  // namespace varrowick::db
