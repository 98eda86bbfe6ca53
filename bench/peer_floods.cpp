// What hostile hosts on the LAN can make a node hold, with an honest peer's
// figures beside each attack in the same run. The node under attack (B) is a
// varrowick-node child process listening on every address; everything runs
// on loopback (the floods' sources are 127.66.x.y, the newcomers' 127.0.2.x).
//
// Newcomer rows: per flood mode (idle sockets, half a TLS record, TLS done
// and no handshake frame), `--addresses` sources holding `--per-address`
// pre-handshake connections each and opening each one again as soon as B
// closes it; meanwhile a new device connects `--tries` times from a fresh
// address each time (TCP, TLS, `device` handshake, B's reply). Beside them
// the same connects with no flood.
//
// Trusted-peer rows: B runs under `ulimit -n --fd-limit` (soft and hard, as a
// desktop's shell may start it); an attacker with a session of its own
// opens `--slots` worker connections under fresh session ids, then as many
// naming one session, then `--sessions` sessions over one certificate under
// fresh device ids. Per attack: how many B kept open and B's descriptors,
// and beside it an honest node A sending B a file of `--file-mib` MiB (its
// time and whether its SHA-256 matched), also once before any attack.
//
// `--node PATH` runs B from another build, to compare.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/common.hpp"
#include "core/async/timeout.hpp"
#include "core/descriptor_limit.hpp"
#include "core/session/handshake.hpp"
#include "tests/integration/node_harness.hpp"
#include "tests/integration/node_pair.hpp"
#include "tests/support/listener_flood.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::bench {

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using test::Json;
using namespace std::chrono_literals;

struct Options {
  std::size_t tries = 10;
  std::size_t addresses = 70;
  std::size_t per_address = 6;
  std::size_t slots = 995;
  std::size_t sessions = 1007;
  std::size_t fd_limit = 1024;
  std::uint64_t file_mib = 32;
  std::optional<std::string> only;  // "newcomer" or "trusted"
  std::optional<std::string> node;  // another build of the node under attack, to compare
};

