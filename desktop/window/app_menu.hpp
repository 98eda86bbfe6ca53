#pragma once
// The application menu of the main window: "Quellet" (about, hide, quit),
// "文件" (close window), "编辑" (the page's editing actions), "视图" (full
// screen) and "窗口" (minimise, zoom). Quit and Ctrl+Q take the quit road.
// GUI thread only.

#include <functional>

namespace varrowick::desktop::window {

class MainWindow;

void build_app_menu(MainWindow& window, std::function<void()> request_exit);

}  // namespace varrowick::desktop::window
