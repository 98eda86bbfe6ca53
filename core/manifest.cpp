/*
 * Records the progress of a chunked file in a manifest file: a fixed-length little-endian header,
 * then one state byte per chunk, so the state of chunk i lies at HEADER_LEN + i. `make` writes a
 * new manifest, while `inspect` and `open_existing` accept one after its header agrees with itself
 * and with the file's length. The object owns the descriptor and caches the header but not the
 * states, so state reads and writes go to the file by position. A state change is durable once
 * `sync_data` has succeeded.
 */
#include "core/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "core/fd_guard.hpp"
#include "core/file_fault.hpp"
#include "core/utf8.hpp"

namespace varrowick {

namespace {

constexpr std::uint8_t MAGIC[4] = {'V', 'R', 'W', 'M'};
constexpr std::uint64_t HEADER_LEN = ManifestHeader::LEN;
// System calls take offsets as signed `off_t`; a larger value would turn negative in the cast.
constexpr std::uint64_t MAX_FILE_OFFSET = static_cast<std::uint64_t>(INT64_MAX);
// Chunk states read at once by the scans over a whole manifest.
constexpr std::uint64_t STATE_BLOCK = 65'536;

// A short read has no errno of its own to show.
constexpr std::string_view SHORT_READ = "unexpected end of file";

tl::unexpected<VarrowickError> file_error(std::string_view what, std::string_view detail) {
  return fail(error::FileWriteFailed{fmt::format("{}: {}", what, detail)});
}

// Takes the errno as an argument, so the value is picked up at the failing call before later calls
// can overwrite it.
tl::unexpected<VarrowickError> errno_error(std::string_view what, int errno_value) {
  return tl::unexpected(file_fault(what, errno_value));
}

// Cuts at `width` bytes, even inside a UTF-8 character, and writes no terminator when the text
// fills the field. The rest of the field stays as the caller left it, which is why `encode` starts
// from zeroed bytes.
void put_text(std::uint8_t* out, std::size_t width, std::string_view text) {
  std::memcpy(out, text.data(), std::min(width, text.size()));
}

// Reads up to the first zero byte, or the whole field when there is none. `utf8::lossy` deals with
// a character that `put_text` cut in half.
std::string get_text(const std::uint8_t* in, std::size_t width) {
  const auto* end = std::find(in, in + width, std::uint8_t{0});
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(in), static_cast<std::size_t>(end - in)));
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t seconds_since_epoch() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// ceil(file_size / chunk_size), and 1 for an empty file; chunk_size >= 1.
std::uint64_t chunk_count(std::uint64_t file_size, std::uint64_t chunk_size) {
  // Quotient plus remainder test, because the usual file_size + chunk_size - 1 could overflow. For
  // example, 10 bytes in chunks of 4 give 2 + 1 = 3.
  const std::uint64_t count = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  return std::max<std::uint64_t>(count, 1);
}

// A read that reached the end of the file before its buffer was full.
constexpr int SHORT = -1;

// Fills `buffer` from `offset`: 0, SHORT, or the errno of the failure.
int read_exact(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  // Compares by subtraction, since offset + size could wrap around and pass the test.
  if (offset > MAX_FILE_OFFSET || buffer.size() > MAX_FILE_OFFSET - offset) return EOVERFLOW;
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // `pread` returns 0 at the end of the file; without this exit the loop would spin forever.
    if (n == 0) return SHORT;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// SHORT is negative and errno values are positive, so one int carries both kinds of failure.
tl::unexpected<VarrowickError> read_error(std::string_view what, int status) {
  return status == SHORT ? file_error(what, SHORT_READ) : errno_error(what, status);
}

// Both halves of positional I/O loop over short transfers and EINTR;
// `what` names the failing step in the error.
Result<void> read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset, std::string_view what) {
  if (const int status = read_exact(fd, buffer, offset); status != 0) return read_error(what, status);
  return {};
}

// Counterpart of `read_exact`, with the same range test but EFBIG as its error. A failure part way
// leaves the bytes already written in the file.
Result<void> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset, std::string_view what) {
  if (offset > MAX_FILE_OFFSET || bytes.size() > MAX_FILE_OFFSET - offset) {
    return errno_error(what, EFBIG);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(what, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Checks the length and the magic and returns the other fields as stored. Whether chunk_size and
// total_chunks make sense is decided by `read_checked_header`.
Result<ManifestHeader> ManifestHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < LEN) return fail(error::FileWriteFailed{"manifest header too short"});
  if (!std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin())) {
    return fail(error::FileWriteFailed{"manifest magic mismatch"});
  }
  const std::uint8_t* in = bytes.data();
  ManifestHeader header;
  // Fields are read one by one at fixed offsets, so neither the struct's padding nor the host's
  // byte order matters. The offsets must stay equal to those in `encode`.
  header.version = get_le<std::uint16_t>(in + 4);
  header.header_len = get_le<std::uint16_t>(in + 6);
  header.file_size = get_le<std::uint64_t>(in + 8);
  header.chunk_size = get_le<std::uint64_t>(in + 16);
  header.total_chunks = get_le<std::uint64_t>(in + 24);
  header.num_workers = get_le<std::uint32_t>(in + 32);
  header.chunks_per_worker = get_le<std::uint32_t>(in + 36);
  header.created_at = get_le<std::uint64_t>(in + 40);
  std::copy_n(in + 48, header.reserved.size(), header.reserved.begin());
  header.file_name = get_text(in + 80, FILE_NAME_LEN);
  header.task_id = get_text(in + 336, TASK_ID_LEN);
  return header;
}

