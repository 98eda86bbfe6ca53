#pragma once
// AppService: the one facade of the backend, composed of the components
// that own the service's state. The desktop shell (or the headless node)
// builds one at start-up and keeps it in a shared_ptr; an IPC command holds
// it for its run, the event bridge's host (service/app/bridge_host.hpp) for
// the bridge's, and the quit guard's hooks until the exit. Background tasks
// hold the component they work for, never the service. It lives until the
// process ends.
//
// It owns the device identity, the history database, the storage manager,
// discovery, pairing and the session manager, the event channel, this
// device's profile (nickname and avatar), the start-up steps and the
// process-lifetime task group of the event forwarders; and the components:
//   library()        records, favorites, thumbnail cache  (service/library/)
//   registry()       live transfers, statuses, admission, cancels, stale clean-up
//                                                          (service/transfers/)
//   sender()         texts, single-file sends, retries      (service/send/)
//   folder_sender()  folder sends                           (service/send/folder/)
//   receiver()       answers to offers, receive tasks, slots, folders, watch
//                                                          (service/receive/)
//   control()        pause, network-unstable, peer-session handlers (service/control/)
// Each component's header says what it owns. The IPC commands, the desktop
// shell and the headless node call the components through these accessors;
// the service itself forwards nothing.
//
// Building it only builds objects: no socket is opened and no task started
// until `start`.
//
// Threads: every member function may be called from any thread or task.
// Nickname and avatar sit behind one reader-writer lock held only to copy or
// replace the value.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async.hpp"
#include "core/async/task_group.hpp"
#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/json.hpp"
#include "core/pairing_service.hpp"
#include "core/session/session_manager.hpp"
#include "core/storage.hpp"
#include "core/worker_pool/worker_pool.hpp"
#include "service/app/app_config.hpp"
#include "service/app/app_event.hpp"
#include "service/app/service_parts.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/receive/receiver.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/sender.hpp"
#include "service/transfers/registry.hpp"

namespace varrowick {

// The clocks, limits and cadences of the transfer tasks, fixed when the
// service is built; tests pass fake clocks and short waits here.
struct ServiceTimings {
  PauseTiming pause;                            // pause probes and sweepers
  RecvWatchOptions recv_watch;                  // receive watchers and stall watchdogs
  SendStallLimits send_stall;                   // single-file send watchdogs
  parallel_transfer::PoolSendTiming pool_send;  // the engine's waits of every send
  FolderSendLimits folder_send;                 // folder sends' manifest, completion and stall waits
  // An acceptance of a folder waits this long for its manifest.
  std::chrono::milliseconds folder_manifest_wait = Receiver::FOLDER_MANIFEST_WAIT;
};

// Knobs that are not configuration but differ in tests and in the headless
// node: where discovery listens, how sessions time out, the transfer timings.
struct ServiceOptions {
  DiscoveryConfig discovery;
  SessionConfig session;
  ServiceTimings timings;
};

class AppService : public std::enable_shared_from_this<AppService> {
 public:
  using Executors = ServiceExecutors;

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

  // --- transfer tuning (read from the settings at every call: blocking) -------------
  [[nodiscard]] const Tuning& tuning() const noexcept { return tuning_; }

  // --- parts -------------------------------------------------------------------------
  [[nodiscard]] const Identity& identity() const noexcept { return identity_; }
  [[nodiscard]] const std::shared_ptr<Database>& db() const noexcept { return db_; }
  [[nodiscard]] const std::shared_ptr<StorageManager>& storage() const noexcept { return storage_; }
  [[nodiscard]] DiscoveryService& discovery() const noexcept { return *discovery_; }
  [[nodiscard]] PairingService& pairing() noexcept { return pairing_; }
  [[nodiscard]] const std::shared_ptr<SessionManager>& session_manager() const noexcept { return session_manager_; }
  [[nodiscard]] const AppConfig& config() const noexcept { return config_; }
  [[nodiscard]] const Executors& executors() const noexcept { return executors_; }

  // --- components ------------------------------------------------------------------------
  [[nodiscard]] Library& library() const noexcept { return *library_; }
  [[nodiscard]] TransferRegistry& registry() const noexcept { return *registry_; }
  [[nodiscard]] Sender& sender() const noexcept { return *sender_; }
  [[nodiscard]] FolderSender& folder_sender() const noexcept { return *folder_sender_; }
  [[nodiscard]] Receiver& receiver() const noexcept { return *receiver_; }
  [[nodiscard]] Control& control() const noexcept { return *control_; }

