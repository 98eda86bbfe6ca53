/*
 * Pulls a title, description, picture address and site name out of the start of an HTML page by
 * text search, without building a document tree. `extract_meta` shortens the page with `page_head`
 * and asks for keys in order of preference; `find_meta_content` walks the meta tags, `names_key`
 * and `quoted_content` test one tag, and `clean_value` decodes and trims what they find. A value
 * that is empty after cleaning counts as absent, so the next tag or key gets its turn. The values
 * in a `PageMeta` are copies and do not depend on the page text.
 */
#include "desktop/link_preview/page_meta.hpp"

#include <array>
#include <cstdint>

#include "core/utf8.hpp"

namespace varrowick::desktop::link_preview {

namespace {

constexpr std::size_t NOT_FOUND = std::string_view::npos;
// Characters read after an "&" while looking for the ";".
constexpr int REFERENCE_READ = 10;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first position at or after `from` where `needle` stands, comparing
// ASCII letters without regard to case.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.size() > hay.size()) return NOT_FOUND;
  for (std::size_t at = from; at + needle.size() <= hay.size(); ++at) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[at + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return at;
  }
  return NOT_FOUND;
}

// Bytes of the character at the start of `text`: its well-formed sequence,
// or one byte of an ill-formed one.
std::size_t char_length(std::string_view text) {
  // At least 1 even for a bad byte, so that a loop stepping by this length always advances.
  const std::size_t length = utf8::sequence_length(text);
  return length == 0 ? 1 : length;
}

// The code point of a well-formed sequence of `length` bytes.
char32_t code_point(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(sequence[i]); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      // For C3 A9, 0x03 << 6 is 0xC0, and 0x29 in the low bits makes it U+00E9.
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 | (char32_t{byte(2)} & 0x3F) << 6 |
             (byte(3) & 0x3F);
  }
}

