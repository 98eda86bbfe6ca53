/*
 * Produces reproducible test data, sets up TLS pairs over loopback, and times raw TLS streams,
 * synced writes and durable small files, turning each result into a rate. write_source fills a
 * block, hashes it and writes it; hash_file reads a file back, so comparing the two digests shows
 * whether the bytes survived. The disk timings prepare their data before the clock starts and
 * delete their files after it stops, then call settle_disk so the clean-up does not weigh on the
 * next figure. I/O failures come back as Result values, built from the plain errno numbers that
 * the internal helpers return.
 */
#include "bench/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

namespace varrowick::bench {

using asio::ip::tcp;

VarrowickError bench_error(std::string message) { return error::Protocol{std::move(message)}; }

// xorshift64*: fast, and nothing a compressor or a sparse file could shortcut.
void fill_random(std::span<std::uint8_t> out, std::uint64_t& state) {
  for (std::size_t i = 0; i < out.size(); i += sizeof(std::uint64_t)) {
    // The caller's state advances in place, so consecutive calls continue one sequence instead of
    // repeating it. It must not be zero: shifts and xors of zero stay zero, and the output would
    // be all zeros.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
    // The last word is cut to the room left: for 20 bytes the copies are 8, 8 and 4.
    std::memcpy(out.data() + i, &word, std::min(sizeof word, out.size() - i));
  }
}

void settle_disk(const std::filesystem::path& dir) {
  // Any descriptor on the file system will do for syncfs, so the directory itself is opened. This
  // is best effort: if it cannot be opened, nothing is flushed and the caller is not told.
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::syncfs(fd.get());
}

Result<Digest> write_source(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "create source file"));
  // The block is no larger than the file needs, and at least one byte. With size 0 the loop below
  // never runs, which leaves an empty file and the digest of empty input.
  std::vector<std::uint8_t> block(std::min<std::uint64_t>(IO_BLOCK, std::max<std::uint64_t>(size, 1)));
  std::uint64_t state = seed == 0 ? SOURCE_SEED : seed;  // xorshift never leaves 0
  Sha256 hash;
  for (std::uint64_t done = 0; done < size;) {
    // A size of 10 MiB goes out as steps of 4, 4 and 2 MiB.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    fill_random(std::span(block.data(), step), state);
    // The hash covers the bytes as generated, before they reach the disk, so it can serve as the
    // reference for any later copy.
    hash.update(block.data(), step);
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped;
    // an interrupted call is simply repeated.
    for (std::size_t written = 0; written < step;) {
      const ssize_t n = ::write(fd.get(), block.data() + written, step - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "write source file"));
      written += static_cast<std::size_t>(n);
    }
    done += step;
  }
  return hash.finish();
}

Result<Digest> hash_file(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "open output file"));
  std::vector<std::uint8_t> block(IO_BLOCK);
  Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "read output file"));
    // Zero bytes read means end of file; short reads before that are fine, since only the n bytes
    // received are hashed.
    if (n == 0) break;
    hash.update(block.data(), static_cast<std::size_t>(n));
  }
  return hash.finish();
}

// One loopback TLS connection between the two identities' configurations.
Result<StreamPair> connect_pair(asio::io_context& io, TlsContext& acceptor_context, TlsContext& connector_context) {
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which the client then learns from local_endpoint. The
  // acceptor is already listening once constructed.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TlsSocketStream server(tcp::socket(asio::make_strand(io)), acceptor_context);
  TlsSocketStream client(tcp::socket(asio::make_strand(io)), connector_context);
  // This blocking connect can finish before accept is called, because the kernel completes the
  // connection in the listen queue. That is why both calls can run one after the other on this
  // thread.
  if (client.next_layer().connect(acceptor.local_endpoint(), ec); ec)
    return tl::unexpected(VarrowickError::io(ec, "connect"));
  if (acceptor.accept(server.next_layer(), ec); ec) return tl::unexpected(VarrowickError::io(ec, "accept"));
  // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
  // The outcome is not checked.
  client.next_layer().set_option(tcp::no_delay(true), ec);
  server.next_layer().set_option(tcp::no_delay(true), ec);

  // A failed side closes its socket, so the other side's handshake ends too.
  boost::system::error_code server_ec;
  // Both handshakes block and each needs the other's messages, so the server's runs on a thread of
  // its own while the client's runs here.
  std::thread server_side([&] {
    server.handshake(asio::ssl::stream_base::server, server_ec);
    boost::system::error_code ignored;
    if (server_ec) server.next_layer().close(ignored);
  });
  boost::system::error_code client_ec;
  client.handshake(asio::ssl::stream_base::client, client_ec);
  if (client_ec) client.next_layer().close(ec);
  // The thread uses the local server stream and server_ec by reference, so it must be joined
  // before either is read, moved or destroyed, on the error paths too.
  server_side.join();
  if (client_ec) return tl::unexpected(VarrowickError::io(client_ec, "client handshake"));
  if (server_ec) return tl::unexpected(VarrowickError::io(server_ec, "server handshake"));
  return StreamPair{TlsStream(std::move(client), TlsStream::Form::Client),
                    TlsStream(std::move(server), TlsStream::Form::Server)};
}

