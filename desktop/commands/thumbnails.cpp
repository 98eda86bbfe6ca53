#include "desktop/commands/thumbnails.hpp"

#include <algorithm>
#include <cmath>

#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>

#include "core/base64.hpp"
#include "desktop/commands/file_ops.hpp"
#include "desktop/commands/jpeg_writer.hpp"
#include "desktop/platform/xdg_thumbnailers.hpp"
#include "service/library/thumbnail_cache.hpp"

namespace varrowick::desktop {

namespace {

// The reader's format for the extension; empty when it is no picture of the
// in-process list.
QByteArray format_of(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (files::has_ext(text, {"jpg", "jpeg"})) return "jpeg";
  if (files::has_ext(text, {"png"})) return "png";
  if (files::has_ext(text, {"gif"})) return "gif";
  if (files::has_ext(text, {"webp"})) return "webp";
  if (files::has_ext(text, {"bmp"})) return "bmp";
  return {};
}

// 8-bit grey stays grey, every other form becomes 8-bit RGB; alpha is
// dropped, keeping the colour stored under it.
QImage jpeg_ready(QImage image) {
  switch (image.format()) {
    case QImage::Format_Grayscale8:
      return image;
    case QImage::Format_Grayscale16:
      return image.convertToFormat(QImage::Format_Grayscale8);
    default:
      break;
  }
  if (image.hasAlphaChannel()) {
    // Unpremultiplied first, so that transparent pixels keep their colour.
    image = image.convertToFormat(QImage::Format_ARGB32);
    image.reinterpretAsFormat(QImage::Format_RGB32);
  }
  return image.convertToFormat(QImage::Format_RGB888);
}

}  // namespace

ThumbnailSize fit_thumbnail(int width, int height, std::uint32_t max_size) {
  if (width <= 0 || height <= 0) return {};
  const double ratio = std::min(static_cast<double>(max_size) / width, static_cast<double>(max_size) / height);
  return {std::max(1, static_cast<int>(std::lround(width * ratio))),
          std::max(1, static_cast<int>(std::lround(height * ratio)))};
}

bool prepare_picture_reader(QImageReader& reader, const std::filesystem::path& path) {
  const QByteArray format = format_of(path);
  reader.setFileName(QString::fromStdString(path.string()));
  reader.setFormat(format);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  reader.setAllocationLimit(THUMBNAIL_DECODE_LIMIT_MIB);
  return !format.isEmpty();
}

std::optional<std::string> encode_image_thumbnail(const std::filesystem::path& path, std::uint32_t max_size) {
  QImageReader reader;
  if (!prepare_picture_reader(reader, path)) return std::nullopt;
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;

  // The alpha goes before scaling: a smooth scale works on premultiplied
  // pixels and would turn transparent colour black.
  image = jpeg_ready(std::move(image));
  const ThumbnailSize size = fit_thumbnail(image.width(), image.height(), max_size);
  image = image.scaled(size.width, size.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  image = jpeg_ready(std::move(image));

  const auto bytes = encode_baseline_jpeg(image, THUMBNAIL_JPEG_QUALITY);
  if (!bytes) return std::nullopt;
  return std::string(api::JPEG_DATA_URL_PREFIX) + base64::encode(std::string_view(*bytes));
}

std::optional<std::string> generate_thumbnail_base64(const std::filesystem::path& path, std::uint32_t max_size) {
  const std::string text = path.string();
  if (files::has_ext(text, {"jpg", "jpeg", "png", "gif", "webp", "bmp"})) return encode_image_thumbnail(path, max_size);
  if (files::has_ext(text, {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pages", "numbers", "key", "rtf",
                            "txt", "csv", "ai",   "psd", "svg",  "eps", "mp4",  "mov",   "avi",     "mkv", "webm"})) {
    return platform::external_thumbnail(path, max_size, [max_size](const std::filesystem::path& picture) {
      return encode_image_thumbnail(picture, max_size);
    });
  }
  return std::nullopt;
}

}  // namespace varrowick::desktop
