/*
 * Checks the JSON form of a handshake in both directions: the exact text serialize() writes, what
 * parse() accepts, fills in or refuses, and how parse_inbound() reads raw bytes that may hold a
 * bare device record instead. Hand-written payloads are spliced around one shared device record,
 * so parser input and expected output use the same bytes. The tests share only constants and build
 * their own frames, so they can run in any order.
 */
#include "core/session/handshake.hpp"

#include <gtest/gtest.h>

namespace varrowick {
namespace {

// Must match the writer's own output byte for byte, key order and absent optional keys included,
// because the serialization test compares whole strings.
constexpr std::string_view kInfo =
    R"({"id":"device_a","name":"A","platform":"linux","ip":"10.0.0.2","port":42425,"fingerprint":"ff"})";
// The same digits are spelled out again in the first test's expected text, so the two must change
// together.
constexpr std::string_view kUuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Copies each piece into a string before joining. Payloads of more than three pieces need two
// calls added together, as the array test does.
std::string text(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  return std::string(a) + std::string(b) + std::string(c);
}

// Both parse results are dereferenced unchecked, so the constants above must stay valid.
// last_known_remote stays unset.
HandshakeFrame::Device sample_device() {
  HandshakeFrame::Device d;
  d.info = *DeviceInfo::parse(kInfo);
  d.instance_id = *Uuid::parse(kUuid);
  return d;
}

TEST(HandshakeFrame, WritesKeysInOrderWithEveryKeyPresent) {
  auto device = sample_device();
  // An unset optional is written as null, not left out.
  EXPECT_EQ(HandshakeFrame{device}.serialize(),
            text(R"({"kind":"device","info":)", kInfo,
                 R"(,"instance_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","last_known_remote":null})"));
  device.last_known_remote = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  // The searched text includes the closing brace, so this also pins last_known_remote as the final
  // key.
  EXPECT_NE(HandshakeFrame{device}.serialize().find(R"("last_known_remote":"00000000-0000-4000-8000-000000000001"})"),
            std::string::npos);

  HandshakeFrame::WorkerV2 worker{"sess_1", 3, "device_a", std::nullopt, 7};
  EXPECT_EQ(HandshakeFrame{worker}.serialize(),
            R"({"kind":"worker_v2","session_id":"sess_1","slot_index":3,"device_id":"device_a",)"
            R"("reconnect_for_slot":null,"sender_generation":7})");
  // The top of both ranges. The generation must be written as an exact integer: passing through a
  // double would turn 18446744073709551615 into 18446744073709551616.
  worker.reconnect_for_slot = 255;
  worker.sender_generation = UINT64_MAX;
  EXPECT_EQ(HandshakeFrame{worker}.serialize(),
            R"({"kind":"worker_v2","session_id":"sess_1","slot_index":3,"device_id":"device_a",)"
            R"("reconnect_for_slot":255,"sender_generation":18446744073709551615})");

  // By now the optionals of both frames are set, so the round trip covers real values and not just
  // nulls.
  for (const HandshakeFrame& frame : {HandshakeFrame{device}, HandshakeFrame{worker}}) {
    const auto back = HandshakeFrame::parse(frame.serialize());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, frame);
  }
}

TEST(HandshakeFrame, ReadsDefaultsForMissingOptionalKeys) {
  const auto device = HandshakeFrame::parse(text(R"({"kind":"device","info":)", kInfo, "}"));
  ASSERT_TRUE(device) << device.error().display();
  ASSERT_TRUE(device->device());
  // A missing instance_id reads as the nil id, not as an error.
  EXPECT_TRUE(device->device()->instance_id.is_nil());
  EXPECT_FALSE(device->device()->last_known_remote);

  const auto worker = HandshakeFrame::parse(R"({"kind":"worker_v2","session_id":"s","slot_index":0,"device_id":"d"})");
  ASSERT_TRUE(worker) << worker.error().display();
  ASSERT_TRUE(worker->worker());
  EXPECT_FALSE(worker->worker()->reconnect_for_slot);
  // Leaving the key out gives 0, while an explicit null is refused in RefusalCases.
  EXPECT_EQ(worker->worker()->sender_generation, 0u);

  // Other key order, white space and unknown keys read the same.
  const auto loose = HandshakeFrame::parse(
      " {\n \"device_id\" : \"d\", \"extra\": {\"x\": [1, 2]}, \"slot_index\": 0,\t\"session_id\":\"s\", "
      "\"kind\": \"worker_v2\" } \r\n");
  ASSERT_TRUE(loose) << loose.error().display();
  // Here `kind` comes last, so the reader cannot depend on seeing it before the other fields.
  EXPECT_EQ(*loose, *worker);
}

TEST(HandshakeFrame, ArrayFormReadsLikeTheObjectForm) {
  const auto device = HandshakeFrame::parse(text(R"(["device",)", kInfo, R"(,")") + text(kUuid, R"(",null])"));
  ASSERT_TRUE(device) << device.error().display();
  EXPECT_EQ(device->device()->instance_id, *Uuid::parse(kUuid));
  // Values follow the tag in the order the object form writes them: 4 is the slot and 2 is
  // reconnect_for_slot. The generation is left off the end and takes its default.
  const auto worker = HandshakeFrame::parse(R"(["worker_v2","s",4,"d",2])");
  ASSERT_TRUE(worker) << worker.error().display();
  EXPECT_EQ(worker->worker()->reconnect_for_slot, 2);
  EXPECT_EQ(worker->worker()->sender_generation, 0u);
}

TEST(HandshakeFrame, RefusalCases) {
  // Ends in a comma inside an open object, so each case must append at least one key and the
  // closing brace.
  const std::string worker_head = R"({"kind":"worker_v2","session_id":"s","device_id":"d",)";
  struct Case {
    std::string name;
    std::string payload;
    std::string fragment;
  };
  // Numeric cases sit just outside the range: 256 follows 255, and 18446744073709551616 follows
  // the u64 maximum. 1.0 is refused although its value is whole. Array lengths in the messages
  // leave out the tag, so ["worker_v2","s",1] is reported as length 2.
  const Case cases[] = {
      {"slot 256", worker_head + R"("slot_index":256})", "slot_index"},
      {"slot -1", worker_head + R"("slot_index":-1})", "slot_index"},
      {"slot fraction", worker_head + R"("slot_index":1.0})", "slot_index"},
      {"reconnect 256", worker_head + R"("slot_index":1,"reconnect_for_slot":256})", "reconnect_for_slot"},
      {"generation above u64", worker_head + R"("slot_index":1,"sender_generation":18446744073709551616})",
       "sender_generation"},
      {"generation null", worker_head + R"("slot_index":1,"sender_generation":null})", "sender_generation"},
      {"worker without device id", R"({"kind":"worker_v2","session_id":"s","slot_index":1})",
       "missing field `device_id`"},
      {"missing kind", text(R"({"info":)", kInfo, "}"), "missing field `kind`"},
      {"bare device record", std::string(kInfo), "missing field `kind`"},
      {"capital kind", text(R"({"kind":"Device","info":)", kInfo, "}"),
       "unknown variant `Device`, expected `device` or `worker_v2`"},
      {"kind not text", R"({"kind":1})", "expected variant identifier"},
      {"repeated kind", text(R"({"kind":"device","kind":"device","info":)", kInfo, "}"), "duplicate field `kind`"},
      {"device without info", R"({"kind":"device"})", "missing field `info`"},
      {"bad info", R"({"kind":"device","info":{"id":"x"}})", "field `info`"},
      {"bad instance id", text(R"({"kind":"device","info":)", kInfo, R"(,"instance_id":"nope"})"), "instance_id"},
      {"second value", text(R"({"kind":"device","info":)", kInfo, "} {}"), ""},
      {"trailing text", text(R"({"kind":"device","info":)", kInfo, "}x"), ""},
      {"not an object", "42", "expected internally tagged enum HandshakeFrame"},
      {"empty array", "[]", "missing field `kind`"},
      {"short array", R"(["worker_v2","s",1])",
       "invalid length 2, expected struct variant HandshakeFrame::WorkerV2 with 5 elements"},
      {"long array", text(R"(["device",)", kInfo, R"(,null,null,1])"), "invalid length 4"},
      {"empty payload", "", ""},
  };
  for (const auto& c : cases) {
    const auto r = HandshakeFrame::parse(c.payload);
    // Stops at the first payload wrongly accepted, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name;
    EXPECT_NE(r.error().display().find(c.fragment), std::string::npos) << c.name << ": " << r.error().display();
  }
}

// The listener's reading of a first frame: a handshake, else a bare device
// record, from one parse.
TEST(HandshakeFrame, InboundTakesABareDeviceRecord) {
  // The span views the string's storage without copying, so the string must outlive the parse
  // call.
  const auto as_bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string framed = HandshakeFrame{sample_device()}.serialize();
  EXPECT_EQ(HandshakeFrame::parse_inbound(as_bytes(framed)), HandshakeFrame{sample_device()});
  const std::string worker = HandshakeFrame{HandshakeFrame::WorkerV2{"s", 1, "d", 2, 3}}.serialize();
  EXPECT_EQ(HandshakeFrame::parse_inbound(as_bytes(worker)), HandshakeFrame::parse(worker));

  // The temporary string lives until the end of this statement, long enough for the parse.
  const auto bare = HandshakeFrame::parse_inbound(as_bytes(std::string(kInfo)));
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->device()->info, *DeviceInfo::parse(kInfo));
  EXPECT_TRUE(bare->device()->instance_id.is_nil());
  EXPECT_FALSE(bare->device()->last_known_remote);

