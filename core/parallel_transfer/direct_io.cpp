#include "core/parallel_transfer/direct_io.hpp"

#include <algorithm>
#include <new>

namespace varrowick::parallel_transfer {

bool aligned_for_direct_io(const void* data, std::uint64_t offset, std::size_t length) {
  return reinterpret_cast<std::uintptr_t>(data) % DIRECT_IO_ALIGNMENT == 0 && offset % DIRECT_IO_ALIGNMENT == 0 &&
         length % DIRECT_IO_ALIGNMENT == 0 && length > 0;
}

std::shared_ptr<std::uint8_t[]> make_chunk_buffer(std::size_t length) {
  const std::size_t size = std::max<std::size_t>(length, 1);
  constexpr std::align_val_t alignment{DIRECT_IO_ALIGNMENT};
  auto* memory = static_cast<std::uint8_t*>(::operator new[](size, alignment));
  return std::shared_ptr<std::uint8_t[]>(memory, [](std::uint8_t* p) { ::operator delete[](p, alignment); });
}

}  // namespace varrowick::parallel_transfer
