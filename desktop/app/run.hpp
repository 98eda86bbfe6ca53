#pragma once
// The desktop program's run: the single-instance check, then logging, the
// service and the window, then Qt's event loop on the main thread until the
// quit road ends it. `desktop/main.cpp` calls it and nothing else; the window
// tests' build of the program calls it with hooks of its own.

namespace varrowick::desktop::platform {
class FileDialogs;
}

namespace varrowick::desktop {

struct RunHooks {
  // The file dialogs the page's dialog plug-in shows; none: Qt's own.
  platform::FileDialogs* file_dialogs = nullptr;
};

// The process's exit status: 0 after a quit and for a launch handed to the
// program already running, non-zero when start-up failed.
[[nodiscard]] int run(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace varrowick::desktop
