// Offers refused as they arrive (see refusal.hpp), and the receiver's part
// in them: the row, the page and the peer.

#include "service/receive/refusal.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"
#include "service/receive/disk_names.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace {

auto refusal_logger() { return log::get("varrowick_service::api"); }

constexpr const char* REFUSED_MARKER_KEY = "__refused__";

// Rows of one task looked at for another conversation's acceptance of it.
constexpr std::uint32_t TASK_HOLDER_ROWS = 50;

api::OfferRefusal name_refusal(const VarrowickError& error) {
  const auto* failed = error.as<error::FileWriteFailed>();
  return {std::string(api::NAME_REFUSED_CODE), failed ? failed->message : error.display()};
}

const std::string* text_field(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

constexpr std::uint64_t MAX_SIZE = std::numeric_limits<std::uint64_t>::max();

// A peer's value as it is quoted in a reason: short, a text in quotes, and
// nothing in it that could forge a line.
std::string quoted_value(const json::Value& value) {
  constexpr std::size_t SHOWN_BYTES = 40;
  std::string text = value.is_string() ? value.get<std::string>() : json::dump(value);
  if (utf8::cut_in_place(text, SHOWN_BYTES)) text += "...";
  return value.is_string() ? utf8::debug_quoted(text) : utf8::escape_debug(text);
}

// The components of a relative path that passed the name rules, without the
// empty and "." ones those rules let through ("./a//b" is "a/b").
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// What the entries of one folder manifest make under the folder's root, by
// path: the first entry that needs each path and how.
class FolderLayout {
 public:
  // A file saved under the last component's saved name, its partial file
  // and manifest beside it, and its folders.
  std::optional<std::string> add_file(const std::string& entry) {
    const std::vector<std::string_view> parts = components(entry);
    if (parts.empty()) return std::nullopt;
    const std::string parent = joined(parts, parts.size() - 1);
    const auto beside = [&](const std::string& name) { return parent.empty() ? name : parent + "/" + name; };
    const std::string saved = api::single_file_saved_name(parts.back());
    const std::string partial = storage::partial_name_for(saved);
    if (auto clash = claim(beside(saved), Use::File, entry)) return clash;
    if (auto clash = claim(beside(partial), Use::Partial, entry)) return clash;
    if (auto clash = claim(beside(partial + ".manifest"), Use::Partial, entry)) return clash;
    return add_folders(parts, parts.size() - 1, entry);
  }

  std::optional<std::string> add_folder(const std::string& entry) {
    const std::vector<std::string_view> parts = components(entry);
    return add_folders(parts, parts.size(), entry);
  }

 private:
  enum class Use : std::uint8_t { File, Folder, Partial };

  static std::string_view as_text(Use use) {
    switch (use) {
      case Use::File:
        return "a file";
      case Use::Folder:
        return "a folder";
      case Use::Partial:
        return "a partial file";
    }
    return "";
  }

  // `path` and the folders above it, deepest first: a folder already
  // claimed has its ancestors claimed too.
  std::optional<std::string> add_folders(const std::vector<std::string_view>& parts, std::size_t depth,
                                         const std::string& entry) {
    for (std::size_t count = depth; count > 0; --count) {
      std::string path = joined(parts, count);
      if (const auto held = uses_.find(path); held != uses_.end() && held->second.use == Use::Folder) break;
      if (auto clash = claim(std::move(path), Use::Folder, entry)) return clash;
    }
    return std::nullopt;
  }

  std::optional<std::string> claim(std::string path, Use use, const std::string& entry) {
    const auto [held, fresh] = uses_.try_emplace(std::move(path), Claim{use, &entry});
    if (fresh || (use == Use::Folder && held->second.use == Use::Folder)) return std::nullopt;
    return fmt::format("folder manifest needs {} as {} for {} and as {} for {}", utf8::debug_quoted(held->first),
                       as_text(held->second.use), utf8::debug_quoted(*held->second.entry), as_text(use),
                       utf8::debug_quoted(entry));
  }

  struct Claim {
    Use use;
    const std::string* entry;  // the manifest's own text, which outlives the layout
  };
  std::unordered_map<std::string, Claim> uses_;
};

// The refusal of the child entries of a manifest whose names passed the
// name rules: see `manifest_refusal`.
std::optional<api::OfferRefusal> children_refusal(const json::Value& manifest) {
  FolderLayout layout;
  std::unordered_set<std::string_view> task_ids;
  if (const auto files = manifest.find("files"); files != manifest.end() && files->is_array()) {
    for (const auto& entry : *files) {
      if (!entry.is_object()) continue;
      // A child is known by its task id: an entry without one is no child,
      // and the acceptance passes over it.
      const std::string* task = text_field(entry, "task_id");
      if (!task) continue;
      const std::string* path = text_field(entry, "path");
      if (!path) {
        return api::OfferRefusal{std::string(api::NAME_REFUSED_CODE),
                                 fmt::format("folder manifest lists child {} without a path", log::escape(*task))};
      }
      const auto size = entry.find("size");
      if (size == entry.end() || !api::stated_size(*size)) {
        return api::OfferRefusal{
            std::string(api::SIZE_REFUSED_CODE),
            fmt::format("folder child {} states size {}, not a number of bytes from 0 to {}", utf8::debug_quoted(*path),
                        size == entry.end() ? std::string("none") : quoted_value(*size), MAX_SIZE)};
      }
      if (!task_ids.insert(*task).second) {
        return api::OfferRefusal{std::string(api::ENTRY_CONFLICT_CODE),
                                 fmt::format("folder manifest lists child task {} twice", log::escape(*task))};
      }
      if (auto clash = layout.add_file(*path)) {
        return api::OfferRefusal{std::string(api::ENTRY_CONFLICT_CODE), std::move(*clash)};
      }
    }
  }
  if (const auto dirs = manifest.find("empty_dirs"); dirs != manifest.end() && dirs->is_array()) {
    for (const auto& entry : *dirs) {
      if (!entry.is_string()) continue;
      if (auto clash = layout.add_folder(entry.get_ref<const std::string&>())) {
        return api::OfferRefusal{std::string(api::ENTRY_CONFLICT_CODE), std::move(*clash)};
      }
    }
  }
  return std::nullopt;
}

// The manifest's list under `key`, or an empty one; borrowed, never copied
// (a list may hold 100,000 entries).
const json::Value& array_or_empty(const json::Value& manifest, const char* key) {
  static const json::Value empty = json::Value::array();
  if (manifest.is_object()) {
    auto it = manifest.find(key);
    if (it != manifest.end() && it->is_array()) return *it;
  }
  return empty;
}

}  // namespace

