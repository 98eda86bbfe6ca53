/*
 * Reads and replaces the system clipboard through Qt and hands web addresses to the desktop. Every
 * read asks the clipboard anew, and text crosses between std::string and QString as UTF-8.
 */
#include "desktop/platform/clipboard.hpp"

#include <memory>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>

#include "desktop/platform/file_opener.hpp"

namespace varrowick::desktop::platform {

std::string QtClipboard::text() { return QGuiApplication::clipboard()->text().toStdString(); }

void QtClipboard::set_text(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

std::optional<QImage> QtClipboard::image() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr || !data->hasImage()) return std::nullopt;
  QImage image = QGuiApplication::clipboard()->image();
  // A picture may be offered and still not decode; that too answers none.
  if (image.isNull()) return std::nullopt;
  return image;
}

void QtClipboard::set_file(const QUrl& file_url, const std::optional<QByteArray>& png) {
  // All flavours go into one object, because setMimeData replaces the whole content: setting them
  // one after another would leave only the last.
  auto data = std::make_unique<QMimeData>();
  data->setUrls({file_url});
  data->setData(QStringLiteral("x-special/gnome-copied-files"), QByteArrayLiteral("copy\n") + file_url.toEncoded());
  if (png) data->setData(QStringLiteral("image/png"), *png);
  QGuiApplication::clipboard()->setMimeData(data.release());  // the clipboard owns it
}

std::vector<std::string> QtClipboard::file_paths() {
  std::vector<std::string> paths;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!path.isEmpty()) paths.push_back(path.toStdString());
  }
  return paths;
}

void RecordingClipboard::set_file(const QUrl& url, const std::optional<QByteArray>& bytes) {
  file_url = url;
  png = bytes;
  ++set_file_calls;
}

bool DesktopUrlOpener::open(const QUrl& url) {
  // The same mutex that guards opening local files.
  std::lock_guard lock(desktop_services_mutex());
  return QDesktopServices::openUrl(url);
}

}  // namespace varrowick::desktop::platform
