// Favorites of the library: messages, groups of messages, texts and local
// files kept for sending again, with copies of favorited file messages in
// the favorites folder of the data directory (a favorited folder message
// keeps the folder's own path instead).

#include "service/library/favorites.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "core/file_name.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "service/library/library.hpp"

namespace varrowick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FAVORITES_DIR = "favorites";
constexpr std::size_t PREVIEW_CHARS = 100;
// Attempts of a copy whose chosen name was taken by a concurrent copy.
constexpr int COPY_ATTEMPTS = 3;

std::shared_ptr<spdlog::logger> favorites_logger() {
  static const auto instance = log::get("varrowick_service::library");
  return instance;
}

// The parsed payload object, or none for text that is not a JSON object.
std::optional<json::Value> payload_object(std::string_view payload_json) {
  auto parsed = json::parse_strict(payload_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool true_member(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The first `count` characters (code points) of well-formed UTF-8 text.
std::string leading_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    const std::size_t len = utf8::sequence_length(text.substr(end));
    end += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, end));
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A bundle's JSON list of paths names only existing files (an empty list
// does); text that is no such list counts as missing.
bool bundle_files_exist(std::string_view list_json) {
  const auto list = json::parse_strict(list_json);
  if (!list || !list->is_array()) return false;
  for (const auto& entry : *list) {
    if (!entry.is_string() || !path_exists(entry.get<std::string>())) return false;
  }
  return true;
}

// What a message favorite learns about its conversation's peer.
struct PeerOfSession {
  std::string device_id;
  std::optional<std::string> device_name;
};

// The session's peer device id (empty when the session is unknown) and the
// peer's nickname, else its name. Only the session read can fail.
Result<PeerOfSession> peer_of_session(const Database& db, std::string_view session_id) {
  auto session = db.get_session(session_id);
  if (!session) return tl::unexpected(std::move(session.error()));
  PeerOfSession peer;
  if (*session) peer.device_id = (*session)->peer_device_id;
  if (peer.device_id.empty()) return peer;
  if (auto device = db.get_device(peer.device_id); device && *device) {
    const DeviceRecord& record = **device;
    peer.device_name = record.nickname && !record.nickname->empty() ? *record.nickname : record.name;
  }
  return peer;
}

FavoriteRecord new_favorite(std::string message_id, std::string msg_type) {
  FavoriteRecord favorite;
  favorite.id = Uuid::new_v4().to_string();
  favorite.message_id = std::move(message_id);
  favorite.msg_type = std::move(msg_type);
  favorite.favorited_at = rfc3339_local_now();
  return favorite;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Inserts a favorite of a message (or group of messages). The insert keeps
// an earlier favorite of the same message id, so the stored row tells whether
// this one went in or a concurrent add came first.
Result<Library::FavoriteAdded> insert_message_favorite(const Database& db, const FavoriteRecord& favorite) {
  if (auto inserted = db.add_favorite(favorite); !inserted) return tl::unexpected(std::move(inserted.error()));
  auto stored = db.find_favorite_by_message(favorite.message_id);
  if (stored && *stored && (*stored)->id != favorite.id) return Library::FavoriteAdded{(*stored)->id, false};
  return Library::FavoriteAdded{favorite.id, true};
}

}  // namespace

namespace api {

std::optional<std::string> extract_content_preview(std::string_view msg_type, std::string_view payload_json) {
  const auto payload = payload_object(payload_json);
  if (!payload) return std::nullopt;
  if (msg_type == "text" || msg_type == "voice") {
    auto text = string_member(*payload, "text");
    if (!text) return std::nullopt;
    return leading_chars(*text, PREVIEW_CHARS);
  }
  if (msg_type == "file" || msg_type == "image" || msg_type == "screenshot") {
    return string_member(*payload, "file_name");
  }
  return std::nullopt;
}

fs::path favorite_copy_destination(const fs::path& dir, std::string_view file_name) {
  const fs::path plain = dir / fs::path(std::string(file_name));
  if (!path_exists(plain)) return plain;
  // "a.tar.gz" -> "a.tar" + "gz"; ".profile" and "README" have no extension.
  const auto dot = file_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? file_name.substr(0, dot) : file_name;
  for (int n = 1; n <= FAVORITE_COPY_NUMBERS; ++n) {
    std::string candidate = std::string(stem) + "_" + std::to_string(n);
    if (has_extension) candidate += "." + std::string(file_name.substr(dot + 1));
    fs::path path = dir / fs::path(candidate);
    if (!path_exists(path)) return path;
  }
  return dir / fs::path(std::string(file_name) + "_" + Uuid::new_v4().to_string());
}

Result<fs::path> copy_into_favorites(const fs::path& dir, const fs::path& source, std::string_view file_name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error::FileWriteFailed{"Failed to create favorites dir: " + ec.message()});
  for (int attempt = 1;; ++attempt) {
    fs::path destination = favorite_copy_destination(dir, file_name);
    // copy_options::none refuses an existing destination, so a copy made
    // meanwhile under the same name is never overwritten.
    if (fs::copy_file(source, destination, fs::copy_options::none, ec)) return destination;
    if (ec == std::errc::file_exists && attempt < COPY_ATTEMPTS) continue;
    if (ec != std::errc::file_exists) remove_quietly(destination);
    return fail(error::FileWriteFailed{"Failed to copy file to favorites: " + ec.message()});
  }
}

}  // namespace api