namespace api {

std::optional<std::uint64_t> stated_size(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<OfferRefusal> offer_size_refusal(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto size = payload.find("file_size");
  if (size != payload.end() && stated_size(*size)) return std::nullopt;
  return OfferRefusal{std::string(SIZE_REFUSED_CODE),
                      fmt::format("offered size {} is not a number of bytes from 0 to {}",
                                  size == payload.end() ? std::string("none") : quoted_value(*size), MAX_SIZE)};
}

OfferRefusal offer_too_long_refusal(std::size_t bytes) {
  return {std::string(NAME_REFUSED_CODE),
          fmt::format("offer takes {} bytes as it would be kept, more than {}: its names are too long", bytes,
                      OFFER_STORED_MAX_BYTES)};
}

OfferRefusal task_conflict_refusal(std::string_view task_id) {
  return {std::string(TASK_CONFLICT_CODE),
          fmt::format("task {} is already a task of another device's conversation", log::escape(task_id))};
}

OfferRefusal held_manifests_full_refusal(bool displaced) {
  return {std::string(HELD_FULL_CODE),
          displaced ? std::string("its manifest gave its place up to another device's: too many folders wait for an "
                                  "answer here")
                    : fmt::format("this device already holds {} unanswered folders or {} MiB of their manifests from "
                                  "the sender",
                                  HELD_MANIFESTS_PER_SESSION, HELD_MANIFEST_BYTES_PER_SESSION >> 20)};
}

VarrowickError refusal_error(const OfferRefusal& refusal) {
  return VarrowickError(error::FileWriteFailed{fmt::format("offer refused: {}", refusal.reason)});
}

bool is_offer_refusal_code(std::string_view code) {
  return code == NAME_REFUSED_CODE || code == MANIFEST_TOO_LARGE_CODE || code == SIZE_REFUSED_CODE ||
         code == ENTRY_CONFLICT_CODE || code == TASK_CONFLICT_CODE || code == HELD_FULL_CODE;
}

std::optional<OfferRefusal> offer_name_refusal(const json::Value& payload, storage::NameRules rules) {
  if (!payload.is_object()) return std::nullopt;
  const auto folder = payload.find("is_folder");
  if (folder != payload.end() && folder->is_boolean() && folder->get<bool>()) {
    if (const std::string* name = text_field(payload, "folder_name")) {
      if (auto valid = storage::validate_file_name(*name, rules); !valid) return name_refusal(valid.error());
    }
  }
  // A folder's "file_name" is the name its card shows, held to the rules of
  // a single file's.
  const std::string* name = text_field(payload, "file_name");
  if (!name) return std::nullopt;
  if (auto valid = storage::validate_relative_path(*name, rules); !valid) return name_refusal(valid.error());
  return std::nullopt;
}

void defuse_offer_names(json::Value& payload) {
  if (!payload.is_object()) return;
  for (const char* key : {"file_name", "folder_name"}) {
    const auto name = payload.find(key);
    if (name == payload.end() || !name->is_string()) continue;
    std::string shown = log::escape(name->get_ref<const std::string&>());
    if (utf8::cut_in_place(shown, MAX_QUOTED_NAME_BYTES)) shown += "...";
    *name = std::move(shown);
  }
}

std::optional<OfferRefusal> manifest_refusal(const json::Value& manifest, storage::NameRules rules) {
  if (!manifest.is_object()) return std::nullopt;
  std::size_t entries = 0;
  for (const char* key : {"files", "empty_dirs"}) {
    if (const auto list = manifest.find(key); list != manifest.end() && list->is_array()) entries += list->size();
  }
  if (entries > FOLDER_MANIFEST_MAX_ENTRIES) {
    return OfferRefusal{
        std::string(MANIFEST_TOO_LARGE_CODE),
        fmt::format("folder manifest lists {} entries, more than {}", entries, FOLDER_MANIFEST_MAX_ENTRIES)};
  }
  if (!stored_manifest_form(manifest)) {
    return OfferRefusal{std::string(MANIFEST_TOO_LARGE_CODE),
                        fmt::format("folder manifest is larger than {} bytes", FOLDER_MANIFEST_MAX_BYTES)};
  }
  if (const auto files = manifest.find("files"); files != manifest.end() && files->is_array()) {
    for (const auto& entry : *files) {
      if (!entry.is_object()) continue;
      const std::string* path = text_field(entry, "path");
      if (!path) continue;
      if (auto valid = storage::validate_relative_path(*path, rules); !valid) return name_refusal(valid.error());
    }
  }
  if (const auto dirs = manifest.find("empty_dirs"); dirs != manifest.end() && dirs->is_array()) {
    for (const auto& entry : *dirs) {
      if (!entry.is_string()) continue;
      if (auto valid = storage::validate_relative_path(entry.get_ref<const std::string&>(), rules); !valid) {
        return name_refusal(valid.error());
      }
    }
  }
  return children_refusal(manifest);
}

std::optional<std::string> stored_manifest_form(const json::Value& manifest) {
  const json::Value& files = array_or_empty(manifest, "files");
  const json::Value& empty_dirs = array_or_empty(manifest, "empty_dirs");
  const std::size_t entries = files.size() + empty_dirs.size();
  if (entries > FOLDER_MANIFEST_MAX_ENTRIES) {
    refusal_logger()->warn("folder manifest refused: {} entries (limit {})", entries, FOLDER_MANIFEST_MAX_ENTRIES);
    return std::nullopt;
  }
  // The text of the object {"empty_dirs", "files"}, keys in their sorted
  // order as a dump writes them, without copying the lists into one.
  std::string text = json::ObjectWriter().value("empty_dirs", empty_dirs).value("files", files).finish();
  if (text.size() > FOLDER_MANIFEST_MAX_BYTES) {
    refusal_logger()->warn("folder manifest refused: {} bytes (limit {})", text.size(), FOLDER_MANIFEST_MAX_BYTES);
    return std::nullopt;
  }
  return text;
}

json::Value refused_manifest_marker(const OfferRefusal& refusal) {
  return {{REFUSED_MARKER_KEY, {{"code", refusal.code}, {"reason", refusal.reason}}}};
}

std::optional<OfferRefusal> read_refused_manifest_marker(const json::Value& held) {
  if (!held.is_object()) return std::nullopt;
  const auto marker = held.find(REFUSED_MARKER_KEY);
  if (marker == held.end() || !marker->is_object()) return std::nullopt;
  const std::string* code = text_field(*marker, "code");
  const std::string* reason = text_field(*marker, "reason");
  if (!code || !reason || !is_offer_refusal_code(*code)) return std::nullopt;
  return OfferRefusal{*code, *reason};
}

}  // namespace api

boost::asio::awaitable<void> Receiver::refuse_offer(std::string session_id, std::string task_id,
                                                    api::OfferRefusal refusal, bool tell_peer) {
  refusal_logger()->warn("Refusing offer task_id={}: {} ({})", log::escape(task_id), refusal.code,
                         log::escape(refusal.reason));
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    parts_.db->drop_held_folder_manifest(task_id, session_id);
    auto row = parts_.db->find_incoming_file_by_task_id(session_id, task_id);
    if (!row || !*row) return;
    TransferRegistry::update_status_with_error_and_emit(
        *parts_.db, parts_.events,
        {.message_id = (*row)->id, .session_id = session_id, .status = MessageStatus::Failed},
        {.code = refusal.code, .reason = refusal.reason});
  });
  // An acceptance waiting for this folder's manifest learns of the refusal
  // now rather than at the end of its wait.
  manifest_arrivals_->stored(task_id);
  if (!tell_peer) co_return;
  json::Value extra = {{"code", refusal.code}, {"reason", refusal.reason}};
  auto sent = co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileError), task_id,
                                                            std::move(extra));
  if (!sent) {
    refusal_logger()->warn("Refusal of offer task_id={} not sent to the peer: {}", log::escape(task_id),
                           sent.error().display());
  }
}

