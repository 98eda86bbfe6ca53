#pragma once
// The clipboard and screenshot commands:
//   copy_path_to_clipboard {savedPath: text, isFolder: bool} -> null
//   read_clipboard_file_paths {} -> [path] (the first local file, or none)
//   read_clipboard_files {} -> [path, …] (every local file; synchronous)
//   take_screenshot {} -> the path of a new PNG file
//
// copy_path_to_clipboard: `savedPath` must exist (links followed), else
// "path does not exist: <savedPath>" and the clipboard stays as it was (so
// too with "no file URL for path: <savedPath>", which a path Qt cannot turn
// into a file URL would give). The file goes onto the clipboard as its file
// URL (platform/clipboard.hpp); a picture by its extension
// (is_image_extension) that is not a folder also as PNG: decoded with Qt's reader of the format its extension names (at
// most THUMBNAIL_DECODE_LIMIT_MIB of pixels), at most CLIPBOARD_BITMAP_MAX_PIXELS (width × height in 64 bits), encoded
// whole in its decoded pixel format, so alpha and 16-bit samples stay. When no PNG can be made the file URL goes alone
// and one warning is logged under "varrowick_desktop_lib::commands":
//   Mac PNG encode failed; will write file URL only
//   diag_tag=CLIPBOARD_BITMAP_ENCODE_FAIL saved_path=<path> error=<reason>
// with the reason "open image: <reader's text>", "image too large for
// clipboard bitmap: <w>x<h>" or "PNG encode: <writer's text>".
//
// Threads: the decoding and encoding run on the blocking pool; the pool
// thread then hands the clipboard work to the GUI thread and waits for it
// (platform/gui_thread.hpp); read_clipboard_file_paths waits there the same
// way; read_clipboard_files runs inside the dispatcher, on the GUI thread.
// When the hop is closed (the shell is shutting down) the asynchronous ones
// fail with "clipboard task panicked: the window is closing" ("read
// clipboard task panicked: …" for the reading one).
//
// take_screenshot: creates "vrw_screenshot_" + six random letters and
// digits + ".png" exclusively (mode 0600) in the system's temporary folder
// ("Failed to create temp file: <text>"), asks the desktop portal for an
// interactive screenshot (platform/screenshot_portal.hpp) and copies the
// picture the portal saved into that file (re-encoded as PNG when it is
// another format); the file stays and its path is the answer. The portal's
// own file is left where the portal put it. Failures delete the file:
//   no bus, no portal, the call failed:  Failed to launch screenshot portal: <text naming the portal>
//   the user cancelled, or no picture:   Screenshot cancelled
//   the picture could not be copied:     Failed to copy screenshot: <text>
// The request waits on the blocking pool for as long as the user takes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QByteArray>
#include <QImage>
#include <tl/expected.hpp>

#include "desktop/commands/dispatcher.hpp"
#include "desktop/platform/clipboard.hpp"
#include "desktop/platform/gui_thread.hpp"
#include "desktop/platform/screenshot_portal.hpp"

namespace varrowick::desktop {

inline constexpr std::uint64_t CLIPBOARD_BITMAP_MAX_PIXELS = 50'000'000;
inline constexpr std::string_view SCREENSHOT_PREFIX = "vrw_screenshot_";

// PNG bytes of a picture, or the encoder's text. Tests inject failures.
using PngEncoder = std::function<tl::expected<QByteArray, std::string>(const QImage& image)>;

// Qt's PNG writer with its default settings, into a buffer that starts at
// 1 MiB.
[[nodiscard]] tl::expected<QByteArray, std::string> encode_png(const QImage& image);

// Whether a picture of that size also goes onto the clipboard as PNG.
[[nodiscard]] bool fits_clipboard_bitmap(std::int64_t width, std::int64_t height);

// The PNG for the clipboard of the picture at `path`, or the reason there is
// none (texts above). Blocking; any thread.
[[nodiscard]] tl::expected<QByteArray, std::string> clipboard_png(const std::filesystem::path& path,
                                                                  const PngEncoder& encode = encode_png);

struct ClipboardCommandParts {
  platform::Clipboard* clipboard = nullptr;  // GUI thread only
  platform::GuiThreadHop* gui = nullptr;
  platform::ScreenshotPortal* portal = nullptr;
  PngEncoder encode = encode_png;
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
};

// Adds the four commands; the parts must outlive the dispatcher.
void add_clipboard_commands(Dispatcher& dispatcher, ClipboardCommandParts parts);

}  // namespace varrowick::desktop
