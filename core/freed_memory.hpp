#pragma once
// Handing freed memory back to the system. The C library keeps what the
// program frees in its arenas for later allocations; after a burst (a long
// frame, a large folder received) those pages would stay resident for good,
// the peak of the burst held by a process at rest. Whoever ends such a burst
// calls `return_freed_memory` once, on the blocking pool: it walks every
// arena and may take some milliseconds.

namespace varrowick {

// Returns the free pages of every arena to the system (glibc's
// malloc_trim); nothing elsewhere. Blocking.
void return_freed_memory();

}  // namespace varrowick
