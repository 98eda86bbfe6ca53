#include "core/parallel_transfer/direct_io.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace varrowick::parallel_transfer {

namespace {

// A transparent huge page of x86-64 and arm64 with 4 KiB pages.
constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;

// A buffer of whole huge pages, aligned on one, which the kernel is asked to
// back with huge pages; null when no mapping could be made. Fresh pages are
// what a buffer costs (a fault and a zeroed page for each 4 KiB, slow on
// virtual machines where the host backs guest memory on first touch): one
// fault per 2 MiB instead of 512.
std::shared_ptr<std::uint8_t[]> map_huge(std::size_t length) {
  const std::size_t size = (length + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  // One huge page more than asked, so that an aligned run lies inside; the
  // rest is given back.
  void* raw = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + size + HUGE_PAGE;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  auto* memory = reinterpret_cast<std::uint8_t*>(aligned);
  // A hint: where huge pages are off, the buffer has ordinary ones.
  (void)::madvise(memory, size, MADV_HUGEPAGE);
  return std::shared_ptr<std::uint8_t[]>(memory, [size](std::uint8_t* p) { ::munmap(p, size); });
}

}  // namespace

bool aligned_for_direct_io(const void* data, std::uint64_t offset, std::size_t length) {
  return reinterpret_cast<std::uintptr_t>(data) % DIRECT_IO_ALIGNMENT == 0 && offset % DIRECT_IO_ALIGNMENT == 0 &&
         length % DIRECT_IO_ALIGNMENT == 0 && length > 0;
}

std::shared_ptr<std::uint8_t[]> make_chunk_buffer(std::size_t length) {
  if (length >= HUGE_PAGE) {
    if (auto mapped = map_huge(length)) return mapped;
  }
  const std::size_t size = std::max<std::size_t>(length, 1);
  constexpr std::align_val_t alignment{DIRECT_IO_ALIGNMENT};
  auto* memory = static_cast<std::uint8_t*>(::operator new[](size, alignment));
  return std::shared_ptr<std::uint8_t[]>(memory, [](std::uint8_t* p) { ::operator delete[](p, alignment); });
}

}  // namespace varrowick::parallel_transfer