std::optional<api::OfferRefusal> Receiver::volume_name_refusal(std::string_view session_id, std::string_view task_id,
                                                               storage::NameRules rules) const {
  auto row = parts_.db->find_incoming_file_by_task_id(session_id, task_id);
  if (!row || !*row) return std::nullopt;
  auto payload = json::parse_strict((*row)->payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  if (auto refused = api::offer_name_refusal(*payload, rules)) return refused;
  const auto folder = payload->find("is_folder");
  if (folder == payload->end() || !folder->is_boolean() || !folder->get<bool>()) return std::nullopt;
  auto manifest = parts_.db->get_folder_manifest(std::string(task_id));
  if (!manifest || !*manifest) return std::nullopt;
  return api::manifest_refusal(**manifest, rules);
}

boost::asio::awaitable<std::optional<api::OfferRefusal>> Receiver::offer_refusal_of(std::string session_id,
                                                                                    std::string task_id) const {
  co_return co_await async::run_blocking(parts_.executors.blocking, [&]() -> std::optional<api::OfferRefusal> {
    auto row = parts_.db->find_incoming_file_by_task_id(session_id, task_id);
    if (!row || !*row) return std::nullopt;
    auto payload = json::parse_strict((*row)->payload_json);
    if (!payload || !payload->is_object()) return std::nullopt;
    if (auto refused = api::offer_name_refusal(*payload)) return refused;
    if (auto refused = api::offer_size_refusal(*payload)) return refused;
    if ((*row)->status != MessageStatus::Failed) return std::nullopt;
    const auto error = payload->find("error_reason");
    if (error == payload->end() || !error->is_object()) return std::nullopt;
    const std::string* code = text_field(*error, "code");
    if (!code || !api::is_offer_refusal_code(*code)) return std::nullopt;
    const std::string* message = text_field(*error, "message");
    return api::OfferRefusal{*code, message ? *message : *code};
  });
}

boost::asio::awaitable<bool> Receiver::task_under_way_with_another_peer(std::string session_id,
                                                                        std::string task_id) const {
  std::string device;
  const std::shared_ptr<Session> live = co_await parts_.sessions->get_session(session_id);
  if (live) {
    device = live->peer().id;
  } else {
    auto stored =
        co_await async::run_blocking(parts_.executors.blocking, [&] { return parts_.db->get_session(session_id); });
    if (stored && *stored) device = (*stored)->peer_device_id;
  }
  std::vector<std::string> holders;  // other conversations the task is under way in
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task_id);
  if (ctx && ctx->session_id != session_id && !ctx->state.load().is_terminal()) holders.push_back(ctx->session_id);
  // An accepted offer of another conversation whose receive has not begun
  // yet, or broke off and may resume.
  auto accepted = co_await async::run_blocking(parts_.executors.blocking, [&] {
    std::vector<std::string> sessions;
    auto rows = parts_.db->find_messages_by_task_id(task_id, std::nullopt, TASK_HOLDER_ROWS);
    if (!rows) return sessions;
    for (const MessageRecord& row : *rows) {
      if (row.session_id == session_id || row.direction != "incoming" || refuses_chunks(row.status)) continue;
      auto payload = json::parse_strict(row.payload_json);
      if (!payload || !payload->is_object()) continue;
      const auto mark = payload->find(std::string(RECV_ACCEPTED_KEY));
      if (mark != payload->end() && mark->is_boolean() && mark->get<bool>()) sessions.push_back(row.session_id);
    }
    return sessions;
  });
  holders.insert(holders.end(), accepted.begin(), accepted.end());
  for (const std::string& holder : holders) {
    const bool same_peer = co_await conversation_is_with(holder, device);
    if (!same_peer) co_return true;
  }
  co_return false;
}

}  // namespace varrowick
