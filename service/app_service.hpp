#pragma once
// AppService: the one facade of the backend. The desktop shell builds one at
// start-up and keeps it in a shared_ptr; the IPC commands, the event bridge
// and every background task of the service hold shared references to it, and
// it lives until the process ends.
//
// It owns the device identity, the history database, the storage manager,
// discovery, pairing and the session manager, the event channel and the
// registries the transfer machinery shares. Building it only builds objects:
// no socket is opened and no task started until `start`.
//
// Threads: every member function may be called from any thread or task. The
// registries sit behind async locks held only for a map operation, never
// across network or disk I/O; nickname and avatar sit behind plain
// reader-writer locks held only to copy or replace the value.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async/async.hpp"
#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/pairing_service.hpp"
#include "core/session/session_manager.hpp"
#include "core/storage.hpp"
#include "core/worker_pool/worker_pool.hpp"
#include "service/app_config.hpp"
#include "service/app_event.hpp"
#include "service/task_queue.hpp"

namespace varrowick {

struct Transfer;  // the live context of one task (service/transfer.hpp)

// Knobs that are not configuration but differ in tests and in the headless
// node: where discovery listens and how sessions time out.
struct ServiceOptions {
  DiscoveryConfig discovery;
  SessionConfig session;
};

class AppService : public std::enable_shared_from_this<AppService> {
 public:
  struct Executors {
    boost::asio::any_io_executor io;
    async::BlockingExecutor blocking;
  };

  // Builds the service in a fixed order (identity, database, receive
  // directory, discovery, pairing, nickname, avatar, session manager); the
  // first failure ends it and returns that error.
  [[nodiscard]] static Result<std::shared_ptr<AppService>> create(AppConfig config, Executors executors,
                                                                  ServiceOptions options = {});
  [[nodiscard]] static Result<std::shared_ptr<AppService>> create(AppConfig config, async::Runtime& runtime,
                                                                  ServiceOptions options = {});
  AppService(const AppService&) = delete;
  AppService& operator=(const AppService&) = delete;
  ~AppService();

  // --- events -------------------------------------------------------------------------
  // A reader that sees every event sent after the call.
  [[nodiscard]] async::BroadcastReceiver<AppEvent> subscribe() const;
  // Sends one event; with no reader attached it is dropped.
  void broadcast_app_event(AppEvent event) const;

  // --- profile ------------------------------------------------------------------------
  // The stored avatar as one text ("builtin:<id>", "custom:<thumbnail>",
  // "custom"); database errors count as absent values.
  [[nodiscard]] static std::optional<std::string> load_avatar_setting(const Database& db);
  // The nickname when one is set, else the configured device name.
  [[nodiscard]] std::string display_name() const;
  [[nodiscard]] std::optional<std::string> local_nickname() const;
  [[nodiscard]] std::optional<std::string> local_avatar() const;

  // --- transfer tuning (read from the settings at every call) ------------------------
  [[nodiscard]] worker_pool::PoolConfig pool_config() const;
  [[nodiscard]] std::uint32_t max_concurrent_tasks() const;
  [[nodiscard]] std::uint64_t parallel_workers() const;
  [[nodiscard]] std::uint32_t parallel_chunk_size() const;

  // --- parts -------------------------------------------------------------------------
  [[nodiscard]] const Identity& identity() const noexcept { return identity_; }
  [[nodiscard]] const std::shared_ptr<Database>& db() const noexcept { return db_; }
  [[nodiscard]] const std::shared_ptr<StorageManager>& storage() const noexcept { return storage_; }
  [[nodiscard]] DiscoveryService& discovery() const noexcept { return *discovery_; }
  [[nodiscard]] PairingService& pairing() noexcept { return pairing_; }
  [[nodiscard]] const std::shared_ptr<SessionManager>& session_manager() const noexcept { return session_manager_; }
  [[nodiscard]] const AppConfig& config() const noexcept { return config_; }
  [[nodiscard]] const Executors& executors() const noexcept { return executors_; }

 private:
  struct Parts;
  explicit AppService(Parts parts);

  // Field order is construction order.
  Identity identity_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<StorageManager> storage_;
  std::unique_ptr<DiscoveryService> discovery_;
  PairingService pairing_;
  std::shared_ptr<SessionManager> session_manager_;
  AppConfig config_;
  Executors executors_;
  async::BroadcastSender<AppEvent> event_tx_;

  mutable std::shared_mutex profile_mutex_;
  std::optional<std::string> local_nickname_;  // guarded by profile_mutex_
  std::optional<std::string> local_avatar_;    // guarded by profile_mutex_

 public:
  // --- registries shared by the transfer machinery --------------------------------------
  // Live transfer contexts by task id. Readers look up or count; inserts and
  // removals take the write side.
  struct TransferMap {
    async::AsyncRwLock lock;
    std::unordered_map<std::string, std::shared_ptr<Transfer>> by_task;  // guarded by lock
  };
  // Directories chosen by "save as" for accepted offers, by task id; the
  // receive task takes its entry when it starts.
  struct SaveAsTargets {
    async::AsyncMutex lock;
    std::unordered_map<std::string, std::filesystem::path> by_task;  // guarded by lock
  };