std::array<std::uint8_t, ManifestHeader::LEN> ManifestHeader::encode() const {
  // Zeroed first: `get_text` finds the end of a shorter text by the zero bytes after it.
  std::array<std::uint8_t, LEN> out{};
  std::uint8_t* o = out.data();
  std::copy(std::begin(MAGIC), std::end(MAGIC), o);
  put_le(o + 4, version);
  put_le(o + 6, header_len);
  put_le(o + 8, file_size);
  put_le(o + 16, chunk_size);
  put_le(o + 24, total_chunks);
  put_le(o + 32, num_workers);
  put_le(o + 36, chunks_per_worker);
  put_le(o + 40, created_at);
  std::copy(reserved.begin(), reserved.end(), o + 48);
  put_text(o + 80, FILE_NAME_LEN, file_name);
  put_text(o + 336, TASK_ID_LEN, task_id);
  return out;
}

Result<ChunkManifest> ChunkManifest::create(const std::filesystem::path& path, std::string_view task_id,
                                            std::string_view file_name, std::uint64_t file_size,
                                            std::uint64_t chunk_size, std::uint32_t num_workers) {
  // Directories are made once the arguments would pass the checks in `make`, so a call with a zero
  // chunk size or worker count leaves no new directories behind.
  if (path.has_parent_path() && chunk_size != 0 && num_workers != 0) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return file_error("mkdir", ec.message());
  }
  return create(AT_FDCWD, path, task_id, file_name, file_size, chunk_size, num_workers);
}

Result<ChunkManifest> ChunkManifest::create(int dir_fd, const std::filesystem::path& name, std::string_view task_id,
                                            std::string_view file_name, std::uint64_t file_size,
                                            std::uint64_t chunk_size, std::uint32_t num_workers) {
  auto made = make(dir_fd, name, task_id, file_name, file_size, chunk_size, num_workers, false);
  if (!made) return tl::unexpected(std::move(made.error()));
  // Without `exclusive`, `make` returns either an error or a manifest, so the inner optional is
  // filled here.
  return std::move(**made);
}

Result<std::optional<ChunkManifest>> ChunkManifest::create_new(const std::filesystem::path& path,
                                                               std::string_view task_id, std::string_view file_name,
                                                               std::uint64_t file_size, std::uint64_t chunk_size,
                                                               std::uint32_t num_workers) {
  if (path.has_parent_path() && chunk_size != 0 && num_workers != 0) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return file_error("mkdir", ec.message());
  }
  return create_new(AT_FDCWD, path, task_id, file_name, file_size, chunk_size, num_workers);
}

