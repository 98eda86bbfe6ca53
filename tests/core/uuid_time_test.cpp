/*
 * Checks the text forms of UUIDs and timestamps by comparing exact strings, positions and lengths.
 */
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace varrowick {
namespace {

TEST(Uuid, V4TextAndRoundTrip) {
  const Uuid a = Uuid::new_v4();
  const std::string text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  // Index 19 is the first digit of the fourth group (8 + 1 + 4 + 1 + 4 + 1), where only 8, 9, a or
  // b may stand.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), a);
  EXPECT_EQ(a.to_simple().size(), 32u);
  EXPECT_NE(a, Uuid::new_v4());
  EXPECT_EQ(Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF")->to_string(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // This text also has 36 characters, since a digit at the end makes up for the missing dash, so a
  // length check alone would accept it.
  EXPECT_FALSE(Uuid::parse("6f9619ff8b86-d011-b42d-00c04fc964ff0"));
  EXPECT_FALSE(Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964fg"));
}

TEST(Time, Rfc3339FewestFractionDigits) {
  using namespace std::chrono;
  const SystemTime base = sys_days{year{2026} / 12 / 15} + hours{4} + minutes{6} + seconds{10};
  struct Case {
    nanoseconds extra;
    std::string_view text;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2026-12-15T04:06:10+00:00"},
      {milliseconds{120}, "2026-12-15T04:06:10.120+00:00"},
      {microseconds{5}, "2026-12-15T04:06:10.000005+00:00"},
      {nanoseconds{7}, "2026-12-15T04:06:10.000000007+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(time_point_cast<SystemTime::duration>(base + c.extra)), c.text);
  }
  const std::string local = rfc3339_local(base);
  EXPECT_EQ(local.find('Z'), std::string::npos);
  // The text ends in an offset such as +00:00, so its sign is the sixth character from the end.
  EXPECT_TRUE(local[local.size() - 6] == '+' || local[local.size() - 6] == '-');
}

}  // namespace
}  // namespace varrowick
