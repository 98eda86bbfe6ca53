// End-to-end transfer speed between two services in one process over
// loopback, next to the two limits a transfer can approach.
//
// A and B are full application services (database, session listener, event
// bridge with a sink that discards the UI events), each in its own scratch
// data directory; discovery is not started. A dials B at 127.0.0.2. Then:
//   raw_tls_mb_s       one TLS stream writing 4 MiB frames, nothing else;
//   synced_write_mb_s  a sequential write on B's receive disk in pieces of
//                      the transfer's chunk size, each followed by fdatasync;
//   bulk_synced_write_mb_s  the same size in 8 MiB pieces with one
//                      fdatasync at the end;
//   dd_direct_fsync_mb_s  the same file copied by dd onto B's receive disk
//                      with direct I/O on both ends and an fsync at the end;
//   file_*             one pseudo-random file offered by A, accepted by B as
//                      soon as the offer is stored, timed from the offer to
//                      B's row reading "completed"; B's copy must have the
//                      source's SHA-256. A and B run on runtimes of their
//                      own, so the CPU time of A's threads over the send is
//                      the sender's (sender_cpu_s_per_gib), B's the
//                      receiver's.
//   folder_*           many small pseudo-random files (2,000 of 16 KiB by
//                      default, each different) in a small nested tree, sent
//                      as one folder: timed from the offer (walk included)
//                      to B's folder row reading "completed", accepted by B
//                      as soon as its manifest is stored; every copy must
//                      have its source's SHA-256, and A's row must settle
//                      "completed" too. folder_mb_s is its bytes' rate,
//                      folder_vs_file that rate to the single file's: like
//                      for like when --size-mib is the folder's size (20
//                      files of 51,201 KiB: --size-mib 1000).
//   durable_small_files_per_s  the folder's file count and size made
//                      durable on B's receive disk as B makes each
//                      received file durable, as many at a time as a
//                      folder sends small files, with nothing else: what
//                      the disk leaves for the folder case.
//   scp_*, rsync_*     with --compare-scp: the same file and the same folder
//                      copied by scp (-r) and rsync -a --fsync over a
//                      private sshd on 127.0.0.1 (bench/private_sshd.hpp);
//                      rsync syncs every file it writes, so its copy is as
//                      durable as ours; every copy must have its source's
//                      SHA-256. scp_sync_* is the file's scp with its copy's
//                      fdatasync after it.
//   *_vs_*             the ratios: the transfer to each write and to scp and
//                      rsync, the folder's files per second to theirs.
//                      rsync runs as `rsync -a --fsync`, which makes each
//                      file durable as B does.
// Output: one `name=value` line per figure. Exit status 0 only when every
// run finished and the copy matched; 1 otherwise, 2 for bad arguments.

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common.hpp"
#include "bench/private_sshd.hpp"
#include "core/async/task_group.hpp"
#include "core/log.hpp"
#include "service/app/app_service.hpp"
#include "service/app/bridge_host.hpp"
#include "service/send/folder/folder.hpp"

