#include "core/parallel_transfer/chunk_committer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/beneath.hpp"
#include "core/file_fault.hpp"
#include "core/parallel_transfer/records.hpp"

namespace varrowick::parallel_transfer {

namespace {

// A failed write or sync of the partial file: a fault of this device's
// disk, which the receive ends on (its code, where the errno has one).
VarrowickError partial_file_failed(std::string_view op, int err) { return file_fault(op, err); }

// Everything in `queue`, for the job that `running` says is on; when the
// queue is empty (or the job is dropped, `stop`), the job is off.
template <class T>
std::vector<T> take_queue(std::mutex& mutex, std::vector<T>& queue, bool& running, bool stop = false) {
  std::vector<T> taken;
  std::lock_guard lock(mutex);
  taken.swap(queue);
  if (taken.empty() || stop) running = false;
  return taken;
}

int fdatasync_retrying(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Where the partial file lies: `path`, reached from `root` without following
// a link when a root is given, else as named.
struct PartialPlace {
  PartialPlace(std::filesystem::path root_dir, std::filesystem::path partial)
      : root(std::move(root_dir)), path(std::move(partial)), leaf(path.filename()) {}

  std::filesystem::path root;
  std::filesystem::path path;
  std::filesystem::path leaf;

  // Its directory, open (made when `create`); AT_FDCWD-relative naming
  // when there is no root.
  [[nodiscard]] Result<FdGuard> dir(bool create) const {
    if (root.empty()) {
      if (create && path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return tl::unexpected(VarrowickError::io(ec, "create the partial file's directory"));
      }
      return FdGuard();
    }
    return storage::open_dir_beneath(root, path.parent_path(), create);
  }
  // The directory descriptor and the name to use with it.
  [[nodiscard]] int at(const FdGuard& dir) const { return root.empty() ? AT_FDCWD : dir.get(); }
  [[nodiscard]] const char* name() const { return root.empty() ? path.c_str() : leaf.c_str(); }

  // The file opened with `flags` (O_NOFOLLOW | O_CLOEXEC added); `Io` on
  // failure (`what` says which), or the refusal of a link on the way.
  [[nodiscard]] Result<int> open(int flags, std::string_view what) const {
    auto directory = dir(false);
    if (!directory) return tl::unexpected(std::move(directory.error()));
    const int fd = ::openat(at(*directory), name(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, std::string(what)));
    return fd;
  }
};

bool is_missing(const VarrowickError& error) {
  const auto code = error.source();
  return code && *code == std::errc::no_such_file_or_directory;
}

}  // namespace

AckedTotals read_acked_totals(const ChunkManifest& manifest) {
  const auto chunks = manifest.acked_count();
  const auto bytes = manifest.acked_bytes();
  if (!chunks || !bytes) return {};
  return {*chunks, *bytes};
}

// The descriptors of the partial file: the data goes in with pwrite at each
// chunk's offset. A chunk whose memory, offset and length are all aligned
// goes through a direct descriptor (O_DIRECT), from its buffer to the disk
// without the page cache: the receiver's buffers are reused from chunk to
// chunk, where pages of the cache are new for every chunk and cost their
// allocation. The direct descriptor is opened at the first such chunk of a
// file of more than one chunk; a file of one chunk (a small file) is written
// through the ordinary descriptor alone, which is opened once. The rest (a
// short last chunk, small chunk sizes) and file systems without direct I/O
// take the ordinary descriptor. Both name the same file, so one data sync
// covers what either wrote. They stay open until the group of every chunk
// written through them has synced. Only the file's one writer writes.
class ChunkCommitter::PartialFile {
 public:
  PartialFile(int fd, PartialPlace place, bool direct_allowed)
      : fd_(fd),
        place_(std::move(place)),
        direct_state_(direct_allowed ? DirectState::Unopened : DirectState::Refused) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (direct_fd_ >= 0) ::close(direct_fd_);
  }