// The node under attack is started through `sh -c`: under a descriptor
// limit of its own, and from another build when one is given (the harness
// passes its own node as $0, then the arguments).
std::vector<std::string> node_prefix(const Options& options, std::optional<std::size_t> fd_limit) {
  const std::string node = options.node ? fmt::format("'{}'", *options.node) : std::string("\"$0\"");
  std::string script = fmt::format("exec {} \"$@\"", node);
  if (fd_limit) script = fmt::format("ulimit -n {} && {}", *fd_limit, script);
  return {"sh", "-c", script};
}

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--tries N] [--addresses N] [--per-address N] [--slots N] [--sessions N]\n"
               "          [--fd-limit N] [--file-mib N] [--only newcomer|trusted] [--node PATH]\n",
               argv0);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--node") {
      options.node = value;
      continue;
    }
    if (arg == "--only") {
      if (std::string_view(value) != "newcomer" && std::string_view(value) != "trusted") return std::nullopt;
      options.only = value;
      continue;
    }
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0' || number == 0) return std::nullopt;
    if (arg == "--tries") {
      options.tries = number;
    } else if (arg == "--addresses") {
      options.addresses = number;
    } else if (arg == "--per-address") {
      options.per_address = number;
    } else if (arg == "--slots") {
      options.slots = number;
    } else if (arg == "--sessions") {
      options.sessions = number;
    } else if (arg == "--fd-limit") {
      options.fd_limit = number;
    } else if (arg == "--file-mib") {
      options.file_mib = number;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::string fixed(double value) { return fmt::format("{:.1f}", value); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// Runs `task` on `io` from this thread until it ends.
template <class T>
T block(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

// --- newcomers during a flood ---------------------------------------------------------

struct Connects {
  std::size_t within_2s = 0;
  std::vector<double> ms;  // every try, failed ones at their full time
  std::string failures;
};

// `newcomer` is one device throughout: B pins the first certificate it sees
// for its id.
Connects newcomers(asio::io_context& io, tcp::endpoint target, const Identity& newcomer, std::size_t tries,
                   std::uint8_t third) {
  Connects out;
  for (std::size_t i = 0; i < tries; ++i) {
    const asio::ip::address_v4 source({127, 0, third, static_cast<std::uint8_t>(i % 250 + 1)});
    const auto started = Clock::now();
    const std::string failure = block(io, test::newcomer_connect(target, source, newcomer, 10s));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    out.ms.push_back(ms);
    if (failure.empty() && ms <= 2000.0) ++out.within_2s;
    if (!failure.empty()) out.failures += fmt::format(" [{}: {}]", i, failure);
    std::this_thread::sleep_for(300ms);
  }
  return out;
}

void print_connects(const std::string& prefix, const Connects& c, std::size_t tries) {
  std::vector<double> sorted = c.ms;
  std::sort(sorted.begin(), sorted.end());
  print_figure(prefix + "_within_2s", fmt::format("{}/{}", c.within_2s, tries));
  print_figure(prefix + "_median_ms", fixed(sorted[sorted.size() / 2]));
  print_figure(prefix + "_max_ms", fixed(sorted.back()));
  if (!c.failures.empty()) print_figure(prefix + "_failures", c.failures);
}

bool run_newcomers(const Options& options) {
  test::TempDir dir;
  test::Node b(dir, "Bravo", node_prefix(options, std::nullopt), false);
  if (!b.wait_ready()) fail("node B did not start");
  const tcp::endpoint target(asio::ip::address_v4({127, 0, 0, 2}),
                             static_cast<std::uint16_t>(b.ready.value("port", 0)));
  asio::io_context io;
  bool met = true;

  const Identity newcomer = *Identity::generate_with_id("device_bench_newcomer", "newcomer");
  const Connects quiet = newcomers(io, target, newcomer, options.tries, 2);
  print_connects("quiet_newcomer", quiet, options.tries);
  std::uint8_t third = 3;
  for (const test::FloodMode mode : {test::FloodMode::Idle, test::FloodMode::HalfRecord, test::FloodMode::TlsSilent}) {
    const std::string name = test::flood_mode_name(mode);
    test::ListenerFlood flood({target, options.addresses, options.per_address, mode});
    const auto until = Clock::now() + 120s;
    while (!flood.first_round_done() && Clock::now() < until) {
      b.drain();
      std::this_thread::sleep_for(50ms);
    }
    if (!flood.first_round_done()) fail(name + ": the flood did not open every connection");
    b.drain_for(2s);  // the flood settles: every place held, the rest refused
    const std::uint64_t before = flood.opened();
    const Connects during = newcomers(io, target, newcomer, options.tries, third++);
    print_connects(name + "_newcomer", during, options.tries);
    print_figure(name + "_flood_connections", std::to_string(options.addresses * options.per_address));
    print_figure(name + "_flood_reopened_meanwhile", std::to_string(flood.opened() - before));
    print_figure(name + "_node_fds", std::to_string(descriptors_of(b.process().pid())));
    met = met && during.within_2s * 10 >= options.tries * 9;
    b.drain();
  }
  (void)b.process().finish(30s);
  return met;
}

// --- a trusted peer's slots and sessions --------------------------------------------------

// The attacker's connections, kept open until it is dropped.
class Attacker {
 public:
  // A device of its own for each attack: B pins the first certificate it
  // sees for a device id.
  Attacker(asio::io_context& io, tcp::endpoint target, const std::string& device_id)
      : io_(io), target_(target), identity_(*Identity::generate_with_id(device_id, "attacker")) {}

  // Its own session: a `device` handshake answered by B.
  void open_session() {
    auto stream = block(io_, connect(hello(identity_.device_id), true));
    if (!stream) fail("the attacker got no session");
    held_.push_back(std::move(*stream));
  }

  // `count` worker connections naming its device and `session(i)`.
  template <class SessionOf>
  std::size_t open_slots(std::size_t count, SessionOf session) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string frame = HandshakeFrame{
          HandshakeFrame::WorkerV2{
              session(i), static_cast<std::uint8_t>(i % 256), identity_.device_id, std::nullopt,
              0}}.serialize();
      if (auto stream = block(io_, connect(frame, false))) held_.push_back(std::move(*stream));
    }
    return held_.size();
  }

  // `count` sessions over its certificate under fresh device ids; those B
  // answered.
  std::size_t open_sessions(std::size_t count) {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto stream = block(io_, connect(hello(fmt::format("device_bench_fresh_{}", i)), true))) {
        held_.push_back(std::move(*stream));
        ++answered;
      }
    }
    return answered;
  }

  // Of the connections held, those B has not closed: a read that finds
  // nothing within a short look, or a frame (B's PING), rather than the end.
  // All are looked at together.
  std::size_t still_open() {
    std::size_t open = 0;
    for (TlsStream& stream : held_) {
      asio::co_spawn(
          io_,
          [&open, &stream]() -> asio::awaitable<void> {
            auto read = co_await async::with_timeout(stream.read_frame(), 500ms);
            if (!read || *read) ++open;
          },
          asio::detached);
    }
    io_.restart();
    io_.run();
    return open;
  }

  void drop() { held_.clear(); }

 private:
  [[nodiscard]] std::string hello(const std::string& device_id) const {
    DeviceInfo info;
    info.id = device_id;
    info.name = "attacker";
    info.ip = "127.0.3.1";
    info.port = 42425;
    info.fingerprint = identity_.fingerprint;
    return HandshakeFrame{HandshakeFrame::Device{info, Uuid::new_v4(), std::nullopt}}.serialize();
  }

  // TLS with its certificate, `frame` as the first frame, and B's reply when
  // `reply` (a device handshake); none when any of it failed.
  asio::awaitable<std::optional<TlsStream>> connect(std::string frame, bool reply) {
    auto tls = identity_.tls_connector();
    if (!tls) co_return std::nullopt;
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    if (socket.open(tcp::v4(), ec); !ec) socket.bind(tcp::endpoint(asio::ip::address_v4({127, 0, 3, 1}), 0), ec);
    if (ec) co_return std::nullopt;
    auto [connect_ec] = co_await socket.async_connect(target_, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return std::nullopt;
    TlsSocketStream tls_socket(std::move(socket), **tls);
    auto shaken = co_await async::with_timeout(
        tls_socket.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)), 10s);
    if (!shaken || std::get<0>(*shaken)) co_return std::nullopt;
    TlsStream stream(std::move(tls_socket), TlsStream::Form::Client);
    if (!co_await stream.write_frame(frame)) co_return std::nullopt;
    if (reply) {
      auto answer = co_await async::with_timeout(stream.read_frame(HANDSHAKE_FRAME_CAP), 10s);
      if (!answer || !*answer) co_return std::nullopt;
    }
    co_return std::move(stream);
  }

  asio::io_context& io_;
  tcp::endpoint target_;
  Identity identity_;
  std::vector<TlsStream> held_;
};

