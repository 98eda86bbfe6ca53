#pragma once
// Peer-supplied text on its way into a log line. Device names, nicknames,
// ids, claimed fingerprints and error texts that quote peer bytes can hold
// anything; written raw, a line feed forges a log line of its own and escape
// sequences drive the terminal that shows the console log. `log::escape`
// makes such text inert and unambiguous, with the same escapes as
// `utf8::debug_quoted` but without the quotes: backslash, quotation mark,
// \n \r \t \0, other C0 controls, DEL, C1 controls and invisible format
// characters (bidirectional controls among them) as \u{NN}, and bytes
// that are not well-formed UTF-8 as \xNN, one per byte. Everything else,
// printable non-ASCII text included, passes unchanged.
// Pure, callable from any thread.

#include <string>
#include <string_view>

namespace varrowick::log {

[[nodiscard]] std::string escape(std::string_view text);

}  // namespace varrowick::log