namespace varrowick::bench {
namespace {

enum class Cases { All, File, Folder };

struct Options {
  std::uint64_t size = 1024 * MIB;
  std::uint64_t folder_files = 2000;
  std::uint64_t folder_file_kib = 16;
  Cases cases = Cases::All;
  std::optional<std::filesystem::path> dir;
  std::chrono::seconds deadline{600};
  bool compare_scp = false;
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--size-mib N] [--folder-files N] [--folder-file-kib N] [--only file|folder]\n"
               "          [--dir PATH] [--deadline-s N] [--compare-scp]\n"
               "  --size-mib N         file size in MiB (default 1024)\n"
               "  --folder-files N     files in the folder case (default 2000)\n"
               "  --folder-file-kib N  size of each of them in KiB (default 16)\n"
               "  --only CASE          run only the single-file case (with the two limits) or the folder case\n"
               "  --dir PATH           parent of the scratch directory (default: the system's temporary one)\n"
               "  --deadline-s N       give up on one transfer after N seconds (default 600)\n"
               "  --compare-scp        copy the same file and folder with scp and rsync over a private sshd\n",
               argv0);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--compare-scp") {
      options.compare_scp = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--dir") {
      options.dir = value;
      continue;
    }
    if (arg == "--only") {
      const std::string_view which = value;
      if (which == "file") {
        options.cases = Cases::File;
      } else if (which == "folder") {
        options.cases = Cases::Folder;
      } else {
        return std::nullopt;
      }
      continue;
    }
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0' || number == 0) return std::nullopt;
    if (arg == "--size-mib") {
      options.size = number * MIB;
    } else if (arg == "--folder-files") {
      options.folder_files = number;
    } else if (arg == "--folder-file-kib") {
      options.folder_file_kib = number;
    } else if (arg == "--deadline-s") {
      options.deadline = std::chrono::seconds(number);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

class DiscardSink final : public EventSink {
 public:
  void emit(UiEvent /*event*/) override {}
};

asio::awaitable<Result<void>> no_discovery(LocalProfile /*profile*/) { co_return Result<void>{}; }

// Polls `predicate` every 10 ms until it holds or `deadline` passed.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// The threads of this process, by their kernel ids.
std::set<pid_t> process_threads() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10)));
  }
  return ids;
}

// A runtime and the threads it started (those that appeared while it was
// made: its io threads and its blocking pool), so that what a service on it
// spends can be told from what the other one spends.
struct CountedRuntime {
  std::unique_ptr<async::Runtime> runtime;
  std::vector<pid_t> threads;

  static CountedRuntime make() {
    const std::set<pid_t> before = process_threads();
    CountedRuntime made{std::make_unique<async::Runtime>(), {}};
    for (const pid_t id : process_threads()) {
      if (!before.contains(id)) made.threads.push_back(id);
    }
    return made;
  }

  // User plus system CPU seconds its threads have used so far. Another
  // thread's CPU clock is named by its id in the kernel's encoding for
  // per-thread clocks (what pthread_getcpuclockid makes from a pthread_t).
  [[nodiscard]] double cpu_seconds() const {
    double total = 0;
    for (const pid_t id : threads) {
      const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6U);
      timespec used{};
      if (::clock_gettime(clock, &used) == 0) total += static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
    }
    return total;
  }
};

// One service with its bridge, in `dir`, on a runtime of its own.
struct Node {
  async::Runtime* runtime = nullptr;
  const CountedRuntime* counted = nullptr;
  std::shared_ptr<AppService> service;
  std::shared_ptr<async::TaskGroup> tasks;
};

Result<Node> start_node(const CountedRuntime& counted, const std::filesystem::path& dir, std::string name) {
  async::Runtime& runtime = *counted.runtime;
  AppConfig config;
  config.data_dir = dir / "data";
  config.receive_dir = dir / "received";
  config.device_name = std::move(name);
  config.port = 0;
  ServiceOptions options;
  options.discovery.listen_port = 0;
  options.discovery.announce_port = 0;
  auto service = AppService::create(std::move(config), runtime, options);
  if (!service) return tl::unexpected(std::move(service.error()));
  (*service)->start_hooks().start_discovery = no_discovery;
  auto tasks = std::make_shared<async::TaskGroup>(runtime.executor(), "bench-node");
  tasks->spawn(event_bridge::run_event_bridge(*service, std::make_shared<DiscardSink>()));
  auto started = run_on(runtime, (*service)->start());
  if (!started) return tl::unexpected(std::move(started.error()));
  return Node{&runtime, &counted, *service, tasks};
}

void stop_node(const Node& node) {
  async::Runtime& runtime = *node.runtime;
  run_on(runtime, node.service->receiver().close_receiving());
  run_on(runtime, node.service->sender().engine_tasks()->close());
  run_on(runtime, node.service->session_manager()->close());
  run_on(runtime, node.service->discovery().close());
  run_on(runtime, node.tasks->close());
}

std::string message_status(const AppService& service, const std::string& message_id) {
  auto rows = service.db()->get_messages_by_ids({message_id});
  return rows && rows->size() == 1 ? rows->front().status : std::string();
}

