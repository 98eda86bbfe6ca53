// The pure readers of the peers' system messages (see control.hpp).
#include "service/event_bridge/control.hpp"

#include <algorithm>

#include "core/types.hpp"

namespace varrowick {

namespace event_bridge {

// Turns a peer's JSON into typed values, testing each key's type before it is read, so malformed
// input gives none or a default instead of an exception. A message needs both strings to be
// dispatched at all; the error and slot readers fall back instead.
std::optional<ControlMessage> read_control_message(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto action = payload.find("action");
  auto task = payload.find("task_id");
  if (action == payload.end() || !action->is_string() || task == payload.end() || !task->is_string()) {
    return std::nullopt;
  }
  return ControlMessage{action->get<std::string>(), task->get<std::string>()};
}

std::string file_error_code(const json::Value& payload) {
  if (payload.is_object()) {
    auto code = payload.find("code");
    if (code != payload.end() && code->is_string()) return code->get<std::string>();
  }
  return "FILE_WRITE_FAILED";
}

// The fallback code from `file_error_code` matches neither name, so an error without a usable code
// ends as `Failed`.
MessageStatus file_error_status(std::string_view code) {
  if (code == "OFFER_CANCELLED") return MessageStatus::CancelledByPeer;
  if (code == "STALL_TIMEOUT") return MessageStatus::Interrupted;
  return MessageStatus::Failed;
}

std::uint32_t requested_slot_count(const json::Value& payload, std::uint32_t cap) {
  std::uint32_t slots = DEFAULT_REVERSE_SLOTS;
  if (payload.is_object()) {
    auto value = payload.find("slots");
    // Fractions, negative numbers and texts do not count.
    if (value != payload.end() && value->is_number_unsigned()) {
      // Wraps rather than saturates: 4294967298 (2^32 + 2) becomes 2, and 2^32 becomes 0.
      slots = static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xFFFF'FFFFU);
    } else if (value != payload.end() && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      slots = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()) & 0xFFFF'FFFFU);
    }
  }
  // The default is capped too: with `cap` 2, a request without "slots" yields 2. An explicit 0
  // stays 0.
  return std::min(slots, cap);
}

}  // namespace event_bridge

}  // namespace varrowick
