#pragma once
// The library: what the device keeps for the user between runs, read and
// written for the IPC commands and the event bridge. It owns no state of its
// own beyond two folders of the data directory and what peers' thumbnails
// took of the cache while it runs: the message history's queries (database
// forwards), the favorites with the "favorites" folder of copied files, and
// the "thumbnail_cache" folder of offer thumbnails.
//
// Everything here is synchronous (database calls on a pooled connection,
// plain file calls) and may be called from any thread. Definitions:
// service/library/records.cpp, service/library/favorites.cpp,
// service/library/thumbnail_cache.cpp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log_throttle.hpp"
#include "service/app/service_parts.hpp"
#include "service/library/thumbnail_cache.hpp"

namespace varrowick {

class Library {
 public:
  explicit Library(ServiceParts parts);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Database forwards: one call each, its error returned unchanged.
  [[nodiscard]] Result<std::vector<DeviceRecord>> list_recent_devices(std::uint32_t limit) const;
  [[nodiscard]] Result<std::optional<DeviceRecord>> get_device(std::string_view device_id) const;
  [[nodiscard]] Result<void> update_device_remark(std::string_view device_id,
                                                  const std::optional<std::string>& remark) const;
  [[nodiscard]] Result<void> set_device_pinned(std::string_view device_id, bool pinned) const;
  [[nodiscard]] Result<void> set_device_muted(std::string_view device_id, bool muted) const;
  [[nodiscard]] Result<void> set_device_hidden(std::string_view device_id, bool hidden) const;
  [[nodiscard]] Result<std::optional<std::string>> get_setting(std::string_view key) const;
  [[nodiscard]] Result<std::map<std::string, std::uint32_t>> list_unread() const;
  [[nodiscard]] Result<std::vector<SessionRecord>> list_sessions() const;
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages(std::string_view session_id, std::uint32_t limit,
                                                                 std::uint32_t offset) const;
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages_by_device(std::string_view device_id,
                                                                           std::uint32_t limit,
                                                                           std::uint32_t offset) const;
  [[nodiscard]] Result<std::vector<MessageRecord>> search_messages(std::string_view query, std::uint32_t limit) const;

  // The avatar parts of the mobile form "builtin:<id>" / "file:<value>".
  struct MobileAvatar {
    std::optional<std::string> type;
    std::optional<std::string> value;
    std::optional<std::string> thumbnail;  // the mobile form never carries one
    friend bool operator==(const MobileAvatar&, const MobileAvatar&) = default;
  };
  [[nodiscard]] static MobileAvatar parse_mobile_avatar(std::string_view avatar);

  // Marks the peer's conversations read and reports an unread count of 0.
  [[nodiscard]] Result<void> mark_read(std::string_view peer_device_id) const;

  // What adding a message favorite did: `created` is false when the message
  // (or group) was already a favorite, and `id` is then the existing one.
  struct FavoriteAdded {
    std::string id;
    bool created = true;
    friend bool operator==(const FavoriteAdded&, const FavoriteAdded&) = default;
  };
  // A message of the session, found by id; a "file" message keeps a copy of
  // this device's own file in the favorites folder.
  [[nodiscard]] Result<FavoriteAdded> add_favorite(std::string_view message_id, std::string_view session_id) const;
  [[nodiscard]] Result<FavoriteAdded> add_group_favorite(const std::vector<std::string>& message_ids,
                                                         std::string_view session_id) const;
  [[nodiscard]] Result<std::string> add_text_favorite(std::string_view text,
                                                      const std::optional<std::string>& name) const;
  // Local files by their paths; nothing is copied or checked on disk.
  [[nodiscard]] Result<std::string> add_file_favorite(const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& name) const;
  // Deletes the favorites of the message id and a copy the favorites folder
  // kept for it; the user's own files stay.
  [[nodiscard]] Result<void> remove_favorite(std::string_view message_id) const;
  // Re-checks that the files of "file" and "bundle" favorites exist.
  [[nodiscard]] Result<void> check_favorites_file_status() const;
  [[nodiscard]] Result<std::vector<FavoriteRecord>> list_favorites(std::uint32_t limit, std::uint32_t offset) const;
  [[nodiscard]] Result<bool> is_favorited(std::string_view message_id) const;
  [[nodiscard]] Result<void> rename_favorite(std::string_view favorite_id, std::string_view name) const;
  [[nodiscard]] Result<void> pin_favorite(std::string_view favorite_id, bool pinned) const;
  [[nodiscard]] Result<void> record_favorite_use(std::string_view favorite_id,
                                                 const std::optional<std::string>& target_device_id,
                                                 const std::optional<std::string>& target_device_name) const;
  // data dir / "favorites" (not created here).
  [[nodiscard]] std::filesystem::path favorites_dir() const;

  // data dir / "thumbnail_cache", created when missing (a failure is ignored).
  [[nodiscard]] std::filesystem::path thumbnail_cache_dir() const;
  // Stores a "data:image/jpeg;base64," thumbnail of at most
  // THUMBNAIL_CACHE_MAX_BYTES under a file name this service makes up and
  // returns that name; none on any failure.
  [[nodiscard]] std::optional<std::string> save_thumbnail_to_cache(std::string_view data_url) const;
  // The same for the thumbnail of a peer's offer on `session_id`, within
  // the room the cache keeps for peers (api::PeerThumbnailBudget): none past
  // it, with a warning at a rate.
  [[nodiscard]] std::optional<std::string> save_peer_thumbnail(std::string_view session_id,
                                                               std::string_view data_url) const;
  // The cache path of a stored file name; none for a name that is not one
  // plain file name.
  [[nodiscard]] std::optional<std::filesystem::path> thumbnail_cache_path(std::string_view file_name) const;

 private:
  // What a favorite of a file message keeps: a copy in the favorites folder
  // of the file this device holds for it, or for a folder message the
  // folder's own path (its source when sent, the received folder when
  // received); none (logged) when there is no such file or folder.
  struct KeptFile {
    std::filesystem::path path;
    bool copy = false;  // made now in the favorites folder
  };
  [[nodiscard]] Result<std::optional<KeptFile>> keep_message_file(const MessageRecord& message,
                                                                  const json::Value& payload) const;

  const ServiceParts parts_;
  const std::unique_ptr<api::PeerThumbnailBudget> peer_thumbnails_;
  const std::unique_ptr<RepeatedWarnings> peer_thumbnail_refusals_;
};

}  // namespace varrowick