Result<std::optional<ChunkManifest>> ChunkManifest::create_new(int dir_fd, const std::filesystem::path& name,
                                                               std::string_view task_id, std::string_view file_name,
                                                               std::uint64_t file_size, std::uint64_t chunk_size,
                                                               std::uint32_t num_workers) {
  return make(dir_fd, name, task_id, file_name, file_size, chunk_size, num_workers, true);
}

// Shared by `create` and `create_new`. With `exclusive`, a name already in use gives an empty
// optional and the existing file stays untouched; without it, an existing file is truncated and
// its old states are lost.
Result<std::optional<ChunkManifest>> ChunkManifest::make(int dir_fd, const std::filesystem::path& name,
                                                         std::string_view task_id, std::string_view file_name,
                                                         std::uint64_t file_size, std::uint64_t chunk_size,
                                                         std::uint32_t num_workers, bool exclusive) {
  if (chunk_size == 0) return file_error("create manifest", "chunk size must be at least 1");
  if (num_workers == 0) return file_error("create manifest", "worker count must be at least 1");

  ManifestHeader header;
  header.file_size = file_size;
  header.chunk_size = chunk_size;
  header.total_chunks = chunk_count(file_size, chunk_size);
  header.num_workers = num_workers;
  // Rounded down and capped so that the cast to 32 bits cannot wrap. With 10 chunks and 4 workers
  // this stores 2, although `block_of` gives the first two workers 3 chunks each.
  header.chunks_per_worker =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(header.total_chunks / num_workers, UINT32_MAX));
  header.created_at = seconds_since_epoch();
  header.file_name = std::string(file_name);
  header.task_id = std::string(task_id);

  // Only a file size near 2^64 with a tiny chunk size gets here.
  if (header.total_chunks > MAX_FILE_OFFSET - HEADER_LEN) return errno_error("set_len", EFBIG);

  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_CLOEXEC keeps the
  // descriptor out of programs started by exec. The umask narrows the 0666.
  FdGuard fd(
      ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, 0666));
  // Must come before the general test, which would turn a name already in use into an error.
  if (fd.get() < 0 && exclusive && errno == EEXIST) return std::optional<ChunkManifest>();
  if (fd.get() < 0) return errno_error("create manifest", errno);

  const auto bytes = header.encode();
  // The header goes in before the file gets its full length. If the process stops in between, the
  // file is shorter than its header claims, and `read_checked_header` reports it as damaged.
  if (auto written = write_at(fd.get(), bytes, 0, "write header"); !written) return tl::unexpected(written.error());

  // Extending a file fills it with zero bytes, so the initial states need no write of their own,
  // however many chunks there are.
  while (::ftruncate(fd.get(), static_cast<off_t>(HEADER_LEN + header.total_chunks)) != 0) {
    if (errno != EINTR) return errno_error("set_len", errno);
  }
  // A new manifest that is lost in a crash is made again; only acked states
  // need to be durable, and the receive path syncs after each of those.
  (void)::fdatasync(fd.get());

  // `release` hands the descriptor to the manifest; otherwise the guard would close it on return.
  return std::optional<ChunkManifest>(ChunkManifest(std::move(header), fd.release()));
}

