// The peers' system messages: a control object, bare or as the payload of a
// message envelope, and the readers the bridge applies to it.
#include "service/event_bridge/control.hpp"
#include "core/json.hpp"
#include "core/types.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse_strict(fuzz::text(data, size));
  if (!value) return 0;
  auto envelope = MessageEnvelope::from_json(*value);
  const json::Value& payload = envelope ? envelope->payload : *value;

  if (auto message = event_bridge::read_control_message(payload)) {
    fuzz::require(payload.at("action") == message->action && payload.at("task_id") == message->task_id,
                  "a control message is what its payload says");
  }
  const std::string code = event_bridge::file_error_code(payload);
  const MessageStatus status = event_bridge::file_error_status(code);
  fuzz::require(status == MessageStatus::Failed || status == MessageStatus::CancelledByPeer ||
                    status == MessageStatus::Interrupted,
                "a file error settles as one of its statuses");
  for (const std::uint32_t cap : {0U, 1U, 16U, 64U}) {
    fuzz::require(event_bridge::requested_slot_count(payload, cap) <= cap, "a slot request stays under the cap");
  }
  return 0;
}