bool is_settled(std::string_view status) {
  return status == "completed" || status == "failed" || status == "interrupted" || status == "cancelled" ||
         status == "cancelled_by_peer" || status == "rejected";
}

// Waits for A's row `message_id` to settle; fails unless it reads
// "completed".
Result<void> wait_for_sender(const Node& a, const std::string& message_id, std::string_view what,
                             std::chrono::seconds deadline) {
  std::string status;
  const bool settled = wait_until(
      [&] {
        status = message_status(*a.service, message_id);
        return is_settled(status);
      },
      deadline);
  if (settled && status == "completed") return {};
  return tl::unexpected(bench_error(
      fmt::format("the {} ended \"{}\" on the sender", what, settled ? status : std::string("unfinished"))));
}

struct FileRun {
  double seconds = 0;         // from the offer to B's row reading "completed"
  double sender_cpu_s = 0;    // A's threads, from the offer until A's row settled
  double receiver_cpu_s = 0;  // B's threads, over the same span
};

// Offers `source` from A to B, accepts it on B and waits for B's row to read
// "completed" (the time stops there), then for A's row to settle as well.
Result<FileRun> send_one_file(const Node& a, const Node& b, const std::string& a_session, const std::string& b_session,
                              const std::filesystem::path& source, std::chrono::seconds deadline) {
  const double sender_cpu_before = a.counted->cpu_seconds();
  const double receiver_cpu_before = b.counted->cpu_seconds();
  const auto started = Clock::now();
  auto offered = run_on(*a.runtime, a.service->sender().send_file_offer(a_session, source, std::nullopt));
  if (!offered) return tl::unexpected(std::move(offered.error()));
  const auto& [a_message_id, task_id] = *offered;
  std::optional<OfferSize> stored;
  const bool arrived = wait_until(
      [&] {
        auto found = b.service->registry().find_offer_size(b_session, task_id);
        if (found && *found) stored = **found;
        return stored.has_value();
      },
      deadline);
  if (!arrived) return tl::unexpected(bench_error("the offer never reached the receiver"));
  auto accepted = run_on(*b.runtime, b.service->receiver().respond_to_file(b_session, task_id, true, std::nullopt));
  if (!accepted) return tl::unexpected(std::move(accepted.error()));
  std::string status;
  const bool settled = wait_until(
      [&] {
        status = message_status(*b.service, stored->message_id);
        return status == "completed" || status == "failed" || status == "interrupted" || status == "cancelled" ||
               status == "cancelled_by_peer";
      },
      deadline);
  if (!settled || status != "completed") {
    return tl::unexpected(
        bench_error(fmt::format("the transfer ended \"{}\"", status.empty() ? "unfinished" : status)));
  }
  FileRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (auto sender = wait_for_sender(a, a_message_id, "transfer", deadline); !sender) {
    return tl::unexpected(std::move(sender.error()));
  }
  run.sender_cpu_s = a.counted->cpu_seconds() - sender_cpu_before;
  run.receiver_cpu_s = b.counted->cpu_seconds() - receiver_cpu_before;
  return run;
}

struct SourceFile {
  std::filesystem::path relative;
  Digest digest{};
};

// Directories of the source folder with nothing in them (the last one under
// a directory that holds only it): every copy must have them as well.
constexpr std::array<std::string_view, 3> EMPTY_DIRS{"empty", "d0/hollow", "d3/s2/nothing/here"};

// `count` files of `size` bytes, each from its own seed, spread over a small
// nested tree: eight top-level directories with five subdirectories each,
// and the empty directories above.
Result<std::vector<SourceFile>> write_folder(const std::filesystem::path& root, std::uint64_t count,
                                             std::uint64_t size) {
  for (const std::string_view dir : EMPTY_DIRS) {
    std::error_code ec;
    std::filesystem::create_directories(root / dir, ec);
    if (ec) return tl::unexpected(VarrowickError::io(ec, "create the source tree"));
  }
  std::vector<SourceFile> files;
  files.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::filesystem::path relative = std::filesystem::path(fmt::format("d{}", i % 8)) /
                                           fmt::format("s{}", (i / 8) % 5) / fmt::format("f{:05}.bin", i);
    std::error_code ec;
    std::filesystem::create_directories((root / relative).parent_path(), ec);
    if (ec) return tl::unexpected(VarrowickError::io(ec, "create the source tree"));
    auto digest = write_source(root / relative, size, SOURCE_SEED + (i + 1) * 0x100000001B3ULL);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    files.push_back(SourceFile{relative, *digest});
  }
  return files;
}

