/*
 * The tests pin down the wire form of the tagged messages: one tag byte, then a JSON body or, for
 * the pool ping and pong, an 8-byte nonce. Encoders are compared with literal bytes, then their
 * output is passed through split_tag and back into the decoders. The decoders take what follows
 * the tag, so split_tag has to run first on a whole frame. The other tests cover what the decoders
 * tolerate and the exact wording of their refusals.
 */
#include "core/envelope.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/bytes.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

using test::error_text;

using test::Bytes;
using test::bytes;

// Builds an expected frame: the tag byte with the JSON text straight after it, with no length
// field or terminator. The cast keeps the bit pattern of tags above 0x7F, such as 0xF5.
std::vector<std::uint8_t> tagged(std::uint8_t tag, std::string_view json) {
  std::string text(1, static_cast<char>(tag));
  text += json;
  return bytes(text);
}

// Comparing bytes also fixes key order and the absence of spaces, which a round trip would miss
// because the decoders accept keys in any order.
TEST(Envelope, EncodersWriteExactBytes) {
  struct Case {
    std::string_view name;
    Result<std::vector<std::uint8_t>> encoded;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"begin file", BeginFile{"task_1", 7, 10485760, 4194304, 4, 3}.encode(),
       tagged(
           0x10,
           R"({"task_id":"task_1","file_seq":7,"file_size":10485760,"chunk_size":4194304,"num_workers":4,"worker_id":3})")},
      {"begin file, largest values", BeginFile{"t", UINT32_MAX, UINT64_MAX, UINT64_MAX, 255, 255}.encode(),
       tagged(
           0x10,
           R"({"task_id":"t","file_seq":4294967295,"file_size":18446744073709551615,"chunk_size":18446744073709551615,"num_workers":255,"worker_id":255})")},
      {"end file", EndFile{"t1", 3, false}.encode(), tagged(0x11, R"({"task_id":"t1","file_seq":3,"ok":false})")},
      {"end file ok", EndFile{"t1", 0, true}.encode(), tagged(0x11, R"({"task_id":"t1","file_seq":0,"ok":true})")},
      {"manifest applied", ManifestApplied{"task_9"}.encode(), tagged(0xF5, R"({"task_id":"task_9"})")},
      {"pause", envelope::encode_pause({{"a", "b"}, PauseReason::NetworkUnstable}),
       tagged(0xF1, R"({"task_ids":["a","b"],"reason":"network_unstable"})")},
      {"pause, no tasks", envelope::encode_pause({{}, PauseReason::SystemSleep}),
       tagged(0xF1, R"({"task_ids":[],"reason":"system_sleep"})")},
      {"pause, screen locked", envelope::encode_pause({{"x"}, PauseReason::ScreenLocked}),
       tagged(0xF1, R"({"task_ids":["x"],"reason":"screen_locked"})")},
      {"resume", envelope::encode_resume({{"a"}}), tagged(0xF2, R"({"task_ids":["a"]})")},
      {"escapes and UTF-8", EndFile{"q\"\\\n\x01é", 1, true}.encode(),
       tagged(0x11, "{\"task_id\":\"q\\\"\\\\\\n\\u0001é\",\"file_seq\":1,\"ok\":true}")},
  };
  for (const auto& c : cases) {
    // The encoders ran while the table was built, so a failure surfaces here, before the result is
    // dereferenced.
    ASSERT_TRUE(c.encoded) << c.name << ": " << error_text(c.encoded);
    EXPECT_EQ(*c.encoded, c.expected) << c.name;
  }
}

