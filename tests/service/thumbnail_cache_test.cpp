/*
 * Tests how a picture sent as a Base64 data URL becomes a file in the library's thumbnail cache,
 * and what is refused on the way. A URL is decoded and bounded in size, written under a name the
 * cache makes up, and found again by that plain name. Pictures from peers also pass a byte budget,
 * per conversation and for the cache as a whole, which this device's own pictures bypass. The
 * tests of the cache directory run on a service from the fixture, while the decoding and the
 * budget are tried on their own.
 */
#include "service/library/thumbnail_cache.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "service/app/app_service.hpp"
#include "tests/service/service_fixture.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using test::ServiceFixture;

std::string jpeg_url(std::string_view bytes) { return std::string(api::JPEG_DATA_URL_PREFIX) + base64::encode(bytes); }

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

// The cap counts decoded bytes, not the length of the URL: exactly THUMBNAIL_CACHE_MAX_BYTES pass
// and one more is refused. The bytes need not be a real JPEG, since "ab" is accepted. YWI= is "ab"
// too, so the upper-case case fails for its prefix alone.
TEST(ThumbnailDataUrlTest, OnlyBoundedPaddedJpeg) {
  const std::string at_cap(api::THUMBNAIL_CACHE_MAX_BYTES, '\xff');
  const std::vector<std::pair<std::string, bool>> cases = {
      {jpeg_url("\xff\xd8\xff"), true},
      {jpeg_url("ab"), true},
      {jpeg_url(at_cap), true},
      {jpeg_url(at_cap + "x"), false},
      {"data:image/png;base64," + base64::encode(std::string_view("ab")), false},
      {"DATA:image/jpeg;base64,YWI=", false},
      {std::string(api::JPEG_DATA_URL_PREFIX) + "YWI", false},   // padding left out
      {std::string(api::JPEG_DATA_URL_PREFIX) + "YW I", false},  // not Base64
      {std::string(api::JPEG_DATA_URL_PREFIX) + "YW-_", false},  // URL-safe alphabet
      {std::string(api::JPEG_DATA_URL_PREFIX), true},            // empty picture
  };
  for (const auto& [url, accepted] : cases) {
    EXPECT_EQ(api::decode_jpeg_data_url(url).has_value(), accepted) << url.substr(0, 40) << " (" << url.size() << ")";
  }
}

TEST_F(ServiceFixture, ThumbnailCacheNamesItsFilesItself) {
  auto service = make_service();
  ASSERT_TRUE(service);
  const fs::path cache = service->library().thumbnail_cache_dir();
  EXPECT_EQ(cache, dir / "data" / "thumbnail_cache");
  EXPECT_TRUE(fs::is_directory(cache));

  const auto first = service->library().save_thumbnail_to_cache(jpeg_url("first picture"));
  const auto second = service->library().save_thumbnail_to_cache(jpeg_url("second picture"));
  ASSERT_TRUE(first && second);
  for (const auto& name : {*first, *second}) {
    EXPECT_TRUE(name.starts_with("thumb_") && name.ends_with(".jpg")) << name;
    // 6 + 32 + 4 = 42 characters, whatever the picture.
    EXPECT_EQ(name.size(), std::string("thumb_").size() + 32 + 4) << name;
  }
  EXPECT_NE(*first, *second);
  const auto path = service->library().thumbnail_cache_path(*first);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, cache / *first);
  std::ifstream in(*path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "first picture");

  // Refused input writes nothing.
  EXPECT_FALSE(service->library().save_thumbnail_to_cache("data:image/png;base64,YWI="));
  EXPECT_FALSE(
      service->library().save_thumbnail_to_cache(jpeg_url(std::string(api::THUMBNAIL_CACHE_MAX_BYTES + 1, 'x'))));
  EXPECT_EQ(files_in(cache).size(), 2u);
}

TEST_F(ServiceFixture, ThumbnailCachePathTakesPlainNamesOnly) {
  auto service = make_service();
  ASSERT_TRUE(service);
  const fs::path cache = service->library().thumbnail_cache_dir();
  // A name is cut to its last component, so ../../thumb_1.jpg stays inside the cache; the file
  // need not exist for a path to come back. The explicit length 7 keeps the bytes after the NUL,
  // where the string would otherwise end.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"thumb_1.jpg", cache / "thumb_1.jpg"},
      {"../../thumb_1.jpg", cache / "thumb_1.jpg"},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b.jpg", 7), std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(service->library().thumbnail_cache_path(name), expected) << name;
}

// Peers' thumbnails take the cache's room per conversation and in all, the
// cache's own size (what an earlier run left) counted from the first ask.
TEST(PeerThumbnailBudgetTest, BoundsEachConversationAndTheCacheAsAWhole) {
  int measured = 0;
  api::PeerThumbnailBudget budget([&] { return ++measured, std::uint64_t{40}; }, 30, 100);
  EXPECT_TRUE(budget.take("s1", 20));
  EXPECT_TRUE(budget.take("s1", 10));
  EXPECT_FALSE(budget.take("s1", 1));  // its 30 taken
  EXPECT_TRUE(budget.take("s2", 30));  // 40 + 30 + 30 = 100: the cache's bound
  EXPECT_FALSE(budget.take("s3", 1));
  budget.give_back("s2", 5);  // a write that failed
  // After the refund 95 of 100 are taken, so 5 fit; the next byte is refused for the whole
  // although s3 holds just 5 of its 30.
  EXPECT_TRUE(budget.take("s3", 5));
  EXPECT_FALSE(budget.take("s3", 1));
  EXPECT_EQ(measured, 1);
}

TEST_F(ServiceFixture, APeersThumbnailsPastTheirRoomAreNotCached) {
  auto service = make_service();
  ASSERT_TRUE(service);
  const std::string picture = jpeg_url(std::string(api::THUMBNAIL_CACHE_MAX_BYTES, '\xff'));
  // The division rounds down, so the room left after this many full pictures is less than one
  // more.
  const std::size_t fit = PEER_THUMBNAIL_BYTES_PER_SESSION / api::THUMBNAIL_CACHE_MAX_BYTES;
  for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(service->library().save_peer_thumbnail("s1", picture)) << i;
  EXPECT_FALSE(service->library().save_peer_thumbnail("s1", picture));
  EXPECT_TRUE(service->library().save_peer_thumbnail("s2", picture));
  // This device's own thumbnails are not a peer's.
  EXPECT_TRUE(service->library().save_thumbnail_to_cache(picture));
  // The files of s1, one of s2 and this device's own; the refused picture left none.
  EXPECT_EQ(files_in(service->library().thumbnail_cache_dir()).size(), fit + 2);
}

}  // namespace
}  // namespace varrowick
