#pragma once
// The window "main": a decorated top-level window showing the page, with the
// bridge on the page's web channel and the shell's window behaviour:
//
// - 1000 x 700 at first, never smaller than 800 x 500, white until the page
//   paints, title "Quellet".
// - Closing hides the window when a tray icon can bring it back, and
//   minimises it otherwise, so it always stays reachable; the program ends
//   only through the quit road.
// - Focus changes reach the page as "shell://focus-changed" {focused}.
// - Files dragged over the window never reach the web engine (which would
//   navigate to a dropped file); the page gets "shell://drag-enter",
//   "shell://drag-over", "shell://drag-leave" and "shell://drag-drop" with
//   the local paths and the position in the view.
//
// GUI thread only.

#include <QMainWindow>
#include <QPointer>
#include <QUrl>

class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;
class QDropEvent;
class QDragMoveEvent;

namespace varrowick::desktop::bridge {
class Bridge;
}

namespace varrowick::desktop::window {

class AppPage;

class MainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  // `bridge` is registered on this page's channel only; it must outlive the
  // window.
  MainWindow(QWebEngineProfile* profile, bridge::Bridge* bridge, std::function<void(const QUrl&)> open_externally,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  [[nodiscard]] AppPage* page() const noexcept { return page_; }
  [[nodiscard]] QWebEngineView* view() const noexcept { return view_; }

  // Loads the start page of the app origin.
  void load_app();

  // With a tray icon a close hides the window; without one it minimises.
  void set_close_hides(bool hides) { close_hides_ = hides; }

  // Shows, unminimises, raises and activates the window.
  void bring_to_front();

  // The window layer's tuning; this platform's windows need none, so it
  // does nothing. Called at set-up and again half a second later.
  void tune_window_layers();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch_view_child(QObject* child);
  // True when the drag carries URLs and so is the shell's, never the page's.
  bool handle_drag(QEvent* event);
  void post(const char* name, std::string json);

  QWebEngineView* view_ = nullptr;  // child of this
  AppPage* page_ = nullptr;         // child of view_
  QWebChannel* channel_ = nullptr;  // child of page_
  bridge::Bridge* bridge_;
  bool close_hides_ = false;
  bool last_focus_ = false;
};

// The local paths among the URLs of a drag, decoded; other URLs are left out.
[[nodiscard]] QStringList local_paths(const QList<QUrl>& urls);

}  // namespace varrowick::desktop::window
