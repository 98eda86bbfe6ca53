/*
 * Assembles the service and answers for its events and profile. The creation function runs each
 * step that can fail first and collects the results in one bundle, so the constructor only has to
 * move them into place and connect the components. Those components share the same database,
 * storage, sessions, executors and event channel through a common set of handles. Later calls read
 * the profile under a shared lock and send or subscribe on that channel.
 */
#include "service/app/app_service.hpp"

#include <mutex>
#include <utility>

#include "core/log.hpp"

namespace varrowick {

namespace {

constexpr std::string_view DATABASE_FILE = "varrowick.db";

// A setting's text; a read error counts as no value.
std::optional<std::string> read_setting(const Database& db, std::string_view key) {
  auto value = db.get_setting(key);
  // Only a failed read is turned into "no value" here; a successful read is passed on as it is,
  // including a stored empty text.
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Everything `create` builds, handed to the constructor in one piece.
struct AppService::Parts {
  Identity identity;
  std::shared_ptr<Database> db;
  std::shared_ptr<StorageManager> storage;
  std::unique_ptr<DiscoveryService> discovery;
  std::shared_ptr<SessionManager> session_manager;
  AppConfig config;
  Executors executors;
  async::BroadcastSender<AppEvent> event_tx;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  ServiceTimings timings;
};

// Members are initialised in the order the class declares them, whatever this list says. The
// common handles are collected from the database, storage, sessions, config, executors, event
// channel and tuning, so those must stay declared above the first component. Among the components,
// the registry precedes the receiver, the receiver precedes control, and the sender comes last
// because it takes four of the others and the engine's task group. The pool timing is read twice,
// for folder and single-file sends, so it is copied and not moved.
AppService::AppService(Parts parts)
    : identity_(std::move(parts.identity)),
      db_(std::move(parts.db)),
      storage_(std::move(parts.storage)),
      discovery_(std::move(parts.discovery)),
      pairing_(db_),
      session_manager_(std::move(parts.session_manager)),
      config_(std::move(parts.config)),
      executors_(std::move(parts.executors)),
      event_tx_(std::move(parts.event_tx)),
      local_nickname_(std::move(parts.nickname)),
      local_avatar_(std::move(parts.avatar)),
      tuning_(db_),
      library_(std::make_shared<Library>(shared_parts())),
      registry_(std::make_shared<TransferRegistry>(shared_parts())),
      receiver_(std::make_shared<Receiver>(shared_parts(), registry_, std::move(parts.timings.recv_watch),
                                           parts.timings.folder_manifest_wait)),
      control_(std::make_shared<Control>(shared_parts(), registry_, receiver_, std::move(parts.timings.pause))),
      engine_tasks_(std::make_shared<async::TaskGroup>(executors_.io, "send-engine")),
      folder_sender_(std::make_shared<FolderSender>(shared_parts(), registry_, control_, engine_tasks_,
                                                    parts.timings.pool_send, parts.timings.folder_send)),
      sender_(std::make_shared<Sender>(shared_parts(),
                                       Sender::Parts{.registry = registry_,
                                                     .folder_sender = folder_sender_,
                                                     .control = control_,
                                                     .library = library_,
                                                     .engine_tasks = engine_tasks_},
                                       Sender::Timings{parts.timings.send_stall, parts.timings.pool_send})) {
  // The registry is built before the receiver and the folder sender, and a
  // task may keep it after they are gone: its follow-ups hold them weakly.
  registry_->set_cancel_follow_ups(CancelFollowUps{
      .tear_down_folder_children = [receiver = std::weak_ptr<Receiver>(receiver_)](
                                       std::vector<std::string> child_task_ids,
                                       TerminalReason reason) -> boost::asio::awaitable<void> {
        // The strong pointer lives in the coroutine until the teardown ends, so the receiver
        // cannot be destroyed halfway; once the receiver is gone, the hook does nothing.
        if (const std::shared_ptr<Receiver> alive = receiver.lock()) {
          co_await alive->run_folder_teardown_hook(std::move(child_task_ids), reason);
        }
      },
      .folder_send_cancelled = [folder_sender = std::weak_ptr<FolderSender>(folder_sender_)](
                                   std::string task_id) -> boost::asio::awaitable<void> {
        // Finishes the waiting folder send with the outcome "cancelled by peer". The result is
        // dropped on purpose, and a folder sender that no longer exists is skipped.
        if (const std::shared_ptr<FolderSender> alive = folder_sender.lock()) {
          (void)co_await alive->complete_folder_waiter(std::move(task_id),
                                                       FolderSender::FolderCompletionOutcome::CancelledByPeer);
        }
      },
  });
}

// Returns a fresh set for each component. The pointers in it share ownership, so a component that
// outlives the service still keeps the database, storage and sessions it was built with.
ServiceParts AppService::shared_parts() const {
  return ServiceParts{.db = db_,
                      .storage = storage_,
                      .sessions = session_manager_,
                      .executors = executors_,
                      .events = event_tx_,
                      .data_dir = config_.data_dir,
                      .tuning = tuning_};
}

// Members go in reverse order of declaration, so the group of background tasks is destroyed first,
// before the components and the handles they share.
AppService::~AppService() = default;

Result<std::shared_ptr<AppService>> AppService::create(AppConfig config, async::Runtime& runtime,
                                                       ServiceOptions options) {
  return create(std::move(config), Executors{runtime.executor(), runtime.blocking_executor()}, std::move(options));
}

Result<std::shared_ptr<AppService>> AppService::create(AppConfig config, Executors executors, ServiceOptions options) {
  // The identity has to come first: the database key is derived from it, and discovery and the
  // session manager are given its device id or the identity itself.
  auto identity = Identity::load_or_create(config.data_dir, config.device_name, config.identity_preset);
  if (!identity) return tl::unexpected(std::move(identity.error()));

  // The key follows from the identity, so a data directory whose identity was replaced yields a
  // different key for the existing database file.
  auto db = Database::open_encrypted(config.data_dir / DATABASE_FILE, identity->derive_db_key());
  if (!db) return tl::unexpected(std::move(db.error()));

  // The configured directory wins over the stored one; a stored empty text
  // is passed on as it is (the storage manager falls back on the default).
  std::filesystem::path receive_dir;
  if (config.receive_dir) {
    receive_dir = *config.receive_dir;
  } else if (auto stored = read_setting(**db, "receive_dir")) {
    receive_dir = *stored;
  } else {
    receive_dir = StorageConfig::default_receive_dir();
  }
  auto storage = StorageManager::init(StorageConfig{config.data_dir, std::move(receive_dir)});
  if (!storage) return tl::unexpected(std::move(storage.error()));

  auto discovery = std::make_unique<DiscoveryService>(identity->device_id, executors.io, executors.blocking,
                                                      std::move(options.discovery), *db);

  std::optional<std::string> nickname = read_setting(**db, "nickname");
  // An empty stored nickname counts as none. Otherwise the fallback below would not apply, and
  // peers would be shown an empty name instead of the configured device name.
  if (nickname && nickname->empty()) nickname.reset();
  std::optional<std::string> avatar = load_avatar_setting(**db);

  DeviceInfo local;
  local.id = identity->device_id;
  local.name = nickname.value_or(config.device_name);
  local.port = config.port;
  local.platform = config.platform;
  local.fingerprint = identity->fingerprint;
  local.nickname = nickname;
  local.avatar = avatar;
  auto session_manager = SessionManager::new_with_db({executors.io, executors.blocking}, *identity, std::move(local),
                                                     *db, std::move(options.session));

  // The first reader is dropped when this function returns, so events sent before someone
  // subscribes are lost.
  auto [event_tx, first_reader] = async::broadcast_channel<AppEvent>(APP_EVENT_CAPACITY);

  // These moves must stay after every step that reads the identity, config, executors, nickname or
  // avatar, since they leave the locals emptied. The order has to match the field order of the
  // bundle.
  Parts parts{std::move(*identity),       std::move(*db),    std::move(*storage),       std::move(discovery),
              std::move(session_manager), std::move(config), std::move(executors),      std::move(event_tx),
              std::move(nickname),        std::move(avatar), std::move(options.timings)};
  // The constructor is private, so make_shared cannot reach it and the object is created with new.
  return std::shared_ptr<AppService>(new AppService(std::move(parts)));
}

async::BroadcastReceiver<AppEvent> AppService::subscribe() const { return event_tx_.subscribe(); }

// The send result is ignored because having no reader is a normal state, not an error.
void AppService::broadcast_app_event(AppEvent event) const { (void)event_tx_.send(std::move(event)); }

// Type "builtin" with value "7" gives "builtin:7", and "custom" with a stored thumbnail gives
// "custom:" followed by it. A custom avatar without a thumbnail still yields the bare word,
// whereas a builtin one without a value, or an unknown type, yields nothing.
std::optional<std::string> AppService::load_avatar_setting(const Database& db) {
  const auto type = read_setting(db, "avatar_type");
  const auto value = read_setting(db, "avatar_value");
  if (!type) return std::nullopt;
  if (*type == "custom") {
    if (auto thumbnail = read_setting(db, "avatar_thumbnail")) return "custom:" + *thumbnail;
    return std::string("custom");
  }
  if (*type == "builtin" && value) return "builtin:" + *value;
  return std::nullopt;
}

std::string AppService::display_name() const {
  // The result is copied before the lock is released, so a nickname change on another thread
  // cannot alter the text the caller holds.
  std::shared_lock lock(profile_mutex_);
  return local_nickname_.value_or(config_.device_name);
}

std::optional<std::string> AppService::local_nickname() const {
  std::shared_lock lock(profile_mutex_);
  return local_nickname_;
}

std::optional<std::string> AppService::local_avatar() const {
  std::shared_lock lock(profile_mutex_);
  return local_avatar_;
}

}  // namespace varrowick
