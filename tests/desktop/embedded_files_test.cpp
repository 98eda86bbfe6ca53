// The embedded front end against the files of the build (desktop/web/dist):
// every file is there and served byte for byte, a missing path serves
// index.html; and the same through a real page of the app scheme.

#include <gtest/gtest.h>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "desktop/window/app_page.hpp"
#include "desktop/window/embedded_files.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop::window {
namespace {

const QString DIST = QStringLiteral(VARROWICK_SOURCE_DIR "/desktop/web/dist");

QStringList dist_files() {
  QStringList paths;
  QDirIterator it(DIST, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) paths << it.next().mid(DIST.size());
  paths.sort();
  return paths;
}

QByteArray read_file(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

TEST(EmbeddedFiles, EveryBuiltFileIsServedByteForByte) {
  const QStringList built = dist_files();
  ASSERT_TRUE(built.contains("/index.html"));
  EXPECT_EQ(embedded_file_paths(), built);
  for (const QString& path : built) {
    const auto served = find_embedded_file(path);
    ASSERT_TRUE(served.has_value()) << path.toStdString();
    EXPECT_FALSE(served->fallback) << path.toStdString();
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->bytes, read_file(DIST + path)) << path.toStdString();
    EXPECT_EQ(served->mime_type, mime_type_for(path));
  }
}

TEST(EmbeddedFiles, MissingOrClimbingPathsServeIndex) {
  const QByteArray index = read_file(DIST + "/index.html");
  struct Case {
    const char* path;
    bool fallback;
  };
  const Case cases[] = {
      {"", false},
      {"/", false},
      {"/index.html", false},
      {"/no/such/file.js", true},
      {"/assets/", true},
      {"/../web/index.html", true},
      {"/assets/../index.html", true},
      {"relative.html", true},
      {"/qtwebchannel/qwebchannel.js", true},
  };
  for (const Case& c : cases) {
    const auto served = find_embedded_file(QString::fromLatin1(c.path));
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->fallback, c.fallback) << c.path;
    EXPECT_EQ(served->path, "/index.html") << c.path;
    EXPECT_EQ(served->bytes, index) << c.path;
    EXPECT_EQ(served->mime_type, "text/html") << c.path;
  }
}

TEST(EmbeddedFiles, TypesByName) {
  EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/assets/icon.PNG"), "image/png");
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/assets/blob"), "application/octet-stream");
}

// Through the web engine: the page loads every built file from its own
// origin and reports a digest of the bytes it got, and one missing path.
TEST(EmbeddedFiles, PageOfTheAppSchemeGetsEveryFile) {
  test::qt_app();
  varrowick::test::TempDir storage;
  QObject root;
  QWebEngineProfile* profile = make_app_profile(storage.path(), &root);
  {
    AppPage page(profile, nullptr);
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    page.load(QUrl("app://varrowick/index.html"));
    ASSERT_TRUE(test::spin_until([&] { return loaded; }, std::chrono::seconds(30)));

    QStringList paths = dist_files();
    paths << "/missing/route";
    for (const QString& path : paths) {
      // runJavaScript does not wait for promises: the digest is kept in the
      // page and read back until it is there.
      const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact));
      // (The engine of Qt 6.4 has no fetch() for custom schemes; XHR works.)
      page.runJavaScript(QStringLiteral("window.__digest = null; (() => { const x = new XMLHttpRequest();"
                                        " x.open('GET', %1[0]); x.responseType = 'arraybuffer';"
                                        " x.onload = () => crypto.subtle.digest('SHA-256', x.response)"
                                        ".then(d => window.__digest = Array.from(new Uint8Array(d))"
                                        ".map(b => b.toString(16).padStart(2, '0')).join(''));"
                                        " x.onerror = () => window.__digest = 'error'; x.send(); })();")
                             .arg(quoted));
      // Answers of earlier polls may still be on their way: each poll keeps
      // its target alive and only a digest of this path counts.
      auto got = std::make_shared<QString>();
      ASSERT_TRUE(test::spin_until([&] {
        page.runJavaScript(QStringLiteral("window.__digest && (%1[0] + ' ' + window.__digest)").arg(quoted),
                           [got](const QVariant& v) {
                             if (v.typeId() == QMetaType::QString) *got = v.toString();
                           });
        return !got->isEmpty();
      })) << path.toStdString();
      const QString expected_file = path == "/missing/route" ? DIST + "/index.html" : DIST + path;
      const QByteArray expected =
          QCryptographicHash::hash(read_file(expected_file), QCryptographicHash::Sha256).toHex();
      EXPECT_EQ(*got, path + " " + QString::fromLatin1(expected)) << path.toStdString();
    }
  }
}

}  // namespace
}  // namespace varrowick::desktop::window