  // 0, or the errno of the failure.
  [[nodiscard]] int write_all(std::span<const std::uint8_t> data, std::uint64_t offset) const {
    std::size_t done = 0;
    if (direct_state_ != DirectState::Refused && aligned_for_direct_io(data.data(), offset, data.size())) {
      if (direct_state_ == DirectState::Unopened) {
        // Refused where the file system has no direct I/O: the ordinary one serves.
        auto direct = place_.open(O_WRONLY | O_DIRECT, "open partial file");
        direct_fd_ = direct ? *direct : -1;
        direct_state_ = direct_fd_ >= 0 ? DirectState::Open : DirectState::Refused;
      }
      if (direct_state_ == DirectState::Open) {
        const int err = write_on(direct_fd_, data, offset, done);
        // EINVAL: direct I/O refused after all (some file systems take the
        // flag and refuse the write); the ordinary descriptor takes the rest.
        if (err != EINVAL) return err;
        ::close(std::exchange(direct_fd_, -1));
        direct_state_ = DirectState::Refused;
      }
    }
    return write_on(fd_, data, offset, done);
  }

  [[nodiscard]] int fd() const { return fd_; }

  // Whether its file is still the one at its path (not deleted or moved
  // away meanwhile, nothing else put there).
  [[nodiscard]] bool at_its_path() const {
    struct stat open {};
    struct stat named {};
    auto dir = place_.dir(false);
    return dir && ::fstat(fd_, &open) == 0 &&
           ::fstatat(place_.at(*dir), place_.name(), &named, AT_SYMLINK_NOFOLLOW) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
  }

 private:
  enum class DirectState : std::uint8_t { Unopened, Open, Refused };

  // From `done` on; `done` says how far it got.
  static int write_on(int fd, std::span<const std::uint8_t> data, std::uint64_t offset, std::size_t& done) {
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  const int fd_;
  const PartialPlace place_;
  // The writer's alone (one writer per file), hence mutable in a const file.
  mutable int direct_fd_ = -1;
  mutable DirectState direct_state_;
};

namespace {

// The partial file's directory (with its ancestors) and the file itself,
// opened for writing: made exclusively when missing, an existing one opened
// as a plain file (never through a link) and never truncated. The
// descriptor, or the failure.
Result<int> open_partial(const PartialPlace& place) {
  auto opened = place.open(O_WRONLY, "open partial file");
  if (opened || !is_missing(opened.error())) return opened;
  auto dir = place.dir(true);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  const int at = place.at(*dir);
  int fd = ::openat(at, place.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Made by another slot of the file a moment ago.
  if (fd < 0 && errno == EEXIST) fd = ::openat(at, place.name(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "create partial file"));
  return fd;
}

}  // namespace

// One chunk waiting for the writer.
struct ChunkCommitter::Arrived {
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
  std::shared_ptr<const void> owner;  // keeps `data` alive until it is written
  RecvFileOpObserver observe;
  async::OneshotSender<Result<Outcome>> done;
};

// One written chunk waiting for its group.
struct ChunkCommitter::Queued {
  std::uint64_t index = 0;
  std::shared_ptr<const PartialFile> file;
  RecvFileOpObserver observe;
  async::OneshotSender<Result<Outcome>> done;

  void step(RecvFileOp op, std::uint64_t sync) const {
    if (observe) observe(RecvFileStep{op, index, sync});
  }
};

// The writer and the drain as pool handlers: dropped unrun (the pool
// stopped), they fail the chunks waiting for them instead of leaving their
// slots waiting.
class ChunkCommitter::Job {
 public:
  using Run = void (ChunkCommitter::*)(const async::BlockingExecutor&);
  using Drop = void (ChunkCommitter::*)();
  Job(std::shared_ptr<ChunkCommitter> owner, async::BlockingExecutor blocking, Run run, Drop drop)
      : owner_(std::move(owner)), blocking_(std::move(blocking)), run_(run), drop_(drop) {}
  Job(Job&& other) noexcept
      : owner_(std::move(other.owner_)), blocking_(other.blocking_), run_(other.run_), drop_(other.drop_) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (owner_) (owner_.get()->*drop_)();
  }
  void operator()() {
    auto owner = std::exchange(owner_, nullptr);
    (owner.get()->*run_)(blocking_);
  }

