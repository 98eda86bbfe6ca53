// What peers sending long frames of empty objects cost the sessions beside
// them: one session manager on two io threads and a blocking pool of two, as
// a node runs it, and several peers over loopback TLS, each sending frames of
// 16 MiB made of `[{},{},...]` (a folder manifest message in shape), each
// followed by a PING whose PONG the peer waits for before the next frame.
// Beside them one quiet peer sends a PING every 50 ms. Printed: the round
// trips of the PINGs behind the frames and of the quiet peer's (median and
// slowest), the peak resident size the run added and the wall time.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/session/session_manager.hpp"
#include "core/uuid.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/tls_pair.hpp"

namespace {

using namespace varrowick;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  int peers = 4;
  int frames = 20;
  std::size_t frame_mib = 16;
};

// Takes the arguments in flag and value pairs. An unknown flag, a value that is not a positive
// number, or a last flag with no value behind it is skipped without a message, so the default
// stays.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) continue;
    if (flag == "--peers") options.peers = static_cast<int>(value);
    if (flag == "--frames") options.frames = static_cast<int>(value);
    if (flag == "--frame-mib") options.frame_mib = static_cast<std::size_t>(value);
  }
  return options;
}

DeviceInfo info_of(const Identity& identity) {
  DeviceInfo info;
  info.id = identity.device_id;
  info.name = identity.device_name;
  info.platform = Platform::Linux;
  info.ip = "127.0.0.1";
  info.port = 53317;
  info.fingerprint = identity.fingerprint;
  return info;
}

// Builds the byte 0xF3 and then the tag in eight bytes, highest first: tag 258 ends in 0x01 0x02,
// and the frame is nine bytes long.
Bytes ping(std::uint64_t tag) {
  Bytes frame{0xF3};
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(tag >> shift));
  return frame;
}

// Samples from several coroutines land here, and two threads run those coroutines, so adding and
// printing take the mutex.
struct RoundTrips {
  std::mutex mutex;
  std::vector<double> ms;
  void add(double value) {
    std::lock_guard lock(mutex);
    ms.push_back(value);
  }
  void print(std::string_view name) {
    std::lock_guard lock(mutex);
    std::sort(ms.begin(), ms.end());
    // With an even count this is the upper of the two middle values: 80 samples give index 40, the
    // 41st smallest. No samples print as 0.
    const double median = ms.empty() ? 0 : ms[ms.size() / 2];
    const double slowest = ms.empty() ? 0 : ms.back();
    // A string_view need not end in a zero byte, so each name goes out with its length as the
    // precision.
    std::printf("%.*s_pings=%zu\n%.*s_ping_median_ms=%.1f\n%.*s_ping_max_ms=%.1f\n", static_cast<int>(name.size()),
                name.data(), ms.size(), static_cast<int>(name.size()), name.data(), median,
                static_cast<int>(name.size()), name.data(), slowest);
  }
};

