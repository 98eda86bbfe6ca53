#pragma once
// Reading the peers' system messages: one flat JSON object with the text
// keys "action" and "task_id" plus the action's own keys. Pure functions,
// callable from any thread; the dispatch itself lives in
// service/event_bridge/control_dispatch.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/message_status.hpp"

namespace varrowick::event_bridge {

struct ControlMessage {
  std::string action;
  // The task concerned; for "recall_message" the message id, for
  // "peer_shutdown" the departing device id, for "pool_slot_request" the
  // requesting side's session id.
  std::string task_id;
};

// None unless both "action" and "task_id" are JSON strings.
[[nodiscard]] std::optional<ControlMessage> read_control_message(const json::Value& payload);

// The code of a "file_error": its "code" when that is a string, else
// "FILE_WRITE_FAILED".
[[nodiscard]] std::string file_error_code(const json::Value& payload);
// "OFFER_CANCELLED" -> `CancelledByPeer`, "STALL_TIMEOUT" ->
// `Interrupted`, anything else `Failed`.
[[nodiscard]] MessageStatus file_error_status(std::string_view code);

// Reverse slots asked for when the request names no usable count.
inline constexpr std::uint32_t DEFAULT_REVERSE_SLOTS = 4;
// A "pool_slot_request"'s "slots": the low 32 bits of a non-negative
// integer, else 4; never above `cap`.
[[nodiscard]] std::uint32_t requested_slot_count(const json::Value& payload, std::uint32_t cap);

}  // namespace varrowick::event_bridge
