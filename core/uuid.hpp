#pragma once
// Version-4 UUIDs from the system's cryptographic random source.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varrowick {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  [[nodiscard]] static Uuid new_v4();
  // Reads the 36-character hyphenated form, either case.
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

  // 36 characters, lower case, 8-4-4-4-12.
  [[nodiscard]] std::string to_string() const;
  // 32 lower-case hexadecimal digits.
  [[nodiscard]] std::string to_simple() const;

  [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  [[nodiscard]] bool is_nil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Fills `out` from the cryptographic random source; aborts when the source
// fails, since nothing secure can be done without it.
void random_bytes(std::uint8_t* out, std::size_t length);

}  // namespace varrowick
