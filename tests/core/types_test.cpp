/*
 * Pins the JSON form of device and message records: the exact text written, the input accepted,
 * and what a refusal says. The reader tests are tables of ReadCase run through expect_reads, which
 * gets the record type as its template argument. Most device texts come from device_with, which
 * adds fields to a base that lacks only the port. The StrictJson tests cover repeated keys,
 * nesting depth and invalid bytes, along with what an error may reveal.
 */
#include "core/types.hpp"

#include <span>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace varrowick {
namespace {

// The nickname and avatar stay unset, so the written text must leave them out. The quotes in the
// name make every serialisation go through escaping.
DeviceInfo sample_device() {
  DeviceInfo d;
  d.id = "device_0123";
  d.name = "Desk \"A\"";
  d.platform = Platform::Macos;
  d.ip = "192.168.1.20";
  d.port = 42425;
  d.fingerprint = std::string(64, 'a');
  return d;
}

// Has every required field except the port, so each case can supply its own; used alone it is the
// "missing port" case.
constexpr std::string_view kDeviceBase = R"("id":"d","name":"n","platform":"linux","ip":"10.0.0.1","fingerprint":"f")";

struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
  // An empty fragment is found in any text, so such a case checks only that parsing failed with a
  // JSON error.
  std::string error_fragment;
};

// Reads each case with `Record::parse`; a failure must be a JSON error whose
// text holds the fragment.
template <class Record>
void expect_reads(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    const auto r = Record::parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name;
      EXPECT_NE(r.error().display().find(c.error_fragment), std::string::npos) << c.name << ": " << r.error().display();
    }
  }
}

// The extra text goes in raw after a comma, so it must not be empty. Nothing checks it, which is
// how repeated fields and badly typed values get in.
std::string device_with(std::string_view extra) {
  return "{" + std::string(kDeviceBase) + "," + std::string(extra) + "}";
}

TEST(Platform, WordsAndNames) {
  // The three arrays run in parallel by index, and the loop also pins the numeric value of each
  // platform, so reordering the enum fails here.
  const Platform all[] = {Platform::Windows, Platform::Macos, Platform::Linux, Platform::Ios, Platform::Android};
  const std::string_view words[] = {"windows", "macos", "linux", "ios", "android"};
  const std::string_view names[] = {"Windows", "Macos", "Linux", "Ios", "Android"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<int>(all[i]), i);
    EXPECT_EQ(to_string(all[i]), words[i]);
    EXPECT_EQ(debug_name(all[i]), names[i]);
    EXPECT_EQ(platform_from_word(words[i]).value(), all[i]);
  }
  // Words are matched with their case, and the error names both the refused word and the accepted
  // ones.
  const auto bad = platform_from_word("MacOS");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "JSON error: unknown variant `MacOS`, expected one of `windows`, `macos`, `linux`, `ios`, `android`");
  EXPECT_EQ(message_type_from_word("screenshot").value(), MessageType::Screenshot);
  EXPECT_FALSE(message_type_from_word("video"));
}

TEST(DeviceInfo, WritesCompactInDeclaredOrder) {
  auto d = sample_device();
  EXPECT_EQ(d.serialize(), R"({"id":"device_0123","name":"Desk \"A\"","platform":"macos","ip":"192.168.1.20",)"
                           R"("port":42425,"fingerprint":")" +
                               std::string(64, 'a') + R"("})");
  // An empty nickname is still a value: it is written as "" and read back as present, unlike an
  // unset one.
  d.nickname = "";
  d.avatar = "data:x";
  const std::string text = d.serialize();
  EXPECT_NE(text.find(R"("fingerprint":")" + std::string(64, 'a') + R"(","nickname":"","avatar":"data:x"})"),
            std::string::npos);
  const auto back = DeviceInfo::parse(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, d);
  ASSERT_TRUE(back->nickname.has_value());
  EXPECT_EQ(*back->nickname, "");
}

