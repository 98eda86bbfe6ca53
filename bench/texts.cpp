// Texts between two headless nodes on loopback: what one incoming text costs
// the receiver with an empty history and with a long one, in the same run.
//
// Each case has a scratch directory of its own and two varrowick-node
// processes in it (discovery off): A dials B at 127.0.0.2 and sends texts one
// at a time, the next as soon as B has shown the last one (its
// "incoming-message" line). B's history is written before B starts, through
// the database API in B's data directory: `--history` incoming texts in A's
// conversation, one second apart up to a minute ago, either unread (no read
// mark, every stored text counts: the most the unread count can have to
// cover) or read (marked read after seeding).
//
// With `--mark-read` B marks the conversation read after each text, as the
// window does while the conversation is open (its answer is then part of each
// text's time).
//
// Per case: B's and A's CPU time per text (user + system of the whole process
// from /proc, over the timed texts only), the latency from the request
// written to A to B's event read (p50, p99), and texts per second of the timed
// run. After the timed texts B's unread count must be what its history and
// the texts make; the exit status is 0 only then.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common.hpp"
#include "core/db/database.hpp"
#include "core/db/sqlite.hpp"
#include "core/identity.hpp"
#include "core/time.hpp"
#include "tests/integration/process.hpp"

namespace varrowick::bench {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Generous bounds for a correct run on a loaded machine: a node's start (B
// opens a seeded history), one answer or event.
constexpr std::chrono::seconds kStartDeadline{120};
constexpr std::chrono::seconds kStepDeadline{60};

constexpr std::string_view kSenderId = "device_bench_texts_a";
constexpr std::string_view kReceiverId = "device_bench_texts_b";
constexpr std::string_view kHistorySession = "sess_bench_texts_history";

enum class History { Empty, Unread, Read };

struct Options {
  fs::path node = VARROWICK_NODE_PATH;
  fs::path dir = fs::temp_directory_path();
  std::size_t texts = 1000;
  std::size_t warmup = 50;
  std::size_t history = 100'000;
  bool read_case = true;
  bool mark_read = false;
  std::optional<std::string> only;  // one case by name
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--texts N] [--warmup N] [--history N] [--no-read-case] [--only empty|unread|read]\n"
               "          [--mark-read] [--node PATH] [--dir PATH]\n"
               "  --texts N       timed texts per case (default 1000)\n"
               "  --warmup N      untimed texts before them (default 50)\n"
               "  --history N     texts stored on the receiver before it starts (default 100000)\n"
               "  --no-read-case  skip the case whose stored history is read\n"
               "  --only CASE     run that case alone (for a profiler)\n"
               "  --mark-read     B marks the conversation read after each text, as an open window does\n"
               "  --node PATH     the varrowick-node to run (default: the one built beside this bench)\n"
               "  --dir PATH      parent of the scratch directory\n",
               argv0);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-read-case") {
      options.read_case = false;
      continue;
    }
    if (arg == "--mark-read") {
      options.mark_read = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--node") {
      options.node = value;
      continue;
    }
    if (arg == "--dir") {
      options.dir = value;
      continue;
    }
    if (arg == "--only") {
      const std::string_view which = value;
      if (which != "empty" && which != "unread" && which != "read") return std::nullopt;
      options.only = std::string(which);
      continue;
    }
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0') return std::nullopt;
    if (arg == "--texts" && number > 0) {
      options.texts = number;
    } else if (arg == "--warmup") {
      options.warmup = number;
    } else if (arg == "--history" && number > 0) {
      options.history = number;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

void print(std::string_view name, const std::string& value) {
  std::printf("%.*s=%s\n", static_cast<int>(name.size()), name.data(), value.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

template <class T>
T must(Result<T> result, std::string_view what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().display()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// User + system CPU time of the whole process `pid` (every thread).
std::chrono::microseconds process_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it may not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) fail(fmt::format("unreadable /proc/{}/stat", pid));
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields 3..13 come first; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1'000'000ULL / static_cast<unsigned long long>(ticks));
}

// One node process driven over its line protocol.
class NodeProcess {
 public:
  NodeProcess(const Options& options, const fs::path& root, std::string_view name, std::string_view device_id)
      : process_({options.node.string(), "--data-dir", (root / name / "data").string(), "--receive-dir",
                  (root / name / "received").string(), "--device-name", std::string(name), "--device-id",
                  std::string(device_id), "--port", "0", "--no-discovery"},
                 {}) {
    if (!process_.started()) fail(fmt::format("node {} did not start", name));
    auto line = process_.read_line(kStartDeadline);
    if (!line) fail(fmt::format("node {}: no ready line", name));
    ready_ = Json::parse(*line, nullptr, false);
    if (!ready_.is_object() || !ready_.value("ready", false)) fail(fmt::format("node {}: {}", name, *line));
  }

  [[nodiscard]] int port() const { return ready_.value("port", 0); }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }

  // Writes one request; its answer is read by `answer`.
  int request(const std::string& cmd, const Json& args) {
    const int id = next_id_++;
    if (!process_.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) fail("node closed its input");
    return id;
  }

  // The answer's "ok" value; an error answer fails the run.
  Json answer(int id) {
    Json line = next_matching([&](const Json& j) { return j.contains("id") && j["id"] == id; });
    if (!line.contains("ok")) fail("command failed: " + line.dump());
    return line["ok"];
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) { return answer(request(cmd, args)); }

  // The payload of the next event `name` whose payload satisfies `match`;
  // lines before it are passed over.
  template <class Match>
  Json event(std::string_view name, Match match) {
    return next_matching([&](const Json& j) {
      return j.value("event", "") == name && j.contains("payload") && match(j["payload"]);
    })["payload"];
  }

  void quit() { (void)process_.finish(std::chrono::seconds(30)); }

 private:
  template <class Match>
  Json next_matching(Match match) {
    for (;;) {
      auto line = process_.read_line(kStepDeadline);
      if (!line) fail("no answer or event in time; output so far:\n" + process_.transcript());
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_object() && match(parsed)) return parsed;
    }
  }

  test::ChildProcess process_;
  Json ready_;
  int next_id_ = 1;
};

