/*
 * Turns the bytes fetched for a preview picture into a data URL. picture_format maps a content
 * type to the name of one Qt reader, and reencode_picture takes such a name, decodes with that
 * reader alone, shrinks the result if needed and encodes the pixels afresh. An empty optional
 * reports failure in both.
 */
#include "desktop/link_preview/preview_image.hpp"

#include <array>
#include <cstdint>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "core/base64.hpp"
#include "desktop/commands/jpeg_writer.hpp"
#include "desktop/commands/thumbnails.hpp"
#include "desktop/link_preview/page_meta.hpp"
#include "service/library/thumbnail_cache.hpp"

namespace varrowick::desktop::link_preview {

namespace {

constexpr std::string_view PNG_DATA_URL_PREFIX = "data:image/png;base64,";

}  // namespace

std::optional<std::string> picture_format(std::string_view content_type) {
  struct Type {
    std::string_view mime;
    std::string_view format;
  };
  static constexpr std::array<Type, 5> TYPES{{{"image/jpeg", "jpeg"},
                                              {"image/png", "png"},
                                              {"image/gif", "gif"},
                                              {"image/webp", "webp"},
                                              {"image/bmp", "bmp"}}};
  // The cut at the first ";" drops parameters; without one, find gives npos and the whole value is
  // kept. "Image/PNG ; q=1" becomes "image/png".
  const std::string mime = lower_ascii(trim_white_space(content_type.substr(0, content_type.find(';'))));
  for (const Type& type : TYPES) {
    if (mime == type.mime) return std::string(type.format);
  }
  return std::nullopt;
}

std::optional<std::string> reencode_picture(std::string_view bytes, const std::string& format, int max_side) {
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer input(&data);
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input, QByteArray::fromStdString(format));
  // With both switches off Qt neither tries other formats when the named one fails nor lets the
  // content overrule the name.
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  // A static setting in Qt, in MiB: it holds for every QImageReader in the process, not just this
  // one.
  reader.setAllocationLimit(THUMBNAIL_DECODE_LIMIT_MIB);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;

  if (image.width() > max_side || image.height() > max_side) {
    // Both target sides are computed here, so scaled() is told to ignore the ratio and hit them
    // exactly.
    const ThumbnailSize size = fit_thumbnail(image.width(), image.height(), static_cast<std::uint32_t>(max_side));
    image = image.scaled(size.width, size.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // Decided by the pixel format, not the pixels: a fully opaque picture stored with an alpha
  // channel still becomes PNG.
  if (!image.hasAlphaChannel()) {
    const auto jpeg = encode_baseline_jpeg(image.convertToFormat(QImage::Format_RGB888), THUMBNAIL_JPEG_QUALITY);
    if (!jpeg) return std::nullopt;
    return std::string(api::JPEG_DATA_URL_PREFIX) + base64::encode(std::string_view(*jpeg));
  }
  QByteArray png;
  QBuffer output(&png);
  output.open(QIODevice::WriteOnly);
  QImageWriter writer(&output, "png");
  if (!writer.write(image)) return std::nullopt;
  return std::string(PNG_DATA_URL_PREFIX) + base64::encode(std::string_view(png.constData(), png.size()));
}

}  // namespace varrowick::desktop::link_preview
