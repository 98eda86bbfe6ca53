// What the front end reads about a folder transfer: its children in flight
// and its counters, live while the folder runs and from the history after.

#include <limits>

#include "core/async/blocking.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/send/folder/folder.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/sender.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

// The conversation rows a finished folder is looked for in.
inline constexpr std::uint32_t FOLDER_STATS_SCAN_MESSAGES = 500;

// Only a terminal state has a status of its own here: a context that is still pending or paused
// also reads as `Transferring`.
std::string live_status(const State& state) {
  return wire_text(state.is_terminal() ? terminal_status(state.terminal) : MessageStatus::Transferring);
}

// A missing key, a string, a fraction or a negative number all give nullopt, so the caller picks
// the fallback. A stored 0 is a real value and comes back as 0.
std::optional<std::uint64_t> non_negative(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // Unsigned values leave here first: one above the signed 64-bit maximum would turn negative in
  // the signed read below and be refused.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::size_t array_size(const json::Value& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? found->size() : 0;
}

// Joins two records: the manifest gives the totals, the conversation row gives direction, status
// and outcome. If either cannot be read or found the result is nullopt, never half-filled stats.
std::optional<FolderTransferStats> stored_folder_stats(const Database& db, const std::string& task_id) {
  auto manifest = db.get_folder_manifest(task_id);
  if (!manifest || !*manifest || !(*manifest)->is_object()) return std::nullopt;
  const json::Value& files = **manifest;
  FolderTransferStats stats;
  stats.task_id = task_id;
  stats.total_files = static_cast<std::uint32_t>(array_size(files, "files"));
  stats.total_folders = static_cast<std::uint32_t>(array_size(files, "empty_dirs"));
  if (const auto list = files.find("files"); list != files.end() && list->is_array()) {
    for (const auto& entry : *list) {
      // An entry without a usable size adds nothing to the bytes but still counts in
      // `total_files`.
      if (auto size = non_negative(entry, "size")) stats.total_bytes += *size;
    }
  }
  auto session = db.find_folder_session_id(task_id);
  if (!session || !*session) return std::nullopt;
  // One page from offset 0: a folder whose row lies outside it gets no stats, even though its
  // manifest was found.
  auto messages = db.list_messages(**session, FOLDER_STATS_SCAN_MESSAGES, 0);
  if (!messages) return std::nullopt;
  const MessageRecord* row = nullptr;
  for (const MessageRecord& message : *messages) {
    // The task id is looked for in the raw payload text, which spares parsing each row; the first
    // file row that contains it wins.
    if (message.msg_type == "file" && message.payload_json.find(task_id) != std::string::npos) {
      row = &message;
      break;
    }
  }
  if (row == nullptr) return std::nullopt;
  stats.direction = row->direction == "outgoing" ? "outgoing" : "incoming";
  stats.status = row->status;
  // Parsing with exceptions off: a damaged payload is no object, so `folder_stats` stays empty and
  // the fallbacks below apply.
  const json::Value payload = json::Value::parse(row->payload_json, nullptr, false);
  json::Value folder_stats = json::Value::object();
  if (payload.is_object()) {
    if (const auto found = payload.find("folder_stats"); found != payload.end()) folder_stats = *found;
  }
  // Decides the fallback for counters the row lacks. A completed folder of 10 files without
  // `folder_stats` reads as 10 succeeded and 0 failed; with another status it reads as 0 and 0.
  const bool completed = stats.status == MessageStatus::Completed;
  auto count = [&](const char* key, std::uint64_t otherwise) {
    return static_cast<std::uint32_t>(non_negative(folder_stats, key).value_or(otherwise));
  };
  stats.succeeded_files = count("succeeded_files", completed ? stats.total_files : 0);
  stats.failed_files = count("failed_files", 0);
  stats.succeeded_folders = count("succeeded_folders", completed ? stats.total_folders : 0);
  stats.failed_folders = count("failed_folders", 0);
  stats.bytes_succeeded = non_negative(folder_stats, "bytes_succeeded").value_or(completed ? stats.total_bytes : 0);
  stats.started_at_ms = non_negative(folder_stats, "started_at_ms").value_or(0);
  stats.finished_at_ms = non_negative(folder_stats, "finished_at_ms").value_or(0);
  // The history has no children in flight, so the bytes moved are just those that succeeded.
  stats.bytes_transferred = stats.bytes_succeeded;
  return stats;
}

}  // namespace

