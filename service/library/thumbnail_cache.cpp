// The thumbnail cache of the library (see service/library/thumbnail_cache.hpp).

#include "service/library/thumbnail_cache.hpp"

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "service/library/library.hpp"
#include "service/library/records.hpp"

namespace varrowick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CACHE_DIR = "thumbnail_cache";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("varrowick_service::library");
  return instance;
}

}  // namespace

namespace api {

std::optional<std::vector<std::uint8_t>> decode_jpeg_data_url(std::string_view data_url) {
  if (!data_url.starts_with(JPEG_DATA_URL_PREFIX)) return std::nullopt;
  const std::string_view encoded = data_url.substr(JPEG_DATA_URL_PREFIX.size());
  // Canonical padded Base64 comes in groups of four characters of three bytes.
  constexpr std::size_t max_encoded = (THUMBNAIL_CACHE_MAX_BYTES + 2) / 3 * 4;
  if (encoded.size() % 4 != 0 || encoded.size() > max_encoded) return std::nullopt;
  auto bytes = base64::decode(encoded, base64::Alphabet::Standard);
  if (!bytes || bytes->size() > THUMBNAIL_CACHE_MAX_BYTES) return std::nullopt;
  return bytes;
}

}  // namespace api

fs::path Library::thumbnail_cache_dir() const {
  fs::path dir = parts_.data_dir / CACHE_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::optional<std::string> Library::save_thumbnail_to_cache(std::string_view data_url) const {
  const auto bytes = api::decode_jpeg_data_url(data_url);
  if (!bytes) return std::nullopt;
  std::string file_name = "thumb_" + Uuid::new_v4().to_simple() + ".jpg";
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = write_file_atomically(thumbnail_cache_dir() / file_name, content); !written) {
    logger()->warn("Thumbnail cache write failed: {}", written.error().display());
    return std::nullopt;
  }
  return file_name;
}

std::optional<fs::path> Library::thumbnail_cache_path(std::string_view file_name) const {
  auto plain = api::plain_file_name(file_name);
  if (!plain) return std::nullopt;
  return thumbnail_cache_dir() / *plain;
}

}  // namespace varrowick