  // Neither form: the device record reader's message.
  const auto neither = HandshakeFrame::parse_inbound(as_bytes(R"({"kind":"phone","id":"x"})"));
  ASSERT_FALSE(neither);
  // The input has an `id`, so `name` is the key reported; the unknown kind does not appear in the
  // message.
  EXPECT_EQ(neither.error().display(), "JSON error: DeviceInfo: missing field `name`");
}

// The largest handshake a profile makes, with an avatar thumbnail of the
// longest Base64 a 32 x 32 JPEG of quality 0.6 gives (pure noise) and a
// nickname of a thousand characters that each need six bytes escaped,
// leaves the first frame's cap many times over.
TEST(HandshakeFrame, LargestProfileFitsTheFirstFrameCapManyTimes) {
  HandshakeFrame::Device device = sample_device();
  device.info.nickname = std::string(1000, '\x01');
  device.info.name = *device.info.nickname;
  // Name and nickname take 6,000 bytes each once escaped. With these 2,199 the frame passes 14,199
  // bytes, so the fourfold check below needs a cap above 56,796.
  device.info.avatar = "custom:" + std::string(2192, 'A');
  device.last_known_remote = device.instance_id;
  const std::string frame = HandshakeFrame{device}.serialize();
  EXPECT_LT(frame.size() * 4, HANDSHAKE_FRAME_CAP);
  EXPECT_TRUE(HandshakeFrame::parse(frame));
}

