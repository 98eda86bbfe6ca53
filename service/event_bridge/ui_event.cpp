/*
 * Turns a UI event into the two things a sink hands on: its name and its payload as JSON text.
 * Both start from the variant in `event`: `name` uses the index of the held alternative to look up
 * a table, while `payload_json` visits that alternative and lets the payload's type choose a
 * `to_json` overload. A new event therefore needs an entry in the variant, a name at the same
 * position and an overload.
 */
#include "service/event_bridge/ui_event.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace varrowick {

namespace {

using Json = nlohmann::ordered_json;

// Position is the only link between a name and its alternative: `IncomingMessage` has index 3 and
// so takes the fourth name. Too many names do not compile, but a missing one leaves an empty name
// at the end.
constexpr std::array<std::string_view, std::variant_size_v<UiEvent::Variant>> EVENT_NAMES = {
    "device-discovered",     "device-lost",   "new-session",     "incoming-message",  "session-disconnected",
    "transfer-progress",     "file-response", "message-updated", "slot-reconnecting", "slot-reconnected",
    "slot-reconnect-failed", "task-queued",   "task-dequeued",   "transfer-stalled",  "unread-changed"};

template <class T>
void put_optional(Json& object, const char* key, const std::optional<T>& value) {
  // Tests presence, not truth: an `accepted` that holds false is still written. A new key goes to
  // the end of the ordered object.
  if (value) object[key] = *value;
}

Json to_json(const DeviceDiscoveredPayload& p) {
  Json j{{"id", p.id}, {"name", p.name}, {"platform", to_string(p.platform)},
         {"ip", p.ip}, {"port", p.port}, {"fingerprint", p.fingerprint}};
  put_optional(j, "nickname", p.nickname);
  put_optional(j, "avatar", p.avatar);
  return j;
}
Json to_json(const DeviceLostPayload& p) { return Json{{"device_id", p.device_id}}; }
Json to_json(const NewSessionPayload& p) {
  Json j{{"session_id", p.session_id},   {"device_id", p.device_id},
         {"device_name", p.device_name}, {"device_ip", p.device_ip},
         {"device_port", p.device_port}, {"device_platform", to_string(p.device_platform)}};
  put_optional(j, "device_nickname", p.device_nickname);
  put_optional(j, "device_avatar", p.device_avatar);
  return j;
}
Json to_json(const IncomingMessagePayload& p) {
  // `payload` is already JSON text and goes out as a string, so {"a":1} arrives as "{\"a\":1}".
  return Json{{"session_id", p.session_id}, {"device_id", p.device_id}, {"message_id", p.message_id},
              {"msg_type", p.msg_type},     {"payload", p.payload},     {"created_at", p.created_at}};
}
Json to_json(const SessionDisconnectedPayload& p) { return Json{{"session_id", p.session_id}}; }
Json to_json(const TransferProgress& p) { return p.to_json(); }
Json to_json(const FileResponsePayload& p) {
  Json j{{"task_id", p.task_id}, {"session_id", p.session_id}};
  put_optional(j, "accepted", p.accepted);
  put_optional(j, "cancelled", p.cancelled);
  put_optional(j, "failed", p.failed);
  put_optional(j, "code", p.code);
  return j;
}
Json to_json(const MessageUpdatedPayload& p) {
  return Json{{"message_id", p.message_id}, {"session_id", p.session_id}, {"status", p.status}, {"payload", p.payload}};
}
Json to_json(const SlotReconnectingPayload& p) {
  return Json{{"session_id", p.session_id}, {"slot_index", p.slot_index}, {"attempt", p.attempt}};
}
Json to_json(const SlotReconnectedPayload& p) {
  return Json{{"session_id", p.session_id}, {"slot_index", p.slot_index}};
}
// The record is a type of its own, so the visit needs this overload despite the equal fields.
Json to_json(const SlotReconnectFailedPayload& p) {
  return Json{{"session_id", p.session_id}, {"slot_index", p.slot_index}};
}
Json to_json(const TaskQueuedPayload& p) { return Json{{"task_id", p.task_id}, {"position", p.position}}; }
Json to_json(const TaskDequeuedPayload& p) { return Json{{"task_id", p.task_id}}; }
Json to_json(const TransferStalledPayload& p) {
  return Json{{"task_id", p.task_id}, {"stalled_seconds", p.stalled_seconds}};
}
Json to_json(const UnreadChangedPayload& p) { return Json{{"device_id", p.device_id}, {"count", p.count}}; }

}  // namespace

// Filled by position: swapping two neighbouring strings would still compile.
DeviceDiscoveredPayload DeviceDiscoveredPayload::from_device(const DeviceInfo& device) {
  return {device.id,   device.name,        device.platform, device.ip,
          device.port, device.fingerprint, device.nickname, device.avatar};
}

// Here the platform follows the port, unlike in `from_device`.
NewSessionPayload NewSessionPayload::from_peer(std::string session_id, const DeviceInfo& peer) {
  return {std::move(session_id), peer.id, peer.name, peer.ip, peer.port, peer.platform, peer.nickname, peer.avatar};
}

// The view points into the static table and outlives the event.
std::string_view UiEvent::name() const noexcept { return EVENT_NAMES[event.index()]; }

// -1 gives one line without indentation, and false leaves non-ASCII text unescaped.
std::string UiEvent::payload_json() const {
  // Texts that are not UTF-8 become U+FFFD rather than failing the event.
  return std::visit([](const auto& e) { return to_json(e.payload); }, event)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varrowick
