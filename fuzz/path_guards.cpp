// The guards between a peer's path or file name and the receive directory.
#include <filesystem>

#include "core/storage.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

namespace {

// Whether `relative`, joined to a receive directory, stays strictly inside it.
bool stays_inside(std::string_view relative) {
  const std::filesystem::path base = "/receive";
  const auto joined = (base / std::filesystem::path(relative)).lexically_normal();
  const auto inside = joined.lexically_relative(base);
  return !inside.empty() && *inside.begin() != ".." && *inside.begin() != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  if (storage::validate_relative_path(text)) {
    fuzz::require(text.find('\0') == std::string_view::npos, "an accepted path holds no NUL");
    fuzz::require(stays_inside(text), "an accepted path stays inside the receive directory");
  }
  if (storage::validate_file_name(text)) {
    fuzz::require(text.find('/') == std::string_view::npos, "an accepted file name is one component");
    fuzz::require(stays_inside(text), "an accepted file name stays inside the receive directory");
  }
  return 0;
}