fs::path Library::favorites_dir() const { return parts_.data_dir / FAVORITES_DIR; }

Result<Library::FavoriteAdded> Library::add_favorite(std::string_view message_id, std::string_view session_id) const {
  // Looked up by id, so a message reached by paging far back counts too; it
  // must belong to the conversation named with it.
  auto found = parts_.db->get_messages_by_ids({std::string(message_id)});
  if (!found) return tl::unexpected(std::move(found.error()));
  const MessageRecord* message = nullptr;
  for (const auto& m : *found) {
    if (m.id == message_id && m.session_id == session_id) message = &m;
  }
  if (message == nullptr) return fail(error::TaskNotFound{std::string(message_id)});

  // A message has at most one favorite: say so rather than copying its file
  // again.
  auto existing = parts_.db->find_favorite_by_message(message_id);
  if (!existing) return tl::unexpected(std::move(existing.error()));
  if (*existing) return FavoriteAdded{(*existing)->id, false};

  auto peer = peer_of_session(*parts_.db, session_id);
  if (!peer) return tl::unexpected(std::move(peer.error()));

  FavoriteRecord favorite = new_favorite(message->id, message->msg_type);
  favorite.session_id = std::string(session_id);
  favorite.peer_device_id = peer->device_id;
  favorite.peer_device_name = peer->device_name;
  favorite.content_preview = api::extract_content_preview(message->msg_type, message->payload_json);

  bool copied = false;
  if (message->msg_type == "file" || message->msg_type == "folder") {
    if (const auto payload = payload_object(message->payload_json)) {
      auto kept = keep_message_file(*message, *payload);
      if (!kept) return tl::unexpected(std::move(kept.error()));
      if (*kept) {
        favorite.file_path = (*kept)->path.string();
        copied = (*kept)->copy;
      }
    }
  }

  auto added = insert_message_favorite(*parts_.db, favorite);
  // A copy that no stored favorite names would only fill the folder; a
  // folder kept by reference is the user's own and stays.
  if ((!added || !added->created) && copied) remove_quietly(*favorite.file_path);
  return added;
}