double mb_per_s(std::uint64_t bytes, Clock::duration elapsed) {
  // Megabytes here are 10^6 bytes, not MiB: 8 MiB (8,388,608 bytes) in half a second gives about
  // 16.8. An elapsed time of zero gives 0 instead of a division by zero.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

// ---- raw single stream ----------------------------------------------------

asio::awaitable<Result<void>> raw_write(TlsStream& stream, std::uint64_t total) {
  std::vector<std::uint8_t> frame(RAW_FRAME_LEN);
  std::uint64_t state = 0xD1B54A32D192ED03ULL;
  // The frame is filled once and sent again and again, so generating random data costs nothing
  // inside the loop.
  fill_random(frame, state);
  for (std::uint64_t sent = 0; sent < total;) {
    // The last frame is shortened so that exactly total bytes are sent; raw_read counts on this to
    // know when to stop.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(frame.size(), total - sent));
    auto written = co_await stream.write_frame(std::span<const std::uint8_t>(frame.data(), step));
    if (!written) co_return written;
    sent += step;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> raw_read(TlsStream& stream, std::uint64_t total) {
  for (std::uint64_t received = 0; received < total;) {
    auto frame = co_await stream.read_frame();
    if (!frame) co_return tl::unexpected(std::move(frame.error()));
    // Counts bytes, not frames, so the reader does not depend on how the writer divided the total.
    received += frame->size();
  }
  co_return Result<void>{};
}

Result<double> run_raw(async::Runtime& runtime, const Peers& peers, std::uint64_t total) {
  auto pairs = peers.connect(runtime.io_context(), 1);
  if (!pairs) return tl::unexpected(std::move(pairs.error()));
  StreamPair& pair = pairs->front();
  const auto started = Clock::now();
  auto reader = start_on(runtime, raw_read(pair.receiver, total));
  auto writer = start_on(runtime, raw_write(pair.sender, total));
  // Both futures are collected before either result is examined: the coroutines hold references
  // into pairs, which is destroyed when this function returns.
  auto wrote = writer.get();
  auto read = reader.get();
  const auto elapsed = Clock::now() - started;
  if (!wrote) return tl::unexpected(std::move(wrote.error()));
  if (!read) return tl::unexpected(std::move(read.error()));
  return mb_per_s(total, elapsed);
}

namespace {

// 0, or the errno of the failure.
int sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// All of `bytes` at `offset`; 0, or the errno of the failure.
int write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    // A pwrite that returns 0 sets no errno, so EIO stands in for it; returning errno there could
    // report a stale value or even success.
    if (n <= 0) return n < 0 ? errno : EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// `total` bytes in pieces of `piece`, each followed by fdatasync when
// `sync_each`, and one fdatasync at the end otherwise. MB/s, the syncs
// included.
Result<double> timed_write(const std::filesystem::path& path, std::uint64_t total, std::uint64_t piece,
                           bool sync_each) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "create synced-write file"));
  // The one block is written for every piece, so piece sets the memory used. It must be above
  // zero, or the write loop would make no progress.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(piece));
  std::uint64_t state = 0xA0761D6478BD642FULL;
  fill_random(block, state);
  const auto sync = [&fd]() -> Result<void> {
    if (const int err = sync_data(fd.get()); err != 0) {
      return tl::unexpected(VarrowickError::io_from_errno(err, "fdatasync"));
    }
    return {};
  };
  const auto started = Clock::now();
  for (std::uint64_t done = 0; done < total;) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - done));
    if (const int err = write_all_at(fd.get(), std::span(block).first(step), done); err != 0) {
      return tl::unexpected(VarrowickError::io_from_errno(err, "synced write"));
    }
    if (sync_each) {
      if (auto synced = sync(); !synced) return tl::unexpected(std::move(synced.error()));
    }
    done += step;
  }
  if (!sync_each) {
    // This sync comes before the clock is read; otherwise the figure would mostly show how fast
    // the page cache takes data.
    if (auto synced = sync(); !synced) return tl::unexpected(std::move(synced.error()));
  }
  const auto elapsed = Clock::now() - started;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  settle_disk(path.parent_path());
  return mb_per_s(total, elapsed);
}