// One PING and its PONG; the round trip in milliseconds, or a negative value.
asio::awaitable<double> round_trip(TlsStream& remote, std::uint64_t tag) {
  const auto start = Clock::now();
  if (!co_await remote.write_frame(ping(tag))) co_return -1;
  // Frames that do not start with 0xF4 are read and dropped. The tag in the reply is not compared,
  // which is enough because each stream has one PING outstanding at a time.
  for (;;) {
    auto reply = co_await remote.read_frame();
    if (!reply) co_return -1;
    if (!reply->empty() && (*reply)[0] == 0xF4) break;
  }
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  log::set_level(spdlog::level::err);  // one warning per refused frame otherwise

  asio::io_context io;
  asio::thread_pool blocking(2);
  const Identity local = *Identity::generate_with_id("device_local", "local");
  std::vector<Identity> identities;
  // The bound is inclusive, so there is one identity more than `peers`: index 0 becomes the quiet
  // peer, and 1 up to `peers` send the frames.
  for (int i = 0; i <= options.peers; ++i) {
    identities.push_back(*Identity::generate_with_id(fmt::format("device_peer_{}", i), "peer"));
  }
  SessionConfig config;
  config.idle = {std::chrono::hours(1), std::chrono::hours(2)};
  config.active = config.idle;
  auto manager =
      SessionManager::new_with_db({io.get_executor(), blocking.get_executor()}, local, info_of(local), nullptr, config);

  // The connections first: making them runs the io_context on this thread.
  std::vector<test::TlsStreamPair> pairs;
  for (const Identity& identity : identities) {
    auto pair = test::connect_tls_stream_pair(io, local, identity);
    if (!pair) {
      std::fprintf(stderr, "cannot connect a peer over loopback\n");
      return 1;
    }
    pairs.push_back(std::move(*pair));
  }
  // A context whose run ended for lack of work stays stopped, and the threads' run() would return
  // at once without this.
  io.restart();
  // Keeps run() from returning in the moments when nothing is pending, such as between two
  // registrations.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SessionRegistration registration{std::move(pairs[i].server), info_of(identities[i]), Uuid::new_v4(),
                                     SessionSide::Inbound,
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 50000)};
    // Blocks this thread until the session is registered, so the io threads must already be
    // running. Only the server end moves away; the client end stays in `pairs` for the coroutines
    // below.
    auto id = asio::co_spawn(io, manager->register_session(std::move(registration)), asio::use_future).get();
    if (!id) {
      std::fprintf(stderr, "registration failed: %s\n", id.error().display().c_str());
      return 1;
    }
  }

  // The size is in bytes: 16 becomes 16,777,216. The closing braces end the payload and the
  // message around it.
  const std::string frame_text = test::with_empty_objects(
      R"({"messageId":"m","sessionId":"s","type":"system","createdAt":"x","payload":{"action":"folder_manifest",)"
      R"("task_id":"t","empty_dirs":[],"files":)",
      "}}", options.frame_mib << 20);
  const Bytes frame(frame_text.begin(), frame_text.end());
  // Done once both copies of the frame exist, so their memory counts in the baseline and not in
  // what the run added.
  test::reset_peak();
  const std::size_t rss_before = test::status_bytes("VmRSS");

  RoundTrips behind_frames;
  RoundTrips quiet;
  // Starts at the full count before any coroutine runs, so the probe cannot see zero early.
  std::atomic<int> flooding{options.peers};
  std::atomic<int> failures{0};
  std::vector<std::future<void>> done;
  const auto start = Clock::now();
  for (int p = 0; p < options.peers; ++p) {
    // `p` is captured by value because the loop changes it. The rest are references to locals of
    // main, valid because main waits for every future before it leaves.
    auto flood = [&, p]() -> asio::awaitable<void> {
      TlsStream& remote = pairs[static_cast<std::size_t>(p) + 1].client;
      for (int i = 0; i < options.frames; ++i) {
        // A failure leaves the loop instead of the coroutine, so the count below still drops and
        // the probe can end. The missing samples then show in the exit status.
        if (!co_await remote.write_frame(frame)) break;
        const double ms = co_await round_trip(remote, static_cast<std::uint64_t>(i));
        if (ms < 0) break;
        behind_frames.add(ms);
      }
      --flooding;
    };
    done.push_back(asio::co_spawn(io, std::move(flood), asio::use_future));
  }
  auto probe = [&]() -> asio::awaitable<void> {
    TlsStream& remote = pairs[0].client;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::uint64_t tag = 0; flooding.load() > 0; ++tag) {
      const double ms = co_await round_trip(remote, tag);
      if (ms < 0) {
        ++failures;
        co_return;
      }
      quiet.add(ms);
      // The wait starts after the PONG, so a 10 ms round trip puts the PINGs about 60 ms apart.
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  done.push_back(asio::co_spawn(io, std::move(probe), asio::use_future));
  for (auto& each : done) each.get();
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("peers=%d\nframes_per_peer=%d\nframe_bytes=%zu\n", options.peers, options.frames, frame.size());
  behind_frames.print("behind_frame");
  quiet.print("quiet_peer");
  // The sizes are unsigned, so the baseline is capped at the peak: a baseline of 90 MiB and a peak
  // of 80 give 0, not a huge number.
  std::printf(
      "peak_rss_added_mib=%.1f\nwall_s=%.2f\nprobe_failures=%d\n",
      static_cast<double>(test::status_bytes("VmHWM") - std::min(rss_before, test::status_bytes("VmHWM"))) / (1 << 20),
      wall_s, failures.load());

  // Closing needs the io threads, so it comes before the stop; afterwards this get() would wait
  // forever.
  asio::co_spawn(io, manager->close(), asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  blocking.join();
  // By default 4 peers with 20 frames must leave 80 samples; one short makes the exit status 1.
  // The threads are joined, so no lock is needed.
  const bool whole = behind_frames.ms.size() == static_cast<std::size_t>(options.peers * options.frames);
  return whole && failures.load() == 0 ? 0 : 1;
}
