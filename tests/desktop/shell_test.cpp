// The assembled program in-process: it starts from a fresh data folder, puts
// its logs and the web view's storage there, loads the page, and a quit with
// nothing in flight ends the event loop and winds everything down.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <QTimer>

#include "desktop/app/shell.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop::app {
namespace {

TEST(Shell, StartsAndTheQuitRoadEndsIt) {
  test::qt_app();
  varrowick::test::TempDir dir;
  Options options;
  options.data_dir = dir / "data";
  options.port = 0;
  options.discovery = false;
  options.device_id = "device_shell_test";
  Shell shell(options, RunHooks{});
  ASSERT_TRUE(shell.start());
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "logs" / "varrowick.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "varrowick.db"));
  // A fresh data folder takes the chosen device id.
  std::string device_id;
  std::ifstream(dir / "data" / "identity" / "device_id") >> device_id;
  EXPECT_EQ(device_id, "device_shell_test");

  // No transfer in flight: the exit goes ahead without asking.
  QTimer::singleShot(1500, qApp, [&shell] { shell.request_exit(); });
  QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(7); });  // a hung quit fails the test
  EXPECT_EQ(QApplication::exec(), 0);
  shell.shut_down();
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "webview" / "storage"));
}

}  // namespace
}  // namespace varrowick::desktop::app
