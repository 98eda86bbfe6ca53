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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

 public:
  // --- start-up, event forwarding, stale clean-up and shutdown notice -----------------
  // (service/startup.cpp, service/stale.hpp)

  // Steps of `start` that other modules of the service provide. An empty
  // hook skips its step.
  struct StartHooks {
    // Starts the admission queue's drain loop; bound to the queue's own
    // start-up once the queue lands here.
    std::function<void()> init_drain_task;
    // Binds the session listener on 0.0.0.0:port and spawns its accept loop;
    // bound to SessionManager::start_listener once the listener lands.
    std::function<boost::asio::awaitable<Result<void>>(std::uint16_t port)> start_listener;
    // The machine's IPv4 subnets for seeding discovery; empty: read from the
    // system at start.
    std::function<std::vector<LocalSubnet>()> local_subnets;
  };
  [[nodiscard]] StartHooks& start_hooks() noexcept { return start_hooks_; }

  // Brings the service onto the network, once per process (the desktop
  // shell's set-up calls it from a task of its own): drain loop, listener,
  // discovery seeded with recently seen peers on a local subnet and the
  // peers' preferred local bind addresses, discovery itself, the forwarders
  // of discovery and session events into the service's channel. The first
  // failing step ends it with its error; what started before keeps running.
  [[nodiscard]] boost::asio::awaitable<Result<void>> start();

  // Settles what an earlier run left unfinished: file messages still in
  // flight become "interrupted" or "expired", and orphan partial files,
  // manifests and folder trees in the receive directory are removed (see
  // service/stale.hpp). Tasks live in this process are left alone. Returns
  // rows changed plus items removed. Blocking database and file-system work
  // on the calling thread; fails only on a database error (or, rarely, when
  // the live transfer map stays busy).
  [[nodiscard]] Result<std::uint64_t> fix_stale_transfers() const;

  // One bound for all "peer_shutdown" notices together.
  static constexpr std::chrono::milliseconds SHUTDOWN_NOTICE_DEADLINE{2000};
  // Tells every open session, in parallel, that this device is going away
  // ("peer_shutdown"), waiting at most `deadline` for all of them together;
  // sends still running then are left to finish on their own. Never fails.
  [[nodiscard]] boost::asio::awaitable<void> announce_shutdown(
      std::chrono::milliseconds deadline = SHUTDOWN_NOTICE_DEADLINE);

 private:
  // Task ids of the transfers in the live map, read without waiting.
  [[nodiscard]] Result<std::vector<std::string>> live_task_ids() const;

  StartHooks start_hooks_;
  // Process-lifetime tasks of the service (the event forwarders, shutdown
  // notices still in flight). They hold shared handles, never the service;
  // destroying the service cancels them.
  async::TaskGroup background_{executors_.io, "service"};
};

}  // namespace varrowick