struct HonestFile {
  double seconds = 0;
  bool digest_matches = false;
};

// A sends `source` to B and B accepts; until B's row reads "completed".
HonestFile send_file(test::Node& a, test::Node& b, const std::string& a_session, const std::string& b_session,
                     const fs::path& source, const std::string& digest, const fs::path& received_dir) {
  const auto started = Clock::now();
  const Json sent = a.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  if (!sent.contains("ok")) fail("send_file: " + sent.dump());
  const std::string task = sent["ok"].value("task_id", "");
  (void)b.wait_event("incoming-message",
                     [&](const Json& p) { return p.value("payload", "").find(task) != std::string::npos; });
  const Json answered =
      b.call("respond_to_file", {{"sessionId", b_session}, {"taskId", task}, {"accept", true}, {"targetDir", nullptr}});
  if (!answered.contains("ok")) fail("respond_to_file: " + answered.dump());
  const Json done = b.wait_event(
      "message-updated",
      [&](const Json& p) {
        return p.value("status", "") == "completed" && p.value("payload", "").find(task) != std::string::npos;
      },
      600s);
  HonestFile out;
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (done.is_null()) return out;
  // Each copy takes a free name beside the earlier ones: the newest file.
  std::optional<fs::path> newest;
  for (const auto& entry : fs::directory_iterator(received_dir)) {
    if (!newest || fs::last_write_time(entry.path()) > fs::last_write_time(*newest)) newest = entry.path();
  }
  out.digest_matches = newest && test::sha256_file(*newest) == digest;
  a.drain();
  return out;
}

