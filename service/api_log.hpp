#pragma once
// The logger of the service's facade ("varrowick_service::api"), shared by
// the files that implement AppService.

#include <memory>

#include "core/log.hpp"

namespace varrowick {

[[nodiscard]] inline const std::shared_ptr<spdlog::logger>& api_logger() {
  static const auto instance = log::get("varrowick_service::api");
  return instance;
}

}  // namespace varrowick
