/*
 * Turns device, session, message, favorite and check data into the JSON objects that commands
 * answer with. Devices take two steps: a factory fills a DeviceInfoResponse from a live device or
 * a stored row, and to_json then writes it out. The other records are written in one step, key by
 * key in a fixed order. Absent optional texts become null through one small helper, except the
 * remark, whose key is dropped. The functions share no state, so they need no order of calls
 * beyond filling a response before writing it.
 */
#include "service/commands/responses.hpp"

#include "service/app/app_config.hpp"

namespace varrowick::commands {

namespace {

// Only absence becomes null: a text that is present but empty stays "", so the reader can tell the
// two apart.
CommandValue nullable(const std::optional<std::string>& text) { return text ? CommandValue(*text) : CommandValue(); }

}  // namespace

// Leaves remark and the flags at the struct's defaults. A caller that also has the stored row can
// add them afterwards with take_choices.
DeviceInfoResponse DeviceInfoResponse::from_device(const DeviceInfo& device) {
  DeviceInfoResponse response;
  response.id = device.id;
  response.name = device.name;
  // The live device holds its platform as a value that needs to_string, while a stored row already
  // has the text.
  response.platform = std::string(to_string(device.platform));
  response.ip = device.ip;
  response.port = device.port;
  response.fingerprint = device.fingerprint;
  response.nickname = device.nickname;
  response.avatar = device.avatar;
  return response;
}

DeviceInfoResponse DeviceInfoResponse::from_record(const DeviceRecord& record) {
  DeviceInfoResponse response;
  response.id = record.id;
  response.name = record.name;
  response.platform = record.platform;
  response.ip = record.last_ip.value_or(std::string());
  // The range is tested before the narrowing cast, which would otherwise wrap: 70000 would become
  // 4464. Both 0 and 65535 pass, while -1, 70000 and a missing port all get the default.
  const bool port_fits = record.port && *record.port >= 0 && *record.port <= 65535;
  response.port = port_fits ? static_cast<std::uint16_t>(*record.port) : DEFAULT_SESSION_PORT;
  response.fingerprint = record.fingerprint.value_or(std::string());
  response.nickname = record.nickname;
  response.avatar = record.avatar;
  response.take_choices(record);
  return response;
}

// Overwrites all four fields, so a row without a remark also clears one that was set before.
void DeviceInfoResponse::take_choices(const DeviceRecord& record) {
  remark = record.remark;
  is_pinned = record.is_pinned;
  is_muted = record.is_muted;
  is_hidden = record.is_hidden;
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
  // Written only when present, so readers have to test for the key itself and not for null.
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
  // Written as a JSON number, like the port of a device.
  out["device_port"] = device_port;
  out["device_platform"] = device_platform;
  return out;
}

// The nullable calls mark the texts that may be missing; the other fields are copied as they
// stand.
CommandValue favorite_response(const FavoriteRecord& favorite) {
  CommandValue out = CommandValue::object();
  out["id"] = favorite.id;
  out["message_id"] = favorite.message_id;
  out["session_id"] = favorite.session_id;
  out["peer_device_id"] = favorite.peer_device_id;
  out["msg_type"] = favorite.msg_type;
  out["content_preview"] = nullable(favorite.content_preview);
  out["favorited_at"] = favorite.favorited_at;
  out["file_path"] = nullable(favorite.file_path);
  out["peer_device_name"] = nullable(favorite.peer_device_name);
  out["name"] = nullable(favorite.name);
  out["use_count"] = favorite.use_count;
  out["last_used_at"] = nullable(favorite.last_used_at);
  out["is_pinned"] = favorite.is_pinned;
  out["tags"] = nullable(favorite.tags);
  out["target_device_id"] = nullable(favorite.target_device_id);
  out["target_device_name"] = nullable(favorite.target_device_name);
  out["file_exists"] = favorite.file_exists;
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
  // The payload is text and is not parsed here, so it arrives as a JSON string that the reader
  // must parse once more.
  out["payload"] = message.payload_json;
  out["status"] = message.status;
  out["created_at"] = message.created_at;
  out["direction"] = message.direction;
  return out;
}

CommandValue unread_entry_response(const std::string& device_id, std::uint32_t count) {
  CommandValue out = CommandValue::object();
  out["device_id"] = device_id;
  out["count"] = count;
  return out;
}

CommandValue local_ip_response(const std::string& ip, const std::string& iface) {
  CommandValue out = CommandValue::object();
  out["ip"] = ip;
  out["iface"] = iface;
  return out;
}

CommandValue diagnostic_check_response(const diagnostics::DiagnosticCheck& check) {
  CommandValue out = CommandValue::object();
  out["name"] = check.name;
  out["passed"] = check.passed;
  out["detail"] = check.detail;
  // The key is written either way, so a passed check shows null and not a missing key.
  out["error_code"] = check.error_code ? CommandValue(*check.error_code) : CommandValue();
  return out;
}

// Shared by send_file and send_folder, which therefore answer in the same shape.
CommandValue SendFileResponse::to_json() const {
  CommandValue out = CommandValue::object();
  out["message_id"] = message_id;
  out["task_id"] = task_id;
  return out;
}

}  // namespace varrowick::commands
