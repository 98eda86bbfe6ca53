#pragma once
// The service's loggers, shared by the files that implement AppService.

#include <memory>

#include "core/log.hpp"

namespace varrowick {

[[nodiscard]] inline const std::shared_ptr<spdlog::logger>& api_logger() {
  static const auto instance = log::get("varrowick_service::api");
  return instance;
}

// The sending side's logger ("varrowick_service::send").
[[nodiscard]] inline const std::shared_ptr<spdlog::logger>& send_logger() {
  static const auto instance = log::get("varrowick_service::send");
  return instance;
}

}  // namespace varrowick
