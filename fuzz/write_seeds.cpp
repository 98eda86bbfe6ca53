// Writes the starting inputs of every fuzz target, one folder per target:
//
//   write_fuzz_seeds <folder>    ->  <folder>/<target>/<seed>
//
// Seeds come from the encoders of the formats themselves, so they stay true
// when a format changes. A few are the hostile shapes that once cost a
// reader far more time or memory than their size (long runs of empty
// objects, deep nesting, oversize declared sizes, names a file system may
// read otherwise); they stay as seeds so that the short fuzz run repeats
// them on every build.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/db/folder_split.hpp"
#include "core/discovery/announce.hpp"
#include "core/envelope.hpp"
#include "core/json.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/records.hpp"
#include "core/session/frame.hpp"
#include "core/session/handshake.hpp"
#include "core/session/session_frames.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

using namespace varrowick;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Hostile seeds stay this small: enough for a reader with super-linear cost
// to stand out in a run's speed (a quadratic one already spends a fifth of a
// second on one such seed under the sanitizers), little enough that the run
// still gets to fuzz.
constexpr std::size_t HOSTILE_LEN = 4 * 1024;

// Holds the folder of one target and writes one file per seed into it. The constructor creates the
// folder, with its parents, before the first put. Two seeds of the same name in one folder would
// leave just the later one.
class SeedFolder {
 public:
  SeedFolder(const fs::path& root, std::string_view target) : dir_(root / target) { fs::create_directories(dir_); }

