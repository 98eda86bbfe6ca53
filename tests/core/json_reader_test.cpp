// The strict JSON reader's bounds, and the readers of peer and stored JSON
// over documents shaped to be expensive: a megabyte of empty objects (which a
// reader that walks siblings again handles in quadratic time) and nesting far
// deeper than the cap.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/folder_split.hpp"
#include "core/envelope.hpp"
#include "core/json.hpp"
#include "core/limits.hpp"
#include "core/session/handshake.hpp"
#include "core/types.hpp"
#include "tests/support/hostile_json.hpp"

namespace varrowick {
namespace {

constexpr std::size_t MIB = 1 << 20;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(StrictJson, RefusesLongStringsAndKeys) {
  json::ReadLimits limits;
  limits.max_string_bytes = 4;
  EXPECT_TRUE(json::parse_strict(R"(["abcd",{"wxyz":"efgh"}])", limits));
  for (const std::string_view text : {R"(["abcde"])", R"({"vwxyz":1})", R"([{"a":"b"},"\u00e9\u00e9\u00e9"])"}) {
    const auto r = json::parse_strict(text, limits);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), "JSON error: string longer than 4 bytes") << text;
  }
  limits.max_depth = 2;
  EXPECT_TRUE(json::parse_strict("[[]]", limits));
  EXPECT_EQ(json::parse_strict("[{}, [[]]]", limits).error().display(), "JSON error: nesting deeper than 2 levels");
}

TEST(StrictJson, TopLevelDuplicatesOnlyForRecordsThatSkipUnknownValues) {
  json::ReadLimits limits;
  limits.duplicates = json::ReadLimits::Duplicates::TopLevel;
  const auto nested = json::parse_strict(R"({"a":{"x":1,"x":2},"b":[{"y":1,"y":[3]}]})", limits);
  ASSERT_TRUE(nested) << nested.error().display();
  EXPECT_EQ(json::dump(*nested), R"({"a":{"x":2},"b":[{"y":[3]}]})");
  EXPECT_EQ(json::parse_strict(R"({"a":1,"b":{},"a":2})", limits).error().display(), "JSON error: duplicate field `a`");
  EXPECT_FALSE(json::parse_strict(R"({"a":{"x":1,"x":2}})"));  // the default refuses them at any depth
}

TEST(StrictJson, BuildsTheSameValueAsTheLibrary) {
  const std::string text =
      R"({"n":[0,-1,18446744073709551615,-9223372036854775808,1.5,2e3],"s":"a\"\u00e9\ud83d\ude00",)"
      R"("t":true,"f":false,"z":null,"o":{"":{},"e":[]},"deep":[[[{"k":[{}]}]]]})";
  const auto ours = json::parse_strict(text);
  ASSERT_TRUE(ours) << ours.error().display();
  EXPECT_EQ(*ours, json::Value::parse(text));
  EXPECT_TRUE((*ours)["n"][2].is_number_unsigned());
  EXPECT_TRUE((*ours)["n"][3].is_number_integer());
  EXPECT_EQ(json::parse_strict(" 7 ").value(), 7);
}

