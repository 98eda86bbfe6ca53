#pragma once
// The system clipboard for the page's clipboard plug-in, and the system's
// opener of web addresses for its shell plug-in. GUI thread only.

#include <optional>
#include <string>

#include <QImage>
#include <QUrl>

namespace varrowick::desktop::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  [[nodiscard]] virtual std::string text() = 0;
  virtual void set_text(const std::string& text) = 0;
  // None when the clipboard holds no picture.
  [[nodiscard]] virtual std::optional<QImage> image() = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address to the system's browser; false when that failed.
  virtual bool open(const QUrl& url) = 0;
};

// QGuiApplication::clipboard().
class QtClipboard final : public Clipboard {
 public:
  std::string text() override;
  void set_text(const std::string& text) override;
  std::optional<QImage> image() override;
};

// QDesktopServices::openUrl.
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool open(const QUrl& url) override;
};

}  // namespace varrowick::desktop::platform