// The two directions keep children differently: a received child is a live transfer of its own
// that names its parent, while a sent child is an entry in the folder's live record. An unknown or
// finished folder gives an empty list.
asio::awaitable<std::vector<WorkerSnapshot>> FolderSender::list_folder_workers(std::string task_id) const {
  std::vector<WorkerSnapshot> out;
  const std::vector<std::shared_ptr<Transfer>> live = co_await registry_->live_contexts();
  std::shared_ptr<Transfer> found;
  for (const std::shared_ptr<Transfer>& context : live) {
    // Remembered for the sending case below, as the folder's own context may come anywhere in the
    // list.
    if (context->task_id == task_id) found = context;
    const TransferKind::RecvFile* file = context->kind.recv_file();
    if (file == nullptr || file->parent_task_id != task_id) continue;
    const TransferProgress progress = file->progress_tx.borrow();
    out.push_back(
        WorkerSnapshot{task_id, context->task_id, 0, file->offered_name, progress.bytes_sent, progress.total_bytes, 0});
  }
  if (!out.empty() || !found) co_return out;
  const TransferKind::Send* send = found->kind.send();
  if (send == nullptr || !send->folder || !send->folder->live) co_return out;
  // The entries are copied out under the lock, since the running children update this map.
  send->folder->live->child_progress.with_lock([&](const auto& children) {
    for (const auto& [child_id, child] : children) {
      out.push_back(WorkerSnapshot{task_id, child_id, 0, child.relative_path, child.bytes_sent, child.total_bytes, 0});
    }
  });
  co_return out;
}

// A folder in the live map is answered from its counters. A task that is not there, or whose
// context holds no folder data, falls through to the history.
asio::awaitable<std::optional<FolderTransferStats>> FolderSender::get_folder_transfer_stats(std::string task_id) const {
  {
    // The inner scope drops this reference before the history read, so the query does not keep the
    // context alive meanwhile.
    const std::shared_ptr<Transfer> found = co_await registry_->find_transfer(task_id);
    if (found) {
      const Transfer& context = *found;
      FolderTransferStats stats;
      stats.task_id = task_id;
      stats.status = live_status(context.state.load());
      if (const TransferKind::RecvFolder* folder = context.kind.recv_folder()) {
        stats.direction = "incoming";
        stats.total_files = folder->total_files;
        stats.total_folders = folder->total_folders;
        // Each counter is loaded separately, so on a running folder the values may be moments
        // apart.
        stats.succeeded_files = folder->succeeded_files.load();
        stats.failed_files = folder->failed_files.load();
        stats.succeeded_folders = folder->succeeded_folders.load();
        stats.failed_folders = folder->failed_folders.load();
        stats.total_bytes = folder->total_bytes;
        stats.bytes_succeeded = folder->bytes_succeeded.load();
        stats.bytes_transferred = folder->bytes_transferred.load();
        stats.started_at_ms = folder->started_at_ms;
        stats.finished_at_ms = folder->finished_at_ms.load();
        co_return stats;
      }
      const TransferKind::Send* send = context.kind.send();
      if (send != nullptr && send->folder && send->folder->live) {
        const SendFolderLive& live = *send->folder->live;
        stats.direction = "outgoing";
        stats.total_files = static_cast<std::uint32_t>(send->folder->children.size());
        stats.total_bytes = send->file_size;
        stats.total_folders = live.total_folders;
        stats.succeeded_files = live.succeeded_files.load();
        stats.failed_files = live.failed_files.load();
        stats.succeeded_folders = live.succeeded_folders.load();
        stats.failed_folders = live.failed_folders.load();
        stats.started_at_ms = live.started_at_ms;
        stats.finished_at_ms = live.finished_at_ms.load();
        stats.bytes_succeeded = live.bytes_succeeded.load();
        // The sending side adds up its progress here: 1000 bytes succeeded with children at 200
        // and 300 gives 1500 transferred.
        std::uint64_t in_flight = 0;
        live.child_progress.with_lock([&](const auto& children) {
          for (const auto& entry : children) in_flight += entry.second.bytes_sent;
        });
        // Caps the sum instead of letting it wrap: with `bytes_succeeded` 10 below the maximum and
        // 25 in flight, only 10 are added.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - stats.bytes_succeeded;
        stats.bytes_transferred = stats.bytes_succeeded + std::min(in_flight, room);
        co_return stats;
      }
    }
  }
  const std::shared_ptr<Database> db = parts_.db;
  // Captures by value, so the closure holds its own share of the database while it runs on the
  // blocking executor.
  auto from_history = [db, task_id] { return stored_folder_stats(*db, task_id); };
  co_return co_await async::run_blocking(parts_.executors.blocking, from_history);
}

}  // namespace varrowick
