#pragma once
// The plug-in operations that need Qt's GUI: the window's queries and its
// system move, file dialogs, the clipboard with its picture handles, and
// opening web addresses in the system's browser. `register_qt_plugins`
// hands each to the plug-in gate under its full name ("plugin:window|title");
// the gate refuses every name nobody registered.
//
//   window    start_dragging, is_maximized, is_focused, is_minimized,
//             is_fullscreen, is_visible, inner_size, outer_size,
//             scale_factor, title, theme        (queries change nothing)
//   dialog    open, save
//   clipboard-manager  read_text, write_text, read_image -> {rid}
//   image     size {rid}, rgba {rid}             (pictures read_image handed out)
//   shell     open {path}                        (http and https only)
//
// Every operation runs on the GUI thread and answers before it returns.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "core/json.hpp"
#include "desktop/platform/clipboard.hpp"
#include "desktop/platform/file_dialogs.hpp"

namespace varrowick::desktop::plugins {

using PluginReply = std::function<void(bool ok, std::string json)>;
using PluginOp = std::function<void(const json::Value& args, PluginReply reply)>;
using PluginAdder = std::function<void(std::string full_name, PluginOp op)>;

// Pictures read from the clipboard, by the handle the page got for them. Only
// the newest few are kept: the page reads a picture's size and pixels right
// after it pasted it.
class ImageHandles {
 public:
  static constexpr std::size_t KEPT = 8;
  [[nodiscard]] std::uint32_t add(QImage image);
  [[nodiscard]] const QImage* find(std::uint32_t rid) const;

 private:
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, QImage> images_;
};

struct QtPluginParts {
  QPointer<QWidget> window;  // the main window
  platform::FileDialogs* dialogs = nullptr;
  platform::Clipboard* clipboard = nullptr;
  platform::UrlOpener* opener = nullptr;
  ImageHandles* images = nullptr;
};

// The parts must outlive the registered operations.
void register_qt_plugins(const PluginAdder& add, QtPluginParts parts);

// The RGBA bytes of a picture, rows from the top, 8 bits per channel.
[[nodiscard]] QByteArray rgba_bytes(const QImage& image);

}  // namespace varrowick::desktop::plugins
