/*
 * Fills the window's menu bar in one pass and wires each entry to what it does. The editing
 * entries go through add_page_action, which forwards a web action to the page; the others act on
 * the window itself or call request_exit. Each connection names the window as its context object,
 * so Qt drops it when the window is destroyed and the references held by the lambdas are not used
 * afterwards.
 */
#include "desktop/window/app_menu.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "desktop/context/app_info.hpp"
#include "desktop/window/app_page.hpp"
#include "desktop/window/main_window.hpp"

namespace varrowick::desktop::window {

namespace {

using context::qstr;

// The page is looked up when the entry fires, not while the menu is built. QKeySequence resolves
// the standard key to the platform's own binding, for example Ctrl+C for Copy on Linux.
void add_page_action(QMenu* menu, MainWindow& window, const QString& text, QWebEnginePage::WebAction action,
                     QKeySequence::StandardKey key) {
  QAction* item = menu->addAction(text);
  item->setShortcut(QKeySequence(key));
  // The view takes its own editing keys first; the shortcut shows them.
  item->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(item, &QAction::triggered, &window, [&window, action] { window.page()->triggerAction(action); });
}

}  // namespace

// Call it once per window: menuBar() returns the same bar each time, so a second call would append
// a second set of menus. request_exit must hold a function, since calling an empty one throws.
void build_app_menu(MainWindow& window, std::function<void()> request_exit) {
  QMenuBar* bar = window.menuBar();
  const QString name = qstr(context::DISPLAY_NAME);

  QMenu* app = bar->addMenu(name);
  QObject::connect(app->addAction(QStringLiteral("关于") + name), &QAction::triggered, &window, [&window, name] {
    QMessageBox::about(&window, QStringLiteral("关于") + name, name + QLatin1Char(' ') + qstr(context::VERSION));
  });
  app->addSeparator();
  QObject::connect(app->addAction(QStringLiteral("隐藏") + name), &QAction::triggered, &window,
                   [&window] { window.hide(); });
  app->addSeparator();
  QAction* quit = app->addAction(QStringLiteral("退出") + name);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // The default context would need this window to be the active one; the application context lets
  // the shortcut work from the program's other windows too.
  quit->setShortcutContext(Qt::ApplicationShortcut);
  // Calls the callback directly instead of closing the window, because MainWindow::closeEvent
  // ignores every close event.
  QObject::connect(quit, &QAction::triggered, &window, [request_exit = std::move(request_exit)] { request_exit(); });

  QMenu* file = bar->addMenu(QStringLiteral("文件"));
  QAction* close = file->addAction(QStringLiteral("关闭窗口"));
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  // close() only sends a close event, which the window turns into hiding or minimising, so the
  // window and its page live on.
  QObject::connect(close, &QAction::triggered, &window, [&window] { window.close(); });

  QMenu* edit = bar->addMenu(QStringLiteral("编辑"));
  add_page_action(edit, window, QStringLiteral("撤销"), QWebEnginePage::Undo, QKeySequence::Undo);
  add_page_action(edit, window, QStringLiteral("重做"), QWebEnginePage::Redo, QKeySequence::Redo);
  edit->addSeparator();
  add_page_action(edit, window, QStringLiteral("剪切"), QWebEnginePage::Cut, QKeySequence::Cut);
  add_page_action(edit, window, QStringLiteral("拷贝"), QWebEnginePage::Copy, QKeySequence::Copy);
  add_page_action(edit, window, QStringLiteral("粘贴"), QWebEnginePage::Paste, QKeySequence::Paste);
  add_page_action(edit, window, QStringLiteral("全选"), QWebEnginePage::SelectAll, QKeySequence::SelectAll);

  QMenu* view = bar->addMenu(QStringLiteral("视图"));
  QAction* full = view->addAction(QStringLiteral("进入全屏幕"));
  full->setShortcut(QKeySequence(Qt::Key_F11));
  // The state is read from the window at each trigger, so the toggle stays right when the window
  // manager changed it in between.
  QObject::connect(full, &QAction::triggered, &window, [&window] {
    if (window.isFullScreen()) {
      window.showNormal();
    } else {
      window.showFullScreen();
    }
  });

  QMenu* windows = bar->addMenu(QStringLiteral("窗口"));
  QAction* minimise = windows->addAction(QStringLiteral("最小化"));
  minimise->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  QObject::connect(minimise, &QAction::triggered, &window, [&window] { window.showMinimized(); });
  QObject::connect(windows->addAction(QStringLiteral("缩放")), &QAction::triggered, &window, [&window] {
    if (window.isMaximized()) {
      window.showNormal();
    } else {
      window.showMaximized();
    }
  });
}

}  // namespace varrowick::desktop::window
