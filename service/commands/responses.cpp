#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

CommandValue nullable(const std::optional<std::string>& text) { return text ? CommandValue(*text) : CommandValue(); }

}  // namespace

DeviceInfoResponse DeviceInfoResponse::from_device(const DeviceInfo& device) {
  DeviceInfoResponse response;
  response.id = device.id;
  response.name = device.name;
  response.platform = std::string(to_string(device.platform));
  response.ip = device.ip;
  response.port = device.port;
  response.fingerprint = device.fingerprint;
  response.nickname = device.nickname;
  response.avatar = device.avatar;
  return response;
}

CommandValue DeviceInfoResponse::to_json() const {
  CommandValue out = CommandValue::object();
  out["id"] = id;
  out["name"] = name;
  out["platform"] = platform;
  out["ip"] = ip;
  out["port"] = port;
  out["fingerprint"] = fingerprint;
  out["nickname"] = nullable(nickname);
  out["avatar"] = nullable(avatar);
  if (remark) out["remark"] = *remark;
  out["is_pinned"] = is_pinned;
  out["is_muted"] = is_muted;
  out["is_hidden"] = is_hidden;
  return out;
}

CommandValue ConnectByIpResponse::to_json() const {
  CommandValue out = CommandValue::object();
  out["session_id"] = session_id;
  out["device_id"] = device_id;
  out["device_name"] = device_name;
  out["device_ip"] = device_ip;
  out["device_port"] = device_port;
  out["device_platform"] = device_platform;
  return out;
}

CommandValue session_response(const SessionRecord& session) {
  CommandValue out = CommandValue::object();
  out["id"] = session.id;
  out["peer_device_id"] = session.peer_device_id;
  out["last_message_at"] = nullable(session.last_message_at);
  out["last_message_preview"] = nullable(session.last_message_preview);
  return out;
}

CommandValue message_response(const MessageRecord& message) {
  CommandValue out = CommandValue::object();
  out["id"] = message.id;
  out["session_id"] = message.session_id;
  out["msg_type"] = message.msg_type;
  out["payload"] = message.payload_json;
  out["status"] = message.status;
  out["created_at"] = message.created_at;
  out["direction"] = message.direction;
  return out;
}

CommandValue SendFileResponse::to_json() const {
  CommandValue out = CommandValue::object();
  out["message_id"] = message_id;
  out["task_id"] = task_id;
  return out;
}

}  // namespace varrowick::commands
