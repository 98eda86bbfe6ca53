/*
 * Checks how an announce is written to JSON bytes and how a datagram is read back or refused. The
 * writer tests start from one sample packet and change the fields they are about; the reader tests
 * mostly parse hand-written JSON, so that forms the writer does not produce are covered too.
 * Length is handled differently on the two sides: the writer drops an avatar that makes the
 * datagram too long, while the reader cuts over-long texts to their caps. The last test maps
 * platform words to the enum.
 */
#include "core/discovery/announce.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/limits.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using test::Bytes;
using test::bytes;

// Turns the bytes into text, so that a test can compare whole JSON strings or search for one key.
std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// Its length is fixed, so the size of a sample packet depends just on the fields a test changes.
const std::string FINGERPRINT(64, 'a');

// `v`, `nickname` and `avatar` keep their defaults. The first writer test relies on that: `v` is
// written as 1 and the other two keys are absent.
AnnouncePacket packet() {
  AnnouncePacket p;
  p.id = "device_0123abcd";
  p.name = "Study Mac";
  p.platform = "macos";
  p.port = 42425;
  p.fingerprint = FINGERPRINT;
  return p;
}

// The bytes of `packet()` with an avatar of `avatar_len` bytes.
std::size_t length_with_avatar(std::size_t avatar_len) {
  AnnouncePacket p = packet();
  // Must be the nickname that the 1200-byte test sets on its own packet, since its bytes count
  // toward the length computed here.
  p.nickname = "Ada";
  // An 'x' needs no JSON escape, so each one adds exactly one byte. With a length of 0 the key is
  // still written, as an empty string.
  p.avatar = std::string(avatar_len, 'x');
  return p.serialize().size();
}

TEST(AnnounceWriter, CompactKeysInOrderOptionalKeysOnlyWhenPresent) {
  // The whole string is compared, so the order of keys and the lack of white space are checked
  // along with the values.
  EXPECT_EQ(text(packet().serialize()),
            R"({"v":1,"id":"device_0123abcd","name":"Study Mac","platform":"macos","port":42425,"fingerprint":")" +
                FINGERPRINT + R"("})");

  AnnouncePacket p = packet();
  p.v = 255;
  p.port = 0;
  // Present but empty: the key must still be written. Whether the optional holds a value decides,
  // not whether the text is empty.
  p.nickname = "";
  p.avatar = "data:image/png;base64,AAAA";
  // The quote, the backslash and the newline must each come out as a two-character escape, which
  // the raw string below spells out.
  p.name = "Quote \" and \\ and \n";
  EXPECT_EQ(text(p.serialize()),
            R"({"v":255,"id":"device_0123abcd","name":"Quote \" and \\ and \n","platform":"macos","port":0,)"
            R"("fingerprint":")" +
                FINGERPRINT + R"(","nickname":"","avatar":"data:image/png;base64,AAAA"})");
}

TEST(AnnounceWriter, AvatarKeptUpTo1200BytesAndDroppedFrom1201) {
  // Counts everything but the avatar's own characters, including its key and quotes: 191 bytes for
  // this packet.
  const std::size_t base = length_with_avatar(0);
  ASSERT_LT(base, ANNOUNCE_MAX_LEN);
  // 1200 - 191 = 1009 avatar characters fill the datagram to the last allowed byte; one more gives
  // 1201.
  const std::size_t fits = ANNOUNCE_MAX_LEN - base;
  ASSERT_EQ(length_with_avatar(fits), 1200u);

  AnnouncePacket p = packet();
  p.nickname = "Ada";
  p.avatar = std::string(fits, 'x');
  {
    // Scoped to this block, so that the capture ends before the second one starts and each sees
    // the log lines of one build.
    test::LogCapture logs;
    const auto sent = build_announce_bytes(p);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, p.serialize());
    EXPECT_FALSE(logs.contains("too large"));
  }

  p.avatar = std::string(fits + 1, 'x');
  test::LogCapture logs;
  const auto sent = build_announce_bytes(p);
  ASSERT_TRUE(sent);
  AnnouncePacket stripped = p;
  // Reset rather than emptied: the writer must leave out the whole key, which brings the packet
  // down to 179 bytes.
  stripped.avatar.reset();
  EXPECT_EQ(*sent, stripped.serialize());
  EXPECT_TRUE(
      logs.contains("Announce packet too large with avatar (1201B), stripped to " + std::to_string(sent->size()) + "B",
                    spdlog::level::info));
  const auto back = AnnouncePacket::parse(*sent);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nickname, "Ada");
  EXPECT_FALSE(back->avatar);
}