namespace {

using OpenFailure = ChunkManifest::OpenFailure;

// For failures that tell nothing about the contents, such as a failed open or an I/O error: the
// flag is false, so the caller cannot take the manifest for damaged.
tl::unexpected<OpenFailure> not_proof(tl::unexpected<VarrowickError> error) {
  return tl::unexpected(OpenFailure{std::move(error.value()), false});
}
// For a file that could be read and whose contents or length are wrong.
tl::unexpected<OpenFailure> damage(tl::unexpected<VarrowickError> error) {
  return tl::unexpected(OpenFailure{std::move(error.value()), true});
}

// The header of the manifest open on `fd`, checked against itself and
// against the file's length.
ChunkManifest::Opened<ManifestHeader> read_checked_header(int fd) {
  std::array<std::uint8_t, ManifestHeader::LEN> bytes{};
  if (const int status = read_exact(fd, bytes, 0); status != 0) {
    // The whole file was read and is shorter than a header.
    if (status == SHORT) return damage(read_error("read header", status));
    return not_proof(read_error("read header", status));
  }
  auto header = ManifestHeader::decode(bytes);
  // The buffer holds a full header at this point, so the failure left for `decode` is a wrong
  // magic, which counts as damage.
  if (!header) return tl::unexpected(OpenFailure{std::move(header.error()), true});

  // A damaged header must neither claim a state buffer larger than the file
  // nor make the file look complete with too few chunks.
  if (header->chunk_size == 0 || header->total_chunks != chunk_count(header->file_size, header->chunk_size)) {
    // The zero test stands first because `chunk_count` divides by chunk_size. For file_size 10 and
    // chunk_size 4 the header must say 3 chunks; a stored 2 ends up here.
    return damage(file_error("manifest header inconsistent",
                             fmt::format("total_chunks {} for file_size {} and chunk_size {}", header->total_chunks,
                                         header->file_size, header->chunk_size)));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return not_proof(errno_error("pread", errno));
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // The first test keeps the subtraction from wrapping. There must be at least one state byte per
  // chunk; extra bytes at the end are accepted.
  if (length < HEADER_LEN || length - HEADER_LEN < header->total_chunks) return damage(file_error("pread", SHORT_READ));
  return std::move(*header);
}

// Drops the damage flag for callers that want just the error.
template <class T>
Result<T> plain(ChunkManifest::Opened<T> opened) {
  if (!opened) return tl::unexpected(std::move(opened.error().error));
  return std::move(*opened);
}

}  // namespace

Result<ManifestHeader> ChunkManifest::read_header(const std::filesystem::path& path) {
  return plain(inspect(AT_FDCWD, path));
}

Result<ChunkManifest> ChunkManifest::load(const std::filesystem::path& path) {
  return plain(open_existing(AT_FDCWD, path));
}

ChunkManifest::Opened<ManifestHeader> ChunkManifest::inspect(int dir_fd, const std::filesystem::path& name) {
  // Read-only, so inspecting changes no state. O_NONBLOCK keeps the open from waiting for a writer
  // when the name is a FIFO.
  FdGuard fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return not_proof(errno_error("open manifest", errno));
  return read_checked_header(fd.get());
}

// Opens for further work and therefore writes: a chunk still marked RECEIVING was not acked before
// the manifest was last closed, so it goes back to PENDING. Other states are kept as they are.
ChunkManifest::Opened<ChunkManifest> ChunkManifest::open_existing(int dir_fd, const std::filesystem::path& name) {
  FdGuard fd(::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return not_proof(errno_error("open manifest", errno));
  auto header = read_checked_header(fd.get());
  if (!header) return tl::unexpected(std::move(header.error()));

  // Built before the scan so that its destructor closes the descriptor on the early returns below.
  ChunkManifest manifest(std::move(*header), fd.release());
  std::vector<std::uint8_t> block;
  // Works block by block to bound the memory: 100,000 chunks are handled as 65,536 and then 34,464
  // states.
  for (std::uint64_t first = 0; first < manifest.total_chunks(); first += STATE_BLOCK) {
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(STATE_BLOCK, manifest.total_chunks() - first)));
    if (const int status = read_exact(manifest.fd_, block, HEADER_LEN + first); status != 0) {
      auto failed = read_error("pread", status);
      // The length was checked before, so a short read here means that the file has shrunk since.
      return status == SHORT ? damage(std::move(failed)) : not_proof(std::move(failed));
    }
    bool changed = false;
    for (auto& state : block) {
      if (state == RECEIVING) {
        state = PENDING;
        changed = true;
      }
    }
    // Blocks without a change are not rewritten. The rewritten ones are not synced: if a crash
    // loses the reset, the next open finds RECEIVING again and repeats it.
    if (!changed) continue;
    if (auto written = manifest.pwrite(block, HEADER_LEN + first); !written) {
      return tl::unexpected(OpenFailure{std::move(written.error()), false});
    }
  }
  return manifest;
}

