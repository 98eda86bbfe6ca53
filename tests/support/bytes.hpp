#pragma once
// Byte strings for tests that build or read frames by hand.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varrowick::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t KIB = 1024;
inline constexpr std::uint64_t MIB = 1024 * KIB;

inline Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A frame body behind its one-byte tag.
inline Bytes tagged(std::uint8_t tag, std::string_view rest) {
  Bytes out(1 + rest.size(), tag);
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

}  // namespace varrowick::test
