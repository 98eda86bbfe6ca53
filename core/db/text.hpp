#pragma once
// UTF-8 helpers for texts the database stores and shows. Texts read from
// SQLite are not guaranteed to be valid UTF-8, so none of these relies on it.

#include <cstddef>
#include <string>
#include <string_view>

namespace varrowick::db {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The first `count` characters (code points) of `text`, never splitting one.
[[nodiscard]] std::string utf8_prefix(std::string_view text, std::size_t count);

// `text` with the full Unicode lower-case mapping (language-independent,
// final sigma included), for case-insensitive matching. Ill-formed UTF-8 is
// passed through unchanged.
[[nodiscard]] std::string utf8_to_lower(std::string_view text);

// `text` without Unicode white space (the White_Space property) at either end.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace varrowick::db
