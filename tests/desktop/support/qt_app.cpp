#include "tests/desktop/support/qt_app.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include "desktop/window/embedded_files.hpp"

namespace varrowick::desktop::test {

namespace {

// The web engine must wind down while the process is still whole, so the
// application goes at the end of the test run, not among the exit handlers.
class QtAppTeardown final : public ::testing::Environment {
 public:
  void TearDown() override { delete QCoreApplication::instance(); }
};

[[maybe_unused]] ::testing::Environment* const TEARDOWN = ::testing::AddGlobalTestEnvironment(new QtAppTeardown);

}  // namespace

QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "desktop_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Without a display the tests draw offscreen; as root the web engine
    // runs only without its sandbox (ctest sets both too).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    window::register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > deadline.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace varrowick::desktop::test
