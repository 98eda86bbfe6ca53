#include "desktop/app/shell.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QPixmap>
#include <QSessionManager>
#include <QTimer>
#include <boost/asio/co_spawn.hpp>

#include "core/async/async.hpp"
#include "core/async/block_on.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "desktop/bridge/bridge.hpp"
#include "desktop/commands/avatar_commands.hpp"
#include "desktop/commands/clipboard_commands.hpp"
#include "desktop/commands/confirm_quit.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/log_commands.hpp"
#include "desktop/commands/power_commands.hpp"
#include "desktop/commands/tray_commands.hpp"
#include "desktop/commands/voice_recording.hpp"
#include "desktop/events/webview_sink.hpp"
#include "desktop/lifecycle/signal_watch.hpp"
#include "desktop/link_preview/link_preview.hpp"
#include "desktop/logging/log_setup.hpp"
#include "desktop/plugins/core_plugins.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "desktop/window/app_menu.hpp"
#include "desktop/window/app_page.hpp"
#include "desktop/window/main_window.hpp"
#include "service/app/app_service.hpp"

namespace varrowick::desktop::app {

namespace asio = boost::asio;

using logging::flush_logging;
using logging::init_logging;

namespace {

const std::shared_ptr<spdlog::logger>& shell_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

asio::awaitable<Result<void>> no_discovery(LocalProfile /*profile*/) { co_return Result<void>{}; }

// The host name, or the product's name when there is none or it is not
// valid UTF-8.
std::string device_name() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0 && host[0] != '\0') {
    const QString name = QString::fromUtf8(host);
    if (!name.contains(QChar::ReplacementCharacter)) return host;
  }
  return "Quellet";
}

}  // namespace

Shell::Shell(Options options, const RunHooks& hooks)
    : options_(std::move(options)), hooks_(hooks), registry_(desktop_command_hooks()) {}

Shell::~Shell() { shut_down(); }

bool Shell::start() {
  AppConfig config = AppConfig::default_for(device_name(), Platform::Linux);
  if (options_.data_dir) config.data_dir = *options_.data_dir;
  if (options_.port) config.port = *options_.port;
  if (options_.receive_dir) config.receive_dir = *options_.receive_dir;

  if (auto logging = init_logging(config.data_dir / "logs"); !logging) {
    std::fprintf(stderr, "Failed to create log file appender: %s\n", logging.error().c_str());
    return false;
  }

  if (options_.device_id) {
    if (auto made = identity::create_with_id_unless_present(config.data_dir, *options_.device_id, config.device_name);
        !made) {
      shell_logger()->error("the identity could not be made: {}", made.error().display());
      std::fprintf(stderr, "Failed to initialize AppService: %s\n", made.error().display().c_str());
      return false;
    }
  }

  runtime_ = std::make_unique<async::Runtime>();
  auto created = AppService::create(config, *runtime_);
  if (!created) {
    std::fprintf(stderr, "Failed to initialize AppService: %s\n", created.error().display().c_str());
    return false;
  }
  service_ = std::move(*created);
  power_keeper_ = std::make_shared<PowerKeeper>(idle_inhibitor_);
  // Tests run windows side by side without touching the host's network.
  if (!options_.discovery) service_->start_hooks().start_discovery = no_discovery;
  tasks_ = std::make_unique<async::TaskGroup>(runtime_->executor(), "desktop");

  build_commands();
  build_window();
  setup();
  return true;
}

void Shell::build_commands() {
  dispatcher_ = std::make_unique<Dispatcher>(service_, registry_, plugins_);
  const PluginPlaces places = PluginPlaces::from_environment();
  register_core_plugins(plugins_, places, autostart_);
  add_file_commands(*dispatcher_, file_opener_);
  add_log_commands(*dispatcher_);
  add_avatar_commands(*dispatcher_, places.app_data);
  add_tray_commands(*dispatcher_, unread_);
  quit_guard_ = std::make_unique<QuitGuard>(
      quit_confirmed_,
      QuitGuard::service_hooks(
          service_, [this](std::uint32_t count) { bridge_->post_event("quit-confirm-needed", std::to_string(count)); },
          [] { QCoreApplication::exit(0); }));
  // The exit comes after the answer, from the event loop.
  add_confirm_quit(*dispatcher_, quit_confirmed_, [this] {
    QMetaObject::invokeMethod(
        qApp, [this] { request_exit(); }, Qt::QueuedConnection);
  });
  add_power_commands(*dispatcher_, power_keeper_);
  add_save_voice_recording(*dispatcher_);
  ClipboardCommandParts clipboard_parts;
  clipboard_parts.clipboard = &clipboard_;
  clipboard_parts.gui = &gui_hop_;
  clipboard_parts.portal = &screenshot_portal_;
  add_clipboard_commands(*dispatcher_, std::move(clipboard_parts));
  link_preview::add_link_preview_commands(*dispatcher_);
}

