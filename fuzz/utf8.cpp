// The UTF-8 helpers that make peer and file bytes into text for the screen
// and the logs.
#include "core/utf8.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

namespace {

// Walks the text one sequence at a time. A length of 0 on text that is not empty marks an
// ill-formed start; without the early return the loop would stay on that byte forever. Empty text
// is well-formed.
bool well_formed(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8::sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool has_control(std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed, and a byte from 0x80 up would then be negative and pass for a
    // control below 0x20. The cast keeps it in 128..255.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  const std::size_t first = utf8::sequence_length(text);
  // For empty text the second bound forces the length to 0.
  fuzz::require(first <= 4 && first <= text.size(), "a sequence lies inside the text");

  const std::string lossy = utf8::lossy(text);
  fuzz::require(well_formed(lossy), "lossy text is well-formed");
  if (well_formed(text)) fuzz::require(lossy == text, "well-formed text passes unchanged");

  const std::string quoted = utf8::debug_quoted(text);
  fuzz::require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quoted text has its quotes");
  fuzz::require(well_formed(quoted) && !has_control(quoted), "quoted text cannot break a log line");
  fuzz::require(quoted.substr(1, quoted.size() - 2) == utf8::escape_debug(text), "quoting only adds the quotes");
  return 0;
}