// A peer's name or nickname of 60,000 bytes (three-byte characters, each
// alone within the first frame's cap) is cut at the last whole character
// within its cap, in a framed handshake and in a bare device record alike;
// short texts and the rest of the record come through as sent.
TEST(HandshakeFrame, LongProfileTextsAreCutToTheirCaps) {
  std::string huge;
  for (int i = 0; i < 20'000; ++i) huge += "\u20AC";
  // Integer division rounds the cap down to a multiple of three: a cap of 100 would keep 99 bytes,
  // or 33 whole characters.
  const auto cut_to = [&](std::size_t cap) { return huge.substr(0, cap / 3 * 3); };
  const auto as_bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  HandshakeFrame::Device long_name = sample_device();
  long_name.info.name = huge;
  long_name.info.nickname = "Nia";
  HandshakeFrame::Device long_nickname = sample_device();
  long_nickname.info.nickname = huge;
  long_nickname.info.avatar = "emoji:cat";
  for (const HandshakeFrame::Device& device : {long_name, long_nickname}) {
    // Starts from the record as sent, so any change beyond the cut text fails the comparison.
    DeviceInfo expected = device.info;
    expected.name = device.info.name == huge ? cut_to(MAX_DEVICE_NAME_BYTES) : device.info.name;
    expected.nickname = device.info.nickname == huge ? cut_to(MAX_NICKNAME_BYTES) : device.info.nickname;
    for (const std::string& sent : {HandshakeFrame{device}.serialize(), device.info.serialize()}) {
      // Keeps the frame cap out of play, so the limits at work are those of the single texts.
      ASSERT_LT(sent.size(), HANDSHAKE_FRAME_CAP);
      const auto read = HandshakeFrame::parse_inbound(as_bytes(sent));
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(read->device()->info, expected);
    }
    // parse() must cut as well, not just parse_inbound().
    EXPECT_EQ(HandshakeFrame::parse(HandshakeFrame{device}.serialize())->device()->info, expected);
  }

  HandshakeFrame::Device longest = sample_device();
  // Exactly at the cap nothing may be lost; a limit off by one would drop the last byte.
  longest.info.name = std::string(MAX_DEVICE_NAME_BYTES, 'n');
  longest.info.nickname = "";
  const auto kept = HandshakeFrame::parse(HandshakeFrame{longest}.serialize());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->device()->info, longest.info);
}

}  // namespace
}  // namespace varrowick
