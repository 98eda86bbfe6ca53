// varrowick-test-window: the desktop program as the window tests run it. It
// is the shipped program in every part but one: its file dialogs answer from
// a queue that the test fills by writing one JSON value per line to the
// program's standard input (null: cancelled; a path; a list of paths).

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "desktop/app/run.hpp"
#include "desktop/platform/queued_file_dialogs.hpp"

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
