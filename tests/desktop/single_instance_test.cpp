// One program per runtime folder: a second claim hands its arguments over;
// another runtime folder runs its own; a lock left by a dead process is
// taken over.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <QFile>

#include "desktop/app/single_instance.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop::app {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  test::qt_app();
  varrowick::test::TempDir dir;
  SingleInstance first(QString::fromStdString(dir.path().string()));
  ASSERT_EQ(first.claim({}), SingleInstance::Claim::First);
  QStringList received;
  int launches = 0;
  QObject::connect(&first, &SingleInstance::second_launch, [&](const QStringList& args) {
    received = args;
    ++launches;
  });

  // The second launch blocks while it hands over; the first answers from
  // the event loop, as in two processes.
  auto second = std::async(std::launch::async, [&] {
    SingleInstance other(QString::fromStdString(dir.path().string()));
    return other.claim({"--data-dir", "/tmp/x y", "ünïcode"}, 2s);
  });
  ASSERT_TRUE(test::spin_until([&] { return launches == 1; }));
  EXPECT_EQ(second.get(), SingleInstance::Claim::HandedOver);
  EXPECT_EQ(received, QStringList({"--data-dir", "/tmp/x y", "ünïcode"}));
}

TEST(SingleInstance, SeparateRuntimeFoldersRunSideBySide) {
  test::qt_app();
  varrowick::test::TempDir a;
  varrowick::test::TempDir b;
  SingleInstance first(QString::fromStdString(a.path().string()));
  SingleInstance second(QString::fromStdString(b.path().string()));
  EXPECT_EQ(first.claim({}), SingleInstance::Claim::First);
  EXPECT_EQ(second.claim({}), SingleInstance::Claim::First);
}

TEST(SingleInstance, LockOfADeadProcessIsTakenOver) {
  test::qt_app();
  varrowick::test::TempDir dir;
  SingleInstance probe(QString::fromStdString(dir.path().string()));
  {
    // QLockFile's own format: pid, application name, host name.
    QFile stale(probe.lock_path());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("4194000\ndesktop_tests\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  }
  // A socket file left by that process too.
  QFile(probe.socket_path()).open(QIODevice::WriteOnly);
  SingleInstance next(QString::fromStdString(dir.path().string()));
  EXPECT_EQ(next.claim({}, 1s), SingleInstance::Claim::First);
}

TEST(SingleInstance, HeldLockWithoutAnAnswerFails) {
  test::qt_app();
  varrowick::test::TempDir dir;
  SingleInstance holder(QString::fromStdString(dir.path().string()));
  QLockFile lock(holder.lock_path());
  ASSERT_TRUE(lock.tryLock(0));  // held by this live process, nobody listens
  EXPECT_EQ(holder.claim({}, 300ms), SingleInstance::Claim::Failed);
}

TEST(SingleInstance, NoSocketMeansNoClaimAndTheLockIsGivenBack) {
  test::qt_app();
  varrowick::test::TempDir dir;
  // Longer than a local socket's address can be.
  const QString deep = QString::fromStdString(dir.path().string()) + "/" + QString(120, 'd');
  SingleInstance instance(deep);
  EXPECT_EQ(instance.claim({}, 200ms), SingleInstance::Claim::Failed);
  EXPECT_TRUE(instance.error().startsWith("cannot listen on")) << instance.error().toStdString();
  QLockFile lock(instance.lock_path());
  EXPECT_TRUE(lock.tryLock(0));
}

}  // namespace
}  // namespace varrowick::desktop::app
