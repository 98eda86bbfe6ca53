#pragma once
// Peer-supplied text on its way into a log line. Device names, nicknames,
// ids, claimed fingerprints and error texts that quote peer bytes can hold
// anything; written raw, a line feed forges a log line of its own and escape
// sequences drive the terminal that shows the console log. `log::escape`
// makes such text inert and unambiguous:
//
//   \  -> \\            line feed, carriage return, tab -> \n, \r, \t
//   other C0 controls and DEL (U+0000-U+001F, U+007F) -> \xNN
//   C1 controls (U+0080-U+009F)                      -> \u0080 ... \u009f
//   bytes that are not well-formed UTF-8             -> \xNN, one per byte
//
// Everything else, printable non-ASCII text included, passes unchanged.
// Pure, callable from any thread.

#include <string>
#include <string_view>

namespace varrowick::log {

[[nodiscard]] std::string escape(std::string_view text);

}  // namespace varrowick::log
