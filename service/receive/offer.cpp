// Answering an incoming offer: accept (possibly deferred by the admission
// queue) or refuse, and tell the peer.

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/async/timeout.hpp"
#include "core/beneath.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/storage.hpp"
#include "service/receive/disk_names.hpp"
#include "service/receive/folder.hpp"
#include "service/receive/receiver.hpp"
#include "service/receive/task.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

auto offer_logger() { return log::get("varrowick_service::api"); }

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", log::escape(path.string())); }

// The save-as directory: an existing directory, or created now.
Result<void> prepare_save_as_target(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      return fail(error::FileWriteFailed{fmt::format("save-as target {} is not a directory", quoted(dir))});
    }
    return {};
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(error::FileWriteFailed{fmt::format("save-as target {} not writable: {}", quoted(dir), ec.message())});
  }
  return {};
}

struct FolderDirs {
  fs::path root;
  std::string name;
  std::uint32_t created = 0;
  std::uint32_t failed = 0;
  bool resumed = false;  // the root an earlier acceptance made
};

// The root an earlier acceptance of the folder made under `base`: the one
// this device recorded, while it still is that directory, else one that
// holds a chunk manifest of the folder's children (made before roots were
// recorded).
std::optional<std::string> earlier_root_in(const fs::path& base, const FolderOfferLookup& folder,
                                           const std::optional<FolderRootRecord>& recorded) {
  if (recorded) {
    if (auto name = api::recorded_folder_root_in(base, folder.folder_name, *recorded)) return name;
  }
  return api::find_folder_root_of(base, folder.folder_name, folder.child_task_ids);
}

// The root the history holds for the folder's acceptance by this session;
// a failed read is none (the manifests may still tell).
std::optional<FolderRootRecord> recorded_root(const Database& db, const std::string& task_id,
                                              const std::string& session_id) {
  auto found = db.find_folder_root(task_id, session_id);
  if (found) return *found;
  offer_logger()->warn("Folder {}: its recorded root could not be read: {}", log::escape(task_id),
                       found.error().display());
  return std::nullopt;
}

// The folder's root and its empty directories: the root an earlier
// acceptance of the folder made in `base`, else a new directory (see
// service/receive/folder.hpp). A new root leaves one made in the receive
// directory (`receive_dir`, when the base is another) to no one: its
// partial files and manifests go.
Result<FolderDirs> create_folder_dirs(const fs::path& base, const FolderOfferLookup& folder, storage::NameRules rules,
                                      const fs::path& receive_dir, const std::optional<FolderRootRecord>& recorded) {
  FolderDirs dirs;
  Result<std::string> name = fail(error::FileWriteFailed{"no folder root"});
  if (auto earlier = earlier_root_in(base, folder, recorded)) {
    offer_logger()->info("Folder {} goes on in the root {} it began in", quoted(fs::path(folder.folder_name)),
                         quoted(base / *earlier));
    name = std::move(*earlier);
    dirs.resumed = true;
  } else {
    std::error_code same_ec;
    if (!fs::equivalent(base, receive_dir, same_ec)) {
      if (auto abandoned = earlier_root_in(receive_dir, folder, recorded)) {
        const std::uint64_t removed = api::remove_partials_under(receive_dir / *abandoned);
        offer_logger()->info(
            "Removed {} partial files and manifests of folder {} left in {}: it is received anew in {}", removed,
            quoted(fs::path(folder.folder_name)), quoted(receive_dir / *abandoned), quoted(base));
      }
    }
    name = api::create_folder_root(base, folder.folder_name, rules);
  }
  if (!name) {
    offer_logger()->warn("Refusing folder root {} in {}: {}", quoted(fs::path(folder.folder_name)), quoted(base),
                         name.error().display());
    return tl::unexpected(std::move(name.error()));
  }
  dirs.name = std::move(*name);
  dirs.root = base / dirs.name;
  for (const std::string& entry : folder.empty_dirs) {
    const fs::path rel(entry);
    bool suspicious = rel.is_absolute() || rel.has_root_name() || rel.has_root_directory();
    for (const auto& part : rel) suspicious = suspicious || part == "..";
    if (suspicious) {
      offer_logger()->warn("Skipping suspicious empty_dir entry: {}", log::escape(entry));
      ++dirs.failed;
      continue;
    }
    // Made from the base down without following a link: a directory of an
    // earlier root replaced by one leads nothing outside.
    const fs::path target = dirs.root / rel;
    if (auto made = storage::open_dir_beneath(base, target, true); !made) {
      offer_logger()->warn("Failed to create empty dir {}: {}", quoted(target), made.error().display());
      ++dirs.failed;
    } else {
      ++dirs.created;
    }
  }
  return dirs;
}

