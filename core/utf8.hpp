#pragma once
// Small UTF-8 helpers for text that comes from files or peers as raw bytes.
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace varrowick::utf8 {

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`,
// or 0 when `text` is empty or does not start with one. Overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
[[nodiscard]] std::size_t sequence_length(std::string_view text);

// The code point of the well-formed sequence of `length` bytes (as
// `sequence_length` measured it) at the start of `text`.
[[nodiscard]] char32_t decode(std::string_view text, std::size_t length);

// Whether `c` is an invisible format character (Unicode general category
// Cf): the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) and marks (U+200E, U+200F, U+061C) that make
// "photo<U+202E>gpj.exe" read as a picture, the zero-width characters and
// joiners (U+200B-U+200D, U+2060-U+2064), the byte-order mark, the soft
// hyphen, the Arabic and Syriac number signs, the interlinear annotation
// marks, the shorthand and musical format controls and the tag characters.
[[nodiscard]] bool is_format_character(char32_t c);

// `bytes` as UTF-8 text: each ill-formed part (the longest prefix of a
// sequence that could have been valid, or one stray byte) becomes U+FFFD.
[[nodiscard]] std::string lossy(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a multi-byte sequence: `text` itself when it is short enough.
[[nodiscard]] std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);
// The same in place; true when `text` was cut.
bool cut_in_place(std::string& text, std::size_t max_bytes);

// `text` in double quotes for a log line or an error text: quotes,
// backslashes, control characters (C0, DEL, C1), invisible format
// characters and ill-formed bytes escaped,
// so that text from a peer or a file cannot forge or break a log line.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// `debug_quoted` of at most the first `max_bytes` bytes of `text` (cut at a
// character boundary); a text that was cut is followed by "..." and its
// whole length: "\"abc\"... (5000 bytes)". For names a peer may make long.
[[nodiscard]] std::string debug_quoted_prefix(std::string_view text, std::size_t max_bytes);

// The same escaping without the surrounding quotes.
[[nodiscard]] std::string escape_debug(std::string_view text);

}  // namespace varrowick::utf8
