#pragma once
// The unread count outside the window. Linux has no dock badge and no tray
// title, so the count goes to three places: the tray icon's tooltip
// ("Quellet", or "Quellet (n 条未读)"), a red mark drawn onto the tray
// picture (n, or "99+" from 100 on), and the launcher entry's `Update`
// signal (com.canonical.Unity.LauncherEntry) on the session bus, which docks
// and launchers that read it show as a count.
//
// The page pushes the count through two commands: the tooltip command sets
// the tooltip and resets the picture, the badge command sets the count that
// is drawn and signalled. Resetting the picture redraws the base picture
// with the current count, so neither command undoes the other. Without a
// tray only the signal goes out.
// GUI thread only.

#include <cstdint>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QObject>
#include <QString>

class QSystemTrayIcon;

namespace varrowick::desktop::tray {

// "Quellet" for 0, else "Quellet (" n " 条未读)" with the full number.
[[nodiscard]] QString unread_tooltip(std::uint32_t count);
// The mark's text: empty for 0, n up to 99, "99+" from 100 on.
[[nodiscard]] QString badge_text(std::uint32_t count);
// `base` with the mark for `count` in its lower right corner (unchanged
// for 0).
[[nodiscard]] QImage draw_count(const QImage& base, std::uint32_t count);
// The launcher entry's Update signal for the program's desktop entry.
[[nodiscard]] QDBusMessage launcher_update(std::uint32_t count);

class UnreadBadge final : public QObject {
  Q_OBJECT
 public:
  explicit UnreadBadge(QDBusConnection bus = QDBusConnection::sessionBus());

  // The tray icon (none: no tray) and the picture it started with.
  void attach(QSystemTrayIcon* icon, const QImage& base);

  void set_tooltip_count(std::uint32_t count);
  void set_badge_count(std::uint32_t count);

  [[nodiscard]] std::uint32_t badge_count() const noexcept { return badge_count_; }

 private:
  void redraw();

  QDBusConnection bus_;
  QSystemTrayIcon* icon_ = nullptr;
  QImage base_;
  std::uint32_t badge_count_ = 0;
};

}  // namespace varrowick::desktop::tray