TEST(DeviceInfo, EscapesOnlyQuoteBackslashAndControls) {
  auto d = sample_device();
  d.name = "a\\b\n\x01 é/";
  EXPECT_NE(d.serialize().find(R"("name":"a\\b\n\u0001 é/")"), std::string::npos);
}

TEST(DeviceInfo, ReaderCases) {
  // The port must be written as a whole number from 0 to 65535: 80.0 and 8e1 both equal 80 and are
  // still refused for their form. Unknown fields are skipped however deeply they nest, but a
  // repeated known field is an error. White space may follow the value, and nothing else may.
  const ReadCase cases[] = {
      {"port 0", device_with(R"("port":0)"), true, ""},
      {"port 65535", device_with(R"("port":65535)"), true, ""},
      {"port 65536", device_with(R"("port":65536)"), false, "port"},
      {"port -1", device_with(R"("port":-1)"), false, "port"},
      {"port string", device_with(R"("port":"80")"), false, "port"},
      {"port fraction", device_with(R"("port":80.0)"), false, "port"},
      {"port exponent", device_with(R"("port":8e1)"), false, "port"},
      {"nickname null", device_with(R"("port":1,"nickname":null)"), true, ""},
      {"nickname number", device_with(R"("port":1,"nickname":5)"), false, "nickname"},
      {"unknown object", device_with(R"("port":1,"extra":{"a":[1,{"b":null}]})"), true, ""},
      {"unknown array", device_with(R"("port":1,"extra":[[],{}])"), true, ""},
      {"repeated name", device_with(R"("port":1,"name":"m")"), false, "duplicate field `name`"},
      {"missing port", "{" + std::string(kDeviceBase) + "}", false, "missing field `port`"},
      {"platform MacOS", R"({"id":"d","name":"n","platform":"MacOS","ip":"i","port":1,"fingerprint":"f"})", false,
       "unknown variant `MacOS`"},
      {"platform Linux", R"({"id":"d","name":"n","platform":"Linux","ip":"i","port":1,"fingerprint":"f"})", false,
       "expected one of `windows`"},
      {"key case", R"({"ID":"d","name":"n","platform":"ios","ip":"i","port":1,"fingerprint":"f"})", false,
       "missing field `id`"},
      {"id not string", R"({"id":1,"name":"n","platform":"ios","ip":"i","port":1,"fingerprint":"f"})", false,
       "field `id`"},
      {"trailing white space", device_with(R"("port":1)") + " \r\n\t", true, ""},
      {"trailing garbage", device_with(R"("port":1)") + " x", false, ""},
      {"second value", device_with(R"("port":1)") + "{}", false, ""},
      {"array", "[]", false, "expected DeviceInfo"},
  };
  expect_reads<DeviceInfo>(cases);
}

