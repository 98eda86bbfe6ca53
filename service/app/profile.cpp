// This device's profile and settings: the nickname and avatar with their
// settings keys, the device as peers see it, the receive directory, the
// pairing link and the discovery announcement.

#include <chrono>
#include <mutex>
#include <utility>

#include "core/limits.hpp"
#include "core/utf8.hpp"
#include "service/app/app_service.hpp"
#include "service/app/self_qr.hpp"

namespace varrowick {

namespace {

bool is_avatar_key(std::string_view key) {
  return key == "avatar_type" || key == "avatar_value" || key == "avatar_thumbnail";
}

}  // namespace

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
  // A nickname stored before the cap existed is cut as a peer would cut it.
  if (nickname) utf8::cut_in_place(*nickname, MAX_NICKNAME_BYTES);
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
  // The nickname the page gives this device is held to the cap peers apply
  // to it, cut at a character boundary, so that what is stored, shown here
  // and sent are the same text.
  if (key == "nickname") value = utf8::cut_at_boundary(value, MAX_NICKNAME_BYTES);
  if (auto stored = db_->set_setting(key, value); !stored) return stored;

  if (key == "avatar") {
    // The mobile form is kept as given and split into the keys the avatar
    // text is composed from; it never names a thumbnail.
    const Library::MobileAvatar parsed = library().parse_mobile_avatar(value);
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