// The caller must rule out surrogates and values above 0x10FFFF, as `resolve_reference` does.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode's White_Space property.
bool is_white_space(std::string_view sequence) {
  // An ill-formed byte, or a sequence with bytes left over, is not white space; `code_point` must
  // see exactly one well-formed character.
  if (utf8::sequence_length(sequence) != sequence.size()) return false;
  const char32_t cp = code_point(sequence);
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The replacement of a reference's name (between "&" and ";"), or none.
std::optional<std::string> resolve_reference(std::string_view name) {
  struct Named {
    std::string_view name;
    std::string_view text;
  };
  static constexpr std::array<Named, 6> NAMED{
      {{"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}};
  for (const Named& entry : NAMED) {
    // Case counts: "lt" is replaced, "LT" is left as written.
    if (name == entry.name) return std::string(entry.text);
  }
  if (name.empty() || name.front() != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  std::uint32_t radix = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    radix = 16;
    digits.remove_prefix(1);
  }
  // One plus sign is accepted, so "#+65" gives "A", as "#x41" does with 4 * 16 + 1 = 65.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (radix == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      digit = static_cast<std::uint32_t>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Tested after each digit, so `value` is below 2^32 before the next multiplication and a long
    // run of digits cannot wrap the 64-bit number.
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  // Surrogates and numbers past the last code point have no UTF-8 form; such a reference stays as
  // written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<char32_t>(value));
  return out;
}

// Decoded and trimmed; none when nothing is left.
std::optional<std::string> clean_value(std::string_view raw) {
  // Decoding goes first so that a blank written as a reference, such as "&#32;", is trimmed too.
  // The result is copied because the view points into this local string.
  std::string decoded = decode_entities(raw);
  const std::string_view trimmed = trim_white_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Looks for the attribute together with its quotes, for example property="og:image". The closing
// quote keeps "og:image" from matching "og:image:width"; the order of the attributes in the tag
// plays no part.
bool names_key(std::string_view tag, std::string_view key) {
  for (const std::string_view attribute : {std::string_view("property="), std::string_view("name=")}) {
    for (const char quote : {'"', '\''}) {
      std::string needle(attribute);
      needle += quote;
      needle += key;
      needle += quote;
      if (find_nocase(tag, needle) != NOT_FOUND) return true;
    }
  }
  return false;
}

// The raw text of the tag's content attribute when it is quoted and closed.
std::optional<std::string_view> quoted_content(std::string_view tag) {
  constexpr std::string_view ATTRIBUTE = "content=";
  std::size_t at = find_nocase(tag, ATTRIBUTE);
  while (at != NOT_FOUND) {
    const char before = at == 0 ? '<' : tag[at - 1];
    // The name must start an attribute: in data-content="x" the byte before it is a hyphen, and
    // the search goes on behind it.
    if (before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '<') break;
    at = find_nocase(tag, ATTRIBUTE, at + ATTRIBUTE.size());
  }
  if (at == NOT_FOUND) return std::nullopt;
  const std::size_t open = at + ATTRIBUTE.size();
  if (open >= tag.size() || (tag[open] != '"' && tag[open] != '\'')) return std::nullopt;
  // Only the same kind of quote closes the value, so an apostrophe inside double quotes is kept.
  // An empty value comes back as an empty view, which `clean_value` drops.
  const std::size_t close = tag.find(tag[open], open + 1);
  if (close == NOT_FOUND) return std::nullopt;
  return tag.substr(open + 1, close - open - 1);
}

std::optional<std::string> title_element(std::string_view head) {
  const std::size_t open = find_nocase(head, "<title");
  if (open == NOT_FOUND) return std::nullopt;
  const std::size_t start = head.find('>', open);
  if (start == NOT_FOUND) return std::nullopt;
  const std::size_t end = find_nocase(head, "</title", start + 1);
  if (end == NOT_FOUND) return std::nullopt;
  return clean_value(head.substr(start + 1, end - start - 1));
}

// The order of `keys` decides, not the order of the tags in the page.
std::optional<std::string> first_meta(std::string_view head, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (auto value = find_meta_content(head, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

// Changes A to Z only; the bytes of longer UTF-8 characters stay as they are, and so does the
// length.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view page_head(std::string_view page) {
  if (page.size() <= HEAD_BYTES) return page;
  std::size_t end = HEAD_BYTES;
  // Back to the first byte of the character that the cut falls in.
  while (end > 0 && (static_cast<std::uint8_t>(page[end]) & 0xC0) == 0x80) --end;
  return page.substr(0, end);
}

PageMeta extract_meta(std::string_view page) {
  const std::string_view head = page_head(page);
  PageMeta meta;
  meta.title = find_meta_content(head, "og:title");
  if (!meta.title) meta.title = title_element(head);
  if (!meta.title) meta.title = find_meta_content(head, "twitter:title");
  meta.description = first_meta(head, {"og:description", "twitter:description", "description"});
  meta.image_url = first_meta(head, {"og:image", "twitter:image"});
  meta.site_name = find_meta_content(head, "og:site_name");
  return meta;
}

std::optional<std::string> find_meta_content(std::string_view head, std::string_view key) {
  std::size_t from = 0;
  while (true) {
    const std::size_t start = find_nocase(head, "<meta", from);
    if (start == NOT_FOUND) return std::nullopt;
    const std::size_t end = head.find('>', start);
    if (end == NOT_FOUND) return std::nullopt;
    // Set before the tests, so that each `continue` goes on behind this tag and the loop comes to
    // an end.
    from = end + 1;
    const std::string_view tag = head.substr(start, end - start + 1);
    if (!names_key(tag, key)) continue;
    const auto raw = quoted_content(tag);
    if (!raw) continue;
    if (auto value = clean_value(*raw)) return value;
  }
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '&') {
      out.push_back(text[at]);
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    int read = 0;
    bool closed = false;
    // Characters are counted, not bytes, and at most nine may stand before the ";". "&#x10FFFF;"
    // has eight.
    while (read < REFERENCE_READ && end < text.size()) {
      if (text[end] == ';') {
        closed = true;
        break;
      }
      end += char_length(text.substr(end));
      ++read;
    }
    if (!closed) {
      // Ten characters without a ";", or the end of the text: all as written.
      out.append(text.substr(at, end - at));
      at = end;
      continue;
    }
    // The replacement is not read again: "&amp;lt;" becomes "&lt;" and not "<".
    if (auto replacement = resolve_reference(text.substr(at + 1, end - at - 1))) {
      out += *replacement;
    } else {
      out.append(text.substr(at, end + 1 - at));
    }
    at = end + 1;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = char_length(text);
    if (!is_white_space(text.substr(0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Goes back over at most three continuation bytes to the start of the last character, so that
    // E3 80 80 (U+3000) is tested and removed as a whole. An ill-formed tail fails
    // `is_white_space` and ends the trimming.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(text.substr(start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace varrowick::desktop::link_preview