Result<void> ChunkManifest::remove(const std::filesystem::path& path) { return remove(AT_FDCWD, path); }

Result<void> ChunkManifest::remove(int dir_fd, const std::filesystem::path& name) {
  struct stat info {};
  // A name that does not exist counts as removed, so a second call succeeds too.
  if (::fstatat(dir_fd, name.c_str(), &info, 0) != 0) return {};
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return errno_error("delete", errno);
  return {};
}

ChunkManifest::ChunkManifest(ChunkManifest&& other) noexcept
    : header_(std::move(other.header_)), fd_(std::exchange(other.fd_, -1)) {}

ChunkManifest& ChunkManifest::operator=(ChunkManifest&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far has no other owner and would leak without this close. The
    // self-assignment test above keeps the object from closing the one it goes on using.
    if (fd_ >= 0) ::close(fd_);
    header_ = std::move(other.header_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ChunkManifest::~ChunkManifest() {
  // -1 marks a manifest that was moved from and owns nothing.
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ChunkManifest::pread(std::span<std::uint8_t> buffer, std::uint64_t offset) const {
  return read_at(fd_, buffer, offset, "pread");
}

// Const, like the setters built on it, because the file changes and the object does not.
Result<void> ChunkManifest::pwrite(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  return write_at(fd_, bytes, offset, "pwrite");
}

// Guards the single-state calls and `set_states`. An index past the end would otherwise write
// behind the last state and make the file longer.
Result<void> ChunkManifest::check_index(std::uint64_t index) const {
  if (index >= header_.total_chunks) {
    return fail(
        error::FileWriteFailed{fmt::format("chunk index {} out of range ({} chunks)", index, header_.total_chunks)});
  }
  return {};
}

Result<std::uint8_t> ChunkManifest::get_state(std::uint64_t index) const {
  if (auto ok = check_index(index); !ok) return tl::unexpected(ok.error());
  std::uint8_t state = 0;
  if (auto read = pread(std::span(&state, 1), HEADER_LEN + index); !read) return tl::unexpected(read.error());
  // Bytes above ACKED are folded into FOREIGN here, while `scan_states` and `read_all_states` pass
  // on the raw byte.
  return state <= ACKED ? state : FOREIGN;
}

// Writes one byte at the chunk's own offset, so neighbouring states are not touched. The caller
// needs `sync_data` to make it durable.
Result<void> ChunkManifest::set_state(std::uint64_t index, std::uint8_t state) const {
  if (auto ok = check_index(index); !ok) return ok;
  return pwrite(std::span(&state, 1), HEADER_LEN + index);
}

Result<void> ChunkManifest::set_states(std::span<const std::uint64_t> ascending, std::uint8_t state) const {
  // Checks the whole list before the first write, so a bad index leaves the file unchanged.
  for (const std::uint64_t index : ascending) {
    if (auto ok = check_index(index); !ok) return ok;
  }
  std::vector<std::uint8_t> states;
  // Joins consecutive indices into one write: 3, 4, 5, 9 become three bytes at index 3 and one at
  // 9. A list out of order or with duplicates is still written correctly, just in more pieces.
  for (std::size_t begin = 0; begin < ascending.size();) {
    std::size_t end = begin + 1;
    while (end < ascending.size() && ascending[end] == ascending[end - 1] + 1) ++end;
    states.assign(end - begin, state);
    if (auto written = pwrite(states, HEADER_LEN + ascending[begin]); !written) return written;
    begin = end;
  }
  return {};
}

Result<void> ChunkManifest::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return errno_error("manifest sync_data", errno);
  }
  return {};
}

// Splits by the worker count passed in, which may differ from the num_workers stored in the
// header.
ChunkManifest::Block ChunkManifest::worker_block(std::uint32_t n, std::uint32_t w) const {
  return block_of(header_.total_chunks, n, w);
}

// Splits the chunks into n contiguous blocks whose sizes differ by at most one. For 10 chunks and
// 4 workers, q = 2 and r = 2, so the blocks are 0-2, 3-5, 6-7 and 8-9. With more workers than
// chunks, the later ones get a count of 0.
ChunkManifest::Block ChunkManifest::block_of(std::uint64_t total_chunks, std::uint32_t n, std::uint32_t w) {
  if (n == 0 || w >= n) return {};
  // start + count never exceeds total_chunks, so none of this overflows.
  const std::uint64_t q = total_chunks / n;
  const std::uint64_t r = total_chunks % n;
  const std::uint64_t count = w < r ? q + 1 : q;
  // The first r blocks have q + 1 chunks. Worker 3 in the example above starts after two of those
  // and one of q: 2 * 3 + 1 * 2 = 8.
  const std::uint64_t start = w < r ? w * (q + 1) : r * (q + 1) + (w - r) * q;
  return {start, count};
}

// Calls `visit` with the index and the raw state in ascending order, which `pend_acked_unheld`
// relies on. The caller keeps the range within the chunks. When a read fails, earlier blocks have
// been visited already, so the callers here discard what they gathered.
Result<void> ChunkManifest::scan_states(std::uint64_t first, std::uint64_t count,
                                        const std::function<void(std::uint64_t, std::uint8_t)>& visit) const {
  // Read in blocks: the chunk count comes from a peer's file size, and no
  // read may cost memory in proportion to it.
  std::vector<std::uint8_t> block;
  for (std::uint64_t done = 0; done < count; done += block.size()) {
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(STATE_BLOCK, count - done)));
    if (auto read = pread(block, HEADER_LEN + first + done); !read) return read;
    for (std::size_t i = 0; i < block.size(); ++i) visit(first + done + i, block[i]);
  }
  return {};
}

