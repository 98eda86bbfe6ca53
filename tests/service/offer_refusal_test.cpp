// The refusals of offers that can never be received, as rules over an
// offer's payload and its folder manifest. What they do to both cards and
// the peer: tests/service/event_bridge/loopback_test.cpp.

#include "service/receive/refusal.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace varrowick {
namespace {

using Json = nlohmann::json;

TEST(OfferRefusalRules, OnlyAWholeNumberOfBytesIsASize) {
  struct Case {
    std::string text;  // the value as it stands on the wire
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},  // 2^64: read as a fraction
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12.0", std::nullopt},
      {"\"10\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse_strict(c.text);
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(api::stated_size(*value), c.size);
    const auto refused = api::offer_size_refusal(Json{{"file_name", "a.bin"}, {"file_size", *value}});
    EXPECT_EQ(refused.has_value(), !c.size.has_value());
    if (!refused) continue;
    EXPECT_EQ(refused->code, api::SIZE_REFUSED_CODE);
    EXPECT_THAT(refused->reason, ::testing::StartsWith("offered size "));
    EXPECT_THAT(refused->reason, ::testing::EndsWith(" is not a number of bytes from 0 to 18446744073709551615"));
  }
  // An offer that states no size at all.
  const auto none = api::offer_size_refusal(Json{{"file_name", "a.bin"}, {"is_folder", true}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reason, "offered size none is not a number of bytes from 0 to 18446744073709551615");
  // A size built in this process is an integer of either sign's type.
  EXPECT_EQ(api::stated_size(Json(7)), std::optional<std::uint64_t>(7));
}

// A manifest whose entries cannot all be made under one root, or whose
// children could never all settle, is refused; one whose entries fit is not.
TEST(OfferRefusalRules, AFolderManifestMustLayOutUnderOneRoot) {
  int next_id = 0;
  const auto child = [&](const std::string& path) {
    return Json{{"task_id", "task_c" + std::to_string(++next_id)}, {"path", path}, {"size", 1}};
  };
  const auto manifest = [&](const std::vector<std::string>& files, const std::vector<std::string>& dirs = {}) {
    Json listed = Json::array();
    for (const std::string& path : files) listed.push_back(child(path));
    return Json{{"files", listed}, {"empty_dirs", dirs}};
  };
  struct Case {
    Json manifest;
    std::string_view code;  // empty: laid out
    std::string reason = {};
  };
  const Case cases[] = {
      {manifest({"d", "d/e.txt"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "d" as a file for "d" and as a folder for "d/e.txt")"},
      {manifest({"d/e.txt", "./d"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "d" as a folder for "d/e.txt" and as a file for "./d")"},
      {manifest({"a/b/c.txt", "a/b"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "a/b" as a folder for "a/b/c.txt" and as a file for "a/b")"},
      {manifest({"a.txt", "a.txt"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "a.txt" as a file for "a.txt" and as a file for "a.txt")"},
      {manifest({"sub//a.txt", "sub/./a.txt"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "sub/a.txt" as a file for "sub//a.txt" and as a file for "sub/./a.txt")"},
      // Saved under one name: "x.downloading" is saved as "x.downloading_".
      {manifest({"x.downloading", "x.downloading_"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "x.downloading_" as a file for "x.downloading" and as a file for "x.downloading_")"},
      // A folder where a file's partial file or its manifest goes.
      {manifest({"f", "f.downloading/x"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "f.downloading" as a partial file for "f" and as a folder for "f.downloading/x")"},
      {manifest({"f"}, {"f.downloading.manifest"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "f.downloading.manifest" as a partial file for "f" and as a folder for )"
       R"("f.downloading.manifest")"},
      {manifest({"d"}, {"d"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "d" as a file for "d" and as a folder for "d")"},
      {manifest({"d"}, {"d/empty"}), api::ENTRY_CONFLICT_CODE,
       R"(folder manifest needs "d" as a file for "d" and as a folder for "d/empty")"},
      // Laid out: shared folders, empty folders inside them, and the names
      // a sibling's partial file does not take.
      {manifest({"a/b.txt", "a/c.txt", "a/d/e.txt"}, {"a", "a/empty", "a/d", "x/y"}), ""},
      {manifest({"f.downloading", "f", "d/g.downloading.manifest", "d/g"}), ""},
      {manifest({"Report.txt", "report.txt"}), ""},
      // Children that could never all settle.
      {Json{{"files", {{{"task_id", "task_np"}, {"size", 1}}}}}, api::NAME_REFUSED_CODE,
       "folder manifest lists child task_np without a path"},
      {Json{{"files", {{{"task_id", "task_neg"}, {"path", "n.bin"}, {"size", -1}}}}}, api::SIZE_REFUSED_CODE,
       R"(folder child "n.bin" states size -1, not a number of bytes from 0 to 18446744073709551615)"},
      {Json{{"files", {{{"task_id", "task_str"}, {"path", "s.bin"}, {"size", "10"}}}}}, api::SIZE_REFUSED_CODE,
       R"(folder child "s.bin" states size "10", not a number of bytes from 0 to 18446744073709551615)"},
      {Json{{"files", {{{"task_id", "task_no"}, {"path", "z.bin"}}}}}, api::SIZE_REFUSED_CODE,
       R"(folder child "z.bin" states size none, not a number of bytes from 0 to 18446744073709551615)"},
      {Json{{"files",
             {{{"task_id", "task_twice"}, {"path", "one"}, {"size", 1}},
              {{"task_id", "task_twice"}, {"path", "two"}, {"size", 1}}}}},
       api::ENTRY_CONFLICT_CODE, "folder manifest lists child task task_twice twice"},
      // An entry without a task id is no child: passed over, as the
      // acceptance does.
      {Json{{"files", {{{"path", "d"}}, child("d/e.txt")}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.dump());
    const auto refused = api::manifest_refusal(c.manifest);
    if (c.code.empty()) {
      EXPECT_FALSE(refused) << refused->reason;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->reason, c.reason);
    EXPECT_TRUE(api::is_offer_refusal_code(refused->code));
  }
}

TEST(StoredManifestFormTest, KeepsExactlyFilesAndEmptyDirs) {
  EXPECT_EQ(Json::parse(*api::stored_manifest_form({{"action", "folder_manifest"}, {"files", {1}}, {"other", 2}})),
            (Json{{"files", {1}}, {"empty_dirs", Json::array()}}));
  EXPECT_EQ(Json::parse(*api::stored_manifest_form({{"files", "nope"}, {"empty_dirs", {"d"}}})),
            (Json{{"files", Json::array()}, {"empty_dirs", {"d"}}}));
}

}  // namespace
}  // namespace varrowick