  [[nodiscard]] TransferMap& transfers() const noexcept { return *transfers_; }
  [[nodiscard]] SaveAsTargets& save_as_targets() const noexcept { return *save_as_targets_; }

 private:
  const std::shared_ptr<TransferMap> transfers_ = std::make_shared<TransferMap>();
  const std::shared_ptr<SaveAsTargets> save_as_targets_ = std::make_shared<SaveAsTargets>();

  // --- status writers and admission (service/status.cpp, service/task_queue.cpp) -------
 public:
  // The sending side of the event channel, for writers that run without the
  // service (background tasks keep it and the database).
  [[nodiscard]] const async::BroadcastSender<AppEvent>& event_sender() const noexcept { return event_tx_; }

  // Status writers: store the status (and the payload keys it implies) of
  // one message and always announce it as AppEvent::MessageUpdated.
  // Database failures are logged, never returned. They block on the
  // database: call them through async::run_blocking from the runtime.
  static void update_status_and_emit(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                     std::string_view message_id, std::string_view session_id,
                                     std::string_view status);
  static void update_status_with_error_and_emit(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                                std::string_view message_id, std::string_view session_id,
                                                std::string_view status, std::string_view code,
                                                std::string_view reason);
  // "interrupted", "failed", "cancelled" and "cancelled_by_peer" with a code
  // (defaults: "SESSION_DROPPED", none, "USER_CANCELLED", "REMOTE_CANCELLED")
  // go through the error writer, everything else through the plain one.
  static void write_terminal_status(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                    std::string_view message_id, std::string_view session_id,
                                    std::string_view status, std::optional<std::string_view> code);
  // The live context of a task, looked up under the live map's read lock;
  // null when there is none.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> find_transfer(std::string task_id) const;
  // True (and logged under `path`, the caller's label) when the task's live
  // context is paused: failure paths then leave the message status alone.
  [[nodiscard]] boost::asio::awaitable<bool> ctx_is_paused_or_skip(std::string task_id, std::string path) const;

  // Admission. The live count waits for the live map's read lock, so it is
  // exact; `admit_or_enqueue` makes one decision under the admission gate
  // (see service/task_queue.hpp): below the limit it runs `start`, which
  // must make the task count before returning (and do no network or disk
  // I/O); at the limit it appends `request` and broadcasts TaskQueued.
  // Build `start` in a statement of its own: g++ 12 destroys a capturing
  // closure temporary inside a co_await expression wrongly.
  [[nodiscard]] TaskQueue& task_queue() const noexcept { return *task_queue_; }
  // Appends without waking the drain loop; returns the queue length after it.
  [[nodiscard]] boost::asio::awaitable<std::uint32_t> enqueue_task(QueuedTask task) const;
  // Called by whatever ends or removes a live task: the drain looks again.
  void notify_drain() const;
  // Active contexts, received child files of a folder not counted.
  [[nodiscard]] boost::asio::awaitable<std::uint32_t> live_task_count() const;
  [[nodiscard]] boost::asio::awaitable<Admission> admit_or_enqueue(
      QueuedTask request, std::function<boost::asio::awaitable<bool>()> start) const;
  // Takes a task's requests out of the queue (a cancelled task must not be
  // started later); broadcasts TaskDequeued when there were any.
  [[nodiscard]] boost::asio::awaitable<std::size_t> remove_queued_task(std::string task_id) const;
  // Ends a send whose start failed after the peer accepted it: Terminal
  // Failed, status "failed" with the error's code, "file_cancel" to the
  // peer, context removed; the sender intent stays for a retry. A context
  // that is paused or already over is left to its owner.
  [[nodiscard]] boost::asio::awaitable<void> fail_accepted_dispatch(std::string task_id, VarrowickError error) const;
  // Installed once at start-up, before `init_drain_task`.
  void set_drain_dispatch(DrainDispatch dispatch);
  // Spawns the drain loop (once; later calls do nothing). It holds the
  // service weakly and ends once the service is gone.
  void init_drain_task();
  // The offer's size and message row among the session's newest 200
  // messages; none when no file offer of the task is there. This and the
  // next one read the database (blocking).
  [[nodiscard]] Result<std::optional<OfferSize>> find_offer_size(std::string_view session_id,
                                                                 std::string_view task_id) const;
  // The folder offer of the task with its manifest's children; none for a
  // plain file offer; FolderManifestNotReady while the manifest is missing;
  // the path error (logged) for an unsafe child or empty-directory path.
  [[nodiscard]] Result<std::optional<FolderOfferLookup>> find_folder_offer(std::string_view session_id,
                                                                           std::string_view task_id) const;

 private:
  static boost::asio::awaitable<void> run_drain_loop(std::weak_ptr<AppService> service,
                                                     std::shared_ptr<TaskQueue> queue);
  [[nodiscard]] boost::asio::awaitable<void> drain_pass();
  [[nodiscard]] boost::asio::awaitable<void> admit_queued(QueuedTask task);
  [[nodiscard]] DrainDispatch drain_dispatch() const;

  const std::shared_ptr<TaskQueue> task_queue_ = std::make_shared<TaskQueue>();
  mutable std::mutex drain_dispatch_mutex_;
  DrainDispatch drain_dispatch_;  // guarded by drain_dispatch_mutex_
  std::once_flag drain_started_;
};

}  // namespace varrowick
