// The main window's own behaviour: its size limits and title, closing hides
// or minimises but never ends it, and a dropped file reaches the page as the
// shell's drop events with decoded paths instead of navigating the view.

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "desktop/bridge/bridge.hpp"
#include "desktop/window/app_page.hpp"
#include "desktop/window/main_window.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop::window {
namespace {

// Puts a real MainWindow on a profile stored in a temporary directory and a bridge whose call
// handler never replies, and records the drag events that the bridge sends towards the page.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    // Drag events only: focus changes come and go with the platform.
    QObject::connect(&bridge_, &bridge::Bridge::event, [this](const QString& name, const QString& json) {
      if (name.startsWith("shell://drag")) events_.emplace_back(name, json);
    });
    window_ = std::make_unique<MainWindow>(profile_, &bridge_, [](const QUrl&) {});
  }

  // The widget the engine draws into, where drags arrive.
  QWidget* drop_target() {
    QWidget* target = nullptr;
    // The focus proxy may not exist yet when the window has just been made, so the event loop runs
    // until it does. If it does not appear in time, the view itself is the target.
    test::spin_until([&] {
      target = window_->view()->focusProxy();
      return target != nullptr;
    });
    return target != nullptr ? target : window_->view();
  }

  // The order of the members matters: the application must exist before any widget, and `window_`
  // is destroyed before the bridge and the profile it was given.
  QApplication& app_ = test::qt_app();
  varrowick::test::TempDir storage_;
  QObject root_;
  QWebEngineProfile* profile_ = make_app_profile(storage_.path(), &root_);
  bridge::Bridge bridge_{[](std::string_view, std::string_view, bridge::ReplyFn) {}};
  std::unique_ptr<MainWindow> window_;
  std::vector<std::pair<QString, QString>> events_;
};

TEST_F(MainWindowTest, SizeAndTitle) {
  EXPECT_EQ(window_->size(), QSize(1000, 700));
  EXPECT_EQ(window_->minimumSize(), QSize(800, 500));
  EXPECT_EQ(window_->windowTitle(), "Quellet");
  EXPECT_EQ(window_->page()->backgroundColor(), QColor(Qt::white));
}

TEST_F(MainWindowTest, CloseHidesWithATrayAndMinimisesWithout) {
  window_->show();
  window_->set_close_hides(false);
  EXPECT_FALSE(window_->close());  // refused
  // Qt still counts a minimised window as visible, so this check tells minimising from hiding, and
  // the window state below confirms it.
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->windowState() & Qt::WindowMinimized);

  // Clears the minimised state, so the second half starts from an ordinary window and tests hiding
  // alone.
  window_->bring_to_front();
  EXPECT_FALSE(window_->windowState() & Qt::WindowMinimized);
  window_->set_close_hides(true);
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(MainWindowTest, DroppedFilesBecomeShellEventsAndNeverNavigate) {
  bool loaded = false;
  QObject::connect(window_->page(), &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
  // The app page is loaded first so that the URL check at the end has something to lose: a drop
  // handled by the engine would navigate away from it.
  window_->load_app();
  window_->show();
  ASSERT_TRUE(test::spin_until([&] { return loaded; }, std::chrono::seconds(30)));
  QWidget* target = drop_target();

  // Qt's drag events keep a bare pointer to the mime data, so it is declared before them and
  // outlives them.
  QMimeData files;
  files.setUrls(
      {QUrl::fromLocalFile("/home/u/a b.txt"), QUrl::fromLocalFile("/home/u/照片.png"), QUrl("https://example.org/x")});
  // Enter, move and drop arrive in the order of a real drag, each one pixel further on, so every
  // shell event can be matched to its Qt event by position.
  QDragEnterEvent enter(QPoint(10, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDragMoveEvent move(QPoint(11, 21), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(12, 22), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  EXPECT_TRUE(drop.isAccepted());

  ASSERT_TRUE(test::spin_until([&] { return events_.size() >= 3; }));
  EXPECT_EQ(events_[0].first, "shell://drag-enter");
  // The web link is left out of the paths, and the coordinates are written with a decimal even
  // when whole. The drag-over event below carries the position alone.
  EXPECT_EQ(events_[0].second, R"({"paths":["/home/u/a b.txt","/home/u/照片.png"],"position":{"x":10.0,"y":20.0}})");
  EXPECT_EQ(events_[1], std::pair(QString("shell://drag-over"), QString(R"({"position":{"x":11.0,"y":21.0}})")));
  EXPECT_EQ(events_[2].first, "shell://drag-drop");
  EXPECT_EQ(events_[2].second, R"({"paths":["/home/u/a b.txt","/home/u/照片.png"],"position":{"x":12.0,"y":22.0}})");
  // The predicate is never true, so this runs the event loop for the full 200 ms and gives an
  // unwanted navigation time to show in the URL.
  test::spin_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(window_->page()->url(), QUrl("app://varrowick/index.html"));
}

TEST_F(MainWindowTest, DragsWithoutLocalFilesAreRefused) {
  window_->show();
  QWidget* target = drop_target();
  QMimeData link;
  // With no local file among the URLs the enter event itself is refused, and the page hears
  // nothing of the drag.
  link.setUrls({QUrl("https://example.org/x")});
  QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &link, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  EXPECT_FALSE(enter.isAccepted());
  test::spin_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(events_.empty());
}

TEST(LocalPaths, DecodedLocalFilesOnly) {
  // %20 becomes a space and %E7%85%A7 the UTF-8 character 照. The URL decides, not the disk: "/etc"
  // passes although it is a directory.
  EXPECT_EQ(local_paths({QUrl("file:///tmp/a%20b/%E7%85%A7.png"), QUrl("https://x.org/y"), QUrl("file:///etc")}),
            QStringList({"/tmp/a b/照.png", "/etc"}));
}

}  // namespace
}  // namespace varrowick::desktop::window
