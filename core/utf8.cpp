/*
 * Checks, cuts, repairs and escapes byte strings that may or may not be valid UTF-8. One scanner
 * decides what counts as a well-formed sequence, and the repair and escaping loops step through
 * the text by the lengths it reports. Cutting looks only at continuation bits and does not
 * validate. The quoting functions are built on the escaping one, the prefix form after a cut.
 */
#include "core/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace varrowick::utf8 {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the sequence at the start of `text`, or 0; `prefix` is set
// to the number of bytes that began a sequence before it broke (at least 1).
std::size_t scan(std::string_view text, std::size_t& prefix) {
  // The first byte is read unchecked, so callers must pass non-empty text. Starting at 1 ensures
  // that a loop skipping `prefix` bytes moves forward.
  prefix = 1;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte, where some lead bytes allow a narrower range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // A continuation byte without a lead (0x80 to 0xBF), or a byte that can never start a sequence
    // (0xC0, 0xC1, 0xF5 and up).
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Text that ends early keeps the prefix counted so far: E2 82 at the end gives 0 with a prefix
    // of 2, so lossy writes one replacement for both bytes.
    if (i >= text.size()) return 0;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < low || c > high) return 0;
    // From the third byte on, the full continuation range holds again.
    low = 0x80;
    high = 0xBF;
    prefix = i + 1;
  }
  return length;
}

}  // namespace

std::size_t sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t prefix = 0;
  return scan(text, prefix);
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off over continuation bytes (10xxxxxx) to the start of the cut
  // character; the bytes before it end on a boundary.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end);
}

bool cut_in_place(std::string& text, std::size_t max_bytes) {
  const std::size_t kept = cut_at_boundary(text, max_bytes).size();
  if (kept == text.size()) return false;
  text.resize(kept);
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one stray byte grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t prefix = 0;
    const std::size_t length = scan(bytes, prefix);
    if (length > 0) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      out.append(REPLACEMENT);
      bytes.remove_prefix(prefix);
    }
  }
  return out;
}

// Does no checks of its own, so the length must be a non-zero result of sequence_length for this
// text. E2 82 AC with length 3 starts as 0x2, becomes 0x82, then 0x20AC.
char32_t decode(std::string_view text, std::size_t length) {
  // Indexed by sequence length; each mask keeps the payload bits of that lead byte.
  static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = static_cast<unsigned char>(text[0]) & LEAD_BITS[length];
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3FU);
  return point;
}

bool is_format_character(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range FORMAT[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& range : FORMAT) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    const auto lead = static_cast<unsigned char>(text.front());
    if (length == 1) {
      switch (lead) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\0':
          out.append("\\0");
          break;
        default:
          if (lead < 0x20 || lead == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", lead);
          } else {
            out.push_back(static_cast<char>(lead));
          }
      }
    } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte is already the code
      // point.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[1]));  // C1 control
    } else if (const char32_t c = decode(text, length); is_format_character(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));  // invisible: a bidi override, ...
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string debug_quoted(std::string_view text) { return '"' + escape_debug(text) + '"'; }

// The limit counts bytes before escaping, so the quoted result can be longer than max_bytes.
std::string debug_quoted_prefix(std::string_view text, std::size_t max_bytes) {
  const std::string_view shown = cut_at_boundary(text, max_bytes);
  if (shown.size() == text.size()) return debug_quoted(text);
  return debug_quoted(shown) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace varrowick::utf8
