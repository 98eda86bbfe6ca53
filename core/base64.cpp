#include "core/base64.hpp"

#include <array>

namespace varrowick::base64 {

namespace {

constexpr std::string_view STANDARD_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t INVALID = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view chars) {
  DecodeTable table{};
  for (auto& entry : table) entry = INVALID;
  for (std::size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable STANDARD_TABLE = make_decode_table(STANDARD_CHARS);
constexpr DecodeTable URL_SAFE_TABLE = make_decode_table(URL_SAFE_CHARS);

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
  const std::string_view chars = alphabet == Alphabet::Standard ? STANDARD_CHARS : URL_SAFE_CHARS;
  std::string out;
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

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet) {
  const DecodeTable& table = alphabet == Alphabet::Standard ? STANDARD_TABLE : URL_SAFE_TABLE;

  // Padding, when present, completes the last group to four characters.
  if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
    text.remove_suffix(text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1);
  }
  // A lone character in the last group cannot hold a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (const char c : text) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == INVALID) return std::nullopt;
    group = (group << 6) | value;
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  if (filled == 2) {
    if ((group & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (filled == 3) {
    if ((group & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace varrowick::base64
