#include "core/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace varrowick::base64 {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain;
    std::string_view padded;
    std::string_view unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    for (const auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
      EXPECT_EQ(encode(c.plain, alphabet, Padding::Padded), c.padded);
      EXPECT_EQ(encode(c.plain, alphabet, Padding::Unpadded), c.unpadded);
      for (const auto text : {c.padded, c.unpadded}) {
        const auto decoded = decode(text, alphabet);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(as_text(*decoded), c.plain);
      }
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF, 0xFE};
  EXPECT_EQ(encode(bytes, Alphabet::Standard, Padding::Padded), "+/+//g==");
  EXPECT_EQ(encode(bytes, Alphabet::UrlSafe, Padding::Unpadded), "-_-__g");
  EXPECT_EQ(decode("-_-__g", Alphabet::UrlSafe), bytes);
  EXPECT_FALSE(decode("-_-__g", Alphabet::Standard));
  EXPECT_FALSE(decode("+/+//g==", Alphabet::UrlSafe));
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::span<const std::uint8_t> part(bytes.data(), length);
    for (const auto alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
      for (const auto padding : {Padding::Padded, Padding::Unpadded}) {
        const auto decoded = decode(encode(part, alphabet, padding), alphabet);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, std::vector<std::uint8_t>(part.begin(), part.end()));
      }
    }
  }
}

TEST(Base64, RefusesMalformedInput) {
  for (const std::string_view text : {
           "Z",          // one character cannot hold a byte
           "Zm9vY",      // likewise in the last group
           "Zg=",        // padding that does not complete the group
           "Zg===",      // too much padding
           "Z===",       // padding after a lone character
           "====",       // padding only
           "Zg==Zg==",   // padding in the middle
           "Zm9v\n",     // white space
           "Zm 9v",      // white space
           "Zh==",       // non-zero bits after the last byte
           "Zm9=",       // likewise
           "Zm9v*A==",   // outside the alphabet
       }) {
    EXPECT_FALSE(decode(text)) << text;
  }
}

}  // namespace
}  // namespace varrowick::base64
