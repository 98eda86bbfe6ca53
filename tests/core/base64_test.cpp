/*
 * Checks base64 in both directions for the standard and URL-safe alphabets. Fixed vectors pin the
 * encoder's text, and round trips then feed its output back to the decoder. Two decoders are held
 * to different rules: decode takes padded and unpadded text, while decode_canonical takes only the
 * padded form and returns a fault with a kind, which describe turns into a message. Both refuse
 * stray characters, misplaced padding and non-zero leftover bits.
 */
#include "core/base64.hpp"

#include <optional>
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
  // For example, "f" is 01100110: the first six bits give 25, Z, and the last two, filled up with
  // zeros, give 32, g. Two = signs complete the group of four.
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
    // None of the vectors contains + or /, so the same text is expected from both alphabets.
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
  // The first three bytes split into 62, 63, 62, 63, the two values on which the alphabets differ.
  // The last byte gives 63 and then 32, g, which they share.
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
  // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they pass
  // through all three sizes of the last group: full, one byte and two bytes.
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

// In "Zh==" the h is 33, binary 100001, and only its top two bits belong to the byte. Dropping the
// other four would give "f", just like "Zg==", so two texts would stand for one value.
TEST(Base64, RefusesMalformedInput) {
  for (const std::string_view text : {
           "Z",         // one character cannot hold a byte
           "Zm9vY",     // likewise in the last group
           "Zg=",       // padding that does not complete the group
           "Zg===",     // too much padding
           "Z===",      // padding after a lone character
           "====",      // padding only
           "Zg==Zg==",  // padding in the middle
           "Zm9v\n",    // white space
           "Zm 9v",     // white space
           "Zh==",      // non-zero bits after the last byte
           "Zm9=",      // likewise
           "Zm9v*A==",  // outside the alphabet
       }) {
    EXPECT_FALSE(decode(text)) << text;
  }
}

// The canonical decoder takes exactly the text the padded encoder writes,
// and says why it refuses anything else.
TEST(Base64, CanonicalDecoderTakesOnlyThePaddedEncodersText) {
  using Kind = DecodeFault::Kind;
  struct Case {
    std::string_view text;
    std::optional<std::string_view> plain;  // none: refused
    Kind kind = Kind::Character;
    std::string_view description = "";
  };
  // The rows also fix which fault wins. "Zg===" has 5 characters and is a Length fault despite its
  // padding, but "Zm9v\nZm9v" has 9 and is reported as a Character fault. "Z===" has a valid
  // length, so its padding is what gets named.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zg", std::nullopt, Kind::Length, "invalid length 2: padded base64 is a multiple of 4 characters"},
      {"Zm8", std::nullopt, Kind::Length},
      {"Zg=", std::nullopt, Kind::Length},
      {"Zg===", std::nullopt, Kind::Length},
      {"Z===", std::nullopt, Kind::Padding, "misplaced padding at offset 1"},
      {"====", std::nullopt, Kind::Padding},
      {"Zg==Zg==", std::nullopt, Kind::Padding, "misplaced padding at offset 2"},
      {"Zh==", std::nullopt, Kind::TrailingBits, "non-zero trailing bits in the last character at offset 1"},
      {"Zm9=", std::nullopt, Kind::TrailingBits},
      {"data:audio/webm;base64,Zm9v", std::nullopt, Kind::Character, "invalid character ':' at offset 4"},
      {"Zm9v\nZm9v", std::nullopt, Kind::Character, "invalid byte 0x0A at offset 4"},
      {"Zm\n9", std::nullopt, Kind::Character, "invalid byte 0x0A at offset 2"},
      {"Zm 9", std::nullopt, Kind::Character},
      {"-_-_", std::nullopt, Kind::Character, "invalid character '-' at offset 0"},
  };
  for (const auto& c : cases) {
    // No alphabet is passed, and the refusal of "-_-_" at offset 0 shows that the default is the
    // standard one.
    const auto decoded = decode_canonical(c.text);
    if (c.plain) {
      ASSERT_TRUE(decoded) << c.text << ": " << describe(decoded.error());
      EXPECT_EQ(as_text(*decoded), *c.plain);
      continue;
    }
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
    // Rows without a description still have their kind compared; only the wording goes unchecked.
    if (!c.description.empty()) {
      EXPECT_EQ(describe(decoded.error()), c.description) << c.text;
    }
  }
  // The URL-safe alphabet has its own canonical form.
  EXPECT_EQ(decode_canonical("-_-__g==", Alphabet::UrlSafe).value(),
            (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF, 0xFE}));
}

}  // namespace
}  // namespace varrowick::base64
