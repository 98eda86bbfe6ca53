#pragma once
// The tray icon "main": tooltip "Quellet", no menu; a left click shows the
// main window and gives it focus. Its picture is the first that loads of
// "icons/tray-icon.png" and "icons/32x32.png" (from the working folder) and
// the built-in one, drawn here.
//
// Some desktops (and Xvfb) have no tray: `create` then says so in the log
// and returns none, and the window minimises instead of hiding on close.
// GUI thread only.

#include <memory>

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QSystemTrayIcon>

namespace varrowick::desktop::window {
class MainWindow;
}

namespace varrowick::desktop::tray {

// The built-in picture: 128 x 128, drawn in code.
[[nodiscard]] QImage builtin_tray_image();
// The picture by the fallback order above.
[[nodiscard]] QImage load_tray_image();

class TrayIcon final : public QObject {
  Q_OBJECT
 public:
  // None when the system has no tray.
  [[nodiscard]] static std::unique_ptr<TrayIcon> create(window::MainWindow& window, const QImage& image);

  [[nodiscard]] QSystemTrayIcon& icon() noexcept { return icon_; }

 private:
  TrayIcon(window::MainWindow& window, const QImage& image);

  QSystemTrayIcon icon_;
};

}  // namespace varrowick::desktop::tray
