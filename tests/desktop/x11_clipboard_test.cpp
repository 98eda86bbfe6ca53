// The clipboard commands over the real X11 clipboard, checked by a second
// client (tests/desktop/clipboard_peer, another process on the display):
// what it reads of a copied file went through the X selection, and the files
// it copied are what the commands read. Skipped without an X display; ctest
// runs them under Xvfb (desktop_x11_clipboard).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>

#include "desktop/platform/clipboard.hpp"
#include "tests/desktop/support/clipboard_fixture.hpp"

namespace varrowick::desktop {
namespace {

namespace fs = std::filesystem;

class X11ClipboardTest : public test::ClipboardFixture {
 protected:
  X11ClipboardTest() { clipboard = &system; }

  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "needs an X display (QT_QPA_PLATFORM=xcb)";
  }

  // What the peer reads, while this process serves the selection.
  QJsonObject peer_reads() {
    QProcess peer;
    peer.start(QStringLiteral(VARROWICK_CLIPBOARD_PEER), {QStringLiteral("read")});
    EXPECT_TRUE(peer.waitForStarted(5000));
    EXPECT_TRUE(test::spin_until([&] { return peer.state() == QProcess::NotRunning; }));
    const QByteArray out = peer.readAllStandardOutput();
    EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(out).object();
  }

  // Starts a peer that owns the clipboard with `args` until it is stopped.
  void peer_writes(const QStringList& args) {
    writer.start(QStringLiteral(VARROWICK_CLIPBOARD_PEER), args);
    ASSERT_TRUE(writer.waitForStarted(5000));
    ASSERT_TRUE(writer.waitForReadyRead(5000));
    ASSERT_EQ(writer.readLine().trimmed(), "ready");
  }

  void TearDown() override {
    if (writer.state() == QProcess::NotRunning) return;
    writer.closeWriteChannel();
    if (!writer.waitForFinished(5000)) writer.kill();
  }

  platform::QtClipboard system;
  QProcess writer;
};

TEST_F(X11ClipboardTest, ASecondClientReadsTheFileUrlAndTheDeepPng) {
  const fs::path picture = files / "deep photo.png";
  QImage deep(4, 3, QImage::Format_RGBA64);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x)
      deep.setPixelColor(x, y, QColor::fromRgba64(0x1001 * (x + 1), 0x0203 * (y + 1), 0x7fff, 0x4321 + x * 0x1000));
  }
  ASSERT_TRUE(deep.save(QString::fromStdString(picture.string()), "png"));
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(picture.string()));

  ASSERT_TRUE(call("copy_path_to_clipboard", {{"savedPath", picture.string()}, {"isFolder", false}}).first);
  const QJsonObject read = peer_reads();
  EXPECT_EQ(read.value("urls").toArray(), QJsonArray{url.toString()});
  EXPECT_EQ(read.value("gnome").toString(), "copy\n" + QString::fromLatin1(url.toEncoded()));
  EXPECT_TRUE(read.value("formats").toArray().contains(QStringLiteral("image/png")));
  const QImage back = QImage::fromData(QByteArray::fromBase64(read.value("png").toString().toLatin1()), "png");
  ASSERT_FALSE(back.isNull());
  EXPECT_EQ(back.depth(), 64);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(back.pixelColor(x, y).rgba64(), deep.pixelColor(x, y).rgba64()) << x << "," << y;
  }

  // A folder goes as its URL alone.
  const fs::path folder = files / "pics.png";
  fs::create_directory(folder);
  ASSERT_TRUE(call("copy_path_to_clipboard", {{"savedPath", folder.string()}, {"isFolder", true}}).first);
  const QJsonObject folder_read = peer_reads();
  EXPECT_EQ(folder_read.value("urls").toArray(),
            QJsonArray{QUrl::fromLocalFile(QString::fromStdString(folder.string())).toString()});
  EXPECT_FALSE(folder_read.value("formats").toArray().contains(QStringLiteral("image/png")));
}

TEST_F(X11ClipboardTest, FilesCopiedElsewhereReadAsTheFirstOrAll) {
  peer_writes({"write-urls", "file:///home/u/one.txt", "https://example.invalid/page", "file:///home/u/two%20words.png",
               "file:///home/u/%C3%BC.pdf"});
  EXPECT_EQ(call("read_clipboard_file_paths"), std::pair(true, json::Value{"/home/u/one.txt"}));
  EXPECT_EQ(call("read_clipboard_files"),
            std::pair(true, json::Value{"/home/u/one.txt", "/home/u/two words.png", "/home/u/ü.pdf"}));
  TearDown();

  peer_writes({"write-text", "just text"});
  EXPECT_EQ(call("read_clipboard_file_paths"), std::pair(true, json::Value::array()));
  EXPECT_EQ(call("read_clipboard_files"), std::pair(true, json::Value::array()));
}

}  // namespace
}  // namespace varrowick::desktop