Result<std::optional<Library::KeptFile>> Library::keep_message_file(const MessageRecord& message,
                                                                    const json::Value& payload) const {
  const bool folder = message.msg_type == "folder" || true_member(payload, "is_folder");
  std::optional<std::string> offered_name;
  if (auto name = string_member(payload, "file_name")) offered_name = plain_file_name(*name);
  const std::string file_name = offered_name.value_or(std::string(api::FAVORITE_UNKNOWN_NAME));

  // Only this device's own file is used. A received message's file is the
  // one this device saved: the saved path its completed receive recorded,
  // else its saved name in the receive folder (a clash may have renamed it),
  // else the offered name there. The event bridge drops these keys from a
  // peer's payload; an offer never received has no file here at all.
  std::optional<fs::path> source;
  if (message.direction == "incoming") {
    if (message.status == MessageStatus::Completed) {
      if (auto saved = string_member(payload, "saved_path")) {
        source = fs::path(*saved);
      } else {
        const auto saved_name = string_member(payload, "saved_name");
        const auto name = saved_name ? plain_file_name(*saved_name) : offered_name;
        if (name) source = parts_.storage->receive_dir() / *name;
      }
    }
  } else if (auto own = string_member(payload, "source_path"); own && path_exists(*own)) {
    source = fs::path(*own);
  } else if (!folder) {
    source = parts_.storage->receive_dir() / file_name;
  }

  // A folder is kept by reference, as a folder favorited by path is: its
  // own path, never copied, and never deleted with the favorite (removing
  // one deletes only a regular file directly in the favorites folder).
  const bool found = source && (folder ? is_folder(*source) : is_regular(*source));
  if (!found) {
    favorites_logger()->warn("Favorite file not found: {}",
                             source ? utf8::debug_quoted(source->string()) : utf8::debug_quoted(file_name));
    return std::optional<KeptFile>{};
  }
  if (folder) return std::optional<KeptFile>{KeptFile{std::move(*source), false}};
  auto copied = api::copy_into_favorites(favorites_dir(), *source, file_name);
  if (!copied) return tl::unexpected(std::move(copied.error()));
  return std::optional<KeptFile>{KeptFile{std::move(*copied), true}};
}

Result<Library::FavoriteAdded> Library::add_group_favorite(const std::vector<std::string>& message_ids,
                                                           std::string_view session_id) const {
  auto peer = peer_of_session(*parts_.db, session_id);
  if (!peer) return tl::unexpected(std::move(peer.error()));
  auto messages = parts_.db->get_messages_by_ids(message_ids);
  if (!messages) return tl::unexpected(std::move(messages.error()));

  json::Value items = json::Value::array();
  for (const auto& m : *messages) {
    json::Value item = json::Value::object();
    const auto preview = api::extract_content_preview(m.msg_type, m.payload_json);
    item["content"] = preview ? json::Value(*preview) : json::Value(nullptr);
    item["created_at"] = m.created_at;
    item["direction"] = m.direction;
    item["msg_type"] = m.msg_type;
    if (m.msg_type == "file") {
      if (const auto payload = payload_object(m.payload_json)) {
        if (true_member(*payload, "is_folder")) item["is_folder"] = true;
        if (auto source = string_member(*payload, "source_path")) item["source_path"] = *source;
        if (auto name = string_member(*payload, "file_name")) item["file_name"] = *name;
      }
    }
    items.push_back(std::move(item));
  }

  FavoriteRecord favorite = new_favorite(join(message_ids, ","), "group");
  favorite.session_id = std::string(session_id);
  favorite.peer_device_id = peer->device_id;
  favorite.peer_device_name = peer->device_name;
  favorite.content_preview = json::dump(items);

  return insert_message_favorite(*parts_.db, favorite);
}

Result<std::string> Library::add_text_favorite(std::string_view text, const std::optional<std::string>& name) const {
  FavoriteRecord favorite = new_favorite("fav_" + Uuid::new_v4().to_string(), "text");
  favorite.content_preview = std::string(text);
  favorite.name = name;
  if (auto inserted = parts_.db->add_favorite(favorite); !inserted) return tl::unexpected(std::move(inserted.error()));
  return favorite.id;
}