// The offer row's acceptance record, set before "file_accept" goes out (and
// taken back when it could not be sent).
Result<bool> set_acceptance(const Database& db, std::string_view message_id, bool accepted) {
  return api::modify_message_payload(db, message_id, [accepted](nlohmann::json& payload) {
    if (accepted) {
      payload[std::string(RECV_ACCEPTED_KEY)] = true;
    } else {
      payload.erase(std::string(RECV_ACCEPTED_KEY));
    }
  });
}

}  // namespace

namespace api {

Result<void> check_free_space(std::uint64_t size, std::uint64_t available) {
  const std::uint64_t needed = size > std::numeric_limits<std::uint64_t>::max() - RECV_FREE_SPACE_MARGIN
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : size + RECV_FREE_SPACE_MARGIN;
  if (available < needed) return fail(error::InsufficientDiskSpace{size, available});
  return {};
}

std::uint64_t available_space_at(const fs::path& dir) {
  fs::path probe = dir;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) {
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  struct statvfs info {};
  if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t block_size = info.f_frsize;
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

}  // namespace api

boost::asio::awaitable<Result<void>> Receiver::respond_to_file(std::string session_id, std::string task_id, bool accept,
                                                               std::optional<fs::path> target_dir) {
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  if (!session) co_return fail(error::SessionNotReady{});
  if (!accept) {
    co_await async::run_blocking(parts_.executors.blocking,
                                 [&] { parts_.db->drop_held_folder_manifest(task_id, session_id); });
    co_return co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileReject), task_id);
  }
  // An accepted folder's manifest leaves the unanswered ones for the
  // history, also when the acceptance waits in the queue.
  co_await take_held_manifest(session_id, task_id);
  // An offer refused as it arrived stays refused: nothing is accepted, and
  // the caller learns why.
  if (auto refused = co_await offer_refusal_of(session_id, task_id)) {
    co_return tl::unexpected(api::refusal_error(*refused));
  }
  if (co_await folder_already_receiving(session_id, task_id)) {
    co_return co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileAccept), task_id);
  }
  const std::uint32_t live = co_await registry_->live_task_count();
  const std::uint32_t limit =
      co_await async::run_blocking(parts_.executors.blocking, [this] { return parts_.tuning.max_concurrent_tasks(); });
  if (live >= limit) {
    QueuedTask queued{QueuedTask::ReceiverAdmit{
        session_id, task_id, target_dir ? std::optional<std::string>(target_dir->string()) : std::nullopt}};
    const std::uint32_t position = co_await registry_->enqueue_task(std::move(queued));
    AppEvent event{AppEvent::TaskQueued{task_id, position}};
    parts_.broadcast(std::move(event));
    co_return Result<void>{};
  }
  co_return co_await accept_offer_now(std::move(session_id), std::move(task_id), std::move(target_dir));
}

boost::asio::awaitable<void> Receiver::take_held_manifest(const std::string& session_id, const std::string& task_id) {
  auto taken = co_await async::run_blocking(
      parts_.executors.blocking, [&] { return parts_.db->promote_held_folder_manifest(task_id, session_id); });
  if (!taken) {
    offer_logger()->error("Manifest of folder {} not stored at its acceptance: {}", log::escape(task_id),
                          taken.error().display());
  }
}

