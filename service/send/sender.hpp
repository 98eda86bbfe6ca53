#pragma once
// The sending side: texts, single-file offers, the start of an accepted
// single-file send with its stall watchdog, and the retry of a failed or
// interrupted send (file or folder). It owns
// - the send task group (each single-file send and its watchdog), closed at
//   shutdown; the transfer engine's task group (slot tasks, link monitors,
//   redials of every pooled send) is handed to it and to the folder sends;
// - the watchdog limits and the engine's waits for sends started from now on;
// - the set of task ids a retry is working on.
// Folder sends are `FolderSender`'s (service/send/folder/folder_sender.hpp).
//
// Definitions: service/send/offer.cpp, file.cpp, watchdog.cpp, retry.cpp.
// Every asynchronous member runs on the io executor; database and file work
// hops to the blocking pool.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/async.hpp"
#include "core/async/task_group.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "service/app/service_parts.hpp"
#include "service/send/send.hpp"

namespace varrowick {

class Control;
class FolderSender;
class Library;
class TransferRegistry;
struct Transfer;

class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // The watchdog limits and the engine's waits of every send.
  struct Timings {
    SendStallLimits stall;
    parallel_transfer::PoolSendTiming pool;
  };
  // What the sender works with besides the shared parts: the live
  // transfers, the folder sends (a folder's acceptance goes there), the
  // pauses (a retry ends a session's probe), the thumbnail cache, and the
  // engine's task group, which the folder sends share.
  struct Parts {
    std::shared_ptr<TransferRegistry> registry;
    std::shared_ptr<FolderSender> folder_sender;
    std::shared_ptr<Control> control;
    std::shared_ptr<Library> library;
    std::shared_ptr<async::TaskGroup> engine_tasks;
  };
  Sender(ServiceParts parts, Parts components, Timings timings)
      : parts_(std::move(parts)),
        registry_(std::move(components.registry)),
        folder_sender_(std::move(components.folder_sender)),
        control_(std::move(components.control)),
        library_(std::move(components.library)),
        engine_tasks_(std::move(components.engine_tasks)),
        send_tasks_(std::make_shared<async::TaskGroup>(parts_.executors.io, "send")),
        timings_(std::move(timings)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Writes the text to the peer, then stores it (`Sent`) and the session
  // preview. TextTooLong (checked first), SessionNotReady, the write's error
  // (nothing stored) or the insert's error. Returns the message id.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> send_text(std::string session_id, std::string text,
                                                                      std::optional<json::Value> quote);
  // Offers one file. What the peer's answer needs (a Pending context, the
  // row `PendingAccept` and the sender intent) is stored before the
  // envelope goes out, since the answer may come at once, and taken away
  // again when the write fails; the preview follows the write. Returns
  // (message id, task id).
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<std::string, std::string>>> send_file_offer(
      std::string session_id, std::filesystem::path source_path, std::optional<std::string> thumbnail);
  // The peer accepted the task's offer (or the drain loop admits it): admits
  // or queues it, moves it Pending -> Active, marks it `Sending` and starts
  // the single-file send with its watchdog. A failure after the context
  // became Active ends it (`Failed` with its code) before it is returned.
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> handle_file_accepted(std::string task_id);
  // Stores "bytes_succeeded" in the message payload; failures are logged.
  // Blocking (database).
  void persist_single_file_bytes_succeeded(std::string_view message_id, std::uint64_t bytes) const;
  // Binds the drain loop's sender seam to handle_file_accepted, leaving the
  // receiver seam as it is. `start` calls it.
  void install_send_dispatch();

  [[nodiscard]] const SendStallLimits& send_stall_limits() const noexcept { return timings_.stall; }
  // The engine's task group (slot tasks, link monitors, redials). Closing it
  // stops every send's slot work; the owner does so at shutdown.
  [[nodiscard]] const std::shared_ptr<async::TaskGroup>& engine_tasks() const noexcept { return engine_tasks_; }
  // The tasks of every single-file send (the engine call and its watchdog);
  // closed at shutdown.
  [[nodiscard]] const std::shared_ptr<async::TaskGroup>& send_tasks() const noexcept { return send_tasks_; }

  // The source of a stored send, for the front end to offer or refuse a
  // retry.
  struct RetrySourceInfo {
    std::string source_path;
    std::string file_name;
    bool exists = false;  // the source's metadata could be read (links followed)
    friend bool operator==(const RetrySourceInfo&, const RetrySourceInfo&) = default;
  };
  // Offers the message's file or folder again under its task id with a new
  // envelope id and "auto_accept": the row becomes `PendingAccept` and a new
  // Pending context replaces a paused or finished one, which is ended first.
  // TaskNotFound (no intent), InvalidStateTransition (the task is Pending,
  // Active or being retried), FileWriteFailed (the source is gone),
  // SessionNotReady; nothing is changed then. The intent, the new context and
  // the row's status are in place before the offer is written (the peer may
  // answer at once); a failed status write or offer write ends the new
  // context and puts intent and status back (a replaced paused context is
  // gone, so its row becomes `Interrupted`). After the offer is written only
  // an undelivered folder manifest fails (row `Failed`, context ended).
  [[nodiscard]] boost::asio::awaitable<Result<void>> retry_send(std::string session_id, std::string message_id);
  // Blocking (database and file system).
  [[nodiscard]] Result<RetrySourceInfo> check_retry_source(std::string_view message_id) const;
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> dispatch_accepted(std::shared_ptr<Transfer> context);

 private:
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> start_single_file_send(
      std::shared_ptr<Transfer> context);
  // Takes an offer whose envelope never went out away again: its context
  // (while the live map still holds it) and, when `stored`, its row and its
  // sender intent.
  [[nodiscard]] boost::asio::awaitable<void> drop_unsent_offer(std::shared_ptr<Transfer> context, bool stored);
  // Task ids between a retry's in-flight check and the insertion of its
  // context: a second retry of the same task is refused meanwhile.
  std::mutex retry_mutex_;
  std::unordered_set<std::string> retries_in_flight_;  // guarded by retry_mutex_
  // Ends a retry's own context whose offer did not get through (Terminal
  // Failed, token fired) and takes it out of the live map.
  [[nodiscard]] boost::asio::awaitable<void> end_retried_context(std::shared_ptr<Transfer> context);

  const ServiceParts parts_;
  const std::shared_ptr<TransferRegistry> registry_;
  const std::shared_ptr<FolderSender> folder_sender_;
  const std::shared_ptr<Control> control_;
  const std::shared_ptr<Library> library_;
  const std::shared_ptr<async::TaskGroup> engine_tasks_;
  const std::shared_ptr<async::TaskGroup> send_tasks_;
  const Timings timings_;
};

}  // namespace varrowick
