/*
 * Records the missed deadline as a non-fatal failure, so the caller can still cancel and unwind.
 */
#include "tests/support/run_coro.hpp"

namespace varrowick::test {

namespace detail {

void report_missed_deadline(std::chrono::milliseconds deadline) {
  ADD_FAILURE() << "coroutine did not finish within " << deadline.count() << " ms";
}

}  // namespace detail

}  // namespace varrowick::test
