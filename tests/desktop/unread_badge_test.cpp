// The unread count on the tray and the launcher entry: the texts for every
// count, the mark drawn onto the picture, the Update signal as a private
// session bus carries it, and both commands answering null without a tray.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/tray_commands.hpp"
#include "desktop/tray/tray_icon.hpp"
#include "desktop/tray/unread_badge.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::desktop {
namespace {

using namespace std::chrono_literals;

TEST(UnreadBadge, TextsForEachCount) {
  struct Case {
    std::uint32_t count;
    QString tooltip;
    QString mark;
  };
  const std::vector<Case> cases{
      {0, "Quellet", ""},
      {1, "Quellet (1 条未读)", "1"},
      {99, "Quellet (99 条未读)", "99"},
      {100, "Quellet (100 条未读)", "99+"},
      {4294967295U, "Quellet (4294967295 条未读)", "99+"},
  };
  test::qt_app();
  const QImage base = tray::builtin_tray_image();
  for (const auto& c : cases) {
    EXPECT_EQ(tray::unread_tooltip(c.count), c.tooltip) << c.count;
    EXPECT_EQ(tray::badge_text(c.count), c.mark) << c.count;
    const QImage drawn = tray::draw_count(base, c.count);
    EXPECT_EQ(drawn.size(), base.size());
    // The mark sits in the lower right corner; nothing is drawn for 0.
    const QPoint corner(base.width() - 4, base.height() - base.height() / 4);
    const QColor at = drawn.pixelColor(corner);
    if (c.count == 0) {
      EXPECT_EQ(drawn.convertToFormat(QImage::Format_RGBA8888), base.convertToFormat(QImage::Format_RGBA8888));
    } else {
      EXPECT_GT(at.red(), 150) << c.count;
      EXPECT_LT(at.blue(), 100) << c.count;
    }
  }
}

// A private session bus for the life of the object.
class PrivateBus {
 public:
  PrivateBus() {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) return;
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon_.terminate();
    daemon_.waitForFinished(5000);
  }
  [[nodiscard]] const QString& address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

TEST(UnreadBadge, LauncherEntryUpdateGoesOutOnTheSessionBus) {
  test::qt_app();
  const PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
  if (QStandardPaths::findExecutable("dbus-monitor").isEmpty()) GTEST_SKIP() << "no dbus-monitor";

  QProcess monitor;
  monitor.setProcessChannelMode(QProcess::MergedChannels);
  monitor.start("dbus-monitor",
                {"--address", bus.address(), "type='signal',interface='com.canonical.Unity.LauncherEntry'"});
  ASSERT_TRUE(monitor.waitForStarted(5000));
  QString seen;
  // The monitor is listening once it reports its own name.
  ASSERT_TRUE(test::spin_until([&] {
    monitor.waitForReadyRead(50);
    seen += QString::fromUtf8(monitor.readAll());
    return seen.contains("NameAcquired");
  }));

  QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), "vwk_unread_test");
  ASSERT_TRUE(connection.isConnected());
  {
    tray::UnreadBadge badge(connection);
    badge.set_badge_count(7);
    badge.set_badge_count(0);
    EXPECT_EQ(badge.badge_count(), 0U);
  }
  // Both signals whole: the monitor's output may stop part-way through the
  // second one's body ("count-visible" is the last entry of each).
  const QRegularExpression visible("\"count-visible\"\\s+variant\\s+boolean (true|false)");
  const bool both = test::spin_until([&] {
    monitor.waitForReadyRead(50);
    seen += QString::fromUtf8(monitor.readAll());
    return seen.count("member=Update") >= 2 && seen.count(visible) >= 2;
  });
  monitor.kill();
  monitor.waitForFinished(5000);
  QDBusConnection::disconnectFromBus("vwk_unread_test");
  ASSERT_TRUE(both) << seen.toStdString();
  const auto first = seen.indexOf("member=Update");
  const auto second = seen.indexOf("member=Update", first + 1);
  const QString seven = seen.mid(first, second - first);
  const QString zero = seen.mid(second);
  EXPECT_EQ(seen.count("path=/com/varrowick/desktop/launcher; interface=com.canonical.Unity.LauncherEntry"), 2)
      << seen.toStdString();
  for (const QString& part : {seven, zero}) {
    EXPECT_TRUE(part.contains("\"application://com.varrowick.desktop.desktop\"")) << part.toStdString();
  }
  EXPECT_TRUE(seven.contains(QRegularExpression("\"count\"\\s+variant\\s+int64 7"))) << seven.toStdString();
  EXPECT_TRUE(seven.contains(QRegularExpression("\"count-visible\"\\s+variant\\s+boolean true")))
      << seven.toStdString();
  EXPECT_TRUE(zero.contains(QRegularExpression("\"count\"\\s+variant\\s+int64 0"))) << zero.toStdString();
  EXPECT_TRUE(zero.contains(QRegularExpression("\"count-visible\"\\s+variant\\s+boolean false"))) << zero.toStdString();
}

TEST(UnreadBadge, TooltipResetKeepsTheBadgeCount) {
  test::qt_app();
  QSystemTrayIcon icon;  // not shown: offscreen has no tray, the icon still keeps what it is given
  const QImage base = tray::builtin_tray_image();
  tray::UnreadBadge badge{QDBusConnection(QString())};
  badge.attach(&icon, base);
  badge.set_badge_count(5);
  badge.set_tooltip_count(5);
  EXPECT_EQ(icon.toolTip(), "Quellet (5 条未读)");
  const QImage shown = icon.icon().pixmap(base.size()).toImage().convertToFormat(QImage::Format_RGBA8888);
  EXPECT_EQ(shown, tray::draw_count(base, 5).convertToFormat(QImage::Format_RGBA8888));
  badge.set_tooltip_count(0);
  EXPECT_EQ(icon.toolTip(), "Quellet");
}

class TrayCommandsTest : public varrowick::test::ServiceFixture {};

TEST_F(TrayCommandsTest, BothAnswerNullWithoutATray) {
  test::qt_app();
  auto service = make_service();
  commands::CommandRegistry registry;
  PluginGate gate;
  tray::UnreadBadge badge{QDBusConnection(QString())};  // no bus, no tray
  Dispatcher dispatcher(service, registry, gate);
  add_tray_commands(dispatcher, badge);
  std::mutex mutex;  // answers come from the runtime's threads
  std::vector<std::string> answers;
  for (const char* name : {"update_tray_tooltip", "update_badge_count"}) {
    dispatcher.dispatch(name, R"({"count":4294967295})", [&](bool ok, std::string json) {
      std::lock_guard lock(mutex);
      answers.push_back((ok ? "ok " : "error ") + json);
    });
  }
  dispatcher.dispatch("update_badge_count", R"({"count":-1})",
                      [&](bool ok, std::string) { answers.push_back(ok ? "ok" : "refused"); });
  ASSERT_TRUE(test::spin_until([&] {
    std::lock_guard lock(mutex);
    return answers.size() == 3 && badge.badge_count() == 4294967295U;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok null"), 2);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "refused"), 1);
}

}  // namespace
}  // namespace varrowick::desktop
