#pragma once
// Thumbnails as JPEG data URLs ("data:image/jpeg;base64,..."), for offers,
// file cards, staged files and favorites. Pictures (jpg, jpeg, png, gif,
// webp, bmp) are decoded here with Qt's readers, the format taken from the
// extension alone (the content is never sniffed) and the decoded pixels
// bounded by THUMBNAIL_DECODE_LIMIT_MIB; documents and videos go to the
// desktop's external thumbnailers (desktop/platform/xdg_thumbnailers.hpp),
// whose picture is then scaled and encoded the same way.
//
// The bound fits both sides into `max_size` pixels keeping the aspect ratio,
// enlarging small pictures too; alpha is dropped (not blended over a
// background); the JPEG is baseline at quality 75.
//
// Blocking and thread-safe; the callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class QImageReader;

namespace varrowick::desktop {

inline constexpr int THUMBNAIL_DECODE_LIMIT_MIB = 512;
inline constexpr int THUMBNAIL_JPEG_QUALITY = 75;

// Width and height fitted into max_size x max_size (each at least 1).
struct ThumbnailSize {
  int width = 1;
  int height = 1;
};
[[nodiscard]] ThumbnailSize fit_thumbnail(int width, int height, std::uint32_t max_size);

// Sets `reader` up to read the picture at `path` as pictures are read here:
// the format its extension names (never sniffed from the content) and the
// decoded pixels bounded by THUMBNAIL_DECODE_LIMIT_MIB. False when the
// extension names no picture of the in-process list.
bool prepare_picture_reader(QImageReader& reader, const std::filesystem::path& path);

// None for a picture that cannot be decoded as its extension says, is over
// the decoding limit, or cannot be encoded.
[[nodiscard]] std::optional<std::string> encode_image_thumbnail(const std::filesystem::path& path,
                                                                std::uint32_t max_size);

// Pictures in process, the external list through the thumbnailers; none
// for anything else.
[[nodiscard]] std::optional<std::string> generate_thumbnail_base64(const std::filesystem::path& path,
                                                                   std::uint32_t max_size);

}  // namespace varrowick::desktop