// A text whose value would take many times its own size is refused by the
// scan before any of it is built; a legal text of the same length, or a
// long string, is read. White space buys no budget, and small texts always
// fit under the floor.
TEST(StrictJson, RefusesTextsWhoseValueWouldTakeManyTimesTheirSize) {
  const auto repeated = [](std::string_view item, std::size_t size) {
    std::string out = "[";
    while (out.size() + item.size() + 1 < size) (out += item) += ',';
    return out += std::string(item) + "]";
  };
  const std::string entry =
      R"({"path":"photos_001/day_07/IMG_000123.jpg","size":3145728,"task_id":"0e7c2f1a-4b9d-4c61-9a57-1f0d3c8e2b64"})";
  const struct {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"folder entries", repeated(entry, MIB), true},
      {"folder entries with one-letter names",
       repeated(R"({"path":"a","size":0,"task_id":"0e7c2f1a-4b9d-4c61-9a57-1f0d3c8e2b64"})", MIB), true},
      {"a data URL", "\"data:image/jpeg;base64," + std::string(3 * MIB, 'A') + "\"", true},
      {"empty objects under the floor", repeated("{}", 1500), true},
      {"empty objects", repeated("{}", MIB), false},
      {"empty objects padded", repeated("{}     ", MIB), false},
      {"empty strings", repeated(R"("")", MIB), false},
      {"empty arrays", repeated("[]", MIB), false},
      {"zeros", repeated("0", MIB), false},
      {"members of empty objects", repeated(R"({"a":{},"b":{}})", MIB), false},
  };
  for (const auto& c : cases) {
    const auto r = json::parse_strict(c.text);
    EXPECT_EQ(r.has_value(), c.read) << c.name;
    if (!c.read && !r) {
      EXPECT_EQ(
          r.error().display().rfind(fmt::format("JSON error: a {}-byte text would take more than ", c.text.size()), 0),
          0U)
          << c.name << ": " << r.error().display();
    }
  }

  // The ceiling holds whatever the proportional share.
  json::ReadLimits limits;
  limits.value_bytes_floor = 0;
  limits.max_value_bytes = 4096;
  EXPECT_TRUE(json::parse_strict("\"" + std::string(2000, 'x') + "\"", limits));
  EXPECT_EQ(json::parse_strict("\"" + std::string(5000, 'x') + "\"", limits).error().display(),
            "JSON error: a 5002-byte text would take more than 4096 bytes as a value");
  EXPECT_EQ(json::value_budget(1000, limits), 4096U);
  EXPECT_EQ(json::value_budget(100, limits), 100 * JSON_VALUE_BYTES_PER_TEXT_BYTE);
}

// Each reader refuses a megabyte of empty objects before building it.
TEST(HostileJson, MegabyteOfEmptyObjectsIsRefusedBeforeItIsBuilt) {
  const std::string info =
      R"({"id":"device_a","name":"A","platform":"linux","ip":"10.0.0.2","port":1,"fingerprint":"ff"})";
  const std::string handshake = test::with_empty_objects(R"({"kind":"device","info":)" + info + R"(,"x":)", "}", MIB);
  const std::string pause = test::with_empty_objects(R"({"task_ids":["t"],"reason":"system_sleep","x":)", "}", MIB);
  const std::string manifest_message = test::with_empty_objects(
      R"({"messageId":"m","sessionId":"s","type":"system","createdAt":"x","payload":{"action":"folder_manifest",)"
      R"("task_id":"t","empty_dirs":[],"files":)",
      "}}", MIB);
  const std::string intent = test::with_empty_objects(R"({"folder_files":)", "}", MIB);
  const std::string refused = "would take more than";
  EXPECT_NE(HandshakeFrame::parse_inbound(bytes_of(handshake)).error().display().find(refused), std::string::npos);
  EXPECT_NE(envelope::decode_pause(bytes_of(pause)).error().display().find(refused), std::string::npos);
  EXPECT_NE(MessageEnvelope::parse(manifest_message).error().display().find(refused), std::string::npos);
  EXPECT_NE(intent_meta_from_json(intent).error().display().find(refused), std::string::npos);
  EXPECT_FALSE(folder_child_intent_from_json(test::with_empty_objects("", "", MIB)));
}

// Nesting is refused at the first level past the cap, whatever follows; the
// records (which skip unknown values) as well as the free readers.
TEST(HostileJson, DeepNestingIsRefusedAtTheCap) {
  const std::string deep(16 * MIB, '[');
  const std::string record = R"({"task_ids":[],"reason":"system_sleep","x":)" + deep;
  const std::string refused = "nesting deeper than 128 levels";
  EXPECT_EQ(envelope::decode_pause(bytes_of(record)).error().display(), "Protocol error: decode pause: " + refused);
  EXPECT_EQ(BeginFile::decode_after_tag(bytes_of(deep)).error().display(),
            "Protocol error: BeginFile decode: " + refused);
  EXPECT_NE(HandshakeFrame::parse_inbound(bytes_of(deep)).error().display().find(refused), std::string::npos);
  EXPECT_NE(intent_meta_from_json(deep).error().display().find(refused), std::string::npos);
  EXPECT_FALSE(db::split_folder_payload_and_manifest(R"({"is_folder":true,"task_id":"t","x":)" + deep));
}

}  // namespace
}  // namespace varrowick
