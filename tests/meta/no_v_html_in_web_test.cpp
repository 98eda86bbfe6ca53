// The page shows every text it gets from peers (names, nicknames, message
// texts, payload fields) as text: no template of the front end renders
// markup from a value.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(WebFrontEnd, NoTemplateRendersMarkupFromAValue) {
  const fs::path root = fs::path(VARROWICK_SOURCE_DIR) / "desktop" / "web" / "src";
  ASSERT_TRUE(fs::exists(root)) << root;
  std::vector<std::string> offenders;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".vue" && ext != ".ts" && ext != ".tsx" && ext != ".js" && ext != ".html") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.find("v-html") != std::string::npos) {
        offenders.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  EXPECT_GT(files, 0U);
  for (const auto& o : offenders) ADD_FAILURE() << o;
}
