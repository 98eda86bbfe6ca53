// The chunk manifest beside a partial file: its header, and a whole manifest
// file as a resume finds it on disk.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/manifest.hpp"
#include "core/utf8.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

namespace {

// One file per fuzzing process, rewritten for every input.
const std::filesystem::path& manifest_path() {
  // The path is built on the first call and kept, so later inputs in this process reuse the same
  // name. The process id in it keeps fuzzers that run side by side from overwriting one another's
  // file.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("varrowick-fuzz-" + std::to_string(::getpid()) + ".manifest");
  return path;
}

bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, and the caller then skips the load instead of testing a
  // cut-off copy of the input.
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Both lengths are in bytes. A decoded header with a longer string is left out of the round-trip
// check instead of being reported, since its fields have no room for that string.
bool round_trips(const ManifestHeader& header) {
  return header.file_name.size() <= ManifestHeader::FILE_NAME_LEN &&
         header.task_id.size() <= ManifestHeader::TASK_ID_LEN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::bytes(data, size);
  auto header = ManifestHeader::decode(input);
  if (!header) return 0;
  if (round_trips(*header)) {
    const auto written = header->encode();
    auto again = ManifestHeader::decode(written);
    fuzz::require(again && *again == *header, "a header that fits its fields survives encoding and decoding");
  }

  if (!write_file(manifest_path(), input)) return 0;
  if (auto manifest = ChunkManifest::load(manifest_path())) {
    const std::uint64_t total = manifest->total_chunks();
    auto states = manifest->read_all_states();
    // A failed require aborts, so the dereference in the loop below is reached just when the
    // states were read.
    fuzz::require(states && states->size() == total, "a loaded manifest holds one state per chunk");
    for (const auto state : *states)
      fuzz::require(state != ChunkManifest::RECEIVING, "loading resets receiving chunks");
    auto acked = manifest->acked_count();
    auto bytes = manifest->acked_bytes();
    fuzz::require(acked && bytes && *acked <= total && *bytes <= manifest->header().file_size,
                  "acked counts stay within the file");
    // The header's worker count comes from the input, so it is clamped to 1..16: 0 becomes 1, 4
    // stays 4, 1000 becomes 16. The loop below thus runs at least once and stays short.
    const std::uint32_t workers =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(manifest->header().num_workers, 16));
    std::uint64_t pending = 0;
    for (std::uint32_t w = 0; w < workers; ++w) {
      auto block = manifest->worker_pending_with_n(workers, w);
      fuzz::require(block.has_value(), "every worker has a block");
      pending += block->size();
    }
    // With 11 chunks of which 6 are acked, the block sizes must add up to 5. A chunk left out of
    // the blocks lowers the sum, and one handed to two workers raises it.
    fuzz::require(pending + *acked == total, "the workers' blocks cover every chunk not acked");
  }
  (void)ChunkManifest::remove(manifest_path());
  return 0;
}
