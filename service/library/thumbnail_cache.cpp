// The thumbnail cache of the library (see service/library/thumbnail_cache.hpp).

#include "service/library/thumbnail_cache.hpp"

#include <algorithm>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/file_name.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/uuid.hpp"
#include "service/library/library.hpp"

namespace varrowick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CACHE_DIR = "thumbnail_cache";

std::shared_ptr<spdlog::logger> thumbnail_cache_logger() {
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
  // A length not divisible by four can't be canonical padded Base64, and the size cap refuses an
  // oversized text before any memory goes to decoding it.
  if (encoded.size() % 4 != 0 || encoded.size() > max_encoded) return std::nullopt;
  auto bytes = base64::decode(encoded, base64::Alphabet::Standard);
  // The cap on the text rounds up to whole groups, so the decoded size needs its own check: with a
  // limit of 10 bytes, 16 characters pass above and may decode to 12.
  if (!bytes || bytes->size() > THUMBNAIL_CACHE_MAX_BYTES) return std::nullopt;
  return bytes;
}

PeerThumbnailBudget::PeerThumbnailBudget(std::function<std::uint64_t()> measure, std::uint64_t per_session,
                                         std::uint64_t total)
    : measure_(std::move(measure)), per_session_(per_session), total_(total) {}

// Check and booking happen under one lock, so two threads can't both take the last free bytes.
bool PeerThumbnailBudget::take(std::string_view session_id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The directory is walked on the first call only, with the lock held. `save_peer_thumbnail`
  // takes before it writes, so the new file isn't counted twice.
  if (!cache_bytes_) cache_bytes_ = measure_();
  auto session = by_session_.find(session_id);
  const std::uint64_t taken = session == by_session_.end() ? 0 : session->second;
  // Reaching a bound exactly is allowed: with 100 per session and 60 taken, 40 more pass and 41
  // are refused.
  if (taken + bytes > per_session_ || *cache_bytes_ + bytes > total_) return false;
  // Entered only after both checks, so a refused session that had no entry leaves none in the map.
  if (session == by_session_.end()) session = by_session_.emplace(std::string(session_id), 0).first;
  session->second += bytes;
  *cache_bytes_ += bytes;
  return true;
}

void PeerThumbnailBudget::give_back(std::string_view session_id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (const auto session = by_session_.find(session_id); session != by_session_.end()) {
    // Capped at what is booked, as an unsigned count would wrap to a huge value below zero and
    // block the session.
    session->second -= std::min(session->second, bytes);
  }
  if (cache_bytes_) *cache_bytes_ -= std::min(*cache_bytes_, bytes);
}

}  // namespace api

namespace {

// The bytes of the files in `dir` (0 when it cannot be listed).
std::uint64_t bytes_in(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // An error while listing ends the walk and keeps the sum so far.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Separate from `ec`, so one file whose size can't be read is skipped without ending the walk.
    std::error_code size_ec;
    const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (!size_ec) total += size;
  }
  return total;
}

}  // namespace

// `parts_` must be declared before `peer_thumbnails_` in the class: members are initialised in
// declaration order, and the lambda copies its path out of `parts_`, the parameter having been
// moved from.
Library::Library(ServiceParts parts)
    : parts_(std::move(parts)),
      peer_thumbnails_(
          std::make_unique<api::PeerThumbnailBudget>([dir = parts_.data_dir / CACHE_DIR] { return bytes_in(dir); })),
      peer_thumbnail_refusals_(std::make_unique<RepeatedWarnings>(thumbnail_cache_logger(), "thumbnail cache")) {}

// Creates the folder on each call, so one deleted while the program runs comes back. The path is
// returned even when creation fails.
fs::path Library::thumbnail_cache_dir() const {
  fs::path dir = parts_.data_dir / CACHE_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

namespace {

std::optional<std::string> store_thumbnail(const fs::path& dir, const std::vector<std::uint8_t>& bytes) {
  std::string file_name = "thumb_" + Uuid::new_v4().to_simple() + ".jpg";
  // A view with an explicit length, without a copy: JPEG data may hold zero bytes.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = write_file_atomically(dir / file_name, content); !written) {
    thumbnail_cache_logger()->warn("Thumbnail cache write failed: {}", written.error().display());
    return std::nullopt;
  }
  return file_name;
}

}  // namespace

std::optional<std::string> Library::save_thumbnail_to_cache(std::string_view data_url) const {
  const auto bytes = api::decode_jpeg_data_url(data_url);
  if (!bytes) return std::nullopt;
  return store_thumbnail(thumbnail_cache_dir(), *bytes);
}

// Decodes first, so that the budget is charged the decoded size and a malformed URL costs the
// session nothing.
std::optional<std::string> Library::save_peer_thumbnail(std::string_view session_id, std::string_view data_url) const {
  const auto bytes = api::decode_jpeg_data_url(data_url);
  if (!bytes) return std::nullopt;
  if (!peer_thumbnails_->take(session_id, bytes->size())) {
    peer_thumbnail_refusals_->warn(
        "Thumbnail of an offer on session {} not cached: the cache's room for peers' "
        "thumbnails is taken",
        log::escape(session_id));
    return std::nullopt;
  }
  auto stored = store_thumbnail(thumbnail_cache_dir(), *bytes);
  // Without this a failed write would use up the session's room until the program ends.
  if (!stored) peer_thumbnails_->give_back(session_id, bytes->size());
  return stored;
}

// Turns a name returned by the save methods back into a path. It doesn't check that the file
// exists.
std::optional<fs::path> Library::thumbnail_cache_path(std::string_view file_name) const {
  auto plain = plain_file_name(file_name);
  if (!plain) return std::nullopt;
  return thumbnail_cache_dir() / *plain;
}

}  // namespace varrowick
