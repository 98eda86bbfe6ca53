#include "service/receive/offer_lookup.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/db/database.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/message_status.hpp"
#include "core/storage.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

auto offer_lookup_logger() { return log::get("varrowick_service::api"); }

constexpr std::uint32_t OFFER_SEARCH_ROWS = 50;

// Single-file offers of the task that this device accepted, newest first.
Result<std::vector<FoundOffer>> accepted_single_offers(const Database& db, const std::string& task_id) {
  auto rows = db.find_messages_by_task_id(task_id, std::nullopt, OFFER_SEARCH_ROWS);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  std::vector<FoundOffer> found;
  for (const MessageRecord& row : *rows) {
    if (row.msg_type != "file" || row.direction != "incoming" || refuses_chunks(row.status)) continue;
    const auto payload = nlohmann::json::parse(row.payload_json, nullptr, false);
    if (!payload.is_object()) continue;
    const auto task = payload.find("task_id");
    if (task == payload.end() || !task->is_string() || task->get<std::string>() != task_id) continue;
    if (const auto folder = payload.find("is_folder"); folder != payload.end() && *folder == true) continue;
    const auto accepted = payload.find(std::string(RECV_ACCEPTED_KEY));
    if (accepted == payload.end() || *accepted != true) continue;
    const auto name = payload.find("file_name");
    const auto size = payload.find("file_size");
    if (name == payload.end() || !name->is_string()) continue;
    const std::string file_name = name->get<std::string>();
    if (auto valid = storage::validate_relative_path(file_name); !valid) {
      offer_lookup_logger()->warn("Rejecting single-file offer with unsafe file_name=\"{}\": {}",
                                  log::escape(file_name), valid.error().display());
      continue;
    }
    if (size == payload.end() || !size->is_number_unsigned()) continue;
    found.push_back(
        FoundOffer{file_name, size->get<std::uint64_t>(), row.id, row.session_id, std::nullopt, {}, nullptr});
  }
  return found;
}

struct FolderChild {
  std::string parent;
  std::string path;
  std::uint64_t size = 0;
  std::string session_id;
};

// The child's entry in its folder's manifest: from `index` when the folder
// already has one, else from the stored manifest (then `built` receives the
// index made of it, and the call blocks). `session` is the folder's session
// as read from the database with the child's parent.
Result<FolderChild> find_folder_child(const Database& db, const std::string& task_id, const std::string& parent_id,
                                      const FolderChildIndex* index, const Result<std::optional<std::string>>& session,
                                      std::shared_ptr<const FolderChildIndex>& built) {
  if (index == nullptr) {
    auto manifest = db.get_folder_manifest(parent_id);
    if (!manifest) return tl::unexpected(std::move(manifest.error()));
    if (!*manifest) return fail(error::TaskNotFound{fmt::format("folder_manifests missing for parent {}", parent_id)});
    built = std::make_shared<const FolderChildIndex>(FolderChildIndex::of(**manifest));
    index = built.get();
  }
  const auto entry = index->by_task.find(task_id);
  if (entry == index->by_task.end()) {
    return fail(error::TaskNotFound{fmt::format("child {} not in manifest of {}", task_id, parent_id)});
  }
  if (!session) return tl::unexpected(session.error());
  if (!*session) {
    // With a cached index, a missing row means the manifest itself is gone.
    if (!built) return fail(error::TaskNotFound{fmt::format("folder_manifests missing for parent {}", parent_id)});
    return fail(error::TaskNotFound{fmt::format("parent folder offer session missing for {}", task_id)});
  }
  return FolderChild{parent_id, entry->second.path, entry->second.size, **session};
}

}  // namespace

boost::asio::awaitable<bool> Receiver::conversation_is_with(std::string session_id, std::string device_id) const {
  if (device_id.empty()) co_return false;
  const std::shared_ptr<Session> live = co_await parts_.sessions->get_session(session_id);
  if (live && live->peer().id == device_id) co_return true;
  auto stored =
      co_await async::run_blocking(parts_.executors.blocking, [&] { return parts_.db->get_session(session_id); });
  co_return stored&&* stored && (*stored)->peer_device_id == device_id;
}

