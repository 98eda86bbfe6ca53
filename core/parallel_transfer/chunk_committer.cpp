#include "core/parallel_transfer/chunk_committer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/parallel_transfer/records.hpp"

namespace varrowick::parallel_transfer {

namespace {

VarrowickError write_failed(std::string message) { return error::FileWriteFailed{std::move(message)}; }

std::string errno_text(int err) { return std::generic_category().message(err); }

// A write-only descriptor of the partial file, one per chunk: the data goes
// in with pwrite, so the slots of a file share no cursor. It stays open
// until the chunk's group has synced through it or a descriptor of the same
// file.
class PartialFile {
 public:
  PartialFile(PartialFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PartialFile& operator=(PartialFile&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Neither creates nor truncates: the file was made when the share began.
  static Result<PartialFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "open partial file"));
    return PartialFile(fd);
  }

  // 0, or the errno of the failure.
  [[nodiscard]] int write_all(std::span<const std::uint8_t> data, std::uint64_t offset) const {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit PartialFile(int fd) : fd_(fd) {}
  int fd_;
};

int fdatasync_retrying(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

AckedTotals read_acked_totals(const ChunkManifest& manifest) {
  const auto chunks = manifest.acked_count();
  const auto bytes = manifest.acked_bytes();
  if (!chunks || !bytes) return {};
  return {*chunks, *bytes};
}

// One written chunk waiting for its group.
struct ChunkCommitter::Queued {
  std::uint64_t index = 0;
  PartialFile file;
  RecvFileOpObserver observe;
  async::OneshotSender<Result<Outcome>> done;

  void step(RecvFileOp op, std::uint64_t sync) const {
    if (observe) observe(RecvFileStep{op, index, sync});
  }
};

// The drain as a pool handler: dropped unrun (the pool stopped), it fails
// the queued chunks instead of leaving their slots waiting.
class ChunkCommitter::DrainJob {
 public:
  explicit DrainJob(std::shared_ptr<ChunkCommitter> owner) : owner_(std::move(owner)) {}
  DrainJob(DrainJob&& other) noexcept : owner_(std::move(other.owner_)) {}
  DrainJob(const DrainJob&) = delete;
  DrainJob& operator=(const DrainJob&) = delete;
  DrainJob& operator=(DrainJob&&) = delete;
  ~DrainJob() {
    if (owner_) owner_->abandon();
  }
  void operator()() { std::exchange(owner_, nullptr)->drain(); }

 private:
  std::shared_ptr<ChunkCommitter> owner_;
};

ChunkCommitter::ChunkCommitter(std::shared_ptr<const ChunkManifest> manifest, std::filesystem::path partial_path,
                               Syncs syncs)
    : manifest_(std::move(manifest)), partial_path_(std::move(partial_path)), hooks_(std::move(syncs)) {}

ChunkCommitter::~ChunkCommitter() = default;

asio::awaitable<Result<ChunkCommitter::Outcome>> ChunkCommitter::store(std::uint64_t index, std::uint64_t offset,
                                                                       std::span<const std::uint8_t> data,
                                                                       async::BlockingExecutor blocking,
                                                                       RecvFileOpObserver observe) {
  auto channel = async::oneshot<Result<Outcome>>();
  async::OneshotReceiver<Result<Outcome>> outcome = std::move(channel.second);
  // Named: g++ 12 destroys some temporaries inside co_await twice.
  auto work = [&, done = std::move(channel.first)]() mutable {
    return write(index, offset, data, blocking, std::move(observe), std::move(done));
  };
  auto written = co_await async::run_blocking(blocking, std::move(work));
  if (!written) co_return tl::unexpected(std::move(written.error()));
  if (written->already_acked) co_return Outcome{Stored::AlreadyAcked, 0, {}};
  std::optional<Result<Outcome>> synced = co_await outcome.receive();
  if (!synced) co_return tl::unexpected(write_failed("chunk sync_data: the sync was dropped unrun"));
  co_return std::move(*synced);
}

Result<ChunkCommitter::Written> ChunkCommitter::write(std::uint64_t index, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data,
                                                      const async::BlockingExecutor& blocking,
                                                      RecvFileOpObserver observe,
                                                      async::OneshotSender<Result<Outcome>> done) {
  const ChunkManifest& manifest = *manifest_;
  auto state = manifest.get_state(index);
  if (!state) return tl::unexpected(std::move(state.error()));
  if (*state == ChunkManifest::ACKED) return Written{true};

  auto file = PartialFile::open(partial_path_);
  if (!file) return tl::unexpected(std::move(file.error()));
  if (const int err = file->write_all(data, offset); err != 0) {
    rollback_chunk_to_pending(manifest, index);
    return tl::unexpected(write_failed("chunk write_all: " + errno_text(err)));
  }
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    Queued queued{index, std::move(*file), std::move(observe), std::move(done)};
    // Told under the lock: the drain takes the chunk only after this.
    queued.step(RecvFileOp::DataWritten, 0);
    queued_.push_back(std::move(queued));
    start = !std::exchange(draining_, true);
  }
  if (!start) return Written{false};
  // The chunk that found no drain syncs its group on this thread, which
  // spares a small file a hop through the pool; the chunks written during
  // that sync are the next group, synced by a drain of its own so that this
  // chunk's ack does not wait for them.
  if (sync_next_group()) asio::post(blocking, DrainJob(shared_from_this()));
  return Written{false};
}

bool ChunkCommitter::sync_next_group() {
  std::vector<Queued> group;
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) {
      draining_ = false;
      return false;
    }
    group.swap(queued_);
  }
  const std::uint64_t sync = syncs_.fetch_add(1) + 1;
  Result<Outcome> outcome = make_durable(group, sync);
  for (Queued& chunk : group) (void)chunk.done.send(outcome);
  std::lock_guard lock(mutex_);
  if (!queued_.empty()) return true;
  draining_ = false;
  return false;
}

void ChunkCommitter::drain() {
  while (sync_next_group()) {
  }
}

void ChunkCommitter::abandon() {
  std::vector<Queued> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queued_);
    draining_ = false;
  }
  // Their senders go unsent: each slot's wait ends with nothing.
}

Result<ChunkCommitter::Outcome> ChunkCommitter::make_durable(std::vector<Queued>& group, std::uint64_t sync) {
  const ChunkManifest& manifest = *manifest_;
  const auto fail_all = [&](VarrowickError error) -> Result<Outcome> {
    for (const Queued& chunk : group) rollback_chunk_to_pending(manifest, chunk.index);
    return tl::unexpected(std::move(error));
  };

  // One data sync per file among the group's descriptors: normally they
  // all name one file; one replaced meanwhile is synced on its own.
  std::vector<std::pair<dev_t, ino_t>> synced;
  for (const Queued& chunk : group) {
    struct stat st {};
    const bool known = ::fstat(chunk.file.fd(), &st) == 0;
    if (known && std::find(synced.begin(), synced.end(), std::pair{st.st_dev, st.st_ino}) != synced.end()) continue;
    const int err = hooks_.partial_data ? hooks_.partial_data(chunk.file.fd()) : fdatasync_retrying(chunk.file.fd());
    if (err != 0) return fail_all(write_failed("chunk sync_data: " + errno_text(err)));
    if (known) synced.emplace_back(st.st_dev, st.st_ino);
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
