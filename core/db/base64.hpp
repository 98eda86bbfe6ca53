#pragma once
// Base64 in the standard alphabet (RFC 4648: A-Z, a-z, 0-9, "+", "/") with
// "=" padding, as stored in encrypted payloads. The decoder is strict: it
// accepts only canonical text (padding present and correct, no white space,
// unused trailing bits zero), so that one stored value has one reading.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick::db {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes, or a short English description of the first fault.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace varrowick::db