boost::asio::awaitable<Result<FoundOffer>> Receiver::find_accepted_offer(std::string task_id,
                                                                         std::string peer_device_id,
                                                                         bool ended_context) {
  // One trip to the database for what the task can be: its single-file
  // offers and, when it has none, the folder it is a child of with that
  // folder's session (each read is judged below, in the order of use).
  struct Stored {
    Result<std::vector<FoundOffer>> singles;
    Result<std::optional<std::string>> parent{std::nullopt};
    Result<std::optional<std::string>> folder_session{std::nullopt};
  };
  // A child of a folder whose index is cached is known without that trip:
  // its folder's live context names the session.
  std::optional<FolderReceiveTables::KnownChild> known = folder_tables_.known_child(task_id);
  if (known && co_await registry_->find_transfer(known->parent_task_id) != known->parent) known.reset();
  Stored stored;
  if (known) {
    stored.parent = known->parent_task_id;
    stored.folder_session = known->parent->session_id;
  } else {
    stored = co_await async::run_blocking(parts_.executors.blocking, [&] {
      Stored out{accepted_single_offers(*parts_.db, task_id)};
      if (out.singles && out.singles->empty()) {
        out.parent = parts_.db->find_folder_parent(task_id);
        if (out.parent && *out.parent) out.folder_session = parts_.db->find_folder_session_id(**out.parent);
      }
      return out;
    });
  }
  auto& singles = stored.singles;
  if (!singles) co_return tl::unexpected(std::move(singles.error()));
  std::optional<FoundOffer> offer;
  for (FoundOffer& candidate : *singles) {
    if (co_await conversation_is_with(candidate.session_id, peer_device_id)) {
      offer = std::move(candidate);
      break;
    }
  }
  if (!offer && !singles->empty()) {
    offer_lookup_logger()->warn("Refusing slot for task {}: the offer belongs to another device's conversation",
                                log::escape(task_id));
    co_return fail(error::TaskNotFound{task_id});
  }
  if (!offer) {
    const auto& parent_id = stored.parent;
    if (!parent_id) co_return tl::unexpected(parent_id.error());
    if (!*parent_id) co_return fail(error::TaskNotFound{task_id});
    std::shared_ptr<Transfer> parent = co_await registry_->find_transfer(**parent_id);
    const std::shared_ptr<const FolderChildIndex> cached = folder_tables_.cached_index(**parent_id, parent);
    std::shared_ptr<const FolderChildIndex> built;
    auto lookup = [&] {
      return find_folder_child(*parts_.db, task_id, **parent_id, cached.get(), stored.folder_session, built);
    };
    // With the folder's index at hand the child is found without a hop.
    Result<FolderChild> child;
    if (cached) {
      child = lookup();
    } else {
      child = co_await async::run_blocking(parts_.executors.blocking, lookup);
    }
    if (!child) co_return tl::unexpected(std::move(child.error()));
    // The parent as it stands after the lookup.
    if (!cached) parent = co_await registry_->find_transfer(child->parent);
    if (!parent) co_return fail(error::TaskNotFound{fmt::format("folder parent {} not accepted", child->parent)});
    if (parent->state.load().is_terminal()) {
      co_return fail(error::TaskNotFound{
          fmt::format("folder parent {} already terminal \u2014 late worker rejected", child->parent)});
    }
    const TransferKind::RecvFolder* folder = parent->kind.recv_folder();
    if (folder == nullptr)
      co_return fail(error::TaskNotFound{fmt::format("ctx for {} is not RecvFolder", child->parent)});
    if (!co_await conversation_is_with(parent->session_id, peer_device_id)) {
      offer_lookup_logger()->warn(
          "Refusing slot for folder child {}: the folder belongs to another device's conversation",
          log::escape(task_id));
      co_return fail(error::TaskNotFound{task_id});
    }
    if (built) {
      // A manifest read afresh may have changed since the folder was
      // accepted: its children must still fit the accepted size.
      if (auto within = built->check_within(folder->total_bytes); !within) {
        offer_lookup_logger()->warn("Rejecting folder child {} of {}: {}", log::escape(task_id),
                                    log::escape(child->parent), within.error().display());
        co_return tl::unexpected(std::move(within.error()));
      }
      folder_tables_.store_index(child->parent, parent, std::move(built));
    }
    const bool settled =
        folder->child_outcomes.with_lock([&](const auto& outcomes) { return outcomes.contains(task_id); });
    const bool resumed_root = folder_tables_.root_resumed(child->parent, parent);
    offer = FoundOffer{child->path,
                       child->size,
                       parent->message_id,
                       parent->session_id,
                       child->parent,
                       folder->folder_path,
                       folder_tables_.setup_cache(child->parent, parent),
                       settled,
                       resumed_root,
                       ended_context};
  }
  co_return std::move(*offer);
}

}  // namespace varrowick
