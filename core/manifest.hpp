#pragma once
// The chunk manifest: a small binary file beside a partial file that records,
// chunk by chunk, what has been received, so that an interrupted transfer
// resumes with only the chunks still missing.
//
// Layout (integers little-endian): a 512-byte header, then one state byte per
// chunk, chunk i at offset 512 + i, and nothing else.
//
//   0   4  magic "VRWM"          40   8  created_at (seconds since 1970)
//   4   2  version (1)           48  32  reserved (zero; kept as read)
//   6   2  header_len (512)      80 256  file_name, UTF-8, NUL-filled
//   8   8  file_size            336  64  task_id, UTF-8, NUL-filled
//  16   8  chunk_size           400 112  zero padding
//  24   8  total_chunks = max(1, ceil(file_size / chunk_size))
//  32   4  num_workers
//  36   4  chunks_per_worker = total_chunks / num_workers
//
// Chunk states: 0 pending, 1 receiving (handed to a worker slot), 2 acked
// (written to the partial file, synced and acknowledged). Any other byte is
// foreign and reads as 255.
//
// Ownership and threads: one `ChunkManifest`, shared by the receive tasks of
// every worker slot of a file and by its progress publisher, owns the open
// file. Its header never changes after create or load, and every file access
// is a positional read or write of a whole byte range (no shared cursor), so
// no lock is taken: each worker writes only the state bytes of its own chunks
// and the counting calls read a fresh snapshot of all states. That is why the
// state-changing calls are `const`: they change the file, not the object.
// Every call is blocking file I/O; async code runs it on the blocking pool.
// Every failure is `error::FileWriteFailed`.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace varrowick {

struct ManifestHeader {
  static constexpr std::size_t LEN = 512;
  static constexpr std::size_t FILE_NAME_LEN = 256;
  static constexpr std::size_t TASK_ID_LEN = 64;

  std::uint16_t version = 1;
  std::uint16_t header_len = LEN;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
  std::uint32_t num_workers = 0;
  std::uint32_t chunks_per_worker = 0;
  std::uint64_t created_at = 0;
  std::array<std::uint8_t, 32> reserved{};
  std::string file_name;  // cut byte-wise to 256 bytes when written
  std::string task_id;    // cut byte-wise to 64 bytes when written

  // From the first bytes of a manifest file. Version and header length are
  // taken as they are; texts end at their first NUL, and invalid UTF-8 in them
  // becomes U+FFFD.
  [[nodiscard]] static Result<ManifestHeader> decode(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::array<std::uint8_t, LEN> encode() const;

  friend bool operator==(const ManifestHeader&, const ManifestHeader&) = default;
};

class ChunkManifest {
 public:
  static constexpr std::uint8_t PENDING = 0;
  static constexpr std::uint8_t RECEIVING = 1;
  static constexpr std::uint8_t ACKED = 2;
  static constexpr std::uint8_t FOREIGN = 255;  // what get_state gives for any other byte

  // Makes the manifest anew (parent folders created, an existing file
  // truncated) with every chunk pending. `chunk_size` and `num_workers` must
  // be at least 1.
  [[nodiscard]] static Result<ChunkManifest> create(const std::filesystem::path& path, std::string_view task_id,
                                                    std::string_view file_name, std::uint64_t file_size,
                                                    std::uint64_t chunk_size, std::uint32_t num_workers);
  // The same, only where nothing is at `path` yet: none when an entry is
  // there already (left as it is), so a receive that expects no manifest
  // learns that it has one without a look first.
  [[nodiscard]] static Result<std::optional<ChunkManifest>> create_new(
      const std::filesystem::path& path, std::string_view task_id, std::string_view file_name, std::uint64_t file_size,
      std::uint64_t chunk_size, std::uint32_t num_workers);
  // Opens an existing manifest. Chunks that were receiving when the program
  // stopped go back to pending, and the file is updated to say so.
  [[nodiscard]] static Result<ChunkManifest> load(const std::filesystem::path& path);
  // Reads and checks the header of an existing manifest as `load` does,
  // without opening the file for writing and without following a symbolic
  // link: for looking at a manifest that a running receive may own.
  [[nodiscard]] static Result<ManifestHeader> read_header(const std::filesystem::path& path);
  // Deletes the manifest file; a path that does not exist is no failure.
  [[nodiscard]] static Result<void> remove(const std::filesystem::path& path);

  // The calls above on the entry `name` of the directory open at `dir_fd`
  // (AT_FDCWD: `name` is a path as above), with no folder made: for a
  // directory reached without following links (core/beneath.hpp).
  [[nodiscard]] static Result<ChunkManifest> create(int dir_fd, const std::filesystem::path& name,
                                                    std::string_view task_id, std::string_view file_name,
                                                    std::uint64_t file_size, std::uint64_t chunk_size,
                                                    std::uint32_t num_workers);
  [[nodiscard]] static Result<std::optional<ChunkManifest>> create_new(
      int dir_fd, const std::filesystem::path& name, std::string_view task_id, std::string_view file_name,
      std::uint64_t file_size, std::uint64_t chunk_size, std::uint32_t num_workers);
  [[nodiscard]] static Result<void> remove(int dir_fd, const std::filesystem::path& name);

