/*
 * Counts worker slots per device and per session of that device, and grants a place only while
 * both counts are below their caps; the grant is a shared Held whose destructor gives the place
 * back.
 */
#include "core/session/slot_admission.hpp"

namespace varrowick {

struct SlotAdmission::Held {
  Held(std::shared_ptr<SlotAdmission> owner, std::string device_id, std::string session_id)
      : owner(std::move(owner)), device_id(std::move(device_id)), session_id(std::move(session_id)) {}
  // Not copyable: a second Held for one admission would lower the counts twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { owner->release(device_id, session_id); }

  // Keeps the counters alive until the last place is gone.
  const std::shared_ptr<SlotAdmission> owner;
  const std::string device_id;
  const std::string session_id;
};

std::variant<SlotAdmission::Place, SlotAdmission::Refusal> SlotAdmission::admit(const std::string& device_id,
                                                                                const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    const auto device = by_device_.find(device_id);
    const auto session = by_session_.find({device_id, session_id});
    // Both caps are checked before either count rises, so a refusal changes nothing. With a cap of
    // 2, counts 0 and 1 pass and the third request is refused.
    if ((device == by_device_.end() ? 0 : device->second) >= caps_.per_device) return Refusal::DeviceFull;
    if ((session == by_session_.end() ? 0 : session->second) >= caps_.per_session) return Refusal::SessionFull;
    ++by_device_[device_id];
    ++by_session_[{device_id, session_id}];
  }
  return std::make_shared<const Held>(shared_from_this(), device_id, session_id);
}

std::size_t SlotAdmission::held_by(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  const auto it = by_device_.find(device_id);
  return it == by_device_.end() ? 0 : it->second;
}

void SlotAdmission::release(const std::string& device_id, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // An entry is erased at zero, so the maps don't grow with devices and sessions long gone.
  if (auto it = by_device_.find(device_id); it != by_device_.end() && --it->second == 0) by_device_.erase(it);
  if (auto it = by_session_.find({device_id, session_id}); it != by_session_.end() && --it->second == 0) {
    by_session_.erase(it);
  }
}

}  // namespace varrowick