boost::asio::awaitable<void> Receiver::wait_for_folder_manifest(std::string session_id, std::string task_id) {
  // Registered before the look, so that a manifest stored meanwhile wakes it.
  ManifestArrivals::Waiter waiter = manifest_arrivals_->expect(task_id);
  // A folder offer whose manifest is not in: none stored, or only the empty
  // list stored with the offer itself. One that is stored but unreadable
  // will not get better by waiting.
  auto missing = [&] {
    auto folder = registry_->find_folder_offer(session_id, task_id);
    if (folder || folder.error().kind() != ErrorKind::FolderManifestNotReady) return false;
    auto stored = parts_.db->get_folder_manifest(task_id);
    if (!stored) return false;
    if (!*stored) return true;
    const json::Value& manifest = **stored;
    if (!manifest.is_object() || manifest.contains("__corrupted__")) return false;
    const auto files = manifest.find("files");
    return files == manifest.end() || !files->is_array() || files->empty();
  };
  if (!co_await async::run_blocking(parts_.executors.blocking, missing)) co_return;
  const std::chrono::milliseconds bound = folder_manifest_wait_;
  offer_logger()->info("Acceptance of folder {} waits up to {}ms for its manifest", log::escape(task_id),
                       bound.count());
  auto arrived = co_await async::with_timeout(waiter.receive(), bound);
  if (!arrived || !*arrived) {
    offer_logger()->warn("Manifest of folder {} did not arrive within {}ms", log::escape(task_id), bound.count());
  }
}

