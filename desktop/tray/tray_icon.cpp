#include "desktop/tray/tray_icon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "core/log.hpp"
#include "desktop/context/app_info.hpp"
#include "desktop/window/main_window.hpp"

namespace varrowick::desktop::tray {

namespace {

const std::shared_ptr<spdlog::logger>& tray_icon_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

}  // namespace

QImage builtin_tray_image() {
  // A rounded blue square with two white arrows passing each other: files
  // going both ways.
  QImage image(128, 128, QImage::Format_RGBA8888);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x25, 0x63, 0xeb));
  p.drawRoundedRect(QRectF(6, 6, 116, 116), 28, 28);
  QPen arrow(Qt::white, 11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(arrow);
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(34, 48), QPointF(90, 48));
  p.drawPolyline(QPolygonF({QPointF(76, 34), QPointF(92, 48), QPointF(76, 62)}));
  p.drawLine(QPointF(94, 82), QPointF(38, 82));
  p.drawPolyline(QPolygonF({QPointF(52, 68), QPointF(36, 82), QPointF(52, 96)}));
  p.end();
  return image;
}

QImage load_tray_image() {
  for (const char* path : {"icons/tray-icon.png", "icons/32x32.png"}) {
    QImage image;
    if (image.load(QString::fromLatin1(path))) return image;
  }
  return builtin_tray_image();
}

std::unique_ptr<TrayIcon> TrayIcon::create(window::MainWindow& window, const QImage& image) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_icon_logger()->warn("no system tray on this desktop; closing the window minimises it");
    return nullptr;
  }
  return std::unique_ptr<TrayIcon>(new TrayIcon(window, image));
}

TrayIcon::TrayIcon(window::MainWindow& window, const QImage& image) {
  icon_.setIcon(QIcon(QPixmap::fromImage(image)));
  icon_.setToolTip(
      QString::fromUtf8(context::DISPLAY_NAME.data(), static_cast<qsizetype>(context::DISPLAY_NAME.size())));
  connect(&icon_, &QSystemTrayIcon::activated, this, [&window](QSystemTrayIcon::ActivationReason reason) {
    // A left click (reported on release); double, middle and context clicks
    // change nothing.
    if (reason != QSystemTrayIcon::Trigger) return;
    window.show();
    window.raise();
    window.activateWindow();
  });
  icon_.show();
}

}  // namespace varrowick::desktop::tray