// The byte 0xFF cannot occur in UTF-8. The encoders must return an error for it, neither throwing
// nor writing a replacement character.
TEST(Envelope, EncoderReportsTextThatIsNotUtf8) {
  struct Case {
    Result<std::vector<std::uint8_t>> encoded;
    std::string_view prefix;
  };
  // The prefix tells which encoder failed. The structs put their type name first, as in "BeginFile
  // encode", and the free functions the verb, as in "encode pause". The detail after the prefix is
  // not fixed.
  const Case cases[] = {
      {BeginFile{"\xFF", 0, 0, 1, 1, 0}.encode(), "Protocol error: BeginFile encode: "},
      {EndFile{"\xFF", 0, false}.encode(), "Protocol error: EndFile encode: "},
      {ManifestApplied{"\xFF"}.encode(), "Protocol error: ManifestApplied encode: "},
      {envelope::encode_pause({{"\xFF"}, PauseReason::ScreenLocked}), "Protocol error: encode pause: "},
      {envelope::encode_resume({{"\xFF"}}), "Protocol error: encode resume: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.encoded);
    EXPECT_EQ(c.encoded.error().kind(), ErrorKind::Protocol);
    EXPECT_TRUE(c.encoded.error().display().starts_with(c.prefix)) << c.encoded.error().display();
  }
}

TEST(Envelope, DecodersReadWhatEncodersWrite) {
  const BeginFile begin{"task_é", 12, 99, 4, 8, 7};
  const EndFile end{"task_2", 12, true};
  const ManifestApplied applied{"task_3"};
  const PausePayload pause{{"a", "b", "c"}, PauseReason::SystemSleep};
  const ResumePayload resume{{"a"}};

  // Returns a view into the payload, not a copy, so the payload must outlive its use. EXPECT is
  // used because an ASSERT returns without a value, which a lambda that returns something cannot
  // do.
  const auto split_and = [](const std::vector<std::uint8_t>& payload, std::uint8_t tag) {
    auto parts = envelope::split_tag(payload);
    EXPECT_TRUE(parts);
    EXPECT_EQ(parts->tag, tag);
    return parts->rest;
  };
  // The temporary vector from encode lives until the end of the full expression, so the view is
  // still valid while the decoder reads it. Storing the result of split_and in a variable first
  // would leave it dangling.
  EXPECT_EQ(BeginFile::decode_after_tag(split_and(*begin.encode(), envelope::TAG_BEGIN_FILE)), begin);
  EXPECT_EQ(EndFile::decode_after_tag(split_and(*end.encode(), envelope::TAG_END_FILE)), end);
  EXPECT_EQ(ManifestApplied::decode_after_tag(split_and(*applied.encode(), envelope::TAG_MANIFEST_APPLIED)), applied);
  EXPECT_EQ(envelope::decode_pause(split_and(*envelope::encode_pause(pause), envelope::TAG_PAUSE)), pause);
  EXPECT_EQ(envelope::decode_resume(split_and(*envelope::encode_resume(resume), envelope::TAG_RESUME)), resume);
}

TEST(Envelope, DecodersAcceptAnyKeyOrderUnknownKeysAndSurroundingSpace) {
  // The unknown key x holds an object that itself repeats the key "a". Repeats inside skipped
  // values are let through, although a repeated known key is refused. Spaces and a newline around
  // the object are fine, while other trailing text is an error.
  const auto begin = BeginFile::decode_after_tag(
      bytes(R"(  {"worker_id":1,"x":{"nested":[1,{"a":1,"a":2}]},"num_workers":2,"chunk_size":4,"file_size":10,)"
            R"("file_seq":0,"task_id":"t"}  )"
            "\n"));
  ASSERT_TRUE(begin) << error_text(begin);
  EXPECT_EQ(*begin, (BeginFile{"t", 0, 10, 4, 2, 1}));

  // An unknown key is ignored whatever its value, here null.
  const auto end = EndFile::decode_after_tag(bytes(R"({"ok":true,"file_seq":5,"extra":null,"task_id":"t"})"));
  ASSERT_TRUE(end) << error_text(end);
  EXPECT_EQ(*end, (EndFile{"t", 5, true}));
}

TEST(Envelope, DecodersRefuseWithTheirPrefix) {
  using Decoder = std::string (*)(std::string_view);
  // Lambdas without captures convert to plain function pointers, so one case table can hold five
  // decoders with different result types, each reduced to its error text.
  const Decoder begin = [](std::string_view s) { return error_text(BeginFile::decode_after_tag(bytes(s))); };
  const Decoder end = [](std::string_view s) { return error_text(EndFile::decode_after_tag(bytes(s))); };
  const Decoder applied = [](std::string_view s) { return error_text(ManifestApplied::decode_after_tag(bytes(s))); };
  const Decoder pause = [](std::string_view s) { return error_text(envelope::decode_pause(bytes(s))); };
  const Decoder resume = [](std::string_view s) { return error_text(envelope::decode_resume(bytes(s))); };
  // The six keys are present and num_workers is 256, one above the u8 maximum, so the range is the
  // sole reason for refusal.
  constexpr std::string_view full_begin =
      R"({"task_id":"t","file_seq":0,"file_size":1,"chunk_size":1,"num_workers":256,"worker_id":0})";

  struct Case {
    std::string_view name;
    Decoder decode;
    std::string input;
    std::string expected;  // the whole display text, or its start when it ends in "..."
  };
  // Which error appears depends on how the number is first read. 4294967296 still fits a 64-bit
  // integer, so it is reported as out of range for u32, while 18446744073709551616 does not and is
  // reported as a floating point value of the wrong type. For the same reason 1.0 is refused
  // although it is whole. Keys are case-sensitive, so Task_Id counts as unknown and task_id as
  // missing. An array is refused even when its values are in field order.
  const Case cases[] = {
      {"u8 out of range", begin, std::string(full_begin),
       "Protocol error: BeginFile decode: invalid value: integer `256`, expected u8"},
      {"negative", begin, R"({"task_id":"t","file_seq":-1,"file_size":1,"chunk_size":1,"num_workers":1,"worker_id":0})",
       "Protocol error: BeginFile decode: invalid value: integer `-1`, expected u32"},
      {"u32 out of range", begin,
       R"({"task_id":"t","file_seq":4294967296,"file_size":1,"chunk_size":1,"num_workers":1,"worker_id":0})",
       "Protocol error: BeginFile decode: invalid value: integer `4294967296`, expected u32"},
      {"u64 out of range", begin,
       R"({"task_id":"t","file_seq":1,"file_size":18446744073709551616,"chunk_size":1,"num_workers":1,"worker_id":0})",
       "Protocol error: BeginFile decode: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"decimal point", begin,
       R"({"task_id":"t","file_seq":1.0,"file_size":1,"chunk_size":1,"num_workers":1,"worker_id":0})",
       "Protocol error: BeginFile decode: invalid type: floating point `1`, expected u32"},
      {"number as text", begin,
       R"({"task_id":"t","file_seq":"1","file_size":1,"chunk_size":1,"num_workers":1,"worker_id":0})",
       "Protocol error: BeginFile decode: invalid type: string, expected u32"},
      {"missing key", begin, R"({"task_id":"t","file_seq":1,"file_size":1,"chunk_size":1,"num_workers":1})",
       "Protocol error: BeginFile decode: missing field `worker_id`"},
      {"repeated key", end, R"({"task_id":"t","file_seq":1,"ok":true,"task_id":"u"})",
       "Protocol error: EndFile decode: duplicate field `task_id`"},
      {"boolean as number", end, R"({"task_id":"t","file_seq":1,"ok":1})",
       "Protocol error: EndFile decode: invalid type: integer `1`, expected a boolean"},
      {"not an object", end, R"(["t",1,true])",
       "Protocol error: EndFile decode: invalid type: sequence, expected struct EndFile"},
      {"key case", applied, R"({"Task_Id":"t"})", "Protocol error: ManifestApplied decode: missing field `task_id`"},
      {"null text", applied, R"({"task_id":null})",
       "Protocol error: ManifestApplied decode: invalid type: null, expected a string"},
      {"empty body", applied, "", "Protocol error: ManifestApplied decode: ..."},
      {"missing reason", pause, R"({"task_ids":["a"]})", "Protocol error: decode pause: missing field `reason`"},
      {"reason not a string", pause, R"({"task_ids":["a"],"reason":1})",
       "Protocol error: decode pause: invalid type: integer `1`, expected a string"},
      {"task id not a string", pause, R"({"task_ids":[1],"reason":"system_sleep"})",
       "Protocol error: decode pause: invalid type: integer `1`, expected a string"},
      {"trailing text", resume, R"({"task_ids":["a"]} x)", "Protocol error: decode resume: ..."},
      {"two objects", resume, R"({"task_ids":["a"]}{"task_ids":[]})", "Protocol error: decode resume: ..."},
      {"list not a list", resume, R"({"task_ids":"a"})",
       "Protocol error: decode resume: invalid type: string, expected a sequence"},
      {"not UTF-8", resume, "{\"task_ids\":[\"\xFF\"]}", "Protocol error: decode resume: ..."},
  };
  for (const auto& c : cases) {
    const std::string text = c.decode(c.input);
    // Cuts the three dots off and compares the start. The text must also be longer than that
    // prefix, so an error with no detail after the colon fails.
    if (c.expected.ends_with("...")) {
      const std::string prefix = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.name;
    }
  }
}

// A reason word the decoder does not know is replaced, not refused, so a peer with a newer
// vocabulary can still pause tasks. A reason of the wrong type, such as the number 1, remains an
// error.
TEST(Envelope, UnknownPauseReasonReadsAsScreenLockedWithOneWarning) {
  // Must exist before decode_pause runs, or the warning would not be captured.
  const test::LogCapture logs;
  const auto pause = envelope::decode_pause(bytes(R"({"task_ids":[],"reason":"lid_closed"})"));
  ASSERT_TRUE(pause) << error_text(pause);
  EXPECT_TRUE(pause->task_ids.empty());
  EXPECT_EQ(pause->reason, PauseReason::ScreenLocked);

  int warnings = 0;
  for (const auto& line : logs.lines()) {
    // Counts warnings from the envelope logger alone, so lines from other sources do not disturb
    // the total.
    if (line.logger != "varrowick_core::envelope" || line.level != spdlog::level::warn) continue;
    ++warnings;
    EXPECT_TRUE(line.text.starts_with(
        "decode_pause: unknown pause_reason — defaulting to screen_locked for cross-version compat"));
    // The received word must be in the message, since the decoded payload no longer holds it.
    EXPECT_NE(line.text.find("received=\"lid_closed\""), std::string::npos) << line.text;
  }
  EXPECT_EQ(warnings, 1);
}

// The round trip alone would still pass if two words were swapped, so one word is also compared
// with its literal. The lookup itself has no fallback: a word in the wrong case gives an empty
// result, and the default to ScreenLocked belongs to decode_pause.
TEST(Envelope, PauseReasonWords) {
  for (const auto reason : {PauseReason::ScreenLocked, PauseReason::SystemSleep, PauseReason::NetworkUnstable}) {
    EXPECT_EQ(pause_reason_from_word(pause_reason_word(reason)), reason);
  }
  EXPECT_EQ(pause_reason_word(PauseReason::NetworkUnstable), "network_unstable");
  EXPECT_FALSE(pause_reason_from_word("Screen_Locked"));
}

TEST(Envelope, SplitTag) {
  // A frame of just a tag is valid for split_tag and leaves an empty rest. The length is checked
  // by the payload decoder, which reports it under its own error kind.
  const std::vector<std::uint8_t> single{0xF7};
  const auto parts = envelope::split_tag(single);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->tag, 0xF7);
  EXPECT_TRUE(parts->rest.empty());
  const auto nonce = envelope::decode_pool_ping_pong(parts->rest);
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().kind(), ErrorKind::PoolPingProtocol);
  EXPECT_EQ(nonce.error().display(),
            "Pool slot ping protocol error: malformed POOL_PING payload: expected 8 bytes, got 0");

  // With no bytes there is no tag to return, so this is a protocol error and not a tag with an
  // empty rest.
  const auto empty = envelope::split_tag({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(empty.error().display(), "Protocol error: empty v2 frame (no tag byte)");

  // Plain JSON has no separate tag: its opening brace is taken as TAG_JSON. The rest therefore
  // starts after the brace and is not a complete object, so a JSON parser needs the whole frame.
  const std::vector<std::uint8_t> json = bytes(R"({"a":1})");
  const auto untagged = envelope::split_tag(json);
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->tag, envelope::TAG_JSON);
  EXPECT_EQ(untagged->rest.data(), json.data() + 1);  // a view, not a copy
  EXPECT_EQ(untagged->rest.size(), json.size() - 1);
}