Result<std::string> Library::add_file_favorite(const std::vector<std::string>& paths,
                                               const std::optional<std::string>& name) const {
  const auto shown_name = [](const std::string& path) {
    auto plain = plain_file_name(path);
    return plain && utf8::lossy(*plain) == *plain ? *plain : std::string("file");
  };
  FavoriteRecord favorite = new_favorite("fav_" + Uuid::new_v4().to_string(), paths.size() >= 2 ? "bundle" : "file");
  if (paths.size() == 1) {
    favorite.content_preview = shown_name(paths.front());
    favorite.file_path = paths.front();
    favorite.name = name;
  } else {
    std::vector<std::string> names;
    json::Value list = json::Value::array();
    for (const auto& path : paths) {
      names.push_back(shown_name(path));
      list.push_back(path);
    }
    favorite.content_preview = join(names, ", ");
    favorite.file_path = json::dump(list);
    favorite.name = name ? *name : std::to_string(paths.size()) + "个文件";
  }
  if (auto inserted = parts_.db->add_favorite(favorite); !inserted) return tl::unexpected(std::move(inserted.error()));
  return favorite.id;
}

Result<void> Library::remove_favorite(std::string_view message_id) const {
  auto favorites = parts_.db->list_favorites(api::FAVORITE_SCAN_LIMIT, 0);
  if (!favorites) return tl::unexpected(std::move(favorites.error()));
  for (const auto& favorite : *favorites) {
    if (favorite.message_id != message_id) continue;
    // Only a copy this service made is deleted; any other path names the
    // user's own files.
    if (favorite.file_path) {
      const fs::path path(*favorite.file_path);
      if (path.parent_path().lexically_normal() == favorites_dir().lexically_normal() &&
          plain_file_name(*favorite.file_path) && is_regular(path)) {
        remove_quietly(path);
      }
    }
    break;
  }
  return parts_.db->remove_favorite_by_message(message_id);
}

Result<void> Library::check_favorites_file_status() const {
  auto favorites = parts_.db->list_favorites(api::FAVORITE_SCAN_LIMIT, 0);
  if (!favorites) return tl::unexpected(std::move(favorites.error()));
  std::vector<std::pair<std::string, bool>> changed;
  for (const auto& favorite : *favorites) {
    bool exists = false;
    if (favorite.msg_type == "file") {
      exists = favorite.file_path && path_exists(*favorite.file_path);
    } else if (favorite.msg_type == "bundle") {
      exists = favorite.file_path && bundle_files_exist(*favorite.file_path);
    } else {
      continue;
    }
    if (exists != favorite.file_exists) changed.emplace_back(favorite.id, exists);
  }
  if (!changed.empty()) {
    if (auto updated = parts_.db->update_favorite_file_exists_batch(changed); !updated) {
      favorites_logger()->warn("Favorite file status update failed: {}", updated.error().display());
    }
  }
  return {};
}

// --- database forwards ---------------------------------------------------------------

Result<std::vector<FavoriteRecord>> Library::list_favorites(std::uint32_t limit, std::uint32_t offset) const {
  return parts_.db->list_favorites(limit, offset);
}

Result<bool> Library::is_favorited(std::string_view message_id) const { return parts_.db->is_favorited(message_id); }

Result<void> Library::rename_favorite(std::string_view favorite_id, std::string_view name) const {
  return parts_.db->rename_favorite(favorite_id, name);
}

Result<void> Library::pin_favorite(std::string_view favorite_id, bool pinned) const {
  return parts_.db->pin_favorite(favorite_id, pinned);
}

Result<void> Library::record_favorite_use(std::string_view favorite_id,
                                          const std::optional<std::string>& target_device_id,
                                          const std::optional<std::string>& target_device_name) const {
  return parts_.db->record_favorite_use(favorite_id, target_device_id, target_device_name);
}

}  // namespace varrowick