TEST(AnnounceWriter, StillTooLongWithoutAvatarIsSentAnyway) {
  AnnouncePacket p = packet();
  // The name alone is longer than the 1200-byte limit, so dropping the small avatar cannot make
  // the packet fit.
  p.name = std::string(1500, 'n');
  p.nickname = std::string(300, 'k');
  p.avatar = "small";
  const auto sent = build_announce_bytes(p);
  ASSERT_TRUE(sent);
  EXPECT_GT(sent->size(), ANNOUNCE_MAX_LEN);
  // The writer shortens nothing but the avatar; a reader cuts the long
  // texts to its caps.
  EXPECT_NE(text(*sent).find("\"name\":\"" + p.name + "\""), std::string::npos);
  EXPECT_NE(text(*sent).find("\"nickname\":\"" + *p.nickname + "\""), std::string::npos);
  const auto back = AnnouncePacket::parse(*sent);
  ASSERT_TRUE(back);
  // The name is plain ASCII, so a cut at a byte count is also a cut at a whole character, and
  // `substr` gives the expected text.
  EXPECT_EQ(back->name, p.name.substr(0, MAX_DEVICE_NAME_BYTES));
  EXPECT_EQ(back->nickname, p.nickname->substr(0, MAX_NICKNAME_BYTES));
  // Even a five-byte avatar is dropped, because the length of the whole packet decides and not
  // that of the avatar.
  EXPECT_FALSE(back->avatar);
}

TEST(AnnounceReader, RoundTrip) {
  AnnouncePacket p = packet();
  p.nickname = "";
  p.avatar = "a";
  // The empty nickname must come back as present and empty; read as absent, it would make the
  // packets unequal.
  EXPECT_EQ(AnnouncePacket::parse(p.serialize()), p);
  EXPECT_EQ(AnnouncePacket::parse(packet().serialize()), packet());
}

TEST(AnnounceReader, AcceptsAndRefuses) {
  const std::string fp = "\"fingerprint\":\"" + FINGERPRINT + "\"";
  // Has no `v` and no braces, so each case can put its own version in front. It ends without a
  // comma, so added keys must bring theirs.
  const std::string rest = R"("id":"d1","name":"N","platform":"linux","port":42425,)" + fp;
  struct Case {
    std::string name;
    std::string datagram;
    bool parses;
  };
  // Numbers must be JSON integers in range: 80.0 is refused although its value is whole, and 65536
  // is one past the highest port. Null is accepted for the two optional keys but not for `id`. A
  // key given twice is refused even if both values are valid.
  const Case cases[] = {
      {"minimal", R"({"v":1,)" + rest + "}", true},
      {"keys in any order", "{" + fp + R"(,"port":1,"platform":"x","name":"N","id":"d1","v":1})", true},
      {"unknown keys of any kind",
       R"({"v":1,"extra":{"a":[1,{"b":null}]},"list":[1,2],"ip":"10.0.0.1",)" + rest + R"(,"zz":true})", true},
      {"version 2 is still read", R"({"v":2,)" + rest + "}", true},
      {"version 0 and 255", R"({"v":0,)" + rest + "}", true},
      {"nickname and avatar null", R"({"v":1,)" + rest + R"(,"nickname":null,"avatar":null})", true},
      {"any platform word", R"({"v":1,"id":"d1","name":"N","platform":"FreeBSD","port":0,)" + fp + "}", true},
      {"white space around", " \r\n\t{\"v\":1," + rest + "} \n\t ", true},
      {"missing v", "{" + rest + "}", false},
      {"missing id", R"({"v":1,"name":"N","platform":"linux","port":1,)" + fp + "}", false},
      {"missing name", R"({"v":1,"id":"d1","platform":"linux","port":1,)" + fp + "}", false},
      {"missing platform", R"({"v":1,"id":"d1","name":"N","port":1,)" + fp + "}", false},
      {"missing port", R"({"v":1,"id":"d1","name":"N","platform":"linux",)" + fp + "}", false},
      {"missing fingerprint", R"({"v":1,"id":"d1","name":"N","platform":"linux","port":1})", false},
      {"key twice", R"({"v":1,"name":"Other",)" + rest + "}", false},
      {"port 70000", R"({"v":1,"id":"d1","name":"N","platform":"linux","port":70000,)" + fp + "}", false},
      {"port 65536", R"({"v":1,"id":"d1","name":"N","platform":"linux","port":65536,)" + fp + "}", false},
      {"port negative", R"({"v":1,"id":"d1","name":"N","platform":"linux","port":-1,)" + fp + "}", false},
      {"port as text", R"({"v":1,"id":"d1","name":"N","platform":"linux","port":"80",)" + fp + "}", false},
      {"port with a fraction", R"({"v":1,"id":"d1","name":"N","platform":"linux","port":80.0,)" + fp + "}", false},
      {"version 256", R"({"v":256,)" + rest + "}", false},
      {"version as text", R"({"v":"1",)" + rest + "}", false},
      {"id null", R"({"v":1,"id":null,"name":"N","platform":"linux","port":1,)" + fp + "}", false},
      {"name as a number", R"({"v":1,"id":"d1","name":7,"platform":"linux","port":1,)" + fp + "}", false},
      {"nickname as a number", R"({"v":1,)" + rest + R"(,"nickname":5})", false},
      {"avatar as an object", R"({"v":1,)" + rest + R"(,"avatar":{}})", false},
      {"trailing bytes", R"({"v":1,)" + rest + "}x", false},
      {"two objects", R"({"v":1,)" + rest + R"(}{"v":1,)" + rest + "}", false},
      {"cut short", R"({"v":1,)" + rest, false},
      {"an array", "[1,2]", false},
      {"empty", "", false},
      {"not UTF-8",
       R"({"v":1,"id":"d)" + std::string("\xff\xfe") + R"(","name":"N","platform":"linux","port":1,)" + fp + "}",
       false},
  };
  for (const Case& c : cases) {
    const auto parsed = AnnouncePacket::parse(bytes(c.datagram));
    EXPECT_EQ(parsed.has_value(), c.parses) << c.name << (parsed ? "" : ": " + parsed.error().display());
    if (!parsed) {
      // Bad syntax, a missing key and a number out of range are all reported as the same kind of
      // error.
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Json) << c.name;
    }
  }
}

