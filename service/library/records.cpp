// The library's records: the mobile avatar form, the read mark and the
// unread counts.

#include <utility>

#include "service/library/library.hpp"

namespace varrowick {

namespace {

constexpr std::string_view BUILTIN_PREFIX = "builtin:";
constexpr std::string_view FILE_PREFIX = "file:";

}  // namespace

// --- profile -------------------------------------------------------------------------

Library::MobileAvatar Library::parse_mobile_avatar(std::string_view avatar) {
  MobileAvatar parsed;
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
  if (auto marked = parts_.db->mark_session_read(peer_device_id); !marked) return marked;
  parts_.broadcast({AppEvent::UnreadChanged{std::string(peer_device_id), 0}});
  return {};
}

Result<void> Library::announce_unread(std::string_view peer_device_id) const {
  auto unread = parts_.db->unread_for_device(peer_device_id);
  if (!unread) return tl::unexpected(std::move(unread.error()));
  parts_.broadcast({AppEvent::UnreadChanged{std::string(peer_device_id), *unread}});
  return {};
}

}  // namespace varrowick