TEST(Envelope, PoolPingAndPong) {
  // The nonce follows the tag with its highest byte first, so 1 puts the 1 in the last place. The
  // second value has eight different bytes, which would expose any mix-up in their order.
  EXPECT_EQ(envelope::build_pool_ping(1), (std::vector<std::uint8_t>{0xF7, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(envelope::build_pool_pong(0x0102030405060708), (std::vector<std::uint8_t>{0xF8, 1, 2, 3, 4, 5, 6, 7, 8}));

  // Covers both ends of the range and a value with its top bit set, where a sign extension while
  // joining the bytes would show.
  for (const std::uint64_t nonce :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xFEDCBA9876543210}, UINT64_MAX}) {
    const auto ping = envelope::build_pool_ping(nonce);
    // The length counts the tag as well: 1 + 8 = 9 bytes.
    ASSERT_EQ(ping.size(), envelope::POOL_PING_LEN);
    // Drops the tag by hand, as split_tag would. The ping is kept in a named variable because the
    // span only points into it.
    EXPECT_EQ(envelope::decode_pool_ping_pong(std::span(ping).subspan(1)), nonce);
  }

  // Bytes after the first eight are ignored: of these twelve, the first eight give 2 and the last
  // four have no effect.
  const std::vector<std::uint8_t> longer{0, 0, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(envelope::decode_pool_ping_pong(longer), 2u);
  // One byte short is refused, not padded with zeros. The message names POOL_PING for a pong too,
  // since one decoder serves both.
  const std::vector<std::uint8_t> seven{0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(error_text(envelope::decode_pool_ping_pong(seven)),
            "Pool slot ping protocol error: malformed POOL_PING payload: expected 8 bytes, got 7");
}

}  // namespace
}  // namespace varrowick
