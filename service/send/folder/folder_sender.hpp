#pragma once
// Folder sends: the walk and offer of a folder, its fan-out over the
// session's worker pool once the peer accepts, its children and the queries
// of a folder in flight (how the pieces fit: service/send/folder/folder.hpp).
// It owns
// - the registry of folder manifests the receivers have acknowledged;
// - the folder sends waiting for their receiver's "folder_complete";
// - the waits of every folder send, fixed when it is built;
// - the folder-send task group: walks and offers, fan-outs, the children's
//   retry progress and their notices to the peer; closed at shutdown.
//
// Definitions: service/send/folder/offer.cpp, fanout.cpp, child.cpp,
// queries.cpp. Every asynchronous member runs on the io executor.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async.hpp"
#include "core/async/task_group.hpp"
#include "core/error.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "service/app/service_parts.hpp"
#include "service/receive/folder.hpp"
#include "service/send/folder/folder.hpp"
#include "service/send/send.hpp"

namespace varrowick {

class Control;
class TransferRegistry;
struct Transfer;

class FolderSender {
 public:
  // `control`: the pauses (a child that lost its link pauses the session's
  // transfers for an unstable network; held weakly by the tasks);
  // `engine_tasks` and `pool_timing`: the transfer engine's task group and
  // waits, shared with the single-file sends; `limits`: the waits of every
  // folder send.
  FolderSender(ServiceParts parts, std::shared_ptr<TransferRegistry> registry, std::shared_ptr<Control> control,
               std::shared_ptr<async::TaskGroup> engine_tasks, parallel_transfer::PoolSendTiming pool_timing,
               FolderSendLimits limits)
      : parts_(std::move(parts)),
        registry_(std::move(registry)),
        control_(std::move(control)),
        engine_tasks_(std::move(engine_tasks)),
        pool_send_timing_(std::move(pool_timing)),
        folder_send_limits_(limits),
        folder_tasks_(std::make_shared<async::TaskGroup>(parts_.executors.io, "folder-send")) {}
  FolderSender(const FolderSender&) = delete;
  FolderSender& operator=(const FolderSender&) = delete;

  // Stores a placeholder card (`Sending`) and a Pending context, then walks
  // and offers the folder in a task of the folder-send group; its
  // outcome reaches the front end through the row and MessageUpdated.
  // SessionNotReady, or the insert's error. Returns (message id, task id).
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<std::string, std::string>>> send_folder_offer(
      std::string session_id, std::filesystem::path folder_path);
  // One level of the walk (blocking); true when `dir` or anything below it
  // holds a file. `dir` is `root` or below it.
  [[nodiscard]] static Result<bool> walk_dir(const std::filesystem::path& root, const std::filesystem::path& dir,
                                             FolderWalk& walk);
  [[nodiscard]] ManifestAppliedInner& manifest_applied() const noexcept { return *manifest_applied_; }
  // The children of a folder in flight (received or sent), with their bytes.
  [[nodiscard]] boost::asio::awaitable<std::vector<WorkerSnapshot>> list_folder_workers(std::string task_id) const;
  // A folder's counters, live or from the history; none when nothing is known.
  [[nodiscard]] boost::asio::awaitable<std::optional<FolderTransferStats>> get_folder_transfer_stats(
      std::string task_id) const;
  // Where a folder offer's acceptance goes: registers the completion waiter
  // and starts the folder's fan-out (service/send/folder/fanout.cpp).
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> start_folder_send(std::shared_ptr<Transfer> context);
  // The peer acknowledged the task's folder manifest.
  void notify_manifest_applied(std::string_view task_id);

  // What the receiver told a folder send that waits for it to finish.
  enum class FolderCompletionOutcome : std::uint8_t { Completed, CancelledByPeer };
  // Folder sends waiting for the receiver's "folder_complete" (or its
  // cancel), by task id. The folder send registers its waiter; the event
  // bridge and the cancels take it out and send the outcome.
  struct FolderWaiters {
    async::AsyncMutex lock;
    std::unordered_map<std::string, async::OneshotSender<FolderCompletionOutcome>> by_task;  // guarded by lock
  };
  [[nodiscard]] FolderWaiters& folder_waiters() const noexcept { return *folder_waiters_; }
  // Takes the task's waiter out and hands it the outcome; false when none
  // was registered (a waiter that went away loses the outcome).
  [[nodiscard]] boost::asio::awaitable<bool> complete_folder_waiter(std::string task_id,
                                                                    FolderCompletionOutcome outcome) const;
  [[nodiscard]] const std::shared_ptr<async::TaskGroup>& folder_tasks() const noexcept { return folder_tasks_; }
  [[nodiscard]] const std::shared_ptr<ManifestAppliedInner>& shared_manifest_applied() const noexcept {
    return manifest_applied_;
  }

 private:
  const ServiceParts parts_;
  const std::shared_ptr<TransferRegistry> registry_;
  const std::shared_ptr<Control> control_;
  const std::shared_ptr<async::TaskGroup> engine_tasks_;
  const parallel_transfer::PoolSendTiming pool_send_timing_;
  const FolderSendLimits folder_send_limits_;
  const std::shared_ptr<ManifestAppliedInner> manifest_applied_ = std::make_shared<ManifestAppliedInner>();
  const std::shared_ptr<FolderWaiters> folder_waiters_ = std::make_shared<FolderWaiters>();
  const std::shared_ptr<async::TaskGroup> folder_tasks_;
};

}  // namespace varrowick