TEST(AnnounceReader, FieldsAsRead) {
  // The keys are not in the writer's order, and the one-character fingerprint is taken as it is:
  // the reader does not check its length.
  const auto parsed = AnnouncePacket::parse(bytes(
      R"({"nickname":null,"fingerprint":"f","port":65535,"platform":"android","name":"Pixel","id":"device_9","v":7,"avatar":"av"})"));
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->v, 7);
  EXPECT_EQ(parsed->id, "device_9");
  EXPECT_EQ(parsed->name, "Pixel");
  EXPECT_EQ(parsed->platform, "android");
  EXPECT_EQ(parsed->port, 65535);
  EXPECT_EQ(parsed->fingerprint, "f");
  EXPECT_FALSE(parsed->nickname);
  EXPECT_EQ(parsed->avatar, "av");
}

TEST(AnnounceReader, MissingFieldNamesTheFirstInFieldOrder) {
  // Here `v`, `id`, `platform` and `port` are missing, and the error names `v`. In the second text
  // `port` and `fingerprint` are missing, and `port` is named.
  const auto parsed = AnnouncePacket::parse(bytes(R"({"name":"N","fingerprint":"f"})"));
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().display().find("missing field `v`"), std::string::npos) << parsed.error().display();
  const auto without_port = AnnouncePacket::parse(bytes(R"({"v":1,"id":"d","name":"N","platform":"ios"})"));
  ASSERT_FALSE(without_port);
  EXPECT_NE(without_port.error().display().find("missing field `port`"), std::string::npos);
}

// A peer's name and nickname of 60,000 bytes and an over-long platform word
// are cut at the last whole character within their caps as the announce is
// read; the other fields stay as sent.
TEST(AnnounceReader, LongProfileTextsAreCutToTheirCaps) {
  std::string huge;
  for (int i = 0; i < 15'000; ++i) huge += "\U0001F4F1";  // four bytes each
  // Rounds the cap down to a multiple of four, as each character takes four bytes: a cap of 30
  // would keep 28.
  const auto cut_to = [&](std::size_t cap) { return huge.substr(0, cap / 4 * 4); };
  AnnouncePacket sent = packet();
  sent.name = huge;
  sent.nickname = huge;
  sent.platform = huge;
  sent.avatar = "emoji:cat";
  const auto read = AnnouncePacket::parse(sent.serialize());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->name, cut_to(MAX_DEVICE_NAME_BYTES));
  EXPECT_EQ(read->nickname, cut_to(MAX_NICKNAME_BYTES));
  EXPECT_EQ(read->platform, cut_to(MAX_PLATFORM_WORD_BYTES));
  EXPECT_EQ(read->avatar, "emoji:cat");
  EXPECT_EQ(read->fingerprint, FINGERPRINT);
  // The cut word matches no known platform, so it falls back to Linux like any other unknown word.
  EXPECT_EQ(parse_platform(read->platform), Platform::Linux);

  // Texts of exactly the cap must pass unchanged, which catches a cut that starts one byte too
  // early.
  AnnouncePacket longest = packet();
  longest.name = std::string(MAX_DEVICE_NAME_BYTES, 'n');
  longest.nickname = std::string(MAX_NICKNAME_BYTES, 'k');
  EXPECT_EQ(AnnouncePacket::parse(longest.serialize()), longest);
}

TEST(PlatformWord, ExactLowercaseWordsElseLinux) {
  struct Case {
    std::string_view word;
    Platform platform;
  };
  // The match is exact: another letter case, a trailing space or an empty word gives Linux and not
  // an error.
  const Case cases[] = {
      {"windows", Platform::Windows}, {"macos", Platform::Macos},   {"ios", Platform::Ios},
      {"android", Platform::Android}, {"linux", Platform::Linux},   {"Linux", Platform::Linux},
      {"MacOS", Platform::Linux},     {"macos ", Platform::Linux},  {"", Platform::Linux},
      {"freebsd", Platform::Linux},   {"Windows", Platform::Linux},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_platform(c.word), c.platform) << c.word;
}

}  // namespace
}  // namespace varrowick