// How many of `files` are missing under `copy` or differ from their source.
std::uint64_t count_differing(const std::vector<SourceFile>& files, const std::filesystem::path& copy) {
  std::uint64_t differing = 0;
  for (const SourceFile& file : files) {
    auto digest = hash_file(copy / file.relative);
    if (!digest || *digest != file.digest) ++differing;
  }
  return differing;
}

// How many of the empty directories are not directories under `copy`.
std::size_t count_missing_dirs(const std::filesystem::path& copy) {
  std::size_t missing = 0;
  for (const std::string_view dir : EMPTY_DIRS) {
    std::error_code ec;
    if (!std::filesystem::is_directory(copy / dir, ec)) ++missing;
  }
  return missing;
}

struct FolderRun {
  double seconds = 0;
  std::filesystem::path saved_path;  // B's copy of the folder
};

// Offers `root` from A as one folder, accepts it on B once B holds its
// manifest, and waits for B's folder row to read "completed" (the time
// stops there), then for A's row to settle as well.
Result<FolderRun> send_one_folder(const Node& a, const Node& b, const std::string& a_session,
                                  const std::string& b_session, const std::filesystem::path& root, std::uint64_t count,
                                  std::chrono::seconds deadline) {
  const auto started = Clock::now();
  auto offered = run_on(*a.runtime, a.service->folder_sender().send_folder_offer(a_session, root));
  if (!offered) return tl::unexpected(std::move(offered.error()));
  const auto& [a_message_id, task_id] = *offered;
  std::optional<FolderOfferLookup> stored;
  const bool arrived = wait_until(
      [&] {
        auto found = b.service->registry().find_folder_offer(b_session, task_id);
        if (found && *found && (*found)->child_task_ids.size() == count) stored = **found;
        return stored.has_value();
      },
      deadline);
  if (!arrived) return tl::unexpected(bench_error("the folder offer and its manifest never reached the receiver"));
  auto accepted = run_on(*b.runtime, b.service->receiver().respond_to_file(b_session, task_id, true, std::nullopt));
  if (!accepted) return tl::unexpected(std::move(accepted.error()));
  std::optional<MessageRecord> row;
  const bool settled = wait_until(
      [&] {
        auto rows = b.service->db()->get_messages_by_ids({stored->message_id});
        if (rows && rows->size() == 1 && is_settled(rows->front().status)) row = rows->front();
        return row.has_value();
      },
      deadline);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!settled || row->status != "completed") {
    return tl::unexpected(bench_error(
        fmt::format("the folder ended \"{}\" on the receiver", settled ? row->status : std::string("unfinished"))));
  }
  if (auto sender = wait_for_sender(a, a_message_id, "folder", deadline); !sender) {
    return tl::unexpected(std::move(sender.error()));
  }
  const auto payload = nlohmann::json::parse(row->payload_json, nullptr, false);
  const auto saved = payload.is_object() ? payload.find("saved_path") : payload.end();
  if (!payload.is_object() || saved == payload.end() || !saved->is_string()) {
    return tl::unexpected(bench_error("the receiver's folder row names no saved path"));
  }
  return FolderRun{seconds, std::filesystem::path(saved->get<std::string>())};
}

// What the cases measured, for the comparison and the ratios.
struct Measured {
  std::optional<double> synced_write_mb_s;
  std::optional<double> bulk_write_mb_s;
  std::optional<double> dd_direct_mb_s;
  std::optional<double> file_mb_s;
  std::optional<double> folder_files_per_s;
  std::optional<double> folder_mb_s;
  std::optional<double> durable_files_per_s;
  std::filesystem::path file_source;  // set once the file case wrote it
  Digest file_digest{};
  std::filesystem::path folder_source;  // set once the folder case wrote it
  std::vector<SourceFile> folder_files;
};