// B's history as the node would have stored it: incoming texts of A's
// conversation, one second apart up to a minute ago, in one transaction.
void seed_history(const fs::path& data_dir, std::size_t count, History history) {
  must(identity::create_with_id_unless_present(data_dir, std::string(kReceiverId), "Bravo"), "identity");
  const Identity identity = must(Identity::load_or_create(data_dir, "Bravo"), "identity");
  auto db = must(Database::open_encrypted(data_dir / "varrowick.db", identity.derive_db_key()), "open history");
  must(db->upsert_session(
           SessionRecord{std::string(kHistorySession), std::string(kSenderId), std::nullopt, std::nullopt, false}),
       "session");
  const auto newest = std::chrono::system_clock::now() - std::chrono::minutes(1);
  {
    auto conn = must(db->conn(), "connection");
    must(db::in_transaction(*conn,
                            [&]() -> Result<void> {
                              auto insert = conn->prepare(
                                  "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, "
                                  "direction) VALUES (?1, ?2, 'text', ?3, 'received', ?4, 'incoming')");
                              if (!insert) return tl::unexpected(std::move(insert).error());
                              for (std::size_t i = 0; i < count; ++i) {
                                const Json payload = {{"text", fmt::format("stored text number {}", i)}};
                                auto encrypted = db->encrypt_payload(payload.dump());
                                if (!encrypted) return tl::unexpected(std::move(encrypted).error());
                                const auto at = newest - std::chrono::seconds(count - 1 - i);
                                VARROWICK_DB_TRY(insert->bind_all(fmt::format("msg_bench_history_{:08}", i),
                                                                  kHistorySession, *encrypted, rfc3339_local(at)));
                                VARROWICK_DB_TRY(insert->run());
                              }
                              return {};
                            }),
         "seed messages");
  }
  must(db->refresh_session_preview(kHistorySession), "preview");
  if (history == History::Read) must(db->mark_session_read(kSenderId), "mark read");
}