 private:
  std::shared_ptr<ChunkCommitter> owner_;
  async::BlockingExecutor blocking_;
  Run run_;
  Drop drop_;
};

ChunkCommitter::ChunkCommitter(std::shared_ptr<const ChunkManifest> manifest, std::filesystem::path partial_path,
                               Syncs syncs, int adopted, std::filesystem::path root)
    : manifest_(std::move(manifest)),
      partial_path_(std::move(partial_path)),
      root_(std::move(root)),
      hooks_(std::move(syncs)) {
  if (adopted >= 0) {
    file_ = std::make_shared<const PartialFile>(adopted, PartialPlace{root_, partial_path_}, direct_allowed());
  }
}

bool ChunkCommitter::direct_allowed() const { return manifest_ && manifest_->total_chunks() > 1; }

Result<std::shared_ptr<const ChunkCommitter::PartialFile>> ChunkCommitter::partial_file() {
  {
    std::lock_guard lock(mutex_);
    if (file_) return file_;
  }
  const PartialPlace place{root_, partial_path_};
  auto fd = place.open(O_WRONLY, "open partial file");
  if (!fd) return tl::unexpected(std::move(fd.error()));
  auto opened = std::make_shared<const PartialFile>(*fd, place, direct_allowed());
  std::lock_guard lock(mutex_);
  if (!file_) file_ = std::move(opened);
  return file_;
}

Result<void> ChunkCommitter::ensure_partial_file() {
  {
    std::lock_guard lock(mutex_);
    if (file_ && file_->at_its_path()) return {};
  }
  const PartialPlace place{root_, partial_path_};
  auto fd = open_partial(place);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  auto opened = std::make_shared<const PartialFile>(*fd, place, direct_allowed());
  std::lock_guard lock(mutex_);
  // Another slot of the file may have replaced it meanwhile: one at its path stays.
  if (!file_ || !file_->at_its_path()) file_ = std::move(opened);
  return {};
}

void ChunkCommitter::release_partial_file() {
  std::shared_ptr<const PartialFile> released;
  std::lock_guard lock(mutex_);
  released = std::exchange(file_, nullptr);
}

ChunkCommitter::~ChunkCommitter() = default;

asio::awaitable<Result<ChunkCommitter::Outcome>> ChunkCommitter::store(std::uint64_t index, std::uint64_t offset,
                                                                       std::span<const std::uint8_t> data,
                                                                       std::shared_ptr<const void> owner,
                                                                       async::BlockingExecutor blocking,
                                                                       RecvFileOpObserver observe) {
  auto channel = async::oneshot<Result<Outcome>>();
  async::OneshotReceiver<Result<Outcome>> outcome = std::move(channel.second);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    arrived_.push_back(Arrived{index, offset, data, std::move(owner), std::move(observe), std::move(channel.first)});
    start = !std::exchange(writing_, true);
  }
  if (start)
    asio::post(blocking,
               Job(shared_from_this(), blocking, &ChunkCommitter::write_arrived, &ChunkCommitter::abandon_arrived));
  std::optional<Result<Outcome>> done = co_await outcome.receive();
  // Dropped unrun: the blocking pool stopped (the program is closing), which
  // is no fault of the disk.
  if (!done) co_return fail(error::Cancelled{});
  co_return std::move(*done);
}

bool ChunkCommitter::settled() const {
  std::lock_guard lock(mutex_);
  return !writing_ && !draining_;
}

void ChunkCommitter::write_arrived(const async::BlockingExecutor& blocking) {
  for (;;) {
    std::vector<Arrived> batch = take_queue(mutex_, arrived_, writing_);
    if (batch.empty()) return;
    // One descriptor for the batch: the chunks of one file share it until
    // their group has synced through it.
    std::shared_ptr<const PartialFile> file;
    for (Arrived& chunk : batch) {
      if (auto written = write(chunk, file); !written) {
        (void)chunk.done.send(tl::unexpected(std::move(written.error())));
        continue;
      } else if (*written) {
        (void)chunk.done.send(Outcome{Stored::AlreadyAcked, 0, {}});
        continue;
      }
      std::lock_guard lock(mutex_);
      Queued queued{chunk.index, file, std::move(chunk.observe), std::move(chunk.done)};
      // Told under the lock: the drain takes the chunk only after this.
      queued.step(RecvFileOp::DataWritten, 0);
      queued_.push_back(std::move(queued));
    }
    // The batch is queued: with nothing more to write this thread syncs it
    // itself; with more, a drain of its own syncs beside the next writes.
    bool drain_here = false;
    bool post_drain = false;
    {
      std::lock_guard lock(mutex_);
      const bool more = !arrived_.empty();
      if (!more) writing_ = false;
      if (!queued_.empty() && !draining_) {
        draining_ = true;
        (more ? post_drain : drain_here) = true;
      }
      if (!more && !drain_here) return;
    }
    if (post_drain)
      asio::post(blocking, Job(shared_from_this(), blocking, &ChunkCommitter::drain, &ChunkCommitter::abandon));
    if (drain_here) {
      drain(blocking);
      return;
    }
  }
}

Result<bool> ChunkCommitter::write(const Arrived& chunk, std::shared_ptr<const PartialFile>& file) {
  const ChunkManifest& manifest = *manifest_;
  auto state = manifest.get_state(chunk.index);
  if (!state) return tl::unexpected(std::move(state.error()));
  if (*state == ChunkManifest::ACKED) return true;
  if (!file) {
    auto kept = partial_file();
    if (!kept) return tl::unexpected(std::move(kept.error()));
    file = std::move(*kept);
  }
  if (const int err = file->write_all(chunk.data, chunk.offset); err != 0) {
    rollback_chunk_to_pending(manifest, chunk.index);
    return tl::unexpected(partial_file_failed("chunk write_all", err));
  }
  return false;
}

void ChunkCommitter::abandon_arrived() {
  // Their senders go unsent: each slot's wait ends with nothing.
  (void)take_queue(mutex_, arrived_, writing_, true);
}

void ChunkCommitter::drain(const async::BlockingExecutor& /*blocking*/) {
  for (;;) {
    std::vector<Queued> group = take_queue(mutex_, queued_, draining_);
    if (group.empty()) return;
    const std::uint64_t sync = syncs_.fetch_add(1) + 1;
    Result<Outcome> outcome = make_durable(group, sync);
    for (Queued& chunk : group) (void)chunk.done.send(outcome);
  }
}

void ChunkCommitter::abandon() {
  // Their senders go unsent: each slot's wait ends with nothing.
  (void)take_queue(mutex_, queued_, draining_, true);
}

Result<ChunkCommitter::Outcome> ChunkCommitter::make_durable(std::vector<Queued>& group, std::uint64_t sync) {
  const ChunkManifest& manifest = *manifest_;
  const auto fail_all = [&](VarrowickError error) -> Result<Outcome> {
    for (const Queued& chunk : group) rollback_chunk_to_pending(manifest, chunk.index);
    return tl::unexpected(std::move(error));
  };

  // One data sync per descriptor among the group's: normally they all share
  // the file's one; one replaced meanwhile is synced on its own.
  std::vector<const PartialFile*> synced;
  for (const Queued& chunk : group) {
    if (std::find(synced.begin(), synced.end(), chunk.file.get()) != synced.end()) continue;
    const int err = hooks_.partial_data ? hooks_.partial_data(chunk.file->fd()) : fdatasync_retrying(chunk.file->fd());
    if (err != 0) return fail_all(partial_file_failed("chunk sync_data", err));
    synced.push_back(chunk.file.get());
  }
  for (const Queued& chunk : group) chunk.step(RecvFileOp::DataSynced, sync);

  std::vector<std::uint64_t> indices;
  indices.reserve(group.size());
  for (const Queued& chunk : group) indices.push_back(chunk.index);
  std::sort(indices.begin(), indices.end());
  // Other chunks' bytes are not touched: the marks never overwrite a state
  // another slot is writing.
  auto marked = manifest.set_states(indices, ChunkManifest::ACKED);
  if (marked) marked = hooks_.manifest ? hooks_.manifest(manifest) : manifest.sync_data();
  if (!marked) return fail_all(std::move(marked.error()));
  for (const Queued& chunk : group) chunk.step(RecvFileOp::ManifestSynced, sync);
  return Outcome{Stored::Written, sync, read_acked_totals(manifest)};
}

}  // namespace varrowick::parallel_transfer
