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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async.hpp"
#include "core/async/task_group.hpp"
#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "core/envelope.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/json.hpp"
#include "core/pairing_service.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "core/session/session_manager.hpp"
#include "core/storage.hpp"
#include "core/uuid.hpp"
#include "core/worker_pool/worker_pool.hpp"
#include "service/app_config.hpp"
#include "service/app_event.hpp"
#include "service/manifest_arrivals.hpp"
#include "service/network_unstable.hpp"
#include "service/receive_task.hpp"
#include "service/receive_watch.hpp"
#include "service/send.hpp"
#include "service/send_folder.hpp"
#include "service/task_queue.hpp"

namespace varrowick {

struct Transfer;  // the live context of one task (service/transfer.hpp)
struct State;
enum class TerminalReason : std::uint8_t;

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

  // --- records, profile, settings, favorites, thumbnail cache -------------------------
  // Called by the IPC commands and the event bridge. Everything here is
  // synchronous (database calls on a pooled connection, plain file calls)
  // except the two discovery members, which take discovery's async locks.
  // Definitions: service/records.cpp, service/favorites.cpp,
  // service/thumbnail_cache.cpp.

  // Database forwards: one call each, its error returned unchanged.
  [[nodiscard]] Result<std::vector<DeviceRecord>> list_recent_devices(std::uint32_t limit) const;
  [[nodiscard]] Result<std::optional<DeviceRecord>> get_device(std::string_view device_id) const;
  [[nodiscard]] Result<void> update_device_remark(std::string_view device_id,
                                                  const std::optional<std::string>& remark) const;
  [[nodiscard]] Result<void> set_device_pinned(std::string_view device_id, bool pinned) const;
  [[nodiscard]] Result<void> set_device_muted(std::string_view device_id, bool muted) const;
  [[nodiscard]] Result<void> set_device_hidden(std::string_view device_id, bool hidden) const;
  // Unanswered file offers of the session become "interrupted" / "expired".
  [[nodiscard]] Result<void> expire_session_files(std::string_view session_id) const;
  [[nodiscard]] Result<std::optional<std::string>> get_setting(std::string_view key) const;
  [[nodiscard]] Result<std::map<std::string, std::uint32_t>> list_unread() const;
  [[nodiscard]] Result<std::vector<SessionRecord>> list_sessions() const;
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages(std::string_view session_id, std::uint32_t limit,
                                                                 std::uint32_t offset) const;
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages_by_device(std::string_view device_id,
                                                                           std::uint32_t limit,
                                                                           std::uint32_t offset) const;
  [[nodiscard]] Result<std::vector<MessageRecord>> search_messages(std::string_view query,
                                                                   std::uint32_t limit) const;

  // The avatar parts of the mobile form "builtin:<id>" / "file:<value>".
  struct MobileAvatar {
    std::optional<std::string> type;
    std::optional<std::string> value;
    std::optional<std::string> thumbnail;  // the mobile form never carries one
    friend bool operator==(const MobileAvatar&, const MobileAvatar&) = default;
  };
  [[nodiscard]] static MobileAvatar parse_mobile_avatar(std::string_view avatar);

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
  // Marks the peer's conversations read and reports an unread count of 0.
  [[nodiscard]] Result<void> mark_read(std::string_view peer_device_id) const;
  // The pairing link for this device's QR code.
  [[nodiscard]] std::string qr_payload_for_self() const;
  [[nodiscard]] boost::asio::awaitable<std::vector<DeviceInfo>> list_discovered_devices() const;
  // Writes the current profile into the discovery announcement and asks for
  // a burst; nothing to change before discovery has started.
  [[nodiscard]] boost::asio::awaitable<void> sync_profile_to_discovery() const;

  // What adding a message favorite did: `created` is false when the message
  // (or group) was already a favorite, and `id` is then the existing one.
  struct FavoriteAdded {
    std::string id;
    bool created = true;
    friend bool operator==(const FavoriteAdded&, const FavoriteAdded&) = default;
  };
  // A message of the session, found by id; a "file" message keeps a copy of
  // this device's own file in the favorites folder.
  [[nodiscard]] Result<FavoriteAdded> add_favorite(std::string_view message_id, std::string_view session_id) const;
  [[nodiscard]] Result<FavoriteAdded> add_group_favorite(const std::vector<std::string>& message_ids,
                                                         std::string_view session_id) const;
  [[nodiscard]] Result<std::string> add_text_favorite(std::string_view text,
                                                      const std::optional<std::string>& name) const;
  // Local files by their paths; nothing is copied or checked on disk.
  [[nodiscard]] Result<std::string> add_file_favorite(const std::vector<std::string>& paths,
                                                      const std::optional<std::string>& name) const;
  // Deletes the favorites of the message id and a copy the favorites folder
  // kept for it; the user's own files stay.
  [[nodiscard]] Result<void> remove_favorite(std::string_view message_id) const;
  // Re-checks that the files of "file" and "bundle" favorites exist.
  [[nodiscard]] Result<void> check_favorites_file_status() const;
  [[nodiscard]] Result<std::vector<FavoriteRecord>> list_favorites(std::uint32_t limit, std::uint32_t offset) const;
  [[nodiscard]] Result<bool> is_favorited(std::string_view message_id) const;
  [[nodiscard]] Result<void> rename_favorite(std::string_view favorite_id, std::string_view name) const;
  [[nodiscard]] Result<void> pin_favorite(std::string_view favorite_id, bool pinned) const;
  [[nodiscard]] Result<void> record_favorite_use(std::string_view favorite_id,
                                                 const std::optional<std::string>& target_device_id,
                                                 const std::optional<std::string>& target_device_name) const;
  // data dir / "favorites" (not created here).
  [[nodiscard]] std::filesystem::path favorites_dir() const;

