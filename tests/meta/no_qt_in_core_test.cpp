// The core and service layers build without Qt; the desktop layer is the only
// one allowed to include its headers.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(Layering, CoreAndServiceIncludeNoQtHeader) {
  // The first alternative takes a plain class header such as <QString>, the second a module path
  // such as <QtCore/QObject>. The anchor at the line start lets a // comment that quotes an
  // include pass.
  const std::regex qt_include(R"(^\s*#\s*include\s*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/[^>"]*)[>"])");
  std::vector<std::string> offenders;
  for (const char* layer : {"core", "service"}) {
    const fs::path root = fs::path(VARROWICK_SOURCE_DIR) / layer;
    // recursive_directory_iterator throws on a folder that does not exist, so the check comes
    // first.
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".hpp" && ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        if (std::regex_search(line, qt_include)) {
          offenders.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
        }
      }
    }
  }
  // One failure for each line found, so a single run shows the whole list.
  for (const auto& o : offenders) ADD_FAILURE() << o;
}
