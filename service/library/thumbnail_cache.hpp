#pragma once
// The thumbnail cache: JPEG thumbnails of file offers kept in the folder
// "thumbnail_cache" of the data directory, so that a conversation card can
// show a picture without the file. Outgoing offers and incoming ones (whose
// thumbnails are a peer's bytes) store theirs through
// Library::save_thumbnail_to_cache, which names every file itself from a
// new local id; no text from a peer ever becomes a cache file name. Each
// stored thumbnail is at most THUMBNAIL_CACHE_MAX_BYTES.
//
// Pure helper here; the Library members are in service/library/thumbnail_cache.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.hpp"

namespace varrowick::api {

inline constexpr std::string_view JPEG_DATA_URL_PREFIX = "data:image/jpeg;base64,";
// Largest decoded thumbnail the cache stores: an offer's (core/limits.hpp).
// Offer thumbnails are small previews (at most 600 pixels a side); a bigger
// one is refused.
inline constexpr std::size_t THUMBNAIL_CACHE_MAX_BYTES = OFFER_THUMBNAIL_MAX_BYTES;
static_assert(JPEG_DATA_URL_PREFIX.size() + (THUMBNAIL_CACHE_MAX_BYTES + 2) / 3 * 4 == OFFER_THUMBNAIL_MAX_TEXT_BYTES,
              "the longest data URL the cache takes is an offer thumbnail's cap");

// The bytes of a JPEG data URL: the prefix, then padded standard Base64 that
// decodes to at most THUMBNAIL_CACHE_MAX_BYTES (the length is checked before
// anything is decoded). None for anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_jpeg_data_url(std::string_view data_url);

// What peers' thumbnails may still take of the cache: per conversation while
// the program runs, and in all (the cache's size, read once through
// `measure` when first asked, plus what was taken since). Safe from any
// thread.
class PeerThumbnailBudget {
 public:
  PeerThumbnailBudget(std::function<std::uint64_t()> measure,
                      std::uint64_t per_session = PEER_THUMBNAIL_BYTES_PER_SESSION,
                      std::uint64_t total = THUMBNAIL_CACHE_BYTES_FOR_PEERS);
  // Takes `bytes` for a thumbnail of the conversation; false, and nothing
  // taken, when that would pass either bound.
  [[nodiscard]] bool take(std::string_view session_id, std::uint64_t bytes);
  // Gives back what a thumbnail took that was not stored after all.
  void give_back(std::string_view session_id, std::uint64_t bytes);

 private:
  std::function<std::uint64_t()> measure_;
  const std::uint64_t per_session_;
  const std::uint64_t total_;
  std::mutex mutex_;
  std::optional<std::uint64_t> cache_bytes_;
  std::map<std::string, std::uint64_t, std::less<>> by_session_;
};

}  // namespace varrowick::api
