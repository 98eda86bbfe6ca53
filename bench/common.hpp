#pragma once
// What the benchmarks share: scratch directories, pseudo-random source files
// with their SHA-256, loopback TLS pairs between two identities, and the
// figures every benchmark prints beside its own (one TLS stream as fast as it
// goes; a synced sequential write on the disk under test).

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/block_on.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/session/frame.hpp"

namespace varrowick::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, 32>;

inline constexpr std::uint64_t MIB = 1024 * 1024;
inline constexpr std::size_t RAW_FRAME_LEN = 4 * MIB;
inline constexpr std::size_t IO_BLOCK = 4 * MIB;

[[nodiscard]] VarrowickError bench_error(std::string message);

// A temporary directory, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "varrowick-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  }
  void update(const std::uint8_t* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("sha256 update");
  }
  Digest finish() {
    Digest out{};
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) != 1) throw std::runtime_error("sha256 final");
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Writes back everything on the file system of `dir` and waits for it,
// the work a deletion leaves (freed blocks, discards) included: called
// before a clock starts, so that a figure holds its own writes and not the
// write-back of the input or of the figure before it.
void settle_disk(const std::filesystem::path& dir);

// One figure as the benches print it: a line "name=value", flushed at once
// (a run that dies later keeps what it measured).
void print_figure(std::string_view name, const std::string& value);

// xorshift64*: fast, and nothing a compressor or a sparse file could shortcut.
void fill_random(std::span<std::uint8_t> out, std::uint64_t& state);
// Writes `size` pseudo-random bytes drawn from `seed` (a different seed for
// every file that must differ from the others); returns their digest.
inline constexpr std::uint64_t SOURCE_SEED = 0x9E3779B97F4A7C15ULL;
[[nodiscard]] Result<Digest> write_source(const std::filesystem::path& path, std::uint64_t size,
                                          std::uint64_t seed = SOURCE_SEED);
[[nodiscard]] Result<Digest> hash_file(const std::filesystem::path& path);

struct StreamPair {
  TlsStream sender;    // the dialling side
  TlsStream receiver;  // the accepting side
};

// One loopback TLS connection between the two identities' configurations.
[[nodiscard]] Result<StreamPair> connect_pair(asio::io_context& io, TlsContext& acceptor_context,
                                              TlsContext& connector_context);

struct Peers {
  std::shared_ptr<TlsContext> acceptor;   // the receiver's
  std::shared_ptr<TlsContext> connector;  // the sender's

  Result<std::vector<StreamPair>> connect(asio::io_context& io, std::size_t count) const {
    std::vector<StreamPair> pairs;
    for (std::size_t i = 0; i < count; ++i) {
      auto pair = connect_pair(io, *acceptor, *connector);
      if (!pair) return tl::unexpected(std::move(pair.error()));
      pairs.push_back(std::move(*pair));
    }
    return pairs;
  }
};

// Blocks the calling (non-runtime) thread until `task` has finished on its
// own strand of the runtime.
template <class T>
T run_on(async::Runtime& runtime, asio::awaitable<T> task) {
  return async::block_on(runtime, std::move(task));
}

template <class T>
std::future<T> start_on(async::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
}

[[nodiscard]] double mb_per_s(std::uint64_t bytes, Clock::duration elapsed);

// One TLS stream writing 4 MiB frames to a reader that discards them: the
// ceiling for one connection. MB/s.
[[nodiscard]] Result<double> run_raw(async::Runtime& runtime, const Peers& peers, std::uint64_t total);

// `total` bytes written sequentially into a new file in `dir` in pieces of
// `chunk`, each followed by fdatasync: the ceiling of a receiver that makes
// every chunk durable before acknowledging it. MB/s.
[[nodiscard]] Result<double> run_synced_write(const std::filesystem::path& dir, std::uint64_t total,
                                              std::uint64_t chunk);

// Piece size of the bulk synced write.
inline constexpr std::uint64_t BULK_WRITE_PIECE = 8 * MIB;

// `total` bytes written sequentially into a new file in `dir` in pieces of
// 8 MiB with a single fdatasync at the end (timed with it): what the disk
// takes when durability is asked for once. MB/s.
[[nodiscard]] Result<double> run_bulk_synced_write(const std::filesystem::path& dir, std::uint64_t total);

// What a receiver's disk allows for many small files when each is made
// durable as a received file is, with no network, database or protocol:
// `files` files of `file_bytes` in a new folder in `dir`, `in_flight` at a
// time, each on a thread of its own. Per file: its one-chunk manifest
// created and synced, the data written and synced, the chunk marked acked
// in the manifest and the manifest synced, the file renamed to its final
// name and the manifest removed. Files per second.
[[nodiscard]] Result<double> run_durable_small_files(const std::filesystem::path& dir, std::size_t files,
                                                     std::size_t file_bytes, std::size_t in_flight);

// The flags "--name value" of a bench: each value goes to the handler of
// its name, in `texts` as it is, in `numbers` as a whole number (the handler
// says whether it takes it). False for a flag of no handler, a missing
// value, a value that is no whole number, or one a handler refused.
using TextFlag = std::function<void(const char*)>;
using NumberFlag = std::function<bool(unsigned long long)>;
[[nodiscard]] bool parse_flags(int argc, char** argv, const std::map<std::string_view, TextFlag>& texts,
                               const std::map<std::string_view, NumberFlag>& numbers);

// The main() of every bench: the options parsed (bad ones print the usage
// and give status 2), then the run, whose escaping exception is reported
// under the bench's name with status 1.
template <class Options>
int bench_main(int argc, char** argv, const char* name, std::optional<Options> (*parse)(int, char**),
               void (*usage)(const char*), int (*run)(const Options&)) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    usage(argv[0]);
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace varrowick::bench
