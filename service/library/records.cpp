// Records, profile and settings of AppService: database forwards for the
// front end's lists, the device's own profile (nickname and avatar) with its
// settings, the receive directory, the read mark and the pairing link.

#include "service/library/records.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/utf8.hpp"
#include "service/app/app_service.hpp"

namespace varrowick {

namespace {

constexpr std::string_view BUILTIN_PREFIX = "builtin:";
constexpr std::string_view FILE_PREFIX = "file:";

bool is_avatar_key(std::string_view key) {
  return key == "avatar_type" || key == "avatar_value" || key == "avatar_thumbnail";
}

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
  payload.ip = addresses.empty() ? std::string(QR_FALLBACK_IP) : addresses.front().address;
  payload.port = config.port;
  payload.device_id = identity.device_id;
  payload.name = config.device_name;
  payload.platform = std::string(to_string(config.platform));
  payload.fingerprint = "sha256:" + identity.fingerprint;
  payload.instance_id = identity.instance_id;
  payload.issued_at = issued_at_seconds;
  return payload;
}

std::optional<std::string> plain_file_name(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

}  // namespace api

// --- database forwards ---------------------------------------------------------------

Result<std::vector<DeviceRecord>> AppService::list_recent_devices(std::uint32_t limit) const {
  return db_->list_recent_devices(limit);
}

Result<std::optional<DeviceRecord>> AppService::get_device(std::string_view device_id) const {
  return db_->get_device(device_id);
}

Result<void> AppService::update_device_remark(std::string_view device_id,
                                              const std::optional<std::string>& remark) const {
  return drop_value(db_->update_device_remark(device_id, remark));
}

Result<void> AppService::set_device_pinned(std::string_view device_id, bool pinned) const {
  return db_->set_device_pinned(device_id, pinned);
}

Result<void> AppService::set_device_muted(std::string_view device_id, bool muted) const {
  return db_->set_device_muted(device_id, muted);
}

Result<void> AppService::set_device_hidden(std::string_view device_id, bool hidden) const {
  return db_->set_device_hidden(device_id, hidden);
}

Result<void> AppService::expire_session_files(std::string_view session_id) const {
  return drop_value(db_->expire_pending_files(session_id));
}

Result<std::optional<std::string>> AppService::get_setting(std::string_view key) const {
  return db_->get_setting(key);
}

Result<std::map<std::string, std::uint32_t>> AppService::list_unread() const { return db_->unread_counts(); }

Result<std::vector<SessionRecord>> AppService::list_sessions() const { return db_->list_sessions(); }

Result<std::vector<MessageRecord>> AppService::list_messages(std::string_view session_id, std::uint32_t limit,
                                                             std::uint32_t offset) const {
  return db_->list_messages(session_id, limit, offset);
}

Result<std::vector<MessageRecord>> AppService::list_messages_by_device(std::string_view device_id,
                                                                       std::uint32_t limit,
                                                                       std::uint32_t offset) const {
  return db_->list_messages_by_device(device_id, limit, offset);
}

Result<std::vector<MessageRecord>> AppService::search_messages(std::string_view query, std::uint32_t limit) const {
  return db_->search_messages(query, limit);
}

// --- profile -------------------------------------------------------------------------

AppService::MobileAvatar AppService::parse_mobile_avatar(std::string_view avatar) {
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

DeviceInfo AppService::device_info() const {
  DeviceInfo info;
  info.id = identity_.device_id;
  info.platform = config_.platform;
  info.port = listening_port();
  info.fingerprint = identity_.fingerprint;
  {
    std::shared_lock lock(profile_mutex_);
    info.nickname = local_nickname_;
    info.avatar = local_avatar_;
  }
  info.name = info.nickname.value_or(config_.device_name);
  return info;
}

void AppService::set_local_nickname(std::optional<std::string> nickname) {
  if (nickname && nickname->empty()) nickname.reset();
  std::unique_lock lock(profile_mutex_);
  local_nickname_ = std::move(nickname);
  // The configured name comes back when the nickname is cleared.
  session_manager_->set_local_profile(local_nickname_.value_or(config_.device_name), local_nickname_, local_avatar_);
}

void AppService::set_local_avatar(std::optional<std::string> avatar) {
  std::unique_lock lock(profile_mutex_);
  local_avatar_ = std::move(avatar);
  session_manager_->set_local_profile(local_nickname_.value_or(config_.device_name), local_nickname_, local_avatar_);
}

Result<void> AppService::set_setting(std::string_view key, std::string_view value) {
  if (auto stored = db_->set_setting(key, value); !stored) return stored;

  if (key == "avatar") {
    // The mobile form is kept as given and split into the keys the avatar
    // text is composed from; it never names a thumbnail.
    const MobileAvatar parsed = parse_mobile_avatar(value);
    if (auto r = db_->set_setting("avatar_type", parsed.type.value_or("")); !r) return r;
    if (auto r = db_->set_setting("avatar_value", parsed.value.value_or("")); !r) return r;
    if (parsed.thumbnail) {
      if (auto r = db_->set_setting("avatar_thumbnail", *parsed.thumbnail); !r) return r;
    }
  }
  if (key == "avatar" || is_avatar_key(key)) {
    set_local_avatar(load_avatar_setting(*db_));
  } else if (key == "nickname") {
    set_local_nickname(std::string(value));
  }
  return {};
}

// --- receive directory, read mark, pairing, discovery ----------------------------------

std::string AppService::get_receive_dir() const { return utf8::lossy(storage_->receive_dir().string()); }

Result<void> AppService::set_receive_dir(std::string_view dir) {
  if (auto switched = storage_->set_receive_dir(std::filesystem::path(dir)); !switched) return switched;
  return db_->set_setting("receive_dir", dir);
}

Result<void> AppService::mark_read(std::string_view peer_device_id) const {
  if (auto marked = db_->mark_session_read(peer_device_id); !marked) return marked;
  broadcast_app_event({AppEvent::Session{SessionEvent{SessionEvent::UnreadChanged{std::string(peer_device_id), 0}}}});
  return {};
}

std::string AppService::qr_payload_for_self() const {
  const auto addresses = get_local_ipv4_addresses();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t issued_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  QrPayload payload = api::self_qr_payload(identity_, config_, addresses, issued_at);
  // The port peers can dial: the configured one, or the system's choice for 0.
  payload.port = listening_port();
  return pairing::build(payload);
}

boost::asio::awaitable<std::vector<DeviceInfo>> AppService::list_discovered_devices() const {
  co_return co_await discovery_->get_devices();
}

boost::asio::awaitable<void> AppService::sync_profile_to_discovery() const {
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  {
    std::shared_lock lock(profile_mutex_);
    nickname = local_nickname_;
    avatar = local_avatar_;
  }
  // The name follows the nickname, and the configured name comes back when
  // the nickname is cleared.
  std::string name = nickname.value_or(config_.device_name);
  co_await discovery_->set_announced_profile(std::move(name), std::move(nickname), std::move(avatar));
}

}  // namespace varrowick