boost::asio::awaitable<Result<void>> Receiver::accept_offer_now(std::string session_id, std::string task_id,
                                                                std::optional<fs::path> target_dir) {
  // A folder's offer comes before its manifest: an acceptance given in
  // between answers only once the manifest is in (or fails below when it
  // never came).
  co_await wait_for_folder_manifest(session_id, task_id);
  co_await take_held_manifest(session_id, task_id);
  if (auto refused = co_await offer_refusal_of(session_id, task_id)) {
    co_return tl::unexpected(api::refusal_error(*refused));
  }
  // Two conversations may hold cards of one task id that were stored
  // before such offers were refused as they arrive: the first to be under
  // way keeps it.
  const bool held_elsewhere = co_await task_under_way_with_another_peer(session_id, task_id);
  if (held_elsewhere) {
    const api::OfferRefusal refusal = api::task_conflict_refusal(task_id);
    co_await refuse_offer(session_id, task_id, refusal);
    co_return tl::unexpected(api::refusal_error(refusal));
  }
  // From the look for a folder already being received to the new folder's
  // context in the live map, one acceptance at a time: two acceptances of
  // one folder must not both make a root.
  auto accept_gate = co_await folder_accept_gate_.lock();
  // The peer may not have seen the first answer; the folder and its
  // context stay as they are.
  if (co_await folder_already_receiving(session_id, task_id)) {
    accept_gate.unlock();
    co_return co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileAccept), task_id);
  }
  struct Checked {
    std::optional<OfferSize> offer;
    std::optional<FolderOfferLookup> folder;
    std::optional<FolderDirs> dirs;
  };
  // A name the volume it lands on cannot hold (a backslash on FAT, NTFS or
  // SMB) is only known now: the offer is refused as one refused on arrival.
  std::optional<api::OfferRefusal> volume_refusal;
  // Everything up to the folder's directories touches disk and database.
  auto checked = co_await async::run_blocking(parts_.executors.blocking, [&]() -> Result<Checked> {
    Checked out;
    if (target_dir) {
      if (auto prepared = prepare_save_as_target(*target_dir); !prepared) return tl::unexpected(prepared.error());
    }
    volume_refusal = volume_name_refusal(
        session_id, task_id, parts_.storage->name_rules_at(target_dir ? *target_dir : parts_.storage->receive_dir()));
    if (volume_refusal) return tl::unexpected(api::refusal_error(*volume_refusal));
    auto offer = registry_->find_offer_size(session_id, task_id);
    if (!offer) return tl::unexpected(std::move(offer.error()));
    out.offer = std::move(*offer);
    const std::optional<FolderRootRecord> recorded = recorded_root(*parts_.db, task_id, session_id);
    if (out.offer) {
      // The volume the file will land on: the save-as target's, else the
      // receive directory's.
      const fs::path landing = target_dir ? *target_dir : parts_.storage->receive_dir();
      // A resume needs room for what it does not hold yet: a file's partial
      // data, or what a folder's earlier root holds.
      std::uint64_t held = api::bytes_held_for(landing, task_id, out.offer->size);
      if (held == 0) {
        auto folder = registry_->find_folder_offer(session_id, task_id, parts_.storage->name_rules_at(landing));
        if (folder && *folder) {
          if (auto root = earlier_root_in(landing, **folder, recorded)) {
            held = std::min(out.offer->size, api::bytes_under(landing / *root));
          }
        }
      }
      if (auto room = api::check_free_space(out.offer->size - held, api::available_space_at(landing)); !room) {
        return tl::unexpected(std::move(room.error()));
      }
    }
    // A folder's names follow the rules of the volume it lands on.
    const fs::path base = target_dir ? *target_dir : parts_.storage->receive_dir();
    const storage::NameRules rules = parts_.storage->name_rules_at(base);
    auto folder = registry_->find_folder_offer(session_id, task_id, rules);
    if (!folder) return tl::unexpected(std::move(folder.error()));
    out.folder = std::move(*folder);
    if (out.folder) {
      auto dirs = create_folder_dirs(base, *out.folder, rules, parts_.storage->receive_dir(), recorded);
      if (!dirs) return tl::unexpected(std::move(dirs.error()));
      // Recorded before the answer goes out: a retry of the folder, however
      // little it finds in the root, goes on there.
      const std::optional<FolderRootRecord> root = api::folder_root_record_of(dirs->root);
      auto stored = root ? parts_.db->record_folder_root(task_id, session_id, *root)
                         : fail(error::FileWriteFailed{"the root cannot be looked at"});
      if (!stored) {
        offer_logger()->warn("Folder {}: its root {} is not recorded: {}", log::escape(task_id), quoted(dirs->root),
                             stored.error().display());
      }
      out.dirs = std::move(*dirs);
    }
    return out;
  });
  if (!checked) {
    accept_gate.unlock();
    const VarrowickError error = checked.error();
    if (volume_refusal) {
      co_await refuse_offer(session_id, task_id, *volume_refusal);
    } else if (error.kind() == ErrorKind::InsufficientDiskSpace) {
      auto offer = co_await async::run_blocking(parts_.executors.blocking,
                                                [&] { return registry_->find_offer_size(session_id, task_id); });
      const api::ErrorReason reason = api::extract_error_reason(error);
      if (offer && *offer) {
        const std::string message_id = (*offer)->message_id;
        co_await async::run_blocking(parts_.executors.blocking, [&] {
          TransferRegistry::update_status_with_error_and_emit(
              *parts_.db, parts_.events,
              {.message_id = message_id, .session_id = session_id, .status = MessageStatus::Failed},
              {.code = reason.code, .reason = reason.message});
        });
      }
      json::Value extra = {{"code", "INSUFFICIENT_DISK_SPACE"}};
      auto sent = co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileError),
                                                                task_id, std::move(extra));
      (void)sent;
    } else if (error.kind() == ErrorKind::FolderManifestNotReady) {
      // Nothing was answered and the offer still stands: a row the answer
      // marked `Sending` waits for an answer again instead of for ever.
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        auto offer = registry_->find_offer_size(session_id, task_id);
        if (!offer || !*offer) return;
        const std::vector<std::string> ids{(*offer)->message_id};
        auto rows = parts_.db->get_messages_by_ids(ids);
        if (rows && !rows->empty() && rows->front().status == MessageStatus::Sending) {
          TransferRegistry::update_status_and_emit(
              *parts_.db, parts_.events,
              {.message_id = (*offer)->message_id, .session_id = session_id, .status = MessageStatus::Received});
        }
      });
    }
    co_return tl::unexpected(error);
  }

  if (checked->folder) {
    const FolderOfferLookup& folder = *checked->folder;
    const FolderDirs& dirs = *checked->dirs;
    auto ctx = Transfer::new_recv_folder(
        task_id, folder.message_id, session_id, dirs.name, dirs.root, folder.total_size, folder.child_task_ids,
        static_cast<std::uint32_t>(folder.empty_dirs.size()), async::CancellationToken());
    if (auto* recv = ctx->kind.recv_folder()) {
      recv->succeeded_folders.store(dirs.created);
      recv->failed_folders.store(dirs.failed);
    }
    folder_tables_.note_root(task_id, ctx, dirs.resumed);
    (void)co_await registry_->insert_transfer(ctx);
    start_recv_folder_watch(shared_from_this(), std::move(ctx));
  } else if (target_dir) {
    auto lock = co_await save_as_targets_->lock.lock();
    save_as_targets_->by_task[task_id] = *target_dir;
  }
  accept_gate.unlock();

  // The acceptance record: the slots of this task are served only once it
  // is stored. A folder's children are admitted by its live context; its
  // row keeps the record too, so that the sender's retry after a restart
  // here is accepted by itself.
  std::optional<std::string> accepted_row;
  if (checked->offer && !checked->folder) {
    const std::string message_id = checked->offer->message_id;
    auto recorded = co_await async::run_blocking(parts_.executors.blocking,
                                                 [&] { return set_acceptance(*parts_.db, message_id, true); });
    if (!recorded) co_return tl::unexpected(recorded.error());
    accepted_row = message_id;
  } else if (checked->folder) {
    const std::string message_id = checked->folder->message_id;
    auto recorded = co_await async::run_blocking(parts_.executors.blocking,
                                                 [&] { return set_acceptance(*parts_.db, message_id, true); });
    if (!recorded) {
      offer_logger()->warn("Folder {} accepted without its acceptance record: {}", log::escape(task_id),
                           recorded.error().display());
    }
  }
  auto sent = co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileAccept), task_id);
  if (!sent && accepted_row) {
    const std::string message_id = *accepted_row;
    auto undone = co_await async::run_blocking(parts_.executors.blocking,
                                               [&] { return set_acceptance(*parts_.db, message_id, false); });
    (void)undone;
  }
  co_return sent;
}

boost::asio::awaitable<bool> Receiver::folder_already_receiving(std::string session_id, std::string task_id) const {
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task_id);
  const bool receiving =
      ctx && ctx->kind.recv_folder() != nullptr && ctx->session_id == session_id && !ctx->state.load().is_terminal();
  if (receiving) {
    offer_logger()->info("folder {} is already being received; answering file_accept again", log::escape(task_id));
  }
  co_return receiving;
}

void Receiver::bind_receiver_admit() {
  // Weak: the registry outlives no receiver it would have to keep.
  registry_->set_receiver_admit(
      [weak = weak_from_this()](QueuedTask::ReceiverAdmit request) -> boost::asio::awaitable<Result<void>> {
        const std::shared_ptr<Receiver> self = weak.lock();
        if (!self) co_return fail(error::Cancelled{});
        std::optional<fs::path> target;
        if (request.save_as_target) target = fs::path(*request.save_as_target);
        const std::shared_ptr<Session> session = co_await self->parts_.sessions->get_session(request.session_id);
        if (!session) co_return fail(error::SessionNotReady{});
        co_return co_await self->accept_offer_now(request.session_id, request.task_id, std::move(target));
      });
}

}  // namespace varrowick
