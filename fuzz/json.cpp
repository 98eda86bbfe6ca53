// The strict JSON reader under every record from a peer or a file, and the
// compact writer that stores what it read.
#include <cstddef>

#include "core/json.hpp"
#include "core/limits.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

namespace {

std::size_t depth_of(const json::Value& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse_strict(fuzz::text(data, size));
  if (!value) return 0;
  fuzz::require(depth_of(*value) <= MAX_JSON_DEPTH, "a read value is no deeper than the cap");
  const std::string written = json::dump(*value);
  auto again = json::parse_strict(written);
  fuzz::require(again.has_value(), "a read value reads again once written");
  fuzz::require(*again == *value, "a value survives writing and reading");
  fuzz::require(json::dump(*again) == written, "writing a value is stable");
  return 0;
}
