#pragma once
// What a link preview shows of a web page: its title, description, picture
// address and site name, read from the start of the page's text. Plain code
// over text, no network and no Qt; thread-safe.
//
// Only the head is searched: the first HEAD_BYTES bytes of the page, cut
// back to the start of a character when that point falls inside one, so
// every position found lies in the head. Tag and attribute names, keys and
// "content=" match without regard to the case of ASCII letters. A title or
// meta value is decoded with `decode_entities` and trimmed of white space;
// an empty value counts as none. Picture addresses are returned as the page
// writes them (relative ones are not resolved).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varrowick::desktop::link_preview {

inline constexpr std::size_t HEAD_BYTES = 32'768;

struct PageMeta {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  std::optional<std::string> site_name;
};

// The head of `page`: at most HEAD_BYTES bytes, ending at a character
// boundary of the UTF-8 text.
[[nodiscard]] std::string_view page_head(std::string_view page);

// title: og:title, else the title element, else twitter:title;
// description: og:description, twitter:description, description;
// image_url: og:image, else twitter:image; site_name: og:site_name.
[[nodiscard]] PageMeta extract_meta(std::string_view page);

// The value of the first meta tag of `head` that names `key` (property= or
// name= with the key in double or single quotes) and has a quoted content
// attribute that is not empty after decoding and trimming; a tag whose
// content is unquoted, unclosed or empty is passed over for the next one.
// Only a "content=" that starts an attribute counts (not data-content=).
// A tag runs from "<meta" to the first ">" after it.
[[nodiscard]] std::optional<std::string> find_meta_content(std::string_view head, std::string_view key);

// Character references replaced: "lt", "gt", "amp", "quot", "apos", "nbsp"
// (an ordinary space) and numeric references ("#65", "#x42", "#X42", one
// optional "+" before the digits) that name a Unicode scalar value. A name
// is at most 9 characters before its ";"; anything else is copied as it
// stands, and when no ";" comes within 10 characters after an "&", those 10
// are copied too (an "&" among them starts nothing).
[[nodiscard]] std::string decode_entities(std::string_view text);

// `text` with its ASCII letters in lower case.
[[nodiscard]] std::string lower_ascii(std::string_view text);

// `text` without Unicode white space at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace varrowick::desktop::link_preview
