#pragma once
// The system clipboard for the page's clipboard plug-in and the clipboard
// commands, and the system's opener of web addresses for its shell plug-in.
// GUI thread only (commands on other threads hop there,
// desktop/platform/gui_thread.hpp).
//
// A copied file goes onto the clipboard in the flavours file managers and
// editors read: text/uri-list (its file URL), x-special/gnome-copied-files
// ("copy", a line break, the file URL) and, for a picture, image/png with
// the PNG bytes as given (the encoder keeps alpha and 16-bit samples).
// Reading files keeps the local files among the clipboard's URLs, in their
// order. Under X11 the clipboard is the CLIPBOARD selection, served by this
// process while it owns it; under Wayland only a focused window may read it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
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
  // Replaces the clipboard's content with the file at `file_url` (a local
  // file URL) and, when given, its picture as PNG bytes.
  virtual void set_file(const QUrl& file_url, const std::optional<QByteArray>& png) = 0;
  // The local file paths among the clipboard's URLs; empty when there are
  // none (text only, an empty clipboard).
  [[nodiscard]] virtual std::vector<std::string> file_paths() = 0;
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
  void set_file(const QUrl& file_url, const std::optional<QByteArray>& png) override;
  std::vector<std::string> file_paths() override;
};

// Holds what was put on it and answers from its fields.
class RecordingClipboard final : public Clipboard {
 public:
  std::string text() override { return text_value; }
  void set_text(const std::string& text) override { text_value = text; }
  std::optional<QImage> image() override { return image_value; }
  void set_file(const QUrl& file_url, const std::optional<QByteArray>& png) override;
  std::vector<std::string> file_paths() override { return paths; }

  std::string text_value;
  std::optional<QImage> image_value;
  // The last set_file.
  std::optional<QUrl> file_url;
  std::optional<QByteArray> png;
  std::size_t set_file_calls = 0;
  std::vector<std::string> paths;  // what file_paths answers
};

// QDesktopServices::openUrl.
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool open(const QUrl& url) override;
};

}  // namespace varrowick::desktop::platform
