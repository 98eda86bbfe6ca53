#pragma once
// The running program after the single-instance check: logging, the one
// AppService with its async runtime, the command dispatcher, the window with
// its page and bridge, the tray, the menus and the quit road. `start` builds
// it in the fixed start-up order; `shut_down` winds it down after the event
// loop returned.
//
// Threads: everything here belongs to the GUI thread except the runtime's
// tasks (service start, signals, event bridge, command bodies), which reach
// the GUI thread only through queued calls.

#include <atomic>
#include <memory>

#include "desktop/app/options.hpp"
#include "desktop/app/run.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/lifecycle/quit_guard.hpp"
#include "desktop/lifecycle/sleep_wake.hpp"
#include "desktop/platform/autostart.hpp"
#include "desktop/platform/clipboard.hpp"
#include "desktop/platform/file_opener.hpp"
#include "desktop/platform/gui_thread.hpp"
#include "desktop/platform/logind.hpp"
#include "desktop/platform/qt_file_dialogs.hpp"
#include "desktop/platform/screenshot_portal.hpp"
#include "desktop/plugins/plugin_gate.hpp"
#include "desktop/plugins/qt_plugins.hpp"
#include "desktop/power/power_keeper.hpp"
#include "desktop/tray/unread_badge.hpp"
#include "service/commands/command.hpp"

class QObject;

namespace varrowick {
class AppService;
}

namespace varrowick::async {
class Runtime;
class TaskGroup;
}  // namespace varrowick::async

namespace varrowick::desktop {

namespace bridge {
class Bridge;
}
namespace window {
class MainWindow;
}
namespace tray {
class TrayIcon;
}

namespace app {

class Shell {
 public:
  Shell(Options options, const RunHooks& hooks);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // False when start-up failed; the reason is on standard error.
  [[nodiscard]] bool start();

  // A later launch: show, unminimise, raise and activate the window.
  void bring_to_front();

  // The one road every exit takes (menu, Ctrl+Q, confirm_quit, signals,
  // logout): the quit guard decides. GUI thread; never from inside a call of
  // the page (queue it), whose answer must get out first.
  void request_exit();
  // Signals and logout: the exit without a question.
  void confirm_and_exit();

  // After the event loop returned: the runtime's tasks end, the service's
  // parts close, the runtime stops (and is left to the process's end).
  // Idempotent.
  void shut_down();

 private:
  void build_commands();
  void build_window();
  void setup();

  Options options_;
  RunHooks hooks_;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<AppService> service_;
  std::shared_ptr<std::atomic<bool>> quit_confirmed_ = std::make_shared<std::atomic<bool>>(false);
  // The keep-awake holder and the logind inhibitor it asks; the sleep and
  // wake watcher comes with the set-up.
  platform::LogindIdleInhibitor idle_inhibitor_;
  std::shared_ptr<PowerKeeper> power_keeper_;
  std::unique_ptr<lifecycle::SleepWakeWatcher> sleep_watcher_;
  std::unique_ptr<async::TaskGroup> tasks_;

  platform::DesktopFileOpener file_opener_;  // outlives the dispatcher's commands
  // The clipboard commands' road to the GUI thread and the screenshot
  // portal, both shut before the shutdown waits for the commands.
  platform::GuiThreadHop gui_hop_;
  platform::ScreenshotPortal screenshot_portal_;
  commands::CommandRegistry registry_;
  PluginGate plugins_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<QuitGuard> quit_guard_;

  platform::XdgAutostart autostart_{platform::XdgAutostart::default_entry_file(),
                                    platform::XdgAutostart::current_program()};
  platform::QtFileDialogs qt_dialogs_;
  platform::QtClipboard clipboard_;
  platform::DesktopUrlOpener opener_;
  plugins::ImageHandles images_;

  std::unique_ptr<QObject> web_root_;  // owns the web profile, which outlives the window
  std::unique_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<window::MainWindow> window_;
  std::unique_ptr<tray::TrayIcon> tray_;
  tray::UnreadBadge unread_;  // outlives the dispatcher's tasks
  bool shut_down_ = false;
};

}  // namespace app
}  // namespace varrowick::desktop
