/*
 * Turns bytes into base64 text and back by moving three bytes at a time through a 24-bit group of
 * four 6-bit values. Both decoders pick a lookup table built at compile time, strip the final
 * padding and share one strict loop; they differ in whether a length that is not a multiple of
 * four may pass. The loop reports a fault with its offset, which decode drops and decode_canonical
 * hands on for describe to put into words.
 */
#include "core/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace varrowick::base64 {

namespace {

constexpr std::string_view STANDARD_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t INVALID = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet: the entry for a character is its 6-bit value, 0 to 63, so INVALID (0xFF)
// cannot be mistaken for one.
constexpr DecodeTable make_decode_table(std::string_view chars) {
  DecodeTable table{};
  for (auto& entry : table) entry = INVALID;
  for (std::size_t i = 0; i < chars.size(); ++i)
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable STANDARD_TABLE = make_decode_table(STANDARD_CHARS);
constexpr DecodeTable URL_SAFE_TABLE = make_decode_table(URL_SAFE_CHARS);

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
  const std::string_view chars = alphabet == Alphabet::Standard ? STANDARD_CHARS : URL_SAFE_CHARS;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded output may
  // need fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(chars[(group >> 18) & 0x3F]);
    out.push_back(chars[(group >> 12) & 0x3F]);
    out.push_back(chars[(group >> 6) & 0x3F]);
    out.push_back(chars[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, placed at the top of the group with zeros below. The single byte
  // 0x41 gives 0x410000, whose first two sextets are both 16, so the text is "QQ" and then "==".
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(chars[(group >> 18) & 0x3F]);
  out.push_back(chars[(group >> 12) & 0x3F]);
  if (rest == 2) out.push_back(chars[(group >> 6) & 0x3F]);
  if (padding == Padding::Padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet, padding);
}

namespace {

using Decoded = tl::expected<std::vector<std::uint8_t>, DecodeFault>;

DecodeFault fault(DecodeFault::Kind kind, std::size_t offset, char character = '\0') {
  return DecodeFault{kind, offset, character};
}

// Decodes `text` with its padding already taken off; `text` is a prefix of
// the caller's input, so offsets are the caller's.
Decoded decode_unpadded(std::string_view text, const DecodeTable& table) {
  // A lone character in the last group cannot hold a whole byte.
  if (text.size() % 4 == 1) return tl::unexpected(fault(DecodeFault::Kind::Length, text.size()));

  std::vector<std::uint8_t> out;
  // A partial last group adds one or two bytes to those of the whole groups, hence the 2.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The cast keeps bytes from 0x80 up inside the table where char is signed; a negative index
    // would read before it.
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == INVALID) {
      // Valid padding is already gone, so a "=" met here stands in the wrong place, as in "Q=Q="
      // at offset 1.
      return tl::unexpected(c == '=' ? fault(DecodeFault::Kind::Padding, i)
                                     : fault(DecodeFault::Kind::Character, i, c));
    }
    group = (group << 6) | value;
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  // Wraps around for an empty text, but is then not used, since filled stays 0.
  const std::size_t last = text.size() - 1;
  // Two characters hold 12 bits: one byte and four spare bits, which must be zero. "QQ" gives
  // 0x410 and the byte 0x41; "QR" gives 0x411 and is refused, or two texts would decode to the
  // same byte.
  if (filled == 2) {
    if ((group & 0x0F) != 0) return tl::unexpected(fault(DecodeFault::Kind::TrailingBits, last));
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (filled == 3) {
    // Three characters hold 18 bits: two bytes and two spare bits. "QUI" gives 0x10508, from which
    // the shifts by 10 and 2 take 0x41 and 0x42.
    if ((group & 0x03) != 0) return tl::unexpected(fault(DecodeFault::Kind::TrailingBits, last));
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

// Takes off the padding of a text of whole groups: one or two "=".
std::string_view without_padding(std::string_view text) {
  // Takes off at most two, so a third "=" stays and is reported as misplaced. A text of another
  // length is left whole, which makes a "=" in it a fault: "QQ" and "QQ==" decode, "QQ=" does not.
  if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
    text.remove_suffix(text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1);
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet) {
  const DecodeTable& table = alphabet == Alphabet::Standard ? STANDARD_TABLE : URL_SAFE_TABLE;
  // Padding, when present, completes the last group to four characters.
  auto decoded = decode_unpadded(without_padding(text), table);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

tl::expected<std::vector<std::uint8_t>, DecodeFault> decode_canonical(std::string_view text, Alphabet alphabet) {
  const DecodeTable& table = alphabet == Alphabet::Standard ? STANDARD_TABLE : URL_SAFE_TABLE;
  // The scan passes over "=", so "QQ=" is reported by its length, 3, and not as misplaced padding.
  if (text.size() % 4 != 0) {
    // A foreign character (a "data:" head, white space) says more than the length.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (table[static_cast<unsigned char>(text[i])] == INVALID && text[i] != '=') {
        return tl::unexpected(fault(DecodeFault::Kind::Character, i, text[i]));
      }
    }
    return tl::unexpected(fault(DecodeFault::Kind::Length, text.size()));
  }
  return decode_unpadded(without_padding(text), table);
}

std::string describe(const DecodeFault& fault) {
  switch (fault.kind) {
    case DecodeFault::Kind::Character: {
      const auto byte = static_cast<unsigned char>(fault.character);
      // Only visible ASCII is printed as itself; a space, a control character or a byte of a
      // multi-byte character is shown in hex.
      if (byte > 0x20 && byte < 0x7F) {
        return fmt::format("invalid character '{}' at offset {}", fault.character, fault.offset);
      }
      return fmt::format("invalid byte 0x{:02X} at offset {}", byte, fault.offset);
    }
    case DecodeFault::Kind::Length:
      return fmt::format("invalid length {}: padded base64 is a multiple of 4 characters", fault.offset);
    case DecodeFault::Kind::Padding:
      return fmt::format("misplaced padding at offset {}", fault.offset);
    case DecodeFault::Kind::TrailingBits:
      return fmt::format("non-zero trailing bits in the last character at offset {}", fault.offset);
  }
  return "invalid base64";
}

}  // namespace varrowick::base64
