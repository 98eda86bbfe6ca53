/*
 * Generates, reads and prints 16-byte UUIDs. New ones are random bytes with the version and
 * variant bits set over them; parsing and printing convert between bytes and hexadecimal digit
 * pairs, high digit first.
 */
#include "core/uuid.hpp"

#include <cstdlib>

#include <openssl/rand.h>

namespace varrowick {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for a character that is not a hexadecimal digit, which parse takes as a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void random_bytes(std::uint8_t* out, std::size_t length) {
  if (length == 0) return;
  if (RAND_bytes(out, static_cast<int>(length)) != 1) std::abort();
}

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  // Sets the version: the high half of byte 6 becomes 4, so 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, so 0xFF turns into 0xBF and the fourth group starts with
  // 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The exact length keeps text[i + 1] in bounds below: the last pair sits at 34 and 35. Version
  // and variant bits are not checked, so the nil UUID parses too.
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Each group has an even number of digits, so a pair never straddles a hyphen position.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::to_simple() const {
  std::string text;
  text.reserve(32);
  for (std::uint8_t b : bytes_) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

std::string Uuid::to_string() const {
  const std::string simple = to_simple();
  return simple.substr(0, 8) + '-' + simple.substr(8, 4) + '-' + simple.substr(12, 4) + '-' + simple.substr(16, 4) +
         '-' + simple.substr(20);
}

bool Uuid::is_nil() const {
  for (std::uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace varrowick
