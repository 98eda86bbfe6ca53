#include "desktop/power/power_keeper.hpp"

#include "core/log.hpp"
#include "core/log_text.hpp"

namespace varrowick::desktop {

namespace {

const std::shared_ptr<spdlog::logger>& power_keeper_logger() {
  static const auto instance = log::get("varrowick_desktop_lib::power");
  return instance;
}

}  // namespace

PowerKeeper::~PowerKeeper() {
  std::lock_guard lock(mutex_);
  hold_.release();
}

std::uint64_t PowerKeeper::keep_awake(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (++count_ != 1 || hold_.held()) return count_;
  auto hold = inhibitor_.hold_idle(reason);
  if (!hold) {
    power_keeper_logger()->warn(
        "PowerKeeper: assertion creation failed — system may sleep during transfer reason={} error={}",
        log::escape(reason), log::escape(hold.error()));
    return count_;
  }
  hold_ = std::move(*hold);
  power_keeper_logger()->info("PowerKeeper: assertion taken reason={}", log::escape(reason));
  return count_;
}

std::uint64_t PowerKeeper::release() {
  std::lock_guard lock(mutex_);
  if (count_ > 0) --count_;
  if (count_ > 0) return count_;
  if (hold_.held()) {
    hold_.release();
    power_keeper_logger()->info("PowerKeeper: assertion released (refcount→0)");
  }
  return 0;
}

PowerKeeper::Status PowerKeeper::status() const {
  std::lock_guard lock(mutex_);
  return Status{count_, hold_.held()};
}

}  // namespace varrowick::desktop