std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

// dd's block size for its copy: the bulk synced write's piece.
constexpr std::string_view DD_BLOCK = "8M";

// `source` copied by dd into `disk` with direct I/O on both ends and one
// fsync at the end, as fast as the disk takes a durable copy of the file
// without a network; MB/s, the fsync included. The copy is removed again.
Result<double> run_dd_direct(const std::filesystem::path& source, const std::filesystem::path& disk,
                             const std::filesystem::path& scratch, std::uint64_t size) {
  const std::filesystem::path copy = disk / "dd_direct.bin";
  auto seconds = run_program({"dd", "if=" + source.string(), "of=" + copy.string(), fmt::format("bs={}", DD_BLOCK),
                              "iflag=direct", "oflag=direct", "conv=fsync", "status=none"},
                             scratch / "dd.log", "dd");
  std::error_code ignored;
  std::filesystem::remove(copy, ignored);
  settle_disk(disk);
  if (!seconds) return tl::unexpected(std::move(seconds.error()));
  return static_cast<double>(size) / 1e6 / *seconds;
}

// Seconds to make `path`'s data durable (fdatasync).
Result<double> seconds_to_sync(const std::filesystem::path& path) {
  const auto started = Clock::now();
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "open the copy to sync it"));
  while (::fdatasync(fd.get()) != 0) {
    if (errno != EINTR) return tl::unexpected(VarrowickError::io_from_errno(errno, "fdatasync the copy"));
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// The single-file case with its limits: false when something failed or the
// copy differs.
bool run_file_case(const Node& a, const Node& b, const std::string& a_session, const std::string& b_session,
                   const std::filesystem::path& scratch, const Options& options, Measured& measured) {
  bool ok = true;
  auto a_identity = Identity::generate("bench raw a");
  auto b_identity = Identity::generate("bench raw b");
  if (a_identity && b_identity) {
    auto acceptor = b_identity->tls_acceptor();
    auto connector = a_identity->tls_connector();
    if (acceptor && connector) {
      auto raw = run_raw(*b.runtime, Peers{*acceptor, *connector}, options.size);
      if (raw) {
        print_figure("raw_tls_mb_s", fixed(*raw, 1));
      } else {
        std::fprintf(stderr, "raw TLS stream failed: %s\n", raw.error().display().c_str());
        ok = false;
      }
    }
  }
  const std::filesystem::path disk = b.service->storage()->receive_dir();
  const std::uint64_t chunk = b.service->tuning().parallel_chunk_size();  // bytes
  auto synced = run_synced_write(disk, options.size, chunk);
  auto bulk = run_bulk_synced_write(disk, options.size);
  if (synced) {
    measured.synced_write_mb_s = *synced;
    print_figure("synced_write_mb_s", fixed(*synced, 1));
  }
  if (bulk) {
    measured.bulk_write_mb_s = *bulk;
    print_figure("bulk_synced_write_mb_s", fixed(*bulk, 1));
  }
  for (const auto* write : {&synced, &bulk}) {
    if (*write) continue;
    std::fprintf(stderr, "synced write failed: %s\n", write->error().display().c_str());
    ok = false;
  }

  const std::filesystem::path source = scratch / "source.bin";
  auto digest = write_source(source, options.size);
  if (!digest) {
    std::fprintf(stderr, "cannot write the source file: %s\n", digest.error().display().c_str());
    return false;
  }
  measured.file_source = source;
  measured.file_digest = *digest;
  settle_disk(scratch);
  if (auto dd = run_dd_direct(source, disk, scratch, options.size); dd) {
    measured.dd_direct_mb_s = *dd;
    print_figure("dd_direct_fsync_mb_s", fixed(*dd, 1));
  } else {
    std::fprintf(stderr, "dd failed: %s\n", dd.error().display().c_str());
    ok = false;
  }
  auto run = send_one_file(a, b, a_session, b_session, source, options.deadline);
  if (!run) {
    std::fprintf(stderr, "file transfer failed: %s\n", run.error().display().c_str());
    return false;
  }
  auto copy = hash_file(disk / "source.bin");
  const bool same = copy && *copy == *digest;
  const double mb_s = static_cast<double>(options.size) / 1e6 / run->seconds;
  const double gib = static_cast<double>(options.size) / static_cast<double>(1024 * MIB);
  measured.file_mb_s = mb_s;
  print_figure("file_bytes", std::to_string(options.size));
  print_figure("file_wall_s", fixed(run->seconds, 3));
  print_figure("file_mb_s", fixed(mb_s, 1));
  print_figure("file_digest_matches", same ? "true" : "false");
  print_figure("sender_cpu_s_per_gib", fixed(run->sender_cpu_s / gib, 2));
  print_figure("receiver_cpu_s_per_gib", fixed(run->receiver_cpu_s / gib, 2));
  return ok && same;
}

// The folder case: false when it failed or a copy differs.
bool run_folder_case(const Node& a, const Node& b, const std::string& a_session, const std::string& b_session,
                     const std::filesystem::path& scratch, const Options& options, Measured& measured) {
  const std::filesystem::path root = scratch / "folder-bench";
  auto files = write_folder(root, options.folder_files, options.folder_file_kib * 1024);
  if (!files) {
    std::fprintf(stderr, "cannot write the source folder: %s\n", files.error().display().c_str());
    return false;
  }
  measured.folder_source = root;
  measured.folder_files = *files;
  auto durable = run_durable_small_files(b.service->storage()->receive_dir(), options.folder_files,
                                         options.folder_file_kib * 1024, FOLDER_SMALL_PERMITS);
  if (!durable) {
    std::fprintf(stderr, "durable small files failed: %s\n", durable.error().display().c_str());
    return false;
  }
  measured.durable_files_per_s = *durable;
  print_figure("durable_small_files_per_s", fixed(*durable, 1));
  settle_disk(scratch);
  auto sent = send_one_folder(a, b, a_session, b_session, root, options.folder_files, options.deadline);
  if (!sent) {
    std::fprintf(stderr, "folder transfer failed: %s\n", sent.error().display().c_str());
    return false;
  }
  const std::uint64_t differing = count_differing(*files, sent->saved_path);
  const double files_per_s = static_cast<double>(options.folder_files) / sent->seconds;
  const std::uint64_t bytes = options.folder_files * options.folder_file_kib * 1024;
  measured.folder_files_per_s = files_per_s;
  measured.folder_mb_s = static_cast<double>(bytes) / 1e6 / sent->seconds;
  print_figure("folder_files", std::to_string(options.folder_files));
  print_figure("folder_bytes", std::to_string(bytes));
  print_figure("folder_wall_s", fixed(sent->seconds, 3));
  print_figure("folder_files_per_s", fixed(files_per_s, 1));
  print_figure("folder_mb_s", fixed(*measured.folder_mb_s, 1));
  print_figure("folder_digests_match", differing == 0 ? "true" : "false");
  const std::size_t missing = count_missing_dirs(sent->saved_path);
  print_figure("folder_empty_dirs_exist", missing == 0 ? "true" : "false");
  if (differing != 0)
    std::fprintf(stderr, "%llu of the folder's copies differ\n", static_cast<unsigned long long>(differing));
  if (missing != 0) std::fprintf(stderr, "%zu of the folder's empty directories are missing\n", missing);
  return differing == 0 && missing == 0;
}

// The same file and folder through scp and rsync over the private sshd,
// each copy checked and removed again. False when one failed or differs.
bool run_comparison(const std::filesystem::path& scratch, const Options& options, Measured& measured,
                    std::map<std::string, double>& theirs) {
  const std::filesystem::path ssh_dir = scratch / "ssh";
  const std::filesystem::path copies = scratch / "ssh-copies";
  std::error_code ec;
  std::filesystem::create_directories(ssh_dir, ec);
  if (!ec) std::filesystem::create_directories(copies, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make the comparison's directories: %s\n", ec.message().c_str());
    return false;
  }
  auto server = PrivateSshd::start(ssh_dir);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().display().c_str());
    return false;
  }
  bool ok = true;
  struct Tool {
    const char* name;
    bool scp;
  };
  constexpr std::array<Tool, 2> TOOLS{Tool{"scp", true}, Tool{"rsync", false}};
  // Seconds the copy took; nothing when the tool failed (reported).
  const auto copy_with = [&](const Tool& tool, const std::filesystem::path& source,
                             const std::filesystem::path& copy) -> std::optional<double> {
    settle_disk(copies);
    auto seconds = tool.scp ? (*server)->scp(source, copy) : (*server)->rsync(source, copy);
    if (seconds) return *seconds;
    std::fprintf(stderr, "%s failed: %s\n", tool.name, seconds.error().display().c_str());
    ok = false;
    return std::nullopt;
  };
  if (!measured.file_source.empty()) {
    for (const Tool tool : TOOLS) {
      const std::filesystem::path copy = copies / fmt::format("{}.bin", tool.name);
      const auto seconds = copy_with(tool, measured.file_source, copy);
      if (!seconds) continue;
      const double mb_s = static_cast<double>(options.size) / 1e6 / *seconds;
      theirs[fmt::format("{}_mb_s", tool.name)] = mb_s;
      print_figure(fmt::format("{}_wall_s", tool.name), fixed(*seconds, 3));
      print_figure(fmt::format("{}_mb_s", tool.name), fixed(mb_s, 1));
      if (tool.scp) {
        // What scp leaves in the page cache, made durable as ours is.
        if (auto synced = seconds_to_sync(copy); synced) {
          const double total = *seconds + *synced;
          theirs["scp_sync_mb_s"] = static_cast<double>(options.size) / 1e6 / total;
          print_figure("scp_sync_wall_s", fixed(total, 3));
          print_figure("scp_sync_mb_s", fixed(theirs["scp_sync_mb_s"], 1));
        } else {
          std::fprintf(stderr, "syncing the scp copy failed: %s\n", synced.error().display().c_str());
          ok = false;
        }
      }
      auto digest = hash_file(copy);
      if (!digest || *digest != measured.file_digest) {
        std::fprintf(stderr, "the %s copy of the file differs from its source\n", tool.name);
        ok = false;
      }
      std::filesystem::remove(copy, ec);
    }
  }
  if (!measured.folder_source.empty()) {
    for (const Tool tool : TOOLS) {
      const std::filesystem::path copy = copies / fmt::format("{}-folder", tool.name);
      const auto seconds = copy_with(tool, measured.folder_source, copy);
      if (!seconds) continue;
      const double files_per_s = static_cast<double>(options.folder_files) / *seconds;
      const double folder_mb = static_cast<double>(options.folder_files * options.folder_file_kib * 1024) / 1e6;
      theirs[fmt::format("{}_files_per_s", tool.name)] = files_per_s;
      theirs[fmt::format("{}_folder_mb_s", tool.name)] = folder_mb / *seconds;
      print_figure(fmt::format("{}_folder_wall_s", tool.name), fixed(*seconds, 3));
      print_figure(fmt::format("{}_files_per_s", tool.name), fixed(files_per_s, 1));
      print_figure(fmt::format("{}_folder_mb_s", tool.name), fixed(folder_mb / *seconds, 1));
      if (const std::uint64_t differing = count_differing(measured.folder_files, copy); differing != 0) {
        std::fprintf(stderr, "%llu of the %s copies of the folder differ\n", static_cast<unsigned long long>(differing),
                     tool.name);
        ok = false;
      }
      if (const std::size_t missing = count_missing_dirs(copy); missing != 0) {
        std::fprintf(stderr, "%zu of the empty directories are missing from the %s copy\n", missing, tool.name);
        ok = false;
      }
      std::filesystem::remove_all(copy, ec);
    }
  }
  return ok;
}