  // Why an existing manifest could not be opened or read, and what that
  // proves about it.
  struct OpenFailure {
    VarrowickError error;
    // The file was read whole and found malformed: shorter than its header
    // or its states, another magic, a header at odds with itself. Only such
    // a manifest is damaged, and only a damaged one may be replaced. Any
    // other failure (an errno while opening or reading it: EMFILE, EIO, a
    // directory or a link in its place) says nothing about the file, which
    // stays for the next attempt.
    bool damaged = false;
  };
  template <class T>
  using Opened = tl::expected<T, OpenFailure>;
  // `load` and `read_header` of the entry `name` of the directory open at
  // `dir_fd` (AT_FDCWD: `name` is a path), telling a damaged manifest from
  // one that could not be read. The errors are those of `load` and
  // `read_header`.
  [[nodiscard]] static Opened<ChunkManifest> open_existing(int dir_fd, const std::filesystem::path& name);
  [[nodiscard]] static Opened<ManifestHeader> inspect(int dir_fd, const std::filesystem::path& name);

  ChunkManifest(ChunkManifest&& other) noexcept;
  ChunkManifest& operator=(ChunkManifest&& other) noexcept;
  ChunkManifest(const ChunkManifest&) = delete;
  ChunkManifest& operator=(const ChunkManifest&) = delete;
  ~ChunkManifest();

  [[nodiscard]] const ManifestHeader& header() const { return header_; }
  [[nodiscard]] std::uint64_t total_chunks() const { return header_.total_chunks; }

  // Positional I/O on the manifest file: fills all of `buffer`, or writes all
  // of `bytes`, at `offset`. Safe from several tasks at once.
  [[nodiscard]] Result<void> pread(std::span<std::uint8_t> buffer, std::uint64_t offset) const;
  [[nodiscard]] Result<void> pwrite(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;

  // The state byte of chunk `index` (0, 1, 2, or FOREIGN); an index at or
  // past total_chunks is refused.
  [[nodiscard]] Result<std::uint8_t> get_state(std::uint64_t index) const;
  // Writes the state byte of chunk `index`; does not sync.
  [[nodiscard]] Result<void> set_state(std::uint64_t index, std::uint8_t state) const;
  // Writes `state` for every listed chunk (ascending): one positional write
  // per run of consecutive indices, no other chunk's byte touched; does not
  // sync. An index at or past total_chunks is refused before anything is
  // written.
  [[nodiscard]] Result<void> set_states(std::span<const std::uint64_t> ascending, std::uint8_t state) const;
  // Returns once the manifest's data is on stable storage.
  [[nodiscard]] Result<void> sync_data() const;

  // Worker `w`'s block of chunks among `n` workers: the chunks are split
  // into `n` contiguous blocks in index order; the first (total_chunks mod n)
  // workers get one chunk more. A worker index at or past `n`, or `n` of 0,
  // has an empty block.
  struct Block {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };
  [[nodiscard]] Block worker_block(std::uint32_t n, std::uint32_t w) const;
  // The same split for a file of `total_chunks` chunks, without a manifest.
  [[nodiscard]] static Block block_of(std::uint64_t total_chunks, std::uint32_t n, std::uint32_t w);
  // The chunks of worker `w`'s block that are not acked, ascending; `n` of 0
  // is refused.
  [[nodiscard]] Result<std::vector<std::uint64_t>> worker_pending_with_n(std::uint32_t n, std::uint32_t w) const;

  // Every state byte, read afresh, in one buffer of total_chunks bytes: for
  // small manifests (tests, tools). The counting calls below and `load` read
  // the states in fixed blocks instead, whatever the chunk count.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read_all_states() const;
  [[nodiscard]] Result<bool> is_complete() const;
  // File bytes covered by acked chunks: chunk_size each, the last one the rest.
  [[nodiscard]] Result<std::uint64_t> acked_bytes() const;
  [[nodiscard]] Result<std::uint64_t> acked_count() const;
  // An acked chunk is only as good as the partial file behind it: every
  // acked chunk that does not lie whole within the file's first `length`
  // bytes goes back to pending (synced when any did), so it is asked for
  // again. Gives the number of chunks that went back.
  [[nodiscard]] Result<std::uint64_t> pend_acked_beyond(std::uint64_t length) const;
  // The same, and with `partial_fd` (a descriptor of the partial file, -1
  // for none) also every acked chunk within `length` in whose range the
  // file holds no data at all: a hole, which the file system reports
  // through lseek's SEEK_DATA. The receiver never preallocates a partial
  // file, so a chunk written and synced is data there; a file system that
  // cannot tell (EINVAL, no SEEK_DATA) calls everything data and nothing
  // goes back for it.
  [[nodiscard]] Result<std::uint64_t> pend_acked_unheld(std::uint64_t length, int partial_fd) const;

 private:
  ChunkManifest(ManifestHeader header, int fd) : header_(std::move(header)), fd_(fd) {}
  // `create` (the file truncated when it exists) and `create_new` (none
  // when `exclusive` and something is at `name`), relative to `dir_fd`.
  [[nodiscard]] static Result<std::optional<ChunkManifest>> make(int dir_fd, const std::filesystem::path& name,
                                                                 std::string_view task_id, std::string_view file_name,
                                                                 std::uint64_t file_size, std::uint64_t chunk_size,
                                                                 std::uint32_t num_workers, bool exclusive);

  [[nodiscard]] Result<void> check_index(std::uint64_t index) const;
  // Calls `visit` (index, state byte) for chunks first .. first + count - 1.
  [[nodiscard]] Result<void> scan_states(std::uint64_t first, std::uint64_t count,
                                         const std::function<void(std::uint64_t, std::uint8_t)>& visit) const;

  ManifestHeader header_;
  int fd_ = -1;
};

}  // namespace varrowick
