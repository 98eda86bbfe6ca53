#pragma once
// The rule for file names taken from paths, for every name that is joined to
// a local folder: a pure function, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace varrowick {

// The last component of `path` ('/'-separated, trailing separators ignored)
// when it is a normal file name; none for an empty name, ".", "..", or a text
// holding NUL anywhere. Names from peers' payloads and from the front end go
// through this before they are joined to a local folder.
[[nodiscard]] std::optional<std::string> plain_file_name(std::string_view path);

}  // namespace varrowick
