#include "desktop/tray/unread_badge.hpp"

#include <utility>

#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "core/log.hpp"
#include "desktop/context/app_info.hpp"

namespace varrowick::desktop::tray {

namespace {

const std::shared_ptr<spdlog::logger>& unread_badge_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

constexpr char LAUNCHER_PATH[] = "/com/varrowick/desktop/launcher";
constexpr char LAUNCHER_INTERFACE[] = "com.canonical.Unity.LauncherEntry";
constexpr char APP_URI[] = "application://com.varrowick.desktop.desktop";

}  // namespace

QString unread_tooltip(std::uint32_t count) {
  const QString name = context::qstr(context::DISPLAY_NAME);
  if (count == 0) return name;
  return QStringLiteral("%1 (%2 条未读)").arg(name).arg(count);
}

QString badge_text(std::uint32_t count) {
  if (count == 0) return {};
  if (count >= 100) return QStringLiteral("99+");
  return QString::number(count);
}

QImage draw_count(const QImage& base, std::uint32_t count) {
  QImage image = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (count == 0 || image.isNull()) return image;
  const QString text = badge_text(count);
  // A red pill over the lower right corner, wide enough for "99+".
  const qreal side = image.height() * 0.56;
  const qreal width = text.size() <= 1 ? side : side * (0.5 + 0.3 * static_cast<qreal>(text.size()));
  const QRectF mark(image.width() - width, image.height() - side, width, side);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xdc, 0x26, 0x26));
  p.drawRoundedRect(mark, side / 2, side / 2);
  QFont font;
  font.setBold(true);
  font.setPixelSize(static_cast<int>(side * (text.size() <= 2 ? 0.72 : 0.6)));
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(mark, Qt::AlignCenter, text);
  p.end();
  return image;
}

QDBusMessage launcher_update(std::uint32_t count) {
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(LAUNCHER_PATH),
                                                   QString::fromLatin1(LAUNCHER_INTERFACE), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("count"), QVariant::fromValue(static_cast<qint64>(count)));
  properties.insert(QStringLiteral("count-visible"), count != 0);
  signal << QString::fromLatin1(APP_URI) << properties;
  return signal;
}

UnreadBadge::UnreadBadge(QDBusConnection bus) : bus_(std::move(bus)) {}

void UnreadBadge::attach(QSystemTrayIcon* icon, const QImage& base) {
  icon_ = icon;
  base_ = base;
}

void UnreadBadge::set_tooltip_count(std::uint32_t count) {
  if (icon_ == nullptr) return;
  icon_->setToolTip(unread_tooltip(count));
  redraw();
}

void UnreadBadge::set_badge_count(std::uint32_t count) {
  badge_count_ = count;
  redraw();
  // No session bus: the tray still shows the count.
  if (bus_.isConnected() && !bus_.send(launcher_update(count))) {
    unread_badge_logger()->warn("the launcher entry's count could not be sent: {}",
                                bus_.lastError().message().toStdString());
  }
}

void UnreadBadge::redraw() {
  if (icon_ == nullptr) return;
  icon_->setIcon(QIcon(QPixmap::fromImage(draw_count(base_, badge_count_))));
}

}  // namespace varrowick::desktop::tray
