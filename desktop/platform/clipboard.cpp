#include "desktop/platform/clipboard.hpp"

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
  if (image.isNull()) return std::nullopt;
  return image;
}

bool DesktopUrlOpener::open(const QUrl& url) {
  std::lock_guard lock(desktop_services_mutex());
  return QDesktopServices::openUrl(url);
}

}  // namespace varrowick::desktop::platform