struct Figures {
  double receiver_cpu_ms_per_text = 0;
  double sender_cpu_ms_per_text = 0;
  double latency_p50_ms = 0;
  double latency_p99_ms = 0;
  double texts_per_s = 0;
  std::uint64_t unread = 0;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Figures run_case(const Options& options, History history) {
  ScratchDir scratch(options.dir);
  const fs::path root = scratch.path();
  if (history != History::Empty) seed_history(root / "Bravo" / "data", options.history, history);

  NodeProcess b(options, root, "Bravo", kReceiverId);
  NodeProcess a(options, root, "Alpha", kSenderId);
  const Json connected = a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", b.port()}});
  const std::string session = connected.value("session_id", "");
  if (session.empty()) fail("no session: " + connected.dump());
  (void)b.event("new-session", [](const Json&) { return true; });

  // One text: sent by A, shown by B; the time until B's line is read.
  const auto send_one = [&](std::size_t n) {
    const auto started = Clock::now();
    const int id = a.request("send_text", {{"sessionId", session}, {"text", fmt::format("bench text {}", n)}});
    // A answers once the text is written and stored, so B may show it first.
    const Json sent = a.answer(id);
    const std::string message_id = sent.is_string() ? sent.get<std::string>() : std::string();
    (void)b.event("incoming-message", [&](const Json& p) { return p.value("message_id", "") == message_id; });
    if (options.mark_read) (void)b.call("mark_read", {{"peerDeviceId", kSenderId}});
    return Clock::now() - started;
  };

  for (std::size_t n = 0; n < options.warmup; ++n) (void)send_one(n);

  std::vector<double> latencies;
  latencies.reserve(options.texts);
  const auto b_cpu = process_cpu(b.pid());
  const auto a_cpu = process_cpu(a.pid());
  const auto started = Clock::now();
  for (std::size_t n = 0; n < options.texts; ++n) latencies.push_back(ms(send_one(options.warmup + n)));
  const auto wall = Clock::now() - started;
  const auto b_used = process_cpu(b.pid()) - b_cpu;
  const auto a_used = process_cpu(a.pid()) - a_cpu;

  Figures figures;
  const auto texts = static_cast<double>(options.texts);
  figures.receiver_cpu_ms_per_text = static_cast<double>(b_used.count()) / 1000.0 / texts;
  figures.sender_cpu_ms_per_text = static_cast<double>(a_used.count()) / 1000.0 / texts;
  figures.latency_p50_ms = percentile(latencies, 0.5);
  figures.latency_p99_ms = percentile(latencies, 0.99);
  figures.texts_per_s = texts / std::chrono::duration<double>(wall).count();

  for (const Json& entry : b.call("list_unread")) {
    if (entry.value("device_id", "") == kSenderId) figures.unread = entry.value("count", 0ULL);
  }
  a.quit();
  b.quit();
  return figures;
}

std::string fixed(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

int run(const Options& options) {
  print("history_texts", std::to_string(options.history));
  print("timed_texts", std::to_string(options.texts));
  struct Case {
    const char* name;
    History history;
  };
  std::vector<Case> cases{{"empty", History::Empty}, {"unread", History::Unread}};
  if (options.read_case || options.only) cases.push_back({"read", History::Read});

  bool counts_right = true;
  std::optional<double> empty_cpu;
  for (const Case& c : cases) {
    if (options.only && *options.only != c.name) continue;
    const Figures f = run_case(options, c.history);
    const std::string prefix = c.name;
    print(prefix + "_receiver_cpu_ms_per_text", fixed(f.receiver_cpu_ms_per_text, 3));
    print(prefix + "_sender_cpu_ms_per_text", fixed(f.sender_cpu_ms_per_text, 3));
    print(prefix + "_latency_p50_ms", fixed(f.latency_p50_ms, 2));
    print(prefix + "_latency_p99_ms", fixed(f.latency_p99_ms, 2));
    print(prefix + "_texts_per_s", fixed(f.texts_per_s, 1));
    const std::uint64_t sent = options.warmup + options.texts;
    std::uint64_t expected = c.history == History::Unread ? options.history + sent : sent;
    if (options.mark_read) expected = 0;
    print(prefix + "_unread", std::to_string(f.unread));
    if (f.unread != expected) {
      std::fprintf(stderr, "texts: %s: unread %llu, expected %llu\n", c.name, static_cast<unsigned long long>(f.unread),
                   static_cast<unsigned long long>(expected));
      counts_right = false;
    }
    if (c.history == History::Empty) {
      empty_cpu = f.receiver_cpu_ms_per_text;
    } else if (empty_cpu && *empty_cpu > 0) {
      print(prefix + "_vs_empty_receiver_cpu", fixed(f.receiver_cpu_ms_per_text / *empty_cpu, 2));
    }
  }
  return counts_right ? 0 : 1;
}

}  // namespace

}  // namespace varrowick::bench

int main(int argc, char** argv) {
  using namespace varrowick::bench;
  return bench_main<Options>(argc, argv, "texts", parse_options, usage, run);
}
