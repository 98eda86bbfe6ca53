/*
 * Checks, cuts, trims and lower-cases UTF-8 held in byte strings. Validation and trimming share
 * one strict decoder, `decode_at`, which gives none for an ill-formed sequence: validation fails
 * there, trimming stops there. Cutting a prefix only looks at which bytes start a character, so it
 * decodes nothing, and lower-casing is left to ICU.
 */
#include "core/db/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace varrowick::db {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};

// The well-formed code point that starts at `i`, or none.
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x80) return Decoded{c, 1};
  std::size_t extra = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    extra = 1, cp = c & 0x1fu, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    extra = 2, cp = c & 0x0fu, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    extra = 3, cp = c & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Keeps `bytes[i + k]` below in range: a lone 0xc3 as the last byte gives i + 1 == size, so it
  // decodes to none.
  if (i + extra >= bytes.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(bytes[i + k]);
    if (!is_continuation(cc)) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3fu);
  }
  // `min` rejects overlong forms: 0xc0 0x80 has the right bit pattern but decodes to 0, below
  // 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return Decoded{cp, extra + 1};
}

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto decoded = decode_at(bytes, i);
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  // A character starts at every byte that is not a continuation byte, so a
  // cut before the (count+1)-th start never splits one.
  std::size_t starts = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // For "aéb" and a count of 2 the starts are at 0, 1 and 3; at 3 two are already counted, so
    // the first 3 bytes are returned.
    if (starts == count) return std::string(text.substr(0, i));
    ++starts;
  }
  return std::string(text);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_at(text, begin);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    auto decoded = decode_at(text, start);
    // The code point must end exactly at `end`: in a space followed by a stray 0x80, the space
    // decodes with length 1 and leaves that byte over, so trimming stops.
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_to_lower(std::string_view text) {
  std::string lower;
  // ICU takes the length as a signed 32-bit integer, so a longer text is returned as it came,
  // before the cast below could change its size.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::string(text);
  lower.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lower);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale (""): no language-specific rules such as the Turkish
  // dotless i, the same mapping on every machine.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::string(text);
  return lower;
}

}  // namespace varrowick::db
