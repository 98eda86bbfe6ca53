// CPU time of the readers of peer and stored JSON on documents shaped to be
// expensive: a megabyte of empty objects inside a handshake frame, a PAUSE
// envelope, a folder manifest message and a folder's stored intent. Each case
// is parsed (or refused) several times; the median and the slowest run are
// printed, in milliseconds of process CPU time.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/db/folder_split.hpp"
#include "core/envelope.hpp"
#include "core/json.hpp"
#include "core/session/handshake.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "tests/support/hostile_json.hpp"

namespace {

using namespace varrowick;

constexpr std::size_t MIB = 1 << 20;

double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Case {
  std::string name;
  std::string input;
  // True when the reader took the input, false when it refused it.
  std::function<bool(const std::string&)> read;
};

// A folder manifest message as a sender writes one: `entries` files of
// three members each (a UUID task id, a path three levels deep, a size) and
// a few empty directories, keys in ascending order.
std::string legal_manifest_message(std::size_t entries) {
  std::mt19937_64 random(7);
  json::Value files = json::Value::array();
  for (std::size_t i = 0; i < entries; ++i) {
    files.push_back({{"task_id", Uuid::new_v4().to_string()},
                     {"path", fmt::format("photos_{:03}/day_{:02}/IMG_{:06}.jpg", i / 5000, (i / 100) % 50, i)},
                     {"size", random() % 20'000'000}});
  }
  json::Value payload{{"action", "folder_manifest"},
                      {"task_id", Uuid::new_v4().to_string()},
                      {"message_id", "msg_" + Uuid::new_v4().to_string()},
                      {"files", std::move(files)},
                      {"empty_dirs", json::Value::array({"photos_000/empty", "photos_001/day_07/empty"})}};
  MessageEnvelope envelope{"msg_" + Uuid::new_v4().to_string(), "sess_1", MessageType::System,
                           "2026-03-01T10:15:30+00:00", std::move(payload)};
  return envelope.serialize();
}

// Bytes the allocator hands out now.
std::size_t heap_in_use() { return ::mallinfo2().uordblks; }

// The reader on a large legal manifest (about `size` bytes): CPU time per MiB
// of text, and the memory of the built value per byte of text.
void legal_folder_manifest(int runs, std::size_t size) {
  const std::size_t per_entry = legal_manifest_message(100).size() / 100;
  const std::string text = legal_manifest_message(std::max<std::size_t>(1, size / per_entry));
  // The scan that estimates the value's memory, alone: with no budget at all
  // it reads the whole text and refuses it without building anything.
  json::ReadLimits scan_only;
  scan_only.value_bytes_floor = 0;
  scan_only.value_bytes_per_text_byte = 0;
  std::vector<double> times;
  std::vector<double> scan_times;
  double value_per_text = 0;
  bool taken = false;
  for (int run = 0; run < runs; ++run) {
    const std::size_t before = heap_in_use();
    const double start = cpu_ms();
    {
      auto parsed = MessageEnvelope::parse(text);
      taken = parsed.has_value();
      value_per_text = static_cast<double>(heap_in_use() - before) / static_cast<double>(text.size());
    }
    times.push_back(cpu_ms() - start);
    const double scan_start = cpu_ms();
    (void)json::parse_strict(text, scan_only);
    scan_times.push_back(cpu_ms() - scan_start);
  }
  std::sort(times.begin(), times.end());
  std::sort(scan_times.begin(), scan_times.end());
  const double mib = static_cast<double>(text.size()) / MIB;
  std::printf(
      "legal_manifest_bytes=%zu legal_manifest_cpu_ms_per_mib=%.1f legal_manifest_max_cpu_ms_per_mib=%.1f "
      "legal_manifest_scan_cpu_ms_per_mib=%.1f legal_manifest_value_bytes_per_text_byte=%.2f "
      "legal_manifest=%s\n",
      text.size(), times[times.size() / 2] / mib, times.back() / mib, scan_times[scan_times.size() / 2] / mib,
      value_per_text, taken ? "parsed" : "refused");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  std::size_t size = MIB;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--size-kib") {
      size = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1]))) * 1024;
    } else {
      std::fprintf(stderr, "usage: json_readers [--runs N] [--size-kib N]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: json_readers [--runs N] [--size-kib N]\n");
    return 2;
  }

  const std::string info =
      R"({"id":"device_a","name":"A","platform":"linux","ip":"10.0.0.2","port":1,"fingerprint":"ff"})";
  const std::vector<Case> cases = {
      {"handshake", test::with_empty_objects(R"({"kind":"device","info":)" + info + R"(,"x":)", "}", size),
       [](const std::string& text) { return HandshakeFrame::parse_inbound(bytes_of(text)).has_value(); }},
      {"pause_envelope", test::with_empty_objects(R"({"task_ids":["t"],"reason":"system_sleep","x":)", "}", size),
       [](const std::string& text) { return envelope::decode_pause(bytes_of(text)).has_value(); }},
      {"folder_manifest_message",
       test::with_empty_objects(R"({"messageId":"m","sessionId":"s","type":"system","createdAt":"x","payload":)"
                                R"({"action":"folder_manifest","task_id":"t","empty_dirs":[],"files":)",
                                "}}", size),
       [](const std::string& text) { return MessageEnvelope::parse(text).has_value(); }},
      {"folder_intent", test::with_empty_objects(R"({"folder_files":)", "}", size),
       [](const std::string& text) { return intent_meta_from_json(text).has_value(); }},
  };

  std::printf("input_bytes=%zu runs=%d\n", size, runs);
  legal_folder_manifest(runs, size);
  for (const Case& c : cases) {
    std::vector<double> times;
    bool taken = false;
    for (int run = 0; run < runs; ++run) {
      const double start = cpu_ms();
      taken = c.read(c.input);
      times.push_back(cpu_ms() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("%s_cpu_ms=%.1f %s_max_cpu_ms=%.1f %s=%s\n", c.name.c_str(), times[times.size() / 2], c.name.c_str(),
                times.back(), c.name.c_str(), taken ? "parsed" : "refused");
  }
  return 0;
}
