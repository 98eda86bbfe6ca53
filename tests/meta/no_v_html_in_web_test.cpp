// The page shows every text it gets from peers (names, nicknames, message
// texts, payload fields) as text: no template of the front end renders
// markup from a value. The one exception is the legal-text view, which shows
// the HTML rendered from the texts built into the page, and nothing else.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
// Relative to desktop/web/src; its one use binds the HTML of a built-in text.
const fs::path LEGAL_VIEW = fs::path("views") / "settings" / "LegalTextView.vue";
constexpr std::string_view LEGAL_BINDING = "v-html=\"html\"";
}  // namespace

TEST(WebFrontEnd, NoTemplateRendersMarkupFromAValue) {
  const fs::path root = fs::path(VARROWICK_SOURCE_DIR) / "desktop" / "web" / "src";
  ASSERT_TRUE(fs::exists(root)) << root;
  std::vector<std::string> offenders;
  std::size_t files = 0;
  std::size_t legal_uses = 0;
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
      if (line.find("v-html") == std::string::npos) continue;
      if (fs::relative(entry.path(), root) == LEGAL_VIEW && line.find(LEGAL_BINDING) != std::string::npos) {
        ++legal_uses;
      } else {
        offenders.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  EXPECT_GT(files, 0U);
  EXPECT_LE(legal_uses, 1U) << "the legal-text view binds its HTML once";
  for (const auto& o : offenders) ADD_FAILURE() << o;
}
