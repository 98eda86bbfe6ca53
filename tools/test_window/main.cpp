// varrowick-test-window: the desktop program as the window tests run it. It
// is the shipped program in every part but one: its file dialogs answer from
// a queue that the test fills by writing one JSON value per line to the
// program's standard input (null: cancelled; a path; a list of paths).
// Built with AddressSanitizer it also keeps the GL drivers loaded to the end
// (below).

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "desktop/app/run.hpp"
#include "desktop/platform/queued_file_dialogs.hpp"
#include "tests/support/sanitizers.hpp"

#ifdef VARROWICK_TEST_UNDER_ASAN
#include <dlfcn.h>
#include <link.h>

#include <QCoreApplication>
#include <QObject>

namespace {

// Mesa unloads its DRI driver when the display closes, before the leak check
// at exit runs; what the driver keeps for the process is then reported from
// a library the report cannot name, and no suppression can match it. Marked
// not-to-unload once the event loop ends, the driver stays mapped and the
// check names it (tests/sanitizers/lsan.supp).
void keep_gl_drivers_loaded() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (path.find("/dri/") != std::string::npos && path.ends_with("_dri.so")) {
          (void)dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
      },
      nullptr);
}

void watch_the_quit() {
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { keep_gl_drivers_loaded(); });
}
Q_COREAPP_STARTUP_FUNCTION(watch_the_quit)

}  // namespace
#endif

int main(int argc, char** argv) {
  // A dialog waits a little for its answer: the test writes it just before
  // the page asks, and this reader may not have seen it yet.
  static varrowick::desktop::platform::QueuedFileDialogs dialogs{std::chrono::seconds{5}};
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto answer = varrowick::json::parse_strict(line);
      if (answer) {
        dialogs.push(std::move(*answer));
      } else {
        std::cerr << "varrowick-test-window: not a JSON line: " << line << '\n';
      }
    }
  }).detach();
  varrowick::desktop::RunHooks hooks;
  hooks.file_dialogs = &dialogs;
  return varrowick::desktop::run(argc, argv, hooks);
}