  // --- profile and settings (service/app/profile.cpp) ----------------------------------
  // This device as peers see it: the nickname (else the configured device
  // name) as name, an empty ip.
  [[nodiscard]] DeviceInfo device_info() const;
  // Stores the pair; a profile key ("nickname", "avatar", "avatar_type",
  // "avatar_value", "avatar_thumbnail") also updates the profile and the
  // session manager's record for later handshakes. The announcement follows
  // only with `sync_profile_to_discovery`.
  [[nodiscard]] Result<void> set_setting(std::string_view key, std::string_view value);
  [[nodiscard]] std::string get_receive_dir() const;
  // Switches the storage manager (creating the directory), then stores it.
  [[nodiscard]] Result<void> set_receive_dir(std::string_view dir);
  // The pairing link for this device's QR code.
  [[nodiscard]] std::string qr_payload_for_self() const;
  [[nodiscard]] boost::asio::awaitable<std::vector<DeviceInfo>> list_discovered_devices() const;
  // Writes the current profile into the discovery announcement and asks for
  // a burst; nothing to change before discovery has started.
  [[nodiscard]] boost::asio::awaitable<void> sync_profile_to_discovery() const;

  // --- start-up and shutdown (service/app/startup.cpp) ----------------------------------
  // Steps of `start` that a caller replaces: tests (drain loop, listener,
  // subnets), the headless node and the shell without discovery (see
  // `start_discovery`). Empty hooks run the real steps; the event bridge
  // reads `local_subnets` too, to check a discovered device's address.
  struct StartHooks {
    std::function<void()> init_drain_task;
    std::function<boost::asio::awaitable<Result<void>>(std::uint16_t port)> start_listener;
    // The machine's IPv4 subnets for seeding discovery; empty: read from the
    // system at start.
    std::function<std::vector<LocalSubnet>()> local_subnets;
    // Replaces starting discovery with this profile (the headless node runs
    // without it: two nodes on one host cannot both bind the discovery port).
    std::function<boost::asio::awaitable<Result<void>>(LocalProfile profile)> start_discovery;
  };
  [[nodiscard]] StartHooks& start_hooks() noexcept { return start_hooks_; }

  // Brings the service onto the network, once per process (the desktop
  // shell's set-up calls it from a task of its own): drain loop, listener,
  // discovery seeded with recently seen peers on a local subnet and the
  // peers' preferred local bind addresses, the forwarders of discovery and
  // session events into the service's channel, discovery itself. The
  // forwarders come before discovery starts, so a subscriber of the
  // service's channel taken before `start` sees every device discovery finds.
  // The first failing step ends it with its error; what started before keeps
  // running.
  [[nodiscard]] boost::asio::awaitable<Result<void>> start();
  // Opens (or reuses) a session with the device: tells discovery its
  // address, keeps the conversation row and the local address that reached
  // it. Returns the session id.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> connect_to_device(DeviceInfo dialled);
  // The session port: the configured one, or the one the system chose when
  // the configuration asked for port 0 and the listener is up.
  [[nodiscard]] std::uint16_t listening_port() const noexcept {
    const std::uint16_t bound = listening_port_.load();
    return bound != 0 ? bound : config_.port;
  }
  // One bound for all "peer_shutdown" notices together.
  static constexpr std::chrono::milliseconds SHUTDOWN_NOTICE_DEADLINE{2000};
  // Tells every open session, in parallel, that this device is going away
  // ("peer_shutdown"), waiting at most `deadline` for all of them together;
  // sends still running then are left to finish on their own. Never fails.
  [[nodiscard]] boost::asio::awaitable<void> announce_shutdown(
      std::chrono::milliseconds deadline = SHUTDOWN_NOTICE_DEADLINE);
  // The last step of a shutdown: receiving, the sessions, discovery, the
  // folder and single-file send tasks and the transfer engine's tasks end, in
  // that order, and are waited for; sends still in flight are cancelled.
  [[nodiscard]] boost::asio::awaitable<void> close();

  // --- the event channel ---------------------------------------------------------------
  [[nodiscard]] const async::BroadcastSender<AppEvent>& event_sender() const noexcept { return event_tx_; }

 private:
  struct Parts;
  explicit AppService(Parts parts);

  // Profile setters (callers: set_setting). Each replaces its part and hands
  // the whole profile to the session manager under the profile lock, so
  // concurrent changes reach it in the order they were made.
  void set_local_nickname(std::optional<std::string> nickname);
  void set_local_avatar(std::optional<std::string> avatar);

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
  StartHooks start_hooks_;
  std::atomic<std::uint16_t> listening_port_{0};

  Tuning tuning_;

  // The parts every component is built with.
  [[nodiscard]] ServiceParts shared_parts() const;

  // The components, built after the parts above, each with the parts and
  // the components it calls (never the service), in the order they need
  // each other. Tasks that outlive a call keep their own component (and so
  // what it was built with), never the service.
  const std::shared_ptr<Library> library_;
  const std::shared_ptr<TransferRegistry> registry_;
  const std::shared_ptr<Receiver> receiver_;
  const std::shared_ptr<Control> control_;
  // The transfer engine's tasks (slot tasks, link monitors, redials), shared
  // by single-file and folder sends.
  const std::shared_ptr<async::TaskGroup> engine_tasks_;
  const std::shared_ptr<FolderSender> folder_sender_;
  const std::shared_ptr<Sender> sender_;

  // Process-lifetime tasks of the service (the event forwarders, shutdown
  // notices still in flight). They hold shared handles, never the service;
  // destroying the service cancels them.
  async::TaskGroup background_{executors_.io, "service"};
};

}  // namespace varrowick
