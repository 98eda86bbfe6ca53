// CPU time of the readers of peer and stored JSON on documents shaped to be
// expensive: a megabyte of empty objects inside a handshake frame, a PAUSE
// envelope, a folder manifest message and a folder's stored intent. Each case
// is parsed (or refused) several times; the median and the slowest run are
// printed, in milliseconds of process CPU time.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/folder_split.hpp"
#include "core/envelope.hpp"
#include "core/session/handshake.hpp"
#include "core/types.hpp"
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
