/*
 * Feeds log::escape a table of raw strings and compares each result exactly: controls, quotes,
 * backslashes and bytes that are not valid UTF-8 come out as visible escapes, while printable text
 * passes unchanged.
 */
#include "core/log_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace varrowick {
namespace {

TEST(LogTextTest, EscapesControlsAndIllFormedBytesOnly) {
  struct Case {
    // A std::string, not a char pointer, so that the input with a NUL inside keeps all 5 bytes.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Desk", "Desk"},
      {"", ""},
      {"a\nINFO forged line", "a\\nINFO forged line"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"\xc2\x85next", "\\u{85}next"},   // C1 NEL
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is printable
      {"Caf\xc3\xa9 \xe6\x9d\xb1", "Caf\xc3\xa9 \xe6\x9d\xb1"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},  // stray byte, truncated sequence
      {"\xc0\xaf", "\\xc0\\xaf"},        // overlong "/"
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varrowick
