/*
 * Encodes bytes as padded base64 and decodes only the exact text the encoder would produce. Both
 * directions work on groups of three bytes and four symbols held in the low 24 bits of an integer.
 * The decoder goes through the text group by group, allows padding in the last one alone, and
 * returns at the first fault with a message instead of partial bytes.
 */
#include "core/db/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace varrowick::db {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the symbol values 0 to 63, so one comparison finds a foreign character.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The missing bytes count as zero bits: 0x41 alone becomes 0x410000, two symbols of value 16,
  // written "QQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Guarantees four readable symbols in each group below. An empty text passes and decodes to no
  // bytes.
  if (text.size() % 4 != 0) return tl::unexpected(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      // The third symbol counts as padding only when the fourth is "=" too; in "QQ=A" padding
      // stays 0 and the "=" is refused at offset 2.
      if (text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t offset = group + k;
      // Padded places leave their bits in v at zero, so the check after the loop sees only bits
      // that real symbols brought.
      if (k >= 4 - padding) continue;
      const std::uint8_t sextet = kDecode[static_cast<unsigned char>(text[offset])];
      if (sextet == kInvalid) {
        return tl::unexpected(fmt::format("invalid symbol {} at offset {}",
                                          static_cast<unsigned>(static_cast<unsigned char>(text[offset])), offset));
      }
      // The first symbol goes to bits 18 to 23, the fourth to bits 0 to 5.
      v |= std::uint32_t{sextet} << (18 - 6 * k);
    }
    // Padding (or a stray "=") anywhere but the end of the text was caught as
    // an invalid symbol above. Non-zero bits below the last byte mean the
    // text is not the canonical encoding of any byte string.
    if ((padding == 1 && (v & 0xff) != 0) || (padding == 2 && (v & 0xffff) != 0)) {
      // Points at the last symbol before the padding. "QR==" gives v = 0x411000, whose low 16 bits
      // are not zero, so offset 0 + 3 - 2 = 1 is reported.
      return tl::unexpected(fmt::format("invalid last symbol at offset {}", group + 3 - padding));
    }
    // A group yields three bytes less its padding, taken from the top of v.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace varrowick::db