TEST(DeviceInfo, NullNicknameReadsAbsentAndIsLeftOutAgain) {
  const auto r = DeviceInfo::parse(device_with(R"("port":7,"nickname":null,"avatar":null)"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->nickname);
  EXPECT_FALSE(r->avatar);
  // The port was last in the input but is written between ip and fingerprint, because the writer
  // follows the declared order.
  EXPECT_EQ(r->serialize(), R"({"id":"d","name":"n","platform":"linux","ip":"10.0.0.1","port":7,"fingerprint":"f"})");
}

TEST(MessageEnvelope, PayloadKeysInByteOrderAndNullPayload) {
  MessageEnvelope e;
  e.message_id = "msg_1";
  e.session_id = "sess_1";
  e.type = MessageType::System;
  e.created_at = "2026-12-15T04:06:10.123+00:00";
  e.payload = json::Value::object();
  e.payload["task_id"] = "t";
  e.payload["action"] = "file_accept";
  // Byte order puts "Zeta" first, since 'Z' is 0x5A and 'a' is 0x61, and the nested object is
  // sorted too. The envelope's own keys keep their declared order.
  e.payload["Zeta"] = json::Value::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(e.serialize(), R"({"messageId":"msg_1","sessionId":"sess_1","type":"system",)"
                           R"("createdAt":"2026-12-15T04:06:10.123+00:00",)"
                           R"("payload":{"Zeta":{"a":2,"b":1},"action":"file_accept","task_id":"t"}})");
  e.payload = nullptr;
  const std::string text = e.serialize();
  // The compared tail, "payload":null}, is 15 characters long. A null payload is written out,
  // unlike an unset nickname, because the reader insists on the key.
  EXPECT_EQ(text.substr(text.size() - 15), R"("payload":null})");
  const auto back = MessageEnvelope::parse(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, e);
}

TEST(MessageEnvelope, ReaderCases) {
  // The payload may be any JSON value and the keys may come in any order, but every envelope key
  // is required. A repeated key is refused even inside the payload.
  const ReadCase cases[] = {
      {"full", R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"x","payload":{"t":"hi"}})", true, ""},
      {"keys in other order", R"({"payload":[1,2],"type":"ack","createdAt":"x","sessionId":"s","messageId":"m"})", true,
       ""},
      {"no payload", R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"x"})", false,
       "missing field `payload`"},
      {"no createdAt", R"({"messageId":"m","sessionId":"s","type":"text","payload":1})", false,
       "missing field `createdAt`"},
      {"snake case keys", R"({"message_id":"m","sessionId":"s","type":"text","createdAt":"x","payload":1})", false,
       "missing field `messageId`"},
      {"unknown type", R"({"messageId":"m","sessionId":"s","type":"video","createdAt":"x","payload":1})", false,
       "unknown variant `video`"},
      {"repeated key in payload",
       R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"x","payload":{"a":1,"a":2}})", false,
       "duplicate field `a`"},
  };
  expect_reads<MessageEnvelope>(cases);
}

TEST(StrictJson, DuplicateKeysPerObjectAndDepthCap) {
  // The same key in sibling or nested objects is not a repeat.
  EXPECT_TRUE(json::parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
  EXPECT_FALSE(json::parse_strict(R"({"a":{"x":1,"x":1}})"));
  EXPECT_FALSE(json::parse_strict(R"([{"k":1,"k":1}])"));
  // The limit is inclusive: 128 open arrays parse, and one more is refused.
  EXPECT_TRUE(json::parse_strict(std::string(128, '[') + std::string(128, ']')));
  const auto deep = json::parse_strict(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().display().find("nesting deeper than 128"), std::string::npos);
  // A hostile document far deeper than the cap fails cleanly.
  EXPECT_FALSE(json::parse_strict(std::string(1'000'000, '[')));
  EXPECT_FALSE(json::parse_strict(""));
  // A byte that is not UTF-8 is refused when read, whereas the writer replaces it.
  EXPECT_FALSE(json::parse_strict("\"\xff\""));
}

TEST(StrictJson, ErrorsDoNotQuoteTheInput) {
  // Reader errors reach logs; the input may be someone's message text.
  for (std::string_view text : {R"({"a":"secret words" x})", R"({"a":"secret words",})", R"(["secret words")"}) {
    // Each text breaks only after the private words have been read: a stray token, a trailing
    // comma and an unclosed array. An error that quoted what came before the fault would be
    // caught.
    const auto r = json::parse_strict(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find("secret"), std::string::npos) << r.error().display();
  }
}

TEST(StrictJson, WriterReplacesInvalidUtf8) {
  auto d = sample_device();
  d.name = "bad\xff";
  // The bad byte comes out as EF BF BD, the UTF-8 form of U+FFFD, so the output stays valid JSON.
  EXPECT_NE(d.serialize().find("\"bad\xEF\xBF\xBD\""), std::string::npos);
}

}  // namespace
}  // namespace varrowick
