#include "desktop/app/shell.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include <QApplication>
#include <QMetaObject>
#include <QSessionManager>
#include <QTimer>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/async.hpp"
#include "core/log.hpp"
#include "desktop/bridge/bridge.hpp"
#include "desktop/lifecycle/signal_watch.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "desktop/window/app_menu.hpp"
#include "desktop/window/app_page.hpp"
#include "desktop/window/main_window.hpp"
#include "service/app_service.hpp"
#include "service/event_bridge/event_bridge.hpp"

namespace varrowick::desktop::app {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

// Runs a task on the runtime and waits for it on this (GUI) thread. Nothing
// awaited this way may post back to the GUI thread, or the two would wait
// for each other; the quit road's waits (the count, the shutdown notices)
// only touch the service.
template <class T>
T block_on(async::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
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

Shell::Shell(Options options, const RunHooks& hooks) : options_(std::move(options)), hooks_(hooks) {}

Shell::~Shell() { shut_down(); }

bool Shell::start() {
  AppConfig config = AppConfig::default_for(device_name(), Platform::Linux);
  if (options_.data_dir) config.data_dir = *options_.data_dir;
  if (options_.port) config.port = *options_.port;
  if (options_.receive_dir) config.receive_dir = *options_.receive_dir;

  interim::init_logging(config.data_dir / "logs");

  runtime_ = std::make_unique<async::Runtime>();
  auto created = AppService::create(config, *runtime_);
  if (!created) {
    std::fprintf(stderr, "Failed to initialize AppService: %s\n", created.error().display().c_str());
    return false;
  }
  service_ = std::move(*created);
  // Tests run windows side by side without touching the host's network.
  if (!options_.discovery) service_->start_hooks().start_discovery = no_discovery;
  tasks_ = std::make_unique<async::TaskGroup>(runtime_->executor(), "desktop");

  build_commands();
  build_window();
  setup();
  return true;
}

void Shell::build_commands() {
  dispatcher_ = std::make_unique<interim::Dispatcher>(service_, registry_, plugins_);
  interim::QuitGuardHooks quit;
  quit.count_active_transfers = [this] { return block_on(*runtime_, commands::active_transfer_count(*service_)); };
  quit.settle_stale_transfers = [this] {
    if (auto settled = service_->fix_stale_transfers(); !settled) {
      logger()->warn("fix_stale_transfers during confirmed exit: {}", settled.error().display());
    }
  };
  quit.announce_shutdown = [this] { block_on(*runtime_, service_->announce_shutdown()); };
  quit.emit_quit_confirm_needed = [this](std::uint32_t count) {
    bridge_->post_event("quit-confirm-needed", std::to_string(count));
  };
  quit.exit_event_loop = [] { QCoreApplication::exit(0); };
  quit_guard_ = std::make_unique<interim::QuitGuard>(std::move(quit), quit_confirmed_);
  dispatcher_->add_sync("confirm_quit", [this](const json::Value&) -> commands::CommandResult {
    // The exit comes after the answer, from the event loop.
    QTimer::singleShot(0, qApp, [this] { quit_guard_->confirm_quit(); });
    return commands::CommandValue();
  });
}

void Shell::build_window() {
  web_root_ = std::make_unique<QObject>();
  QWebEngineProfile* profile = window::make_app_profile(service_->config().data_dir / "webview", web_root_.get());
  bridge_ = std::make_unique<bridge::Bridge>(
      [this](std::string_view name, std::string_view args, bridge::ReplyFn reply) {
        dispatcher_->dispatch(name, args, std::move(reply));
      });
  window_ = std::make_unique<window::MainWindow>(profile, bridge_.get(), [this](const QUrl& url) { opener_.open(url); });
  qt_dialogs_.set_parent(window_.get());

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
      logger()->error("Failed to start AppService: {}", started.error().display());
    }
  });
  // 2. Signals take the quit road from the runtime.
  tasks_->spawn([this]() -> asio::awaitable<void> {
    co_await lifecycle::shutdown_on_signal(service_, quit_confirmed_, [this] {
      QMetaObject::invokeMethod(qApp, [this] { request_exit(); }, Qt::QueuedConnection);
    });
  });
  // 3. UI events, one queued call each, in the bridge's order.
  auto sink = std::make_shared<interim::WebviewSink>(
      [bridge = bridge_.get()](std::string name, std::string payload) {
        bridge->post_event(std::move(name), std::move(payload));
      });
  tasks_->spawn(event_bridge::run_event_bridge(service_, std::move(sink)));
  // 4. A session logout is a stop like a signal: no question asked.
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp, [this](QSessionManager&) {
    quit_confirmed_->store(true);
    request_exit();
  });

  const QImage tray_image = tray::load_tray_image();
  window_->tune_window_layers();
  QTimer::singleShot(500, window_.get(), [w = window_.get()] { w->tune_window_layers(); });
  window::build_app_menu(*window_, [this] { request_exit(); });
  tray_ = tray::TrayIcon::create(*window_, tray_image);
  window_->set_close_hides(tray_ != nullptr);
}

void Shell::bring_to_front() {
  if (window_) window_->bring_to_front();
}

void Shell::request_exit() {
  if (quit_guard_) quit_guard_->request_exit();
}

void Shell::shut_down() {
  if (shut_down_ || !runtime_) return;
  shut_down_ = true;
  if (service_) {
    if (tasks_) block_on(*runtime_, tasks_->close());
    block_on(*runtime_, service_->close_receiving());
    block_on(*runtime_, service_->session_manager()->close());
    block_on(*runtime_, service_->discovery().close());
    block_on(*runtime_, service_->engine_tasks()->close());
  }
  // No runtime thread may post to the window or the bridge after this.
  runtime_->stop();
  runtime_->join();
  tray_.reset();
  window_.reset();
}

}  // namespace varrowick::desktop::app
