#pragma once
// Little-endian integers in byte buffers, the order of every binary record
// this program writes (chunk manifest, worker-slot records). The caller
// guarantees sizeof(T) bytes at the pointer.

#include <cstddef>
#include <cstdint>

namespace varrowick {

template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
[[nodiscard]] T get_le(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{in[i]} << (8 * i));
  return value;
}

}  // namespace varrowick