bool run_trusted(const Options& options) {
  test::TempDir dir;
  test::Node b(dir, "Bravo", node_prefix(options, options.fd_limit), false);
  test::Node a(dir, "Alpha");
  if (!b.wait_ready() || !a.wait_ready()) fail("the nodes did not start");
  const int port = b.ready.value("port", 0);
  const Json connected = a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", port}});
  if (!connected.contains("ok")) fail("connect: " + connected.dump());
  const std::string a_session = connected["ok"].value("session_id", "");
  const std::string b_session = b.wait_event("new-session").value("session_id", "");
  const fs::path source = dir / "honest.bin";
  const std::string digest = test::write_random(source, options.file_mib << 20, 54);
  const fs::path received = dir / "Bravo" / "received";
  const pid_t b_pid = b.process().pid();
  const tcp::endpoint target(asio::ip::address_v4({127, 0, 0, 2}), static_cast<std::uint16_t>(port));
  asio::io_context io;
  bool met = true;

  print_figure("node_fd_limit", std::to_string(options.fd_limit));
  print_figure("node_fds_quiet", std::to_string(descriptors_of(b_pid)));
  const HonestFile quiet = send_file(a, b, a_session, b_session, source, digest, received);
  print_figure("honest_file_quiet_s", fmt::format("{:.2f}", quiet.seconds));
  print_figure("honest_file_quiet_digest_matches", quiet.digest_matches ? "1" : "0");
  met = met && quiet.digest_matches;

  struct Attack {
    const char* name;
    std::size_t count;
  };
  for (const Attack& attack :
       {Attack{"slots_fresh_sessions", options.slots}, Attack{"slots_one_session", options.slots},
        Attack{"sessions_fresh_ids", options.sessions}}) {
    const std::string name = attack.name;
    Attacker attacker(io, target, "device_bench_" + name);
    if (name == "sessions_fresh_ids") {
      (void)attacker.open_sessions(attack.count);
    } else {
      attacker.open_session();
      const bool fresh = name == "slots_fresh_sessions";
      (void)attacker.open_slots(attack.count, [&](std::size_t i) {
        return fresh ? fmt::format("sess_bench_fresh_{}", i) : std::string("sess_bench_one");
      });
    }
    b.drain_for(2s);  // B's service takes the parked slots meanwhile
    print_figure(name + "_connections", std::to_string(attack.count));
    print_figure(name + "_kept_by_node", std::to_string(attacker.still_open()));
    print_figure(name + "_node_fds", std::to_string(descriptors_of(b_pid)));
    const HonestFile during = send_file(a, b, a_session, b_session, source, digest, received);
    print_figure(name + "_honest_file_s", fmt::format("{:.2f}", during.seconds));
    print_figure(name + "_honest_digest_matches", during.digest_matches ? "1" : "0");
    met = met && during.digest_matches && during.seconds <= 2 * quiet.seconds + 1;
    attacker.drop();
    b.drain_for(2s);
  }
  (void)a.process().finish(30s);
  (void)b.process().finish(30s);
  return met;
}

int run(const Options& options) {
  // This process holds the floods' connections.
  (void)raise_descriptor_limit();
  bool met = true;
  if (!options.only || *options.only == "newcomer") met = run_newcomers(options) && met;
  if (!options.only || *options.only == "trusted") met = run_trusted(options) && met;
  print_figure("targets_met", met ? "1" : "0");
  return met ? 0 : 1;
}

}  // namespace

}  // namespace varrowick::bench

int main(int argc, char** argv) {
  using namespace varrowick::bench;
  return bench_main<Options>(argc, argv, "peer_floods", parse_options, usage, run);
}
