#include "core/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace varrowick {
namespace {

TEST(DebugQuoted, EscapesWhatCouldForgeALogLine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"Study Mac", R"("Study Mac")"},
      {"Zoë's 📱", "\"Zoë's 📱\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nforged: Discovered", R"("line\nforged: Discovered")"},
      {std::string("\r\t\0", 3), R"("\r\t\0")"},
      {"\x1b[2J\x7f", R"("\u{1b}[2J\u{7f}")"},
      {"\xC2\x85next", R"("\u{85}next")"},  // C1 NEXT LINE
      {"\xFF\xC3", R"("\xff\xc3")"},        // ill-formed bytes
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace varrowick
