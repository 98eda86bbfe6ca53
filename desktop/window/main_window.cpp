/*
 * Assembles the view, page and web channel, then turns window and drag events into JSON events
 * that post hands to the bridge. The view owns the page and the page owns the channel, so deleting
 * the view takes all three down. Drags land on the view's inner widgets, so event filters on the
 * view and its children catch them before the engine does. The constructor sets up the channel and
 * its script, and load_app must come after it.
 */
#include "desktop/window/main_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "core/json.hpp"
#include "desktop/bridge/bridge.hpp"
#include "desktop/context/app_info.hpp"
#include "desktop/window/app_page.hpp"

namespace varrowick::desktop::window {

namespace {

using context::qstr;

// Qt's client for the web channel, which the page uses to reach the bridge:
// `new QWebChannel(qt.webChannelTransport, ch => ch.objects.bridge)`.
QWebEngineScript web_channel_script() {
  // If the resource cannot be opened the script stays empty, and the page then finds no
  // QWebChannel class.
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString source;
  if (file.open(QIODevice::ReadOnly)) source = QString::fromUtf8(file.readAll());
  QWebEngineScript script;
  script.setName(QStringLiteral("qwebchannel"));
  script.setSourceCode(source);
  // Runs before the page's own scripts, which can thus count on the class being defined. It must
  // share the main world with them and with the channel's transport, since other worlds do not see
  // its globals.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

json::Value position_json(const QPointF& p) { return json::Value{{"x", p.x()}, {"y", p.y()}}; }

json::Value paths_json(const QStringList& paths) {
  // Starts as an array, so an empty list is written as [].
  json::Value list = json::Value::array();
  for (const QString& p : paths) list.push_back(p.toStdString());
  return list;
}

}  // namespace

QStringList local_paths(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

MainWindow::MainWindow(QWebEngineProfile* profile, bridge::Bridge* bridge,
                       std::function<void(const QUrl&)> open_externally, QWidget* parent)
    : QMainWindow(parent), bridge_(bridge) {
  setWindowTitle(qstr(context::DISPLAY_NAME));
  resize(context::WINDOW_WIDTH, context::WINDOW_HEIGHT);
  setMinimumSize(context::WINDOW_MIN_WIDTH, context::WINDOW_MIN_HEIGHT);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);

  view_ = new QWebEngineView(this);
  // Parented to the view rather than the profile, so that it dies with the view.
  page_ = new AppPage(profile, std::move(open_externally), view_);
  view_->setPage(page_);
#ifndef VARROWICK_DEVTOOLS
  // The page suppresses its context menu; without developer tools there is
  // nothing for the shell's own one to offer either.
  view_->setContextMenuPolicy(Qt::NoContextMenu);
#endif
  channel_ = new QWebChannel(page_);
  // The object and the script must be in place before the first load: an injected script takes
  // effect only in documents created after its insertion.
  channel_->registerObject(QStringLiteral("bridge"), bridge_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  page_->scripts().insert(web_channel_script());
  setCentralWidget(view_);

  // The engine draws into a child widget that it creates (and may replace)
  // itself; drags arrive there.
  view_->installEventFilter(this);
  // The filter above catches children added later; this loop covers those that already exist.
  for (QObject* child : view_->children()) watch_view_child(child);
}

// page_ and channel_ are destroyed along with the view and must not be used after this.
MainWindow::~MainWindow() {
  // The page must go before its profile, which outlives the window.
  delete view_;
  view_ = nullptr;
}

void MainWindow::load_app() { page_->load(QUrl(qstr(context::START_PAGE))); }

void MainWindow::bring_to_front() {
  show();
  // Only the minimised flag is cleared, so a window that was maximised before comes back
  // maximised.
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void MainWindow::tune_window_layers() {}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Ignored in both cases, so no close event ends the window; a quit that waits for the windows to
  // close would be stopped here.
  event->ignore();
  if (close_hides_) {
    hide();
  } else {
    showMinimized();
  }
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::ActivationChange) return;
  const bool focused = isActiveWindow();
  // Posts real changes only. last_focus_ starts as false, so an early event on a still inactive
  // window sends nothing.
  if (focused == last_focus_) return;
  last_focus_ = focused;
  post("shell://focus-changed", json::Value{{"focused", focused}}.dump());
}

// Non-widget children, such as the page, receive no drags and are skipped. Installing the filter
// again on the same object does not make events arrive twice.
void MainWindow::watch_view_child(QObject* child) {
  if (child->isWidgetType()) child->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::ChildAdded) {
    watch_view_child(static_cast<QChildEvent*>(event)->child());
    // The view still needs to see the event itself.
    return false;
  }
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
      return handle_drag(event);
    default:
      return false;
  }
}

bool MainWindow::handle_drag(QEvent* event) {
  // Must be handled before the cast below: enter and move events derive from QDropEvent, but a
  // leave event does not.
  if (event->type() == QEvent::DragLeave) {
    // A leave carries no data; the page ignores one without an enter.
    post("shell://drag-leave", "{}");
    return false;
  }
  auto* drop = static_cast<QDropEvent*>(event);
  // A drag without URLs, such as selected text, is left to the engine.
  if (drop->mimeData() == nullptr || !drop->mimeData()->hasUrls()) return false;
  const QStringList paths = local_paths(drop->mimeData()->urls());
  const QPointF position = drop->position();
  // URLs are present but none is a local file, for example a dragged web link: the drop is
  // declined, yet true still keeps it from the engine, which could navigate to it.
  if (paths.isEmpty()) {
    drop->ignore();
    return true;
  }
  // Forces a copy, so the source is not told that its files were moved.
  drop->setDropAction(Qt::CopyAction);
  drop->accept();
  switch (event->type()) {
    case QEvent::DragEnter:
      post("shell://drag-enter",
           json::Value{{"paths", paths_json(paths)}, {"position", position_json(position)}}.dump());
      break;
    // Moves come in quick succession and carry only the position; the paths went out with the
    // enter event.
    case QEvent::DragMove:
      post("shell://drag-over", json::Value{{"position", position_json(position)}}.dump());
      break;
    // Only a drop is left here, since eventFilter passes no other types and the leave has
    // returned.
    default:
      post("shell://drag-drop",
           json::Value{{"paths", paths_json(paths)}, {"position", position_json(position)}}.dump());
      break;
  }
  return true;
}

void MainWindow::post(const char* name, std::string json) { bridge_->post_event(name, std::move(json)); }

}  // namespace varrowick::desktop::window