  void put(std::string_view name, std::string_view bytes) const {
    // Binary mode keeps newline bytes as they are, and truncation lets a second run replace the
    // seeds of the first.
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write seed " + (dir_ / name).string());
  }
  void put(std::string_view name, const Bytes& bytes) const {
    put(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 private:
  fs::path dir_;
};

// Unwraps an encoder's result or throws with its error text. The exception travels up to main,
// which prints it and exits with 1, so a refused seed stops the run instead of going missing.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error("a seed encoder failed: " + result.error().display());
  return std::move(*result);
}

// Puts a tag in front of raw text without going through an encoder, for bodies that the envelope
// encoders have no way to produce, such as ones with an extra member.
Bytes tagged(std::uint8_t tag, std::string_view body) {
  Bytes out{tag};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The head is taken by value, so a temporary from an inner concat is moved in and extended, and
// nested calls read left to right in byte order.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Fills from the last byte backwards, so 42 in four bytes becomes 00 00 00 2a. This is the order
// in which fuzz::Draw reads numbers. The width must not exceed 8, or the shift would reach the
// size of the value.
Bytes big_endian(std::uint64_t value, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// "[{},{},...]" of about `len` bytes.
std::string empty_objects(std::size_t len) {
  // Each object after the first adds three bytes, and the loop stops while there is still room for
  // the closing bracket. A length of 4096 gives 1364 objects in 4093 bytes; 7 or less gives
  // "[{}]".
  std::string out = "[{}";
  while (out.size() + 4 < len) out += ",{}";
  return out + "]";
}

// A depth of 3 gives "[[[]]]", and 0 gives empty text. The innermost array is empty but still
// counts as a level.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The values are fixed, so a device record is the same in each run. Without extras, nickname and
// avatar are left unassigned, which covers the records that lack them.
DeviceInfo device(bool with_extras) {
  DeviceInfo info;
  info.id = "device_6f1c2a94";
  // The last letter takes two bytes in UTF-8, so the name's byte length and character count
  // differ.
  info.name = "Kitchen laptop ü";
  info.platform = Platform::Macos;
  info.ip = "192.168.1.23";
  info.port = 42425;
  info.fingerprint = std::string(64, 'a');
  if (with_extras) {
    info.nickname = "Anna";
    // The bytes open with the eight-byte PNG signature, but no image follows.
    info.avatar = base64::encode(std::string_view("\x89PNG\r\n\x1a\n tiny avatar"));
  }
  return info;
}

// Both ids are fresh on each call while the time is fixed, so seeds that hold an envelope differ
// from run to run in their ids.
MessageEnvelope message(MessageType type, json::Value payload) {
  MessageEnvelope out;
  out.message_id = "msg_" + Uuid::new_v4().to_string();
  out.session_id = "sess_" + Uuid::new_v4().to_string();
  out.type = type;
  out.created_at = "2026-12-15T20:57:35.123Z";
  out.payload = std::move(payload);
  return out;
}

// A handshake written as the array form some writers use: the kind, then the
// values of the object form in their order.
std::string array_form(const HandshakeFrame& frame) {
  // The ordered type keeps the members as serialize wrote them. The default JSON type sorts its
  // keys, and since the array drops the names, a changed order would put values in the wrong
  // places.
  const auto object = nlohmann::ordered_json::parse(frame.serialize());
  auto array = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  return array.dump();
}

void seed_frame_header(const fs::path& root) {
  const SeedFolder out(root, "frame_header");
  // Lays out the length prefix, then cap and have in four bytes each, which is the order the
  // frame_header target draws them in.
  const auto header = [](std::uint32_t length, std::uint32_t cap, std::uint32_t have) {
    const auto h = frame::encode_header(length);
    return concat(concat(Bytes(h.begin(), h.end()), big_endian(cap, 4)), big_endian(have, 4));
  };
  out.put("empty", header(0, MAX_FRAME_LEN, 0));
  out.put("handshake_cap", header(HANDSHAKE_FRAME_CAP, HANDSHAKE_FRAME_CAP, 70'000));
  // One byte over the limit, so both the length check and the writer have to refuse it.
  out.put("over_cap", header(MAX_FRAME_LEN + 1, MAX_FRAME_LEN, 0));
  // With 14 of 15 bytes present, the one legal read step is 1.
  out.put("slot_reply", header(15, SLOT_REPLY_FRAME_CAP, 14));
}

void seed_handshake(const fs::path& root) {
  const SeedFolder out(root, "handshake");
  HandshakeFrame first{HandshakeFrame::Device{device(false), Uuid::new_v4(), std::nullopt}};
  HandshakeFrame again{HandshakeFrame::Device{device(true), Uuid::new_v4(), Uuid::new_v4()}};
  HandshakeFrame slot{HandshakeFrame::WorkerV2{"sess_" + Uuid::new_v4().to_string(), 3, "device_6f1c2a94", 1, 7}};
  out.put("device", first.serialize());
  out.put("device_known", again.serialize());
  out.put("worker", slot.serialize());
  // The same frame as device_known in its other spelling, so the two seeds carry the same values.
  out.put("device_array", array_form(again));
  out.put("worker_array", array_form(slot));
  out.put("hostile_empty_objects", R"({"kind":"device","x":)" + empty_objects(HOSTILE_LEN) + "}");
}

void seed_envelope(const fs::path& root) {
  const SeedFolder out(root, "envelope");
  out.put("begin_file", must(BeginFile{"task_1", 2, 5'000'000, 1'048'576, 4, 1}.encode()));
  out.put("end_file", must(EndFile{"task_1", 2, true}.encode()));
  out.put("manifest_applied", must(ManifestApplied{"task_1"}.encode()));
  out.put("pause", must(envelope::encode_pause({{"task_1", "task_2"}, PauseReason::NetworkUnstable})));
  out.put("resume", must(envelope::encode_resume({{"task_1"}})));
  // The eight bytes of this nonce all differ, so a mix-up of byte order changes the value.
  out.put("pool_ping", envelope::build_pool_ping(0x0123'4567'89ab'cdefULL));
  out.put("pool_pong", envelope::build_pool_pong(42));
  // The pause's own fields are present and the bulk sits in an extra member, so the reader meets
  // it inside an otherwise ordinary body.
  out.put("hostile_empty_objects", tagged(envelope::TAG_PAUSE, R"({"reason":"system_sleep","task_ids":[],"x":)" +
                                                                   empty_objects(HOSTILE_LEN) + "}"));
  // Half the length as depth gives 2048 levels in 4096 bytes, because each level costs two
  // brackets.
  out.put("hostile_nesting", tagged(envelope::TAG_RESUME, nested_arrays(HOSTILE_LEN / 2)));
  out.put("past_value_budget", tagged(envelope::TAG_PAUSE, R"({"reason":"system_sleep","task_ids":[],"x":)" +
                                                               empty_objects(2000 * 3) + "}"));
}

void seed_session_frames(const fs::path& root) {
  const SeedFolder out(root, "session_frames");
  // The session_frames target takes its clock from the first eight bytes, so each seed in this
  // folder starts with this value and the frame follows.
  const Bytes now = big_endian(1'765'000'000'000ULL, 8);
  // The ping's clock lies 25 behind now, so the pong made from it below refers to a moment that
  // has already passed.
  const auto ping = session_frames::build_ping(1'765'000'000'000ULL - 25);
  Bytes pong(ping.begin(), ping.end());
  // A PONG echoes the PING's clock, so changing the tag byte is enough to turn one into the other.
  pong[0] = envelope::TAG_PONG;
  out.put("ping", concat(now, Bytes(ping.begin(), ping.end())));
  out.put("pong", concat(now, pong));
  out.put("pause", concat(now, must(envelope::encode_pause({{"task_1"}, PauseReason::SystemSleep}))));
  out.put("resume", concat(now, must(envelope::encode_resume({{"task_1"}}))));
  out.put("manifest_applied", concat(now, must(ManifestApplied{"task_1"}.encode())));
  const std::string text = message(MessageType::Text, {{"text", "hello"}}).serialize();
  out.put("envelope", concat(now, Bytes(text.begin(), text.end())));
}

void seed_json_text(const fs::path& root) {
  const SeedFolder out(root, "json");
  out.put("device", device(true).serialize());
  out.put("envelope",
          message(MessageType::File,
                  {{"file_name", "a.txt"}, {"file_size", 12}, {"ratio", 0.5}, {"tags", {"x", nullptr, true}}})
              .serialize());
  // The raw string leaves the escapes to the JSON parser, which joins the surrogate pair into one
  // character. The seed is what json::dump then makes of the value, not the text given here.
  out.put("free_value", json::dump(json::Value::parse(R"({"b":[1,-2,3.5e10,"\u00e9\ud83d\ude00"],"a":{}})")));
  // This and the next seed stand on either side of the depth cap, one level apart.
  out.put("at_depth_cap", nested_arrays(MAX_JSON_DEPTH));
  out.put("past_depth_cap", nested_arrays(MAX_JSON_DEPTH + 1));
  // The repeated key sits one level down, where a check of the outermost object alone would not
  // find it.
  out.put("duplicate_key", R"({"a":{"k":1,"k":2}})");
  out.put("hostile_empty_objects", R"({"x":)" + empty_objects(HOSTILE_LEN) + "}");
  // Either side of the value budget: the floor holds 600 empty objects, the
  // proportional share not 2,000.
  out.put("within_value_budget", empty_objects(600 * 3));
  out.put("past_value_budget", empty_objects(2000 * 3));
}

void seed_types(const fs::path& root) {
  const SeedFolder out(root, "types");
  out.put("device", device(false).serialize());
  out.put("device_extras", device(true).serialize());
  out.put("envelope_text", message(MessageType::Text, {{"text", "hi"}}).serialize());
  out.put("envelope_null", message(MessageType::Ack, nullptr).serialize());
  // The types target hands the same text to the record parsers and the word readers, so a bare
  // word, which is no JSON object, is a full seed for the latter.
  out.put("platform", to_string(Platform::Android));
  out.put("message_type", to_string(MessageType::Screenshot));
}

void seed_chunk_manifest(const fs::path& root) {
  const SeedFolder out(root, "chunk_manifest");
  // The random id keeps two seed writers that run at once from sharing this scratch file.
  const fs::path path = fs::temp_directory_path() / ("varrowick-seed-" + Uuid::new_v4().to_string() + ".manifest");
  // Opens the file anew on each call, so it returns what the latest manifest left on disk.
  const auto file_bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  {
    // Ten full chunks and 17 bytes make 11 chunks, the last one 17 bytes long. The surrounding
    // block ends the manifest's life before the file is read back.
    auto manifest = must(ChunkManifest::create(path, "task_1", "holiday.mkv", 10 * 1'048'576 + 17, 1'048'576, 4));
    // Marks chunks 0, 2, 4, 6, 8 and 10 as acked. With 3 and 5 set below, chunks 1, 7 and 9 keep
    // the state they were created with.
    for (std::uint64_t i = 0; i < 11; i += 2) (void)manifest.set_state(i, ChunkManifest::ACKED);
    (void)manifest.set_state(3, ChunkManifest::RECEIVING);
    (void)manifest.set_state(5, 7);  // a byte no writer uses
  }
  out.put("eleven_chunks", file_bytes());
  { auto manifest = must(ChunkManifest::create(path, "task_2", "", 0, 1'048'576, 1)); }
  // The same path now holds a manifest for a file of size 0 with an empty name, the lower limit of
  // both fields.
  out.put("empty_file", file_bytes());
  (void)ChunkManifest::remove(path);
}

void seed_announce(const fs::path& root) {
  const SeedFolder out(root, "announce");
  const auto packet = [](const DeviceInfo& info) {
    return AnnouncePacket{1,         info.id,          info.name,     std::string(to_string(info.platform)),
                          info.port, info.fingerprint, info.nickname, info.avatar};
  };
  out.put("plain", packet(device(false)).serialize());
  out.put("extras", packet(device(true)).serialize());
  auto large = packet(device(true));
  // The avatar alone is twice the announce limit, so the packet is too large with it. If
  // build_announce_bytes reported an error, must would stop the run.
  large.avatar = std::string(2 * ANNOUNCE_MAX_LEN, 'Q');
  out.put("avatar_dropped", must(build_announce_bytes(large)));
}

void seed_slot_records(const fs::path& root) {
  const SeedFolder out(root, "slot_records");
  constexpr std::uint64_t chunk = 1'048'576;
  // Three and a half chunks, 3,670,016 bytes, so index 3 is a last chunk of half length.
  constexpr std::uint64_t file = 3 * chunk + chunk / 2;
  // Appends file size and chunk size to the encoded header, eight bytes each, in the order the
  // slot_records target draws its geometry.
  const auto meta = [](std::uint64_t index, std::uint64_t offset, std::uint32_t length) {
    const auto bytes = WorkerChunkMeta{index, offset, length}.encode();
    return concat(concat(Bytes(bytes.begin(), bytes.end()), big_endian(file, 8)), big_endian(chunk, 8));
  };
  out.put("meta_first", meta(0, 0, chunk));
  out.put("meta_last", meta(3, 3 * chunk, chunk / 2));
  // Gives the last chunk a full length, so it would end at 4,194,304, beyond the file's 3,670,016
  // bytes. The fields decode, but they disagree with the geometry.
  out.put("meta_off_geometry", meta(3, 3 * chunk, chunk));
  out.put("ack", ChunkAck{7, true, std::nullopt}.encode());
  // A refusal may come without a reason, so this and the next seed cover both forms.
  out.put("nack", ChunkAck{7, false, std::nullopt}.encode());
  out.put("nack_watchdog", ChunkAck{7, false, ChunkNackReason::RecvWatchdogInterrupted}.encode());
}

void seed_worker_assignment(const fs::path& root) {
  const SeedFolder out(root, "worker_assignment");
  // The size is one byte over ten chunks, which makes index 10 the highest that exists, a chunk of
  // a single byte.
  out.put("some", WorkerAssignment{"task_1", 10 * 1'048'576 + 1, 1'048'576, {0, 4, 8, 10}}.serialize());
  out.put("none", WorkerAssignment{"task_1", 0, 1'048'576, {}}.serialize());
  // Five chunks of one byte make index 1 valid, so the repetition is the one thing wrong with the
  // list.
  out.put("repeated", WorkerAssignment{"task_1", 5, 1, {1, 1}}.serialize());
}

void seed_base64_text(const fs::path& root) {
  const SeedFolder out(root, "base64");
  const std::string bytes = "\x00\xff\x10 binary\xfb\xef";
  out.put("standard", base64::encode(bytes));
  out.put("url_unpadded", base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::Unpadded));
  // A single byte is the shortest final group, which takes two padding characters where padding is
  // used.
  out.put("one_byte", base64::encode(std::string_view("a")));
}

void seed_utf8_text(const fs::path& root) {
  const SeedFolder out(root, "utf8");
  // Holds sequences of one, two, three and four bytes, so each length is met in well-formed text.
  out.put("mixed", "plain é ß 漢字 😀");
  // In order: a lead byte without its continuation, a three-byte and a four-byte sequence cut
  // short, an encoded surrogate, an overlong slash, and a code point above U+10FFFF.
  out.put("ill_formed", "a\xc3(b\xe2\x82\xf0\x9f\x98 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80");
  // Besides the newline, escape and delete bytes, this holds U+0085, a control written in two
  // bytes, and the quote and backslash that quoting has to deal with.
  out.put("controls", "line\nbreak\x1b[31m\x7f\xc2\x85\"quoted\\");
}

void seed_folder_manifest(const fs::path& root) {
  const SeedFolder out(root, "folder_manifest");
  const FolderChildIntent child{"task_" + Uuid::new_v4().to_string(), "photos/2026/beach.jpg", 2'400'113,
                                1'765'000'000'000ULL};
  const IntentMeta meta{std::vector<FolderChildIntent>{child, {"task_b", "notes.txt", 0, 0}},
                        std::vector<std::string>{"empty", "photos/raw"}, "thumbs/folder.png"};
  out.put("child", to_json(child));
  out.put("intent_meta", to_json(meta));
  out.put("intent_meta_empty", to_json(IntentMeta{}));
  // A folder offer's payload as a sender stores it, with its file list.
  const auto offer = [](json::Value files) {
    // The file count is read before the list is moved from, and a braced list is evaluated left to
    // right, so "files" has to stay after "file_count". The total size is fixed and matches the
    // list of the first offer below, not those of the other two.
    return json::dump({{"folder_name", "holiday"},
                       {"file_name", "holiday"},
                       {"file_size", 2'400'113},
                       {"file_count", files.size()},
                       {"task_id", "task_folder"},
                       {"is_folder", true},
                       {"empty_dirs", {"empty"}},
                       {"files", std::move(files)}});
  };
  out.put("offer", offer({{{"task_id", "task_a"}, {"path", "photos/beach.jpg"}, {"size", 2'400'113}}}));
  // 2 to the power 62 still fits a signed 64-bit number, but two of them summed no longer do, so
  // sizes near this need care when added.
  out.put("offer_huge_child", offer({{{"task_id", "task_a"}, {"path", "big.bin"}, {"size", 1ULL << 62}}}));
  // The second path is the first with ".downloading" added, so one file's final name equals the
  // other's name with the partial ending.
  out.put("offer_partial_sibling", offer({{{"task_id", "task_a"}, {"path", "f"}, {"size", 3}},
                                          {{"task_id", "task_b"}, {"path", "f.downloading"}, {"size", 4}}}));
  // Here the long run is the file list itself, with entries that lack path and size; in the next
  // seed the nesting sits in a member beside the expected ones.
  out.put("hostile_empty_objects", R"({"is_folder":true,"task_id":"t","files":)" + empty_objects(HOSTILE_LEN) + "}");
  out.put("hostile_nesting", R"({"is_folder":true,"task_id":"t","x":)" + nested_arrays(HOSTILE_LEN / 2) + "}");
}

void seed_path_guards(const fs::path& root) {
  const SeedFolder out(root, "path_guards");
  // The paths are std::string so that the last entry can state its length of 3; built from the
  // literal alone it would end at the NUL. The dot_dot entry, joined to /receive, normalizes to
  // /etc/passwd, while nested stays below the folder.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"plain", "report.pdf"},           {"nested", "photos/2026/beach.jpg"},
      {"dot_dot", "a/../../etc/passwd"}, {"absolute", "/etc/passwd"},
      {"backslash", "a\\..\\b"},         {"drive", "C:evil.txt"},
      {"escape", "a\x1b[2Jb"},           {"newline", "a\nb"},
      {"ill_formed", "caf\xe9"},         {"reserved", "sub/CON.txt"},
      {"trailing_dot", "name."},         {"trailing_space", "name "},
      {"partial_name", "x.downloading"}, {"manifest_name", "x.downloading.manifest"},
      {"nul", std::string("a\0b", 3)},
  };
  for (const auto& [name, path] : names) out.put(name, path);
}

void seed_control(const fs::path& root) {
  const SeedFolder out(root, "control");
  // Wraps a payload in a serialized system envelope, the first of the two shapes the control
  // target reads.
  const auto system = [](json::Value payload) { return message(MessageType::System, std::move(payload)).serialize(); };
  out.put("accept", system({{"action", "file_accept"}, {"task_id", "task_1"}}));
  out.put("error", system({{"action", "file_error"}, {"task_id", "task_1"}, {"code", "STALL_TIMEOUT"}}));
  out.put("slots", system({{"action", "pool_slot_request"}, {"task_id", "sess_1"}, {"slots", 8}}));
  // Taken as an unsigned 32-bit number, -3 would be 4,294,967,293, yet the count must stay within
  // each cap the target tries, 0 included.
  out.put("slots_negative", system({{"action", "pool_slot_request"}, {"task_id", "sess_1"}, {"slots", -3}}));
  // Without an envelope around it, the object itself is what the control target takes as the
  // payload.
  out.put("bare", json::dump({{"action", "folder_complete"}, {"task_id", "task_f"}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    // Exit code 2 means a wrong call, and 1 below means that a seed could not be made or written.
    return 2;
  }
  const fs::path root = argv[1];
  // The functions write to separate folders and do not depend on their order. The first exception
  // skips the rest, and the folders written before it stay in place.
  try {
    seed_frame_header(root);
    seed_handshake(root);
    seed_envelope(root);
    seed_session_frames(root);
    seed_json_text(root);
    seed_types(root);
    seed_chunk_manifest(root);
    seed_announce(root);
    seed_slot_records(root);
    seed_worker_assignment(root);
    seed_base64_text(root);
    seed_utf8_text(root);
    seed_folder_manifest(root);
    seed_path_guards(root);
    seed_control(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
