#pragma once
// The session layer's logger (target "varrowick_core::session"). Internal to
// core/session.

#include <memory>

#include <spdlog/logger.h>

#include "core/log.hpp"

namespace varrowick::session_detail {

inline const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_core::session");
  return instance;
}

}  // namespace varrowick::session_detail
