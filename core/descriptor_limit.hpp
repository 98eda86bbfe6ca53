#pragma once
// The process's limit of open file descriptors. Desktops start programs with
// a small soft limit (1,024 on Linux, 256 on macOS) under a far larger hard
// one; every peer connection, worker slot, partial file and manifest takes a
// descriptor, so the service raises its soft limit to the hard one when it
// starts. Call it once, from start-up; it changes the whole process.

#include <cstdint>
#include <optional>

namespace varrowick {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now
  // The errno of a raise that the system refused (the limit stays `before`).
  std::optional<int> error;
};

// Raises the soft RLIMIT_NOFILE as far as the hard one allows; none when the
// limit cannot be read.
[[nodiscard]] std::optional<DescriptorLimit> raise_descriptor_limit();

}  // namespace varrowick