// Ours to each yardstick measured in this run.
void print_ratios(const Measured& measured, const std::map<std::string, double>& theirs) {
  const auto ratio = [](std::string_view name, const std::optional<double>& ours, std::optional<double> other) {
    if (ours && other && *other > 0) print_figure(name, fixed(*ours / *other, 2));
  };
  const auto of = [&theirs](const std::string& name) -> std::optional<double> {
    const auto found = theirs.find(name);
    return found == theirs.end() ? std::nullopt : std::optional<double>(found->second);
  };
  ratio("file_vs_synced_write", measured.file_mb_s, measured.synced_write_mb_s);
  ratio("file_vs_bulk_synced_write", measured.file_mb_s, measured.bulk_write_mb_s);
  ratio("file_vs_dd_direct_fsync", measured.file_mb_s, measured.dd_direct_mb_s);
  ratio("file_vs_scp", measured.file_mb_s, of("scp_mb_s"));
  ratio("file_vs_scp_sync", measured.file_mb_s, of("scp_sync_mb_s"));
  ratio("file_vs_rsync", measured.file_mb_s, of("rsync_mb_s"));
  ratio("folder_vs_scp", measured.folder_files_per_s, of("scp_files_per_s"));
  ratio("folder_vs_rsync", measured.folder_files_per_s, of("rsync_files_per_s"));
  ratio("folder_vs_durable_small_files", measured.folder_files_per_s, measured.durable_files_per_s);
  ratio("folder_vs_file", measured.folder_mb_s, measured.file_mb_s);
  ratio("durable_small_files_vs_rsync", measured.durable_files_per_s, of("rsync_files_per_s"));
}

