#pragma once
// What the fuzz targets share: the input as bytes or text, a reader that
// draws numbers from it, and the check that ends a run. A failed check
// aborts, so libFuzzer keeps the input as a crash like any sanitizer report.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace varrowick::fuzz {

[[nodiscard]] inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

[[nodiscard]] inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run when `ok` is false, naming the broken property.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// Takes fixed-width numbers off the front of the input (zero once it is
// spent) and hands out what is left as the rest.
class Draw {
 public:
  explicit Draw(std::span<const std::uint8_t> input) : input_(input) {}

  template <class T>
  [[nodiscard]] T number() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value = static_cast<T>(value << 8);
      if (!input_.empty()) {
        value = static_cast<T>(value | input_.front());
        input_ = input_.subspan(1);
      }
    }
    return value;
  }

  [[nodiscard]] std::span<const std::uint8_t> rest() const { return input_; }

 private:
  std::span<const std::uint8_t> input_;
};

}  // namespace varrowick::fuzz
