// The receiver's answer to BeginFile: the chunks one slot is to send.
#include <set>

#include "core/parallel_transfer/records.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto assignment = WorkerAssignment::parse(fuzz::bytes(data, size));
  if (!assignment) return 0;
  fuzz::require(assignment->chunks.size() <= WorkerAssignment::MAX_CHUNKS, "an assignment lists no more than the cap");
  auto again = WorkerAssignment::parse(assignment->serialize());
  fuzz::require(again.has_value() && *again == *assignment, "an assignment survives writing and reading");
  // What the sender relies on once the assignment passes its check.
  if (assignment->validate(assignment->task_id, assignment->file_size)) {
    std::set<std::uint64_t> seen;
    for (const auto index : assignment->chunks) {
      fuzz::require(seen.insert(index).second, "a valid assignment lists no chunk twice");
      fuzz::require(chunk_span(index, assignment->file_size, assignment->chunk_size).has_value(),
                    "a valid assignment names only chunks of the file");
    }
  }
  return 0;
}
