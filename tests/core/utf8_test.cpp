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
      {"\xC2\x85next", R"("\u{85}next")"},                  // C1 NEXT LINE
      {"\xFF\xC3", R"("\xff\xc3")"},                        // ill-formed bytes
      {"photo\u202Egpj.exe", R"("photo\u{202e}gpj.exe")"},  // shown as written, not as it would read
      {"a\u200Bb\uFEFF", R"("a\u{200b}b\u{feff}")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(CutAtBoundary, KeepsWholeCharactersWithinTheCap) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string kept;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\u20AC", 3, "a"},  // the euro sign's three bytes do not fit
      {"a\u20AC", 4, "a\u20AC"},
      {"\u20AC\u20AC", 5, "\u20AC"},
      {"\U0001F4F1x", 3, ""},  // a four-byte character cut at its first byte
      {"\U0001F4F1x", 4, "\U0001F4F1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::cut_at_boundary(c.text, c.max_bytes), c.kept) << c.text << " " << c.max_bytes;
    std::string in_place = c.text;
    EXPECT_EQ(utf8::cut_in_place(in_place, c.max_bytes), c.kept != c.text);
    EXPECT_EQ(in_place, c.kept);
  }
}

}  // namespace
}  // namespace varrowick