// A one-chunk file's manifest: a 512-byte header and one state byte.
constexpr std::size_t MANIFEST_HEADER = 512;

// One small file through the receiver's durable steps; 0 or an errno.
int make_durable_file(const std::filesystem::path& dir, std::size_t index, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t> manifest) {
  const std::filesystem::path final_path = dir / fmt::format("f{}", index);
  const std::filesystem::path partial = dir / fmt::format("f{}.part", index);
  const std::filesystem::path marks = dir / fmt::format("f{}.manifest", index);
  const Fd manifest_fd(::open(marks.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (manifest_fd.get() < 0) return errno;
  // The manifest is on disk, with its state byte still 0, before any data exists.
  if (const int err = write_all_at(manifest_fd.get(), manifest, 0); err != 0) return err;
  if (const int err = sync_data(manifest_fd.get()); err != 0) return err;
  // O_EXCL makes a leftover partial file an error instead of writing over it.
  const Fd data_fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (data_fd.get() < 0) return errno;
  if (const int err = write_all_at(data_fd.get(), data, 0); err != 0) return err;
  if (const int err = sync_data(data_fd.get()); err != 0) return err;
  constexpr std::uint8_t ACKED = 2;
  // Only now, with the data synced, is the state byte right after the header changed from 0 to 2.
  // Marking it earlier could leave a manifest that vouches for data lost in a crash.
  if (const int err = write_all_at(manifest_fd.get(), std::span(&ACKED, 1), MANIFEST_HEADER); err != 0) return err;
  if (const int err = sync_data(manifest_fd.get()); err != 0) return err;
  // The final name appears only for complete, synced data, and the manifest goes last, so it is
  // there for as long as the partial name is.
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return errno;
  if (::unlink(marks.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

Result<double> run_durable_small_files(const std::filesystem::path& dir, std::size_t files, std::size_t file_bytes,
                                       std::size_t in_flight) {
  const std::filesystem::path folder = dir / "durable_small_files";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // create_directories returns false without an error when the folder already exists, meaning the
  // removal above did not work; that case is reported as EEXIST.
  if (!std::filesystem::create_directories(folder, ec) || ec) {
    return tl::unexpected(VarrowickError::io_from_errno(ec ? ec.value() : EEXIST, "create the small-file folder"));
  }
  std::vector<std::uint8_t> data(file_bytes);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  fill_random(data, state);
  const std::vector<std::uint8_t> manifest(MANIFEST_HEADER + 1, 0);
  settle_disk(dir);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failure{0};
  const auto started = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < std::max<std::size_t>(in_flight, 1); ++w) {
      workers.emplace_back([&] {
        // Each worker draws the next index from the shared counter, so no two make the same file.
        // After a failure the others finish their current file and then stop.
        for (std::size_t i = next++; i < files && failure.load() == 0; i = next++) {
          if (const int err = make_durable_file(folder, i, data, manifest); err != 0) failure = err;
        }
      });
    }
  }
  // The jthreads were joined as the scope above closed, so the time runs until the last file is
  // done.
  const auto elapsed = Clock::now() - started;
  std::filesystem::remove_all(folder, ec);
  settle_disk(dir);
  if (const int err = failure.load(); err != 0) {
    return tl::unexpected(VarrowickError::io_from_errno(err, "durable small file"));
  }
  return static_cast<double>(files) / std::chrono::duration<double>(elapsed).count();
}

Result<double> run_synced_write(const std::filesystem::path& dir, std::uint64_t total, std::uint64_t chunk) {
  return timed_write(dir / "synced_write.bin", total, chunk, true);
}

Result<double> run_bulk_synced_write(const std::filesystem::path& dir, std::uint64_t total) {
  return timed_write(dir / "bulk_synced_write.bin", total, BULK_WRITE_PIECE, false);
}

void print_figure(std::string_view name, const std::string& value) {
  // A string_view need not end in a null character, so its length is passed as the precision.
  std::printf("%.*s=%s\n", static_cast<int>(name.size()), name.data(), value.c_str());
  std::fflush(stdout);
}

bool parse_flags(int argc, char** argv, const std::map<std::string_view, TextFlag>& texts,
                 const std::map<std::string_view, NumberFlag>& numbers) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view arg = argv[i];
    const char* value = argv[i + 1];
    if (const auto text = texts.find(arg); text != texts.end()) {
      text->second(value);
      continue;
    }
    const auto number = numbers.find(arg);
    if (number == numbers.end()) return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    // The whole value must be digits up to its end: "12k" stops at the k and is refused, as is an
    // empty value.
    if (end == value || *end != '\0' || !number->second(parsed)) return false;
  }
  return true;
}

}  // namespace varrowick::bench
