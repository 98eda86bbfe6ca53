// The library's records: database forwards for the front end's lists, the
// mobile avatar form and the read mark.

#include "service/library/records.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/utf8.hpp"
#include "service/library/library.hpp"

namespace varrowick {

namespace {

// Both prefixes include the colon, so cutting off the prefix's length leaves just the id or value.
// The match is case-sensitive and only at the start of the text.
constexpr std::string_view BUILTIN_PREFIX = "builtin:";
constexpr std::string_view FILE_PREFIX = "file:";

// Turns a result that carries a value into one that tells only success or failure. The error is
// moved on unchanged; the value is discarded, so a caller that needs it must not go through here.
template <class T>
Result<void> drop_value(Result<T> result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  return {};
}

}  // namespace

namespace api {

QrPayload self_qr_payload(const Identity& identity, const AppConfig& config, std::span<const LocalAddress> addresses,
                          std::uint64_t issued_at_seconds) {
  QrPayload payload;
  payload.v = 1;
  // The caller's order decides which address a peer gets, since only the first is used. The empty
  // check must come first: front() on an empty span is undefined. The fallback is loopback, which
  // other devices cannot reach.
  payload.ip = addresses.empty() ? std::string(QR_FALLBACK_IP) : addresses.front().address;
  payload.port = config.port;
  payload.device_id = identity.device_id;
  payload.name = config.device_name;
  payload.platform = std::string(to_string(config.platform));
  // The prefix is added here, so identity.fingerprint has to be the bare digest text.
  payload.fingerprint = "sha256:" + identity.fingerprint;
  payload.instance_id = identity.instance_id;
  payload.issued_at = issued_at_seconds;
  return payload;
}

std::optional<std::string> plain_file_name(std::string_view path) {
  // Checked on the whole text before any trimming, so a NUL in a folder part also rejects the
  // path. C file calls stop at a NUL and would otherwise open a different name than the one
  // checked.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "a/b//" has become "a/b" by now and gives "b"; "///" has become empty and is refused below. A
  // backslash is not a separator here, so "a\b" stays one name.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Joined to a folder, "." would mean that folder itself and ".." its parent.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

}  // namespace api

// --- database forwards ---------------------------------------------------------------

Result<std::vector<DeviceRecord>> Library::list_recent_devices(std::uint32_t limit) const {
  return parts_.db->list_recent_devices(limit);
}

Result<std::optional<DeviceRecord>> Library::get_device(std::string_view device_id) const {
  return parts_.db->get_device(device_id);
}

Result<void> Library::update_device_remark(std::string_view device_id, const std::optional<std::string>& remark) const {
  return drop_value(parts_.db->update_device_remark(device_id, remark));
}

Result<void> Library::set_device_pinned(std::string_view device_id, bool pinned) const {
  return parts_.db->set_device_pinned(device_id, pinned);
}

Result<void> Library::set_device_muted(std::string_view device_id, bool muted) const {
  return parts_.db->set_device_muted(device_id, muted);
}

Result<void> Library::set_device_hidden(std::string_view device_id, bool hidden) const {
  return parts_.db->set_device_hidden(device_id, hidden);
}

Result<std::optional<std::string>> Library::get_setting(std::string_view key) const {
  return parts_.db->get_setting(key);
}

Result<std::map<std::string, std::uint32_t>> Library::list_unread() const { return parts_.db->unread_counts(); }

Result<std::vector<SessionRecord>> Library::list_sessions() const { return parts_.db->list_sessions(); }

Result<std::vector<MessageRecord>> Library::list_messages(std::string_view session_id, std::uint32_t limit,
                                                          std::uint32_t offset) const {
  return parts_.db->list_messages(session_id, limit, offset);
}

Result<std::vector<MessageRecord>> Library::list_messages_by_device(std::string_view device_id, std::uint32_t limit,
                                                                    std::uint32_t offset) const {
  return parts_.db->list_messages_by_device(device_id, limit, offset);
}

Result<std::vector<MessageRecord>> Library::search_messages(std::string_view query, std::uint32_t limit) const {
  return parts_.db->search_messages(query, limit);
}

// --- profile -------------------------------------------------------------------------

Library::MobileAvatar Library::parse_mobile_avatar(std::string_view avatar) {
  MobileAvatar parsed;
  // "builtin:7" gives type "builtin" and value "7"; "file:x" gives type "custom" and value "x". A
  // bare "builtin:" gives an empty value, not none, while text with neither prefix leaves every
  // field none.
  if (avatar.starts_with(BUILTIN_PREFIX)) {
    parsed.type = "builtin";
    parsed.value = std::string(avatar.substr(BUILTIN_PREFIX.size()));
  } else if (avatar.starts_with(FILE_PREFIX)) {
    parsed.type = "custom";
    parsed.value = std::string(avatar.substr(FILE_PREFIX.size()));
  }
  return parsed;
}

Result<void> Library::mark_read(std::string_view peer_device_id) const {
  // Returning before the broadcast keeps listeners from clearing a count the database still holds.
  if (auto marked = parts_.db->mark_session_read(peer_device_id); !marked) return marked;
  // The 0 is fixed, not read back, and the event goes out even when nothing was unread.
  parts_.broadcast({AppEvent::Session{SessionEvent{SessionEvent::UnreadChanged{std::string(peer_device_id), 0}}}});
  return {};
}

}  // namespace varrowick