int run(const Options& options) {
  log::set_level(spdlog::level::warn);
  const ScratchDir scratch(options.dir.value_or(std::filesystem::temp_directory_path()));
  // A's threads are the sender's alone, B's the receiver's.
  const CountedRuntime a_runtime = CountedRuntime::make();
  const CountedRuntime b_runtime = CountedRuntime::make();
  int status = 0;

  auto a = start_node(a_runtime, scratch.path() / "a", "Bench A");
  auto b = start_node(b_runtime, scratch.path() / "b", "Bench B");
  if (!a || !b) {
    std::fprintf(stderr, "cannot start the services: %s\n", (!a ? a.error() : b.error()).display().c_str());
    return 1;
  }
  DeviceInfo target;
  target.ip = "127.0.0.2";
  target.port = b->service->listening_port();
  target.id = b->service->identity().device_id;
  auto a_session = run_on(*a->runtime, a->service->connect_to_device(target));
  std::optional<std::string> b_session;
  if (a_session) {
    (void)wait_until(
        [&] {
          b_session = run_on(*b->runtime,
                             b->service->session_manager()->find_session_by_peer(a->service->identity().device_id, ""));
          return b_session.has_value();
        },
        std::chrono::seconds(10));
  }
  if (!a_session || !b_session) {
    std::fprintf(stderr, "cannot connect the services: %s\n",
                 a_session ? "the receiver never saw the session" : a_session.error().display().c_str());
    stop_node(*a);
    stop_node(*b);
    return 1;
  }

  Measured measured;
  if (options.cases != Cases::Folder &&
      !run_file_case(*a, *b, *a_session, *b_session, scratch.path(), options, measured)) {
    status = 1;
  }
  if (options.cases != Cases::File &&
      !run_folder_case(*a, *b, *a_session, *b_session, scratch.path(), options, measured)) {
    status = 1;
  }

  stop_node(*a);
  stop_node(*b);
  for (const CountedRuntime* counted : {&a_runtime, &b_runtime}) {
    counted->runtime->stop();
    counted->runtime->join();
  }

  std::map<std::string, double> theirs;
  if (options.compare_scp && !run_comparison(scratch.path(), options, measured, theirs)) status = 1;
  print_ratios(measured, theirs);
  return status;
}

}  // namespace
}  // namespace varrowick::bench

int main(int argc, char** argv) {
  using namespace varrowick::bench;
  return bench_main<Options>(argc, argv, "transfer", parse_options, usage, run);
}
