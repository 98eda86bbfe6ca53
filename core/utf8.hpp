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

// `bytes` as UTF-8 text: each ill-formed part (the longest prefix of a
// sequence that could have been valid, or one stray byte) becomes U+FFFD.
[[nodiscard]] std::string lossy(std::string_view bytes);

// `text` in double quotes for a log line or an error text: quotes,
// backslashes, control characters (C0, DEL, C1) and ill-formed bytes escaped,
// so that text from a peer or a file cannot forge or break a log line.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// The same escaping without the surrounding quotes.
[[nodiscard]] std::string escape_debug(std::string_view text);

}  // namespace varrowick::utf8
