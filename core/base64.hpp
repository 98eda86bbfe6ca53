#pragma once
// Base64 (RFC 4648) in the standard alphabet (section 4) and the URL-safe
// alphabet (section 5). The encoder writes padding on request; the decoder
// takes its input with the padding or without it, since both forms occur:
// stored values carry it, links leave it out. Decoding is strict otherwise:
// a character outside the alphabet, white space included, a misplaced "=" or
// non-zero bits left over in the last character refuse the whole input.
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace varrowick::base64
