// Favorites: storing, ordering, lenient reading and the use counter.

#include <regex>

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"

namespace varrowick {
namespace {

using test::must;

// Favorites are tested through the encrypted history database of the base fixture, whose raw SQL
// helpers plant values and triggers the API would not write.
class FavoritesTest : public test::HistoryTest {
 protected:
  // Sets what the tests depend on and leaves the rest at the record's defaults. The session and
  // peer need no rows of their own here.
  static FavoriteRecord favorite(std::string id, std::string message_id, std::string favorited_at) {
    FavoriteRecord f;
    f.id = std::move(id);
    f.message_id = std::move(message_id);
    f.session_id = "s1";
    f.peer_device_id = "peer";
    f.msg_type = "text";
    f.favorited_at = std::move(favorited_at);
    return f;
  }
  std::vector<std::string> listed(std::uint32_t limit = 100, std::uint32_t offset = 0) {
    std::vector<std::string> out;
    for (const auto& f : must(db_->list_favorites(limit, offset))) out.push_back(f.id);
    return out;
  }
  // Looks through the first 100 favorites, far more than a test here stores, and throws if the id
  // isn't among them.
  FavoriteRecord only(std::string_view id) {
    for (auto& f : must(db_->list_favorites(100, 0))) {
      if (f.id == id) return f;
    }
    throw std::runtime_error("no favorite");
  }
};

TEST_F(FavoritesTest, AddKeepsTheFirstFavoriteOfAMessage) {
  // Every optional field gets a value unlike its default, so a column lost or swapped on the way
  // in or out shows up when the whole record is compared.
  FavoriteRecord full = favorite("f1", "m1", "2025-01-01T08:00:00+08:00");
  full.content_preview = "hello";
  full.file_path = "/favs/a.txt";
  full.peer_device_name = "Phone";
  full.name = "greeting";
  full.use_count = 3;
  full.last_used_at = "2025-01-02T08:00:00+08:00";
  full.is_pinned = true;
  full.tags = "a,b";
  full.target_device_id = "d2";
  full.target_device_name = "Laptop";
  full.file_exists = false;
  must(db_->add_favorite(full));
  // The first repeats the message under a new id, the second repeats the id for a new message.
  // Both succeed without storing anything, and neither changes the existing row.
  must(db_->add_favorite(favorite("f2", "m1", "2025-01-03T00:00:00+08:00")));
  must(db_->add_favorite(favorite("f1", "m9", "2025-01-03T00:00:00+08:00")));
  EXPECT_EQ(must(db_->list_favorites(10, 0)), std::vector<FavoriteRecord>{full});
  EXPECT_EQ(rows("SELECT content_preview FROM favorites").at(0), "hello") << "stored in plain text";

  EXPECT_TRUE(must(db_->is_favorited("m1")));
  EXPECT_FALSE(must(db_->is_favorited("m9")));
  must(db_->remove_favorite_by_message("m1"));
  // Removing a favorite that is already gone is no error.
  must(db_->remove_favorite_by_message("m1"));
  EXPECT_FALSE(must(db_->is_favorited("m1")));
}

// After the pin, the sort key is the last use or, for a favorite never used, the time it was
// added. used_later was added in 2024 but its use puts it ahead of the one added in 2025.
TEST_F(FavoritesTest, PinnedFirstThenMostRecentlyUsedOrAdded) {
  must(db_->add_favorite(favorite("pinned_long_ago", "m1", "2020-01-01T00:00:00+00:00")));
  must(db_->add_favorite(favorite("used_later", "m2", "2024-01-01T00:00:00+00:00")));
  must(db_->add_favorite(favorite("added_between", "m3", "2025-01-01T00:00:00+00:00")));
  must(db_->add_favorite(favorite("never_used_old", "m4", "2023-01-01T00:00:00+00:00")));
  must(db_->pin_favorite("pinned_long_ago", true));
  // A use stamps the local time now, after every time written above.
  must(db_->record_favorite_use("used_later", std::nullopt, std::nullopt));
  EXPECT_EQ(listed(), (std::vector<std::string>{"pinned_long_ago", "used_later", "added_between", "never_used_old"}));
  // The offset counts in the sorted list, pinned entries included: skipping one passes over
  // pinned_long_ago.
  EXPECT_EQ(listed(2, 1), (std::vector<std::string>{"used_later", "added_between"}));
  EXPECT_TRUE(listed(0, 0).empty());
  EXPECT_TRUE(listed(10, 4).empty());
  must(db_->pin_favorite("pinned_long_ago", false));
  // Without its pin it is ranked by its 2020 date, the oldest of the four.
  EXPECT_EQ(listed().back(), "pinned_long_ago");
  must(db_->pin_favorite("nope", true));
}

TEST_F(FavoritesTest, LaterColumnsReadLenientlyEarlierOnesStrictly) {
  must(db_->add_favorite(favorite("f", "m", "2025-01-01T00:00:00+00:00")));
  struct Case {
    const char* update;
    bool fails;
  };
  const Case cases[] = {
      // Text columns turn numbers into text, so blobs stand for values of
      // the wrong type there.
      {"UPDATE favorites SET file_exists = 'yes', use_count = 'many', is_pinned = 'no', name = x'41', "
       "tags = x'00'",
       false},
      {"UPDATE favorites SET use_count = 9999999999, file_exists = 0", false},
      {"UPDATE favorites SET content_preview = x'41'", true},
      {"UPDATE favorites SET file_path = x'41'", true},
      {"UPDATE favorites SET msg_type = x'41'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // Adding an id that exists is ignored, so without this the damage done by the previous case
    // would remain.
    run_sql("DELETE FROM favorites");
    must(db_->add_favorite(favorite("f", "m", "2025-01-01T00:00:00+00:00")));
    run_sql(c.update);
    auto listed = db_->list_favorites(10, 0);
    EXPECT_EQ(!listed, c.fails);
  }
  // The first case's row, read back with its defaults.
  run_sql("DELETE FROM favorites");
  must(db_->add_favorite(favorite("f", "m", "2025-01-01T00:00:00+00:00")));
  run_sql(cases[0].update);
  const FavoriteRecord f = only("f");
  EXPECT_TRUE(f.file_exists) << "an unreadable flag counts as present";
  EXPECT_EQ(f.use_count, 0);
  EXPECT_FALSE(f.is_pinned);
  EXPECT_EQ(f.name, std::nullopt);
  EXPECT_EQ(f.tags, std::nullopt);
  run_sql(cases[1].update);
  EXPECT_EQ(only("f").use_count, 0) << "out of 32-bit range";
  EXPECT_FALSE(only("f").file_exists);
}

// The cases build on one row: the third still expects "new_id" from the second. An absent value
// keeps what is stored, while an empty string is a value and overwrites it, unlike the nickname
// and avatar in a device upsert.
TEST_F(FavoritesTest, EachUseCountsAndUpdatesOnlyTheGivenTarget) {
  FavoriteRecord stored = favorite("f", "m", "2025-01-01T00:00:00+00:00");
  stored.target_device_id = "old_id";
  stored.target_device_name = "Old name";
  must(db_->add_favorite(stored));
  struct Case {
    std::optional<std::string> id, name;
    std::optional<std::string> expected_id, expected_name;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "old_id", "Old name"},
      {"new_id", std::nullopt, "new_id", "Old name"},
      {std::nullopt, "New name", "new_id", "New name"},
      {"", "", "", ""},
  };
  int uses = 0;
  for (const Case& c : cases) {
    must(db_->record_favorite_use("f", c.id, c.name));
    const FavoriteRecord f = only("f");
    EXPECT_EQ(f.use_count, ++uses);
    EXPECT_EQ(f.target_device_id, c.expected_id);
    EXPECT_EQ(f.target_device_name, c.expected_name);
    ASSERT_TRUE(f.last_used_at);
    // The time is the current one, so its form is checked: a T separator, an optional fraction of
    // three to nine digits and a numeric offset, with no bare Z allowed.
    EXPECT_TRUE(
        std::regex_match(*f.last_used_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?[+-]\d\d:\d\d)")))
        << *f.last_used_at;
  }
  // An unknown id is accepted without effect.
  must(db_->record_favorite_use("nope", "x", "y"));
  must(db_->rename_favorite("f", ""));
  EXPECT_EQ(only("f").name, "");
}

TEST_F(FavoritesTest, FileFlagsChangeTogetherOrNotAtAll) {
  must(db_->add_favorite(favorite("a", "m1", "t")));
  must(db_->add_favorite(favorite("b", "m2", "t")));
  must(db_->update_favorite_file_exists_batch({}));
  // The unknown id sits between two real ones to show that it neither fails the batch nor stops it
  // early.
  must(db_->update_favorite_file_exists_batch({{"a", false}, {"unknown", false}, {"b", false}}));
  EXPECT_FALSE(only("a").file_exists);
  EXPECT_FALSE(only("b").file_exists);

  // The trigger refuses b alone, so the change to a would succeed by itself. a must still read as
  // false afterwards, which needs both updates to share a transaction.
  run_sql(
      "CREATE TRIGGER refuse BEFORE UPDATE ON favorites WHEN NEW.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_FALSE(db_->update_favorite_file_exists_batch({{"a", true}, {"b", true}}));
  EXPECT_FALSE(only("a").file_exists) << "the batch is rolled back whole";
}

}  // namespace
}  // namespace varrowick