Result<std::vector<std::uint64_t>> ChunkManifest::worker_pending_with_n(std::uint32_t n, std::uint32_t w) const {
  // Without this test, a count of 0 would get the default block from `block_of` instead of an
  // error.
  if (n == 0) return file_error("worker_pending_with_n", "worker count must be at least 1");
  const Block block = worker_block(n, w);
  std::vector<std::uint64_t> pending;
  auto scanned = scan_states(block.first, block.count, [&pending](std::uint64_t index, std::uint8_t state) {
    // Whatever is not ACKED is still to be done, including RECEIVING and unknown bytes.
    if (state != ACKED) pending.push_back(index);
  });
  if (!scanned) return tl::unexpected(scanned.error());
  return pending;
}

Result<std::vector<std::uint8_t>> ChunkManifest::read_all_states() const {
  std::vector<std::uint8_t> states(header_.total_chunks);
  if (auto read = pread(states, HEADER_LEN); !read) return tl::unexpected(read.error());
  return states;
}

// `visit` has no way to stop the scan, so the states are read to the end even after the first
// chunk that is not ACKED.
Result<bool> ChunkManifest::is_complete() const {
  bool complete = true;
  auto scanned = scan_states(0, header_.total_chunks,
                             [&complete](std::uint64_t, std::uint8_t state) { complete = complete && state == ACKED; });
  if (!scanned) return tl::unexpected(scanned.error());
  return complete;
}

Result<std::uint64_t> ChunkManifest::acked_count() const {
  std::uint64_t count = 0;
  auto scanned = scan_states(0, header_.total_chunks, [&count](std::uint64_t, std::uint8_t state) {
    if (state == ACKED) ++count;
  });
  if (!scanned) return tl::unexpected(scanned.error());
  return count;
}

