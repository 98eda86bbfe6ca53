#pragma once
// Base64 (RFC 4648) in the standard alphabet (section 4) and the URL-safe
// alphabet (section 5). The encoder writes padding on request.
//
// Two decoders, both strict about the alphabet (white space included), a
// misplaced "=" and non-zero bits left over in the last character:
//   decode            takes its input with the padding or without it, since
//                     both forms occur: stored values carry it, links leave
//                     it out;
//   decode_canonical  takes only the one canonical text of the bytes: the
//                     length a multiple of four, "=" exactly where the last
//                     group needs it. For data a page or a peer sends, where
//                     two texts for the same bytes would be a smuggling road.
//                     Its fault says what is wrong and where.
// Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick::base64 {

enum class Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _
};

enum class Padding {
  Padded,    // "=" fills the last group to four characters
  Unpadded,  // no "=" is ever written
};

[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard,
                                 Padding padding = Padding::Padded);
[[nodiscard]] std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard,
                                 Padding padding = Padding::Padded);

// The bytes, or nothing when `text` is not base64 of the given alphabet.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text,
                                                              Alphabet alphabet = Alphabet::Standard);

// Why a text is not canonical base64.
struct DecodeFault {
  enum class Kind : std::uint8_t {
    Character,     // not of the alphabet (white space, a "data:" head)
    Length,        // not a multiple of four characters (padding missing), or a lone last character
    Padding,       // "=" where no padding belongs
    TrailingBits,  // the last character carries bits that no byte uses
  };
  Kind kind = Kind::Character;
  std::size_t offset = 0;  // of the offending character; the length for Kind::Length
  char character = '\0';   // for Kind::Character
};

// One English sentence for the fault, e.g. "invalid character ':' at offset 4".
[[nodiscard]] std::string describe(const DecodeFault& fault);

[[nodiscard]] tl::expected<std::vector<std::uint8_t>, DecodeFault> decode_canonical(
    std::string_view text, Alphabet alphabet = Alphabet::Standard);

}  // namespace varrowick::base64
