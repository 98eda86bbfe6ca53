#pragma once
// How many worker-slot connections each trusted device holds here, per
// session id that its worker handshakes name and in all. A connection past
// either bound is closed at once; one within them holds a `Place` for as
// long as it is open (the session layer ties the place to the stream, so it
// is given back wherever the stream ends: parked, handed to a sender,
// serving a receive loop). The same places count the slots this device
// dials back at a peer's request, under that peer's device id.
//
// Thread-safe: places are taken and given back on any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace varrowick {

class SlotAdmission : public std::enable_shared_from_this<SlotAdmission> {
 public:
  struct Caps {
    std::size_t per_session = 0;
    std::size_t per_device = 0;
  };

  enum class Refusal : std::uint8_t {
    SessionFull,  // the device holds `per_session` for that session id
    DeviceFull,   // the device holds `per_device` in all
  };

  // Gives its place back when the last copy goes.
  using Place = std::shared_ptr<const void>;

  // Make it with std::make_shared: places hold a share of it.
  explicit SlotAdmission(Caps caps) : caps_(caps) {}

  [[nodiscard]] std::variant<Place, Refusal> admit(const std::string& device_id, const std::string& session_id);

  [[nodiscard]] const Caps& caps() const noexcept { return caps_; }
  // Places the device holds now.
  [[nodiscard]] std::size_t held_by(const std::string& device_id) const;

 private:
  struct Held;
  void release(const std::string& device_id, const std::string& session_id);

  const Caps caps_;
  mutable std::mutex mutex_;
  // Guarded by mutex_; no zero entries.
  std::map<std::string, std::size_t> by_device_;
  std::map<std::pair<std::string, std::string>, std::size_t> by_session_;
};

}  // namespace varrowick