// The last chunk counts with its real length: file_size 10 and chunk_size 4, with all three chunks
// ACKED, add up to 4 + 4 + 2 = 10.
Result<std::uint64_t> ChunkManifest::acked_bytes() const {
  const std::uint64_t file_size = header_.file_size;
  const std::uint64_t chunk_size = header_.chunk_size;
  std::uint64_t total = 0;
  auto scanned = scan_states(0, header_.total_chunks, [&](std::uint64_t i, std::uint8_t state) {
    if (state != ACKED) return;
    std::uint64_t offset = 0;
    // Given a header that passed the checks, this stops just the one chunk of an empty file, which
    // adds 0 bytes. The overflow test runs first, because a wrapped offset could look valid.
    if (__builtin_mul_overflow(i, chunk_size, &offset) || offset >= file_size) return;
    // Chunks cover disjoint ranges of the file, so the sum stays within file_size.
    total += std::min(chunk_size, file_size - offset);
  });
  if (!scanned) return tl::unexpected(scanned.error());
  return total;
}

Result<std::uint64_t> ChunkManifest::pend_acked_beyond(std::uint64_t length) const {
  // -1 turns the search for holes off, so `length` alone decides.
  return pend_acked_unheld(length, -1);
}

// Sets ACKED chunks back to PENDING when the partial file cannot hold their bytes, and returns how
// many. A chunk is unheld when it ends past `length` or lies wholly in a hole. With file_size 10,
// chunk_size 4 and length 6, chunks 1 and 2 end at 8 and 10, so the result is 2 if both were
// ACKED. `partial_fd` stays the caller's, but its file position moves.
Result<std::uint64_t> ChunkManifest::pend_acked_unheld(std::uint64_t length, int partial_fd) const {
  const std::uint64_t file_size = header_.file_size;
  const std::uint64_t chunk_size = header_.chunk_size;
  // The chunks are met in ascending order. `data_from`: where the first
  // data lies at or after the offset last asked about (none: nothing up to
  // the end), so the file is asked again only past it. Off for good once
  // the file system gives no answer.
  bool ask_holes = partial_fd >= 0;
  bool asked = false;
  std::optional<std::uint64_t> data_from;
  const auto holds_data = [&](std::uint64_t offset, std::uint64_t end) {
    if (!ask_holes) return true;
    // One answer serves several chunks. With 4096-byte chunks and data from 8192, the question at
    // 0 settles chunks 0 and 1 as holes and chunk 2 as held; chunk 3 starts at 12288, past the
    // answer, and asks again.
    if (!asked || (data_from && offset > *data_from)) {
      const off_t found = ::lseek(partial_fd, static_cast<off_t>(offset), SEEK_DATA);
      // ENXIO is an answer, not a failure: there is no data from this offset to the end.
      // `data_from` then stays empty and later chunks count as unheld without another call.
      if (found < 0 && errno != ENXIO) {
        // EINVAL and the like: it cannot tell, so every chunk counts as held.
        ask_holes = false;
        return true;
      }
      asked = true;
      data_from = found < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(found));
    }
    // Data anywhere inside the chunk is enough; a chunk that is partly a hole counts as held.
    return data_from && *data_from < end;
  };
  std::vector<std::uint64_t> unheld;
  auto scanned = scan_states(0, header_.total_chunks, [&](std::uint64_t i, std::uint8_t state) {
    if (state != ACKED) return;
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(i, chunk_size, &offset) || offset >= file_size) {
      // Only the one chunk of an empty file starts at its end.
      if (file_size != 0) unheld.push_back(i);
      return;
    }
    const std::uint64_t end = offset + std::min(chunk_size, file_size - offset);
    // `length` is tested first, so a chunk that ends past it costs no `lseek`.
    if (end > length || !holds_data(offset, end)) unheld.push_back(i);
  });
  if (!scanned) return tl::unexpected(scanned.error());
  if (unheld.empty()) return 0;
  // Written after the scan has finished, so a failed scan changes nothing. The indices were
  // gathered in ascending order, which lets `set_states` join them into runs.
  if (auto reset = set_states(unheld, PENDING); !reset) return tl::unexpected(reset.error());
  // Synced before the count is returned: a reset lost in a crash would leave chunks ACKED whose
  // data the file does not hold.
  if (auto synced = sync_data(); !synced) return tl::unexpected(synced.error());
  return static_cast<std::uint64_t>(unheld.size());
}

}  // namespace varrowick