  // data dir / "thumbnail_cache", created when missing (a failure is ignored).
  [[nodiscard]] std::filesystem::path thumbnail_cache_dir() const;
  // Stores a "data:image/jpeg;base64," thumbnail of at most
  // THUMBNAIL_CACHE_MAX_BYTES under a file name this service makes up and
  // returns that name; none on any failure.
  [[nodiscard]] std::optional<std::string> save_thumbnail_to_cache(std::string_view data_url) const;
  // The cache path of a stored file name; none for a name that is not one
  // plain file name.
  [[nodiscard]] std::optional<std::filesystem::path> thumbnail_cache_path(std::string_view file_name) const;

 private:
  // Profile setters (callers: set_setting). Each replaces its part and hands
  // the whole profile to the session manager under the profile lock, so
  // concurrent changes reach it in the order they were made.
  void set_local_nickname(std::optional<std::string> nickname);
  void set_local_avatar(std::optional<std::string> avatar);
  // The copy in the favorites folder of the file this device holds for a
  // file message; none (logged) when there is no such file.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> copy_message_file_to_favorites(
      const MessageRecord& message, const json::Value& payload) const;
  // --- end of records, profile, settings, favorites, thumbnail cache -------------------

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

  // Steps of `start` that tests replace. Empty hooks run the real steps: the
  // admission queue's drain loop and the session listener.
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
  std::atomic<std::uint16_t> listening_port_{0};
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
  // The error writer for a row that may have changed since the caller read
  // it: writes (and announces) only when `replaces` holds for the row's
  // status as it stands under the payload lock; true when it wrote.
  static bool update_status_with_error_and_emit_if(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                                   std::string_view message_id, std::string_view session_id,
                                                   std::string_view status, std::string_view code,
                                                   std::string_view reason,
                                                   const std::function<bool(std::string_view)>& replaces);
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
  // the path error (logged) for an unsafe child or empty-directory path
  // under `rules`, the rules of the volume the folder lands on; and
  // FileWriteFailed (logged) when a child declares more bytes than the
  // offer's "file_size" or the children together do.
  [[nodiscard]] Result<std::optional<FolderOfferLookup>> find_folder_offer(
      std::string_view session_id, std::string_view task_id,
      storage::NameRules rules = storage::NameRules::Posix) const;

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

  // --- sending: texts, single-file offers, accepted single-file sends -----------------
  // (service/send.hpp; service/send_offer.cpp, send_file.cpp, send_watchdog.cpp)
 public:
  // Writes the text to the peer, then stores it ("sent") and the session
  // preview. TextTooLong (checked first), SessionNotReady, the write's error
  // (nothing stored) or the insert's error. Returns the message id.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> send_text(std::string session_id, std::string text,
                                                                      std::optional<json::Value> quote);
  // Offers one file. What the peer's answer needs (a Pending context, the
  // row "pending_accept" and the sender intent) is stored before the
  // envelope goes out, since the answer may come at once, and taken away
  // again when the write fails; the preview follows the write. Returns
  // (message id, task id).
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<std::string, std::string>>> send_file_offer(
      std::string session_id, std::filesystem::path source_path, std::optional<std::string> thumbnail);
  // The peer accepted the task's offer (or the drain loop admits it): admits
  // or queues it, moves it Pending -> Active, marks it "sending" and starts
  // the single-file send with its watchdog. A failure after the context
  // became Active ends it ("failed" with its code) before it is returned.
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> handle_file_accepted(std::string task_id);
  // Stores "bytes_succeeded" in the message payload; failures are logged.
  // Blocking (database).
  void persist_single_file_bytes_succeeded(std::string_view message_id, std::uint64_t bytes) const;
  // Binds the drain loop's sender seam to handle_file_accepted, leaving the
  // receiver seam as it is. `start` calls it.
  void install_send_dispatch();

  // Test seams: the watchdog limits and the engine's waits of sends started
  // from now on.
  void set_send_stall_limits(SendStallLimits limits);
  [[nodiscard]] SendStallLimits send_stall_limits() const;
  void set_pool_send_timing(parallel_transfer::PoolSendTiming timing);
  // The engine's task group (slot tasks, link monitors, redials). Closing it
  // stops every send's slot work; the owner does so at shutdown.
  [[nodiscard]] const std::shared_ptr<async::TaskGroup>& engine_tasks() const noexcept { return engine_tasks_; }

 private:
  // Where a folder offer's acceptance goes: registers the completion waiter
  // and starts the folder's fan-out (service/send_folder_fanout.cpp).
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> start_folder_send(std::shared_ptr<Transfer> context);
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> start_single_file_send(
      std::shared_ptr<Transfer> context);
  [[nodiscard]] boost::asio::awaitable<Result<FileAcceptOutcome>> dispatch_accepted(std::shared_ptr<Transfer> context);
  // Takes an offer whose envelope never went out away again: its context
  // (while the live map still holds it) and, when `stored`, its row and its
  // sender intent.
  [[nodiscard]] boost::asio::awaitable<void> drop_unsent_offer(std::shared_ptr<Transfer> context, bool stored);

  const std::shared_ptr<async::TaskGroup> engine_tasks_ =
      std::make_shared<async::TaskGroup>(executors_.io, "send-engine");
  mutable std::mutex send_settings_mutex_;
  SendStallLimits send_stall_limits_;                  // guarded by send_settings_mutex_
  parallel_transfer::PoolSendTiming pool_send_timing_;  // guarded by send_settings_mutex_
  // --- end of sending -------------------------------------------------------------------
  // --- receiving: answers to offers, receive tasks, receive slots, finishing ----------
  // (service/receive_offer.cpp, service/receive_task.cpp, service/receive_slots.cpp,
  // service/receive_finish.cpp; see service/receive_task.hpp). All asynchronous
  // members run on the io executor; disk and database work hops to the
  // blocking pool.
 public:
  // Accepts or refuses an incoming offer and tells the peer. An accept at the
  // task limit is queued instead (the drain loop answers it later); an accept
  // records the acceptance in the offer's payload before "file_accept" goes out.
  [[nodiscard]] boost::asio::awaitable<Result<void>> respond_to_file(
      std::string session_id, std::string task_id, bool accept, std::optional<std::filesystem::path> target_dir);
  // The first folder name not present in `base`: "name", "name (1)", ...
  [[nodiscard]] static std::string dedup_folder_name_in(const std::filesystem::path& base, std::string_view name);
  // Installs the drain loop's receiver half (a queued accept is answered
  // without queueing again); the sender half is left as it is.
  void bind_receiver_admit();
  // An acceptance of a folder whose manifest has not arrived yet waits for
  // it here; the event bridge wakes it once the manifest is stored.
  [[nodiscard]] ManifestArrivals& manifest_arrivals() const noexcept { return *manifest_arrivals_; }
  static constexpr std::chrono::milliseconds FOLDER_MANIFEST_WAIT{10'000};
  // Test seam: how long such an acceptance waits before it fails.
  void set_folder_manifest_wait(std::chrono::milliseconds wait) noexcept { folder_manifest_wait_ms_ = wait.count(); }

  // The receive view of a task, set up on its first BeginFile (offer found,
  // names chosen, manifest resumed or created, context registered).
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<RecvTaskState>>> get_or_init_recv_task_with_workers(
      RecvTaskRequest request);
  struct DownloadingPath {
    std::filesystem::path partial_path;
    std::string saved_name;
  };
  // Claims a free name in `dir` by creating its empty partial file. Blocking.
  [[nodiscard]] static DownloadingPath downloading_file_path_in(const std::filesystem::path& dir,
                                                                std::string_view name);

  // Makes the stream a slot of the session's pool (creating a receiver pool
  // when there is none) and starts its receive loop. `peer_device_id` is the
  // device the slot's connection was authenticated as.
  [[nodiscard]] boost::asio::awaitable<void> install_recv_pool_slot(std::string session_id,
                                                                    std::string peer_device_id,
                                                                    std::uint8_t slot_index, TlsStream stream);
  // Serves one slot stream until the pool is cancelled, the stream fails or
  // the peer breaks the protocol.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pool_recv_slot_loop(worker_pool::SharedPool pool,
                                                                         worker_pool::SlotHandle slot,
                                                                         std::string session_id,
                                                                         std::string peer_device_id,
                                                                         std::uint8_t slot_index, TlsStream stream);
  static constexpr std::chrono::seconds SLOT_DEATH_WINDOW{5};
  static constexpr std::size_t SLOT_DEATH_THRESHOLD = 5;
  // Records one slot failure of the task; five within the window interrupt it.
  [[nodiscard]] boost::asio::awaitable<void> record_slot_death_check_quorum(std::shared_ptr<RecvTaskState> task);
  // Fails the task (and its folder) after a local disk error that a retry
  // cannot cure.
  [[nodiscard]] boost::asio::awaitable<void> abort_recv_task_fatal_local(std::shared_ptr<RecvTaskState> task,
                                                                         std::string code);
  // Interruption of a receive task (its slots keep dying, or it stalled):
  // Terminal, token fired, status "interrupted" with `code` (a folder child
  // reports a failure to its folder instead), context removed; the partial
  // file and manifest stay for a resume. A paused task is left alone.
  [[nodiscard]] boost::asio::awaitable<void> mark_recv_task_interrupted_with_code(
      std::shared_ptr<RecvTaskState> task, std::string code);
  // Finishes a file once every chunk is acknowledged; only the first of
  // concurrent callers acts.
  [[nodiscard]] boost::asio::awaitable<void> finalize_recv_file_if_complete(std::shared_ptr<RecvTaskState> task);
  // The final payload of a received file or folder; false when nothing was
  // stored. Blocking.
  [[nodiscard]] bool update_recv_message_payload(std::string_view message_id, std::string_view session_id,
                                                 std::string_view saved_name, const std::filesystem::path& saved_path,
                                                 std::string_view status,
                                                 std::optional<std::string_view> code) const;

  // Seams of the folder roll-up: a child's outcome and the teardown of a
  // failed folder's children. Default: `default_recv_folder_hooks`; unset
  // hooks only log the child's outcome.
  struct RecvFolderHooks {
    std::function<boost::asio::awaitable<void>(std::shared_ptr<AppService>, std::string parent_task_id,
                                               std::string child_task_id, std::uint64_t bytes, bool succeeded)>
        child_settled;
    std::function<boost::asio::awaitable<void>(std::shared_ptr<AppService>, std::vector<std::string> child_task_ids,
                                               TerminalReason reason)>
        tear_down_children;
  };
  void set_recv_folder_hooks(RecvFolderHooks hooks);
  // Seam of the progress publisher and stall watchdog of a receive task,
  // started once per registered context: `start_recv_watch` unless replaced;
  // an empty one starts none.
  using RecvWatchStart = std::function<void(std::shared_ptr<AppService>, std::shared_ptr<RecvTaskState>,
                                            async::WatchReceiver<TransferProgress>)>;
  void set_recv_watch_start(RecvWatchStart start);
  // Test seam: told of every durable step of every chunk received from now on.
  void set_recv_file_op_observer(parallel_transfer::RecvFileOpObserver observer);
  // Ends every receive slot loop and receive watch task and waits for them
  // (before shutdown).
  [[nodiscard]] boost::asio::awaitable<void> close_receiving();
  // The last step of a shutdown: receiving, the sessions, discovery and the
  // transfer engine's tasks end, in that order, and are waited for. Sends
  // still in flight are not cancelled.
  [[nodiscard]] boost::asio::awaitable<void> close();

 private:
  [[nodiscard]] boost::asio::awaitable<Result<void>> accept_offer_now(std::string session_id, std::string task_id,
                                                                      std::optional<std::filesystem::path> target_dir);
  // True when this side's conversation `session_id` is with `device_id`.
  [[nodiscard]] boost::asio::awaitable<bool> conversation_is_with(std::string session_id, std::string device_id) const;
  [[nodiscard]] std::shared_ptr<SlotDeaths> slot_deaths_for(const std::shared_ptr<Transfer>& ctx);
  [[nodiscard]] parallel_transfer::RecvFileOpObserver recv_file_op_observer();
  [[nodiscard]] boost::asio::awaitable<void> notify_recv_folder_child_settled(std::string parent_task_id,
                                                                              std::string child_task_id,
                                                                              std::uint64_t bytes, bool succeeded);
  struct SlotDeathEntry {
    std::weak_ptr<Transfer> ctx;
    std::shared_ptr<SlotDeaths> deaths;
  };
  std::mutex recv_mutex_;  // guards the four below; held for one map or copy operation
  std::unordered_map<std::string, SlotDeathEntry> slot_deaths_;
  RecvFolderHooks recv_folder_hooks_ = default_recv_folder_hooks();
  RecvWatchStart recv_watch_start_ = &AppService::start_recv_watch;  // the default: service/receive_watch.cpp
  parallel_transfer::RecvFileOpObserver recv_file_op_observer_;
  async::TaskGroup recv_tasks_{executors_.io, "receive"};
  // --- end of receiving ---------------------------------------------------------------

  // --- received folders: roll-up, statistics, teardown (service/receive_folder.cpp) ---
  // See service/receive_folder.hpp. Runs on the io executor; the database
  // work of the roll-up hops to the blocking pool.
 public:
  // Records one child's outcome (a later outcome replaces an earlier one)
  // and, once every child of the folder has settled, ends the folder
  // exactly once: "folder_stats", "completed" or "interrupted" with
  // "FOLDER_CHILD_FAILED", a last progress value, "folder_complete" to the
  // sender, the context dropped when no child failed. The default
  // `child_settled` folder hook.
  [[nodiscard]] boost::asio::awaitable<void> settle_recv_folder_child(std::string parent_task_id,
                                                                      std::string child_task_id,
                                                                      std::uint64_t bytes, bool succeeded);
  // Ends the live contexts of the listed children at once (Terminal with
  // `reason` where the state allows, token fired, a received file's partial
  // data removed) and takes every listed id out of the live map; the parent
  // is left to the caller. The default `tear_down_children` folder hook.
  [[nodiscard]] boost::asio::awaitable<void> tear_down_folder_children(std::vector<std::string> child_task_ids,
                                                                       TerminalReason reason);
  // Stores the counts as "folder_stats" in the message's payload (other
  // keys kept, status untouched, no event). Failures are logged. Blocking.
  void persist_folder_stats(std::string_view message_id, std::uint32_t succeeded_files, std::uint32_t failed_files,
                            std::uint32_t succeeded_folders, std::uint32_t failed_folders,
                            std::uint64_t bytes_succeeded, std::uint64_t started_at_ms,
                            std::uint64_t finished_at_ms) const;
  // The hooks above, as every service starts with them.
  [[nodiscard]] static RecvFolderHooks default_recv_folder_hooks();
 private:
  // Ends a folder whose children have all settled: once, and not while it
  // is paused (then `roll_up_after_pause` ends it when it runs again).
  [[nodiscard]] boost::asio::awaitable<void> roll_up_recv_folder(std::string parent_task_id,
                                                                 std::shared_ptr<Transfer> parent);
  // A receive task that waits out the folder's pause and then rolls it up,
  // unless it was ended or replaced meanwhile.
  void roll_up_after_pause(std::string parent_task_id, std::shared_ptr<Transfer> parent);
  // True while the task is a folder of `session_id` being received here
  // (a live RecvFolder context that is not over): a second acceptance only
  // answers "file_accept" again (service/receive_offer.cpp).
  [[nodiscard]] boost::asio::awaitable<bool> folder_already_receiving(std::string session_id,
                                                                      std::string task_id) const;
  async::AsyncMutex folder_accept_gate_;
  // While the task is a folder offer whose manifest is not stored yet, waits
  // for it, at most the folder-manifest wait (service/receive_offer.cpp).
  [[nodiscard]] boost::asio::awaitable<void> wait_for_folder_manifest(std::string session_id, std::string task_id);
  const std::shared_ptr<ManifestArrivals> manifest_arrivals_ = std::make_shared<ManifestArrivals>();
  std::atomic<std::int64_t> folder_manifest_wait_ms_{FOLDER_MANIFEST_WAIT.count()};
  // Starts the receive loop of a slot stream in the receive task group; an
  // error that ends it is logged ("reattach " first for a redialled slot).
  // Callers: install_recv_pool_slot, reattach_pool_slot_stream.
  void spawn_recv_slot_loop(worker_pool::SharedPool pool, worker_pool::SlotHandle slot, std::string session_id,
                            std::string peer_device_id, std::uint8_t slot_index, TlsStream stream, bool reattached);
  // --- end of received folders ---------------------------------------------------------

  // --- reactions to peers and to lost sessions ------------------------------------------
  // Called by the event bridge (service/event_bridge/) for control messages
  // and session events; each may also be called by the IPC commands.
 public:
  // Cancels, service/transfer_cancel.cpp.
  // The peer cancelled the task ("file_cancel", or a "file_error" turned
  // into `status`): a live context is ended and its partial data removed;
  // without one, stored offers still waiting for an answer take `status`.
  [[nodiscard]] boost::asio::awaitable<void> handle_peer_cancel_with_status(std::string task_id, std::string status);
  // Ends every live transfer of a session that has gone away ("interrupted",
  // "SESSION_DROPPED"); paused ones are left for a resume. With
  // `made_before`, only the contexts made before that instant.
  [[nodiscard]] boost::asio::awaitable<void> cancel_session_transfers(
      std::string session_id, std::optional<std::chrono::steady_clock::time_point> made_before = std::nullopt);
  // The user's cancel of one task; never fails, does nothing for an unknown
  // or finished task.
  [[nodiscard]] boost::asio::awaitable<void> cancel_transfer(std::string task_id, std::string session_id);

  // Slot hand-over, service/receive_attach.cpp.
  // Takes the inbound slot stream the session layer parked under
  // (stream id, session id, device id) and installs it as a receive slot.
  [[nodiscard]] boost::asio::awaitable<void> attach_pool_slot_stream(std::string session_id, std::string device_id,
                                                                     std::uint8_t slot_index, std::uint64_t stream_id);
  // The same for a redialled slot that replaces slot `slot_index`.
  [[nodiscard]] boost::asio::awaitable<void> reattach_pool_slot_stream(std::string session_id, std::string device_id,
                                                                       std::uint8_t slot_index, std::uint64_t stream_id,
                                                                       std::uint64_t sender_generation);
  // The peer asked this side to dial `slots` worker slots back to it;
  // `remote_session_id` is the peer's id of the session.
  [[nodiscard]] boost::asio::awaitable<void> handle_peer_pool_slot_request(std::string local_session_id,
                                                                           std::string remote_session_id,
                                                                           std::uint32_t slots);

  // Peer-session follow-ups, service/peer_handlers.cpp.
  // After every new session: settles stored session rows and the clean-up
  // after a peer restart.
  [[nodiscard]] boost::asio::awaitable<void> on_peer_handshake_completed(std::string device_id, std::string session_id,
                                                                         Uuid peer_instance_id);
  // The {task_id, status} list of the tasks shared with the peer, sent to it
  // as "task_state_announce" (the "tasks" value).
  [[nodiscard]] boost::asio::awaitable<Result<json::Value>> build_task_state_announce(std::string device_id,
                                                                                     std::string session_id);
  // A peer's "task_state_announce": local tasks it declared ended settle.
  [[nodiscard]] boost::asio::awaitable<void> handle_task_state_announce(std::string session_id, json::Value payload);
  // PAUSE / RESUME control envelopes from the peer of `session_id`.
  [[nodiscard]] boost::asio::awaitable<void> handle_inbound_pause(std::string session_id,
                                                                  std::vector<std::string> task_ids,
                                                                  PauseReason reason);
  [[nodiscard]] boost::asio::awaitable<void> handle_inbound_resume(std::string session_id,
                                                                   std::vector<std::string> task_ids);
  // The session's slots keep redialling: its transfers pause until the link
  // is back.
  [[nodiscard]] boost::asio::awaitable<void> mark_paused_network_unstable(std::string session_id);
  // True when this redial completes a burst that counts as an unstable link.
  [[nodiscard]] bool record_slot_redial(std::string_view session_id, std::uint8_t slot_index);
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

 private:
  const std::shared_ptr<FolderWaiters> folder_waiters_ = std::make_shared<FolderWaiters>();
  // --- end of reactions to peers --------------------------------------------------------

  // --- event bridge (service/event_bridge/) ----------------------------------------------
 public:
  // The peer refused the offer of `task_id` ("file_reject"): a live context
  // that was still running ends Terminal(Rejected) with its token fired and
  // the status "rejected"; the sender intent and the context go, and the
  // admission queue looks again. Runs on the io executor; the database work
  // hops to the blocking pool.
  [[nodiscard]] boost::asio::awaitable<void> handle_file_rejected(std::string task_id);
  // --- end of event bridge -------------------------------------------------------------
  // --- receive progress and stall watch; cancel helpers ---------------------------------
  // (service/receive_watch.cpp, service/transfer_cancel.cpp)
 public:
  // The default `set_recv_watch_start` binding: spawns the progress watcher
  // and the stall watchdog of a newly registered receive context. Called by
  // the receive set-up on the I/O executor; it only spawns.
  static void start_recv_watch(std::shared_ptr<AppService> service, std::shared_ptr<RecvTaskState> task,
                               async::WatchReceiver<TransferProgress> progress);
  // Clock and limits of the watch tasks started from now on (tests use a
  // fake clock).
  void set_recv_watch_options(RecvWatchOptions options);
  [[nodiscard]] RecvWatchOptions recv_watch_options() const;

 private:
  // Hands a receive folder's children to the folder roll-up's teardown hook
  // (logged and skipped while none is installed).
  [[nodiscard]] boost::asio::awaitable<void> run_folder_teardown_hook(std::vector<std::string> child_task_ids,
                                                                      TerminalReason reason);
  // Removes the task's entry when it is still `ctx`; true when it was.
  [[nodiscard]] boost::asio::awaitable<bool> remove_transfer_if(std::string task_id, std::shared_ptr<Transfer> ctx);

  mutable std::mutex recv_watch_mutex_;
  RecvWatchOptions recv_watch_options_;  // guarded by recv_watch_mutex_
  // Declared after everything the watch tasks look at, so it is destroyed
  // first of them: the tasks are cancelled before anything they read goes.
  async::TaskGroup recv_watch_tasks_{executors_.io, "receive-watch"};
  // --- end of receive progress and stall watch; cancel helpers ---------------------------

  // --- folder sends ---------------------------------------------------------------------
  // (service/send_folder.hpp; service/send_folder_offer.cpp, send_folder_fanout.cpp,
  // send_folder_child.cpp, send_folder_queries.cpp)
 public:
  // Stores a placeholder card ("sending") and a Pending context, then walks
  // and offers the folder in a background task that nobody awaits; its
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
  // Test seam: the waits of folder sends started from now on.
  void set_folder_send_limits(FolderSendLimits limits);
  [[nodiscard]] FolderSendLimits folder_send_limits() const;

 private:
  const std::shared_ptr<ManifestAppliedInner> manifest_applied_ = std::make_shared<ManifestAppliedInner>();
  mutable std::mutex folder_send_mutex_;
  FolderSendLimits folder_send_limits_;  // guarded by folder_send_mutex_
  // --- end of folder sends ----------------------------------------------------------------

  // --- pause, resume and recovery -------------------------------------------------------
  // (service/pause.cpp, service/network_unstable.cpp, service/peer_handlers.cpp; see
  // service/pause.hpp and service/network_unstable.hpp). Every asynchronous
  // member runs on the io executor; database work hops to the blocking pool.
  // The live map's read lock is held only to collect contexts.
 public:
  // Pauses the session's Active transfers ("paused_local" and a pause row
  // each) and sends the peer one PAUSE. A failed pause-row insert is
  // returned; that context is put back to running first, and the PAUSE still
  // goes out for the contexts paused before it.
  [[nodiscard]] boost::asio::awaitable<Result<void>> mark_paused_local(std::string session_id, PauseReason reason);
  // Resumes the session's locally paused transfers once a worker slot can
  // take a write (else they stay paused, with a warning): RESUME first, then
  // each context. A failed pause-row delete is returned after every context
  // has been resumed.
  [[nodiscard]] boost::asio::awaitable<Result<void>> mark_resumed_local(std::string session_id);
  // Cancels a paused transfer as the user's cancel does; TaskNotFound, or
  // InvalidStateTransition for a transfer that is not paused.
  [[nodiscard]] boost::asio::awaitable<Result<void>> cancel_paused_task(std::string task_id);
  // Whether the session's worker pool has an Idle slot holding its stream.
  [[nodiscard]] boost::asio::awaitable<bool> has_writable_session(std::string session_id) const;
  // Waits at most `timeout` for such a slot, woken by slot reconnects.
  [[nodiscard]] boost::asio::awaitable<bool> wait_for_writable_session(std::string session_id,
                                                                       std::chrono::milliseconds timeout) const;

  // The session's transfers become Active again after the probe reached the
  // peer (run by the probe).
  [[nodiscard]] boost::asio::awaitable<void> mark_resumed_network_unstable(std::string session_id);
  // Starts the session's probe unless one runs.
  [[nodiscard]] boost::asio::awaitable<void> spawn_network_unstable_probe(std::string session_id, DeviceInfo peer);
  // Stops the session's probe, if any.
  [[nodiscard]] boost::asio::awaitable<void> cancel_network_unstable_probe(std::string session_id);
  [[nodiscard]] boost::asio::awaitable<bool> network_unstable_probe_running(std::string session_id) const;
  [[nodiscard]] MassRedialDetector& mass_redial_detector() noexcept { return mass_redial_; }

  // Settles the stored pause rows after a sleep or a restart: network-unstable
  // ones and pauses older than 24 h become "interrupted", live contexts
  // included; younger pauses are counted as waiting for a resume.
  [[nodiscard]] boost::asio::awaitable<Result<RecoverySummary>> recover_paused_tasks();
  // One pass of each sweeper: pauses older than 24 h, network-unstable pauses
  // older than 30 minutes.
  [[nodiscard]] boost::asio::awaitable<Result<SweepSummary>> sweep_paused_timeouts();
  [[nodiscard]] boost::asio::awaitable<Result<SweepSummary>> sweep_network_unstable_timeouts();
  // Spawns the two sweeper loops (once; later calls do nothing). They hold
  // the service weakly and end with it.
  void start_pause_sweepers();

  // Sends the peer the "task_state_announce" of `build_task_state_announce`
  // (nothing when the list is empty); failures are logged.
  [[nodiscard]] boost::asio::awaitable<void> announce_task_states(std::string device_id, std::string session_id);
  // Ends what was in flight with a peer that restarted: the session's
  // transfers, its worker pool, and the device's unfinished rows
  // ("interrupted", "PEER_RESTARTED"). Transfers begun on the new session
  // (a retry offered the moment it came up) belong to the new instance and
  // stay, with their rows.
  [[nodiscard]] boost::asio::awaitable<void> on_peer_restart_detected(std::string device_id, std::string session_id);

  // What this process knows of one peer device since its first handshake.
  struct PeerConnState {
    std::string session_id;
    std::chrono::steady_clock::time_point last_handshake_at;
    std::optional<Uuid> remote_instance_id;
    std::uint64_t generation = 0;  // restarts seen
  };
  [[nodiscard]] boost::asio::awaitable<std::optional<PeerConnState>> peer_conn_state(std::string device_id) const;

  // Test seam: the clocks and cadences above (before the sweepers start).
  void set_pause_timing(PauseTiming timing);
  [[nodiscard]] PauseTiming pause_timing() const;

 private:
  enum class ControlSend : std::uint8_t { Sent, NoSession, Failed };
  // One control frame on the session's main connection, bounded by the
  // control-write time-out (the wait for the writer included).
  [[nodiscard]] boost::asio::awaitable<ControlSend> send_control_frame(std::string session_id,
                                                                       std::vector<std::uint8_t> frame) const;
  // The contexts of the session whose current state `wanted` accepts.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> collect_session_transfers(
      std::string session_id, bool (*wanted)(const State&)) const;
  // Writes the status of the context's current state (blocking: run it on
  // the blocking pool).
  void write_state_status(const Transfer& ctx) const;
  [[nodiscard]] std::int64_t wall_now_ms() const;
  // The device the session talks to: the live session's peer, else the
  // stored conversation's; empty when neither is known.
  [[nodiscard]] boost::asio::awaitable<std::string> session_peer_device(std::string session_id) const;
  static boost::asio::awaitable<void> run_network_unstable_probe(std::weak_ptr<AppService> service,
                                                                 std::string session_id, DeviceInfo peer,
                                                                 async::CancellationToken token);
  static boost::asio::awaitable<void> run_sweeper_loop(std::weak_ptr<AppService> service, bool network_unstable);

  struct ProbeEntry {
    std::uint64_t id = 0;
    async::CancellationToken token;
  };
  struct Probes {
    async::AsyncMutex lock;
    std::unordered_map<std::string, ProbeEntry> by_session;  // guarded by lock
    std::uint64_t next_id = 1;                                // guarded by lock
  };
  struct PeerConnStates {
    async::AsyncRwLock lock;
    std::unordered_map<std::string, PeerConnState> by_device;  // guarded by lock
  };
  MassRedialDetector mass_redial_;
  const std::shared_ptr<Probes> probes_ = std::make_shared<Probes>();
  const std::shared_ptr<PeerConnStates> peer_conn_states_ = std::make_shared<PeerConnStates>();
  mutable std::mutex pause_timing_mutex_;
  PauseTiming pause_timing_;  // guarded by pause_timing_mutex_
  std::once_flag pause_sweepers_started_;
  // Probes and sweepers; they hold the service weakly.
  async::TaskGroup pause_tasks_{executors_.io, "pause"};
  // --- end of pause, resume and recovery ------------------------------------------------

  // --- retry ------------------------------------------------------------------------------
  // (service/retry.cpp) Offering a failed or interrupted send again. Runs on
  // the io executor; database and file-system work hops to the blocking pool.
 public:
  // The source of a stored send, for the front end to offer or refuse a
  // retry.
  struct RetrySourceInfo {
    std::string source_path;
    std::string file_name;
    bool exists = false;  // the source's metadata could be read (links followed)
    friend bool operator==(const RetrySourceInfo&, const RetrySourceInfo&) = default;
  };
  // Offers the message's file or folder again under its task id with a new
  // envelope id and "auto_accept": the row becomes "pending_accept" and a new
  // Pending context replaces a paused or finished one, which is ended first.
  // TaskNotFound (no intent), InvalidStateTransition (the task is Pending,
  // Active or being retried), FileWriteFailed (the source is gone),
  // SessionNotReady; nothing is changed then. The intent, the new context and
  // the row's status are in place before the offer is written (the peer may
  // answer at once); a failed status write or offer write ends the new
  // context and puts intent and status back (a replaced paused context is
  // gone, so its row becomes "interrupted"). After the offer is written only
  // an undelivered folder manifest fails (row "failed", context ended).
  [[nodiscard]] boost::asio::awaitable<Result<void>> retry_send(std::string session_id, std::string message_id);
  // Blocking (database and file system).
  [[nodiscard]] Result<RetrySourceInfo> check_retry_source(std::string_view message_id) const;

 private:
  // Task ids between a retry's in-flight check and the insertion of its
  // context: a second retry of the same task is refused meanwhile.
  std::mutex retry_mutex_;
  std::unordered_set<std::string> retries_in_flight_;  // guarded by retry_mutex_
  // Ends a retry's own context whose offer did not get through (Terminal
  // Failed, token fired) and takes it out of the live map.
  [[nodiscard]] boost::asio::awaitable<void> end_retried_context(std::shared_ptr<Transfer> context);
  // --- end of retry -------------------------------------------------------------------------

  // --- received folders, per-folder work: child index, set-up gates, directory syncs -------
  // (service/receive_task.cpp, service/receive_finish.cpp). Work that a folder
  // of many small files would otherwise repeat for every child:
  // - a child is looked up in an index built from the folder's stored
  //   manifest once per receive-folder context, not by decrypting and parsing
  //   the whole manifest again;
  // - first set-ups of different tasks run side by side (one at a time per
  //   task), instead of all of them one after the other;
  // - the directory of a renamed child is synced once per directory when the
  //   folder rolls up, before its status is written and the sender is told,
  //   instead of once per child.
 public:
  // The index of one folder; defined and used only in receive_task.cpp.
  struct FolderChildIndex;

 private:
  struct FolderChildIndexEntry {
    std::weak_ptr<Transfer> parent;  // the context the index was built for
    std::shared_ptr<const FolderChildIndex> index;
    std::set<std::filesystem::path> dirs_to_sync;  // renamed children's directories, not yet synced
  };
  // The index cached for `parent` (the live context of `parent_task_id`), or
  // none; `store` caches one, forgetting the entries of contexts that are gone.
  [[nodiscard]] std::shared_ptr<const FolderChildIndex> cached_folder_child_index(
      const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent);
  void store_folder_child_index(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                std::shared_ptr<const FolderChildIndex> index);
  // Records `dir` for the roll-up of `parent`; false when the folder has no
  // entry (the caller then syncs the directory itself).
  [[nodiscard]] bool defer_folder_dir_sync(const std::string& parent_task_id, const std::shared_ptr<Transfer>& parent,
                                           const std::filesystem::path& dir);
  // Syncs every directory recorded for the folder, once each (blocking).
  void sync_deferred_folder_dirs(const std::string& parent_task_id);
  // The set-up gate of one task, shared by the set-ups waiting for it.
  [[nodiscard]] std::shared_ptr<async::AsyncMutex> recv_setup_gate_for(const std::string& task_id);
  void forget_recv_setup_gate(const std::string& task_id);
  std::mutex folder_setup_mutex_;  // guards the two maps below; held for map operations only
  std::unordered_map<std::string, FolderChildIndexEntry> folder_child_indexes_;
  std::unordered_map<std::string, std::weak_ptr<async::AsyncMutex>> recv_setup_gates_;
  // --- end of received folders, per-folder work ---------------------------------------------
};

}  // namespace varrowick
