#pragma once
// The program's built-in configuration: its identity, the main window's
// settings and the origin the page is served from. Constants only; nothing
// here is read from a file at run time. The build reads the identity from
// here too (cmake/app_identity.cmake: the project's version, the desktop
// entry, the icons' names and the Debian package), so it is written once.

#include <string_view>

#include <QString>

namespace varrowick::desktop::context {

inline constexpr std::string_view PRODUCT_NAME = "Varrowick";
inline constexpr std::string_view VERSION = "0.7.3";
inline constexpr std::string_view IDENTIFIER = "com.varrowick.desktop";
inline constexpr std::string_view PACKAGE_NAME = "varrowick-desktop";
// The name the window, the tray and the menus show.
inline constexpr std::string_view DISPLAY_NAME = "Quellet";

// The main window "main".
inline constexpr int WINDOW_WIDTH = 1000;
inline constexpr int WINDOW_HEIGHT = 700;
inline constexpr int WINDOW_MIN_WIDTH = 800;
inline constexpr int WINDOW_MIN_HEIGHT = 500;

// The page's origin: a scheme of the program's own, served from the embedded
// files (window/embedded_files.hpp), never from the network or the disk.
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_HOST = "varrowick";
inline constexpr std::string_view START_PAGE = "app://varrowick/index.html";

// The web view's persistent profile (local storage survives a restart).
inline constexpr std::string_view WEB_PROFILE_NAME = "main";

// The constants above as Qt text.
[[nodiscard]] inline QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace varrowick::desktop::context
