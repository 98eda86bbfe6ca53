// A second clipboard client for the X11 clipboard tests: another process on
// the same display, so that what it reads went through the X selection.
//
//   clipboard_peer read               prints {"formats", "urls", "gnome", "png"} (png in
//                                     Base64) of the clipboard as one JSON line
//   clipboard_peer write-urls URL...  puts the URLs on the clipboard (with the GNOME
//   clipboard_peer write-text TEXT    copied-files flavour) or the text, prints "ready"
//                                     and serves it until its standard input ends

#include <unistd.h>

#include <cstdio>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

namespace {

int read_clipboard() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  QJsonObject out;
  QJsonArray formats, urls;
  if (data != nullptr) {
    for (const QString& format : data->formats()) formats.append(format);
    for (const QUrl& url : data->urls()) urls.append(url.toString());
    out.insert("gnome", QString::fromUtf8(data->data("x-special/gnome-copied-files")));
    out.insert("png", QString::fromLatin1(data->data("image/png").toBase64()));
  }
  out.insert("formats", formats);
  out.insert("urls", urls);
  std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() >= 2 && args[1] == "read") return read_clipboard();
  if (args.size() < 3 || (args[1] != "write-urls" && args[1] != "write-text")) {
    std::fprintf(stderr, "usage: clipboard_peer read | write-urls URL... | write-text TEXT\n");
    return 2;
  }
  auto* data = new QMimeData;
  if (args[1] == "write-text") {
    data->setText(args[2]);
  } else {
    QList<QUrl> urls;
    QByteArray gnome = "copy";
    for (qsizetype i = 2; i < args.size(); ++i) {
      urls.append(QUrl(args[i]));
      gnome += "\n" + urls.back().toEncoded();
    }
    data->setUrls(urls);
    data->setData("x-special/gnome-copied-files", gnome);
  }
  QGuiApplication::clipboard()->setMimeData(data);
  QTimer::singleShot(0, [] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
  });
  return app.exec();
}
