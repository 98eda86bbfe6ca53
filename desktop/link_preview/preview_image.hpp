#pragma once
// A preview's picture made safe to hand to the page: decoded from the
// fetched bytes with Qt's reader for the one format the response's type
// names (the content is never sniffed), under the thumbnails' allocation
// limit, scaled down to fit `max_side` pixels per side keeping the aspect
// ratio (small pictures stay as they are) and encoded anew as a data URL:
// baseline JPEG at the thumbnails' quality for an opaque picture, PNG for
// one with an alpha channel. Blocking and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace varrowick::desktop::link_preview {

// The reader's format ("jpeg", "png", "gif", "webp", "bmp") for a
// Content-Type value such as "image/png; charset=binary", or none.
[[nodiscard]] std::optional<std::string> picture_format(std::string_view content_type);

// None when the bytes do not decode as `format` within the limit, or the
// encoder fails.
[[nodiscard]] std::optional<std::string> reencode_picture(std::string_view bytes, const std::string& format,
                                                          int max_side);

}  // namespace varrowick::desktop::link_preview