void Shell::build_window() {
  web_root_ = std::make_unique<QObject>();
  QWebEngineProfile* profile = window::make_app_profile(service_->config().data_dir / "webview", web_root_.get());
  bridge_ =
      std::make_unique<bridge::Bridge>([this](std::string_view name, std::string_view args, bridge::ReplyFn reply) {
        dispatcher_->dispatch(name, args, std::move(reply));
      });
  window_ =
      std::make_unique<window::MainWindow>(profile, bridge_.get(), [this](const QUrl& url) { opener_.open(url); });
  qt_dialogs_.set_parent(window_.get());
  // The dialogs follow the page's language, as it stored it; an unreadable
  // setting counts as unset.
  qt_dialogs_.set_language_source([service = service_]() -> std::optional<std::string> {
    auto stored = service->db()->get_setting("language");
    return stored ? *stored : std::nullopt;
  });

  plugins::QtPluginParts parts;
  parts.window = window_.get();
  parts.dialogs = hooks_.file_dialogs != nullptr ? hooks_.file_dialogs : &qt_dialogs_;
  parts.clipboard = &clipboard_;
  parts.opener = &opener_;
  parts.images = &images_;
  plugins::register_qt_plugins(
      [this](std::string name, plugins::PluginOp op) { plugins_.add(std::move(name), std::move(op)); }, parts);

  window_->load_app();
  window_->show();
}

void Shell::setup() {
  // 1. The service goes onto the network; the window stays up either way.
  tasks_->spawn([service = service_]() -> asio::awaitable<void> {
    if (auto started = co_await service->start(); !started) {
      shell_logger()->error("Failed to start AppService: {}", started.error().display());
    }
  });
  // 2. Transfers pause before a system sleep; the recovery sweep runs after
  // the wake.
  sleep_watcher_ =
      lifecycle::SleepWakeWatcher::install(service_, std::make_unique<platform::LogindSleepWatch>(), *tasks_);
  // 3. Signals take the quit road, without a question.
  tasks_->spawn([this]() -> asio::awaitable<void> {
    co_await lifecycle::shutdown_on_signal([this] {
      QMetaObject::invokeMethod(
          qApp, [this] { confirm_and_exit(); }, Qt::QueuedConnection);
    });
  });
  // 4. UI events, one queued call each, in the bridge's order.
  tasks_->spawn(start_event_forwarding(service_, [bridge = bridge_.get()](std::string name, std::string payload) {
    bridge->post_event(std::move(name), std::move(payload));
  }));
  // 5. A session logout is a stop like a signal.
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [this](QSessionManager&) { confirm_and_exit(); });

  const QImage tray_image = tray::load_tray_image();
  // The program's own picture for its window, where the desktop shows one.
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(tray::builtin_tray_image())));
  window_->tune_window_layers();
  QTimer::singleShot(500, window_.get(), [w = window_.get()] { w->tune_window_layers(); });
  window::build_app_menu(*window_, [this] { request_exit(); });
  tray_ = tray::TrayIcon::create(*window_, tray_image);
  unread_.attach(tray_ ? &tray_->icon() : nullptr, tray_image);
  window_->set_close_hides(tray_ != nullptr);
}

void Shell::bring_to_front() {
  if (window_) window_->bring_to_front();
}

void Shell::request_exit() {
  if (quit_guard_) quit_guard_->request_exit();
}

void Shell::confirm_and_exit() {
  if (quit_guard_) quit_guard_->confirm_and_exit();
}

void Shell::shut_down() {
  if (shut_down_ || !runtime_) return;
  shut_down_ = true;
  // No sleep notice starts a task from here on.
  sleep_watcher_.reset();
  if (service_) {
    // Commands still running answer first, then the shell's own tasks end.
    // The event loop no longer turns: a command waiting for the GUI thread
    // or for the user's screenshot gives up. Nothing awaited below posts
    // back to this thread, whose loop no longer runs.
    gui_hop_.close();
    screenshot_portal_.abort();
    if (dispatcher_) async::block_on(*runtime_, dispatcher_->close());
    if (tasks_) async::block_on(*runtime_, tasks_->close());
    async::block_on(*runtime_, service_->close());
  }
  // No runtime thread may post to the window or the bridge after this.
  runtime_->stop();
  runtime_->join();
  unread_.attach(nullptr, {});
  tray_.reset();
  window_.reset();
  flush_logging();
  // What is still in flight (sends, which the way out never cancels, so
  // that they resume after a restart) stays parked on the stopped runtime.
  // Destroying the runtime would destroy those tasks in no order, and one
  // would wake a waiter that another one took with it; the process's end
  // reclaims the stopped runtime instead.
  static_cast<void>(runtime_.release());
}

}  // namespace varrowick::desktop::app
