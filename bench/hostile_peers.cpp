// What a trusted peer that misbehaves costs a node, beside an honest peer in
// the same run.
//
// Two headless nodes (tools/varrowick-node) as child processes, discovery
// off: A, the honest peer, dials B at 127.0.0.2. Every neighbour becomes a
// trusted peer by connecting once, so the attacker is a device of its own
// in this process (tests/integration/hostile_peer.hpp) that connects to B as
// a new device does and then writes what the case says. In each case, while
// the attack runs, A sends B a file of `--file-mib` MiB (B accepts it as soon
// as it is shown) and texts one at a time, each as soon as B showed the last.
// The cases, the first without an attacker:
//
//   quiet          no attack: the honest peer's figures to compare with
//   fat_offers     `--fat-offers` file offers (30) each with two extra
//                  strings of 7.9 MiB, never answered
//   capped_offers  `--capped-offers` offers (300) each with two extra strings
//                  that fill the offer's frame to its cap, and a thumbnail
//   long_names     `--fat-offers` offers named by 8 MiB, then
//                  `--capped-offers` named by 5,000 bytes
//   bad_frames     `--bad-frames` frames that do not decode (600,000): empty
//                  frames and PINGs too short, in turn
//   folder_lists   `--folder-offers` folder offers (100), each followed by
//                  its manifest of `--manifest-entries` files (20,000),
//                  never answered
//
// Per case, one `name=value` line per figure (MiB are 2^20 bytes):
// `<case>_attack_s` (the attacker's writes), `<case>_file_s` (A's offer to
// B's row "completed"), `<case>_file_vs_quiet`, `<case>_file_digest_matches`,
// `<case>_texts`, `<case>_text_rtt_p50_ms`, `<case>_text_rtt_max_ms` (A's
// request written to B's event read), `<case>_rss_peak_added_mib` (B's peak
// above its resident size at the case's start), `<case>_rss_end_added_mib`,
// `<case>_db_added_kib` (B's history file and its write-ahead log, the honest
// texts' rows among it), `<case>_log_added_kib` (B's log); for the attacks
// with offers, what 100 more of them add to B's history when nothing else
// goes on: `<case>_db_kib_per_100_offers` (its pages) and
// `<case>_db_files_kib_per_100_offers` (its files); and for every attack
// `<case>_open_conversation_ms` and `<case>_open_conversation_kib`
// (`list_messages` of the attacker's conversation, 20 rows, as the window
// opens it). The exit status is 0 only when every honest file arrived whole
// and every text was shown; 1 otherwise, 2 for bad arguments.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "bench/common.hpp"
#include "bench/node_process.hpp"
#include "core/limits.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "tests/integration/hostile_peer.hpp"

namespace varrowick::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Millis = std::chrono::duration<double, std::milli>;

struct Options {
  std::uint64_t file_mib = 32;
  std::uint64_t fat_offers = 30;
  std::uint64_t capped_offers = 300;
  std::uint64_t bad_frames = 600'000;
  std::uint64_t folder_offers = 100;
  std::uint64_t manifest_entries = 20'000;
  std::chrono::seconds deadline{600};
  std::optional<std::string> only;  // one attack (and the quiet case) by name
  std::optional<fs::path> dir;
  fs::path node = VARROWICK_NODE_PATH;
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--file-mib N] [--fat-offers N] [--capped-offers N] [--bad-frames N] [--folder-offers N]\n"
               "          [--manifest-entries N] [--deadline-s N]\n"
               "          [--only fat_offers|capped_offers|long_names|bad_frames|folder_lists] [--dir PATH]\n"
               "          [--node PATH]\n",
               argv0);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  const auto count = [](std::uint64_t& into) { return [&into](unsigned long long n) { return (into = n) > 0; }; };
  const bool parsed = parse_flags(argc, argv,
                                  {{"--dir", [&](const char* v) { options.dir = v; }},
                                   {"--node", [&](const char* v) { options.node = v; }},
                                   {"--only", [&](const char* v) { options.only = v; }}},
                                  {{"--file-mib", count(options.file_mib)},
                                   {"--fat-offers", count(options.fat_offers)},
                                   {"--capped-offers", count(options.capped_offers)},
                                   {"--bad-frames", count(options.bad_frames)},
                                   {"--folder-offers", count(options.folder_offers)},
                                   {"--manifest-entries", count(options.manifest_entries)},
                                   {"--deadline-s", [&](unsigned long long n) {
                                      options.deadline = std::chrono::seconds(n);
                                      return n > 0;
                                    }}});
  if (!parsed) return std::nullopt;
  return options;
}

double mib(double bytes) { return bytes / static_cast<double>(MIB); }

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::uintmax_t history_bytes(const NodeProcess& node) {
  return size_of(node.data() / "varrowick.db") + size_of(node.data() / "varrowick.db-wal");
}

// What an attack writes: `write` the attack itself, `probe` so many more of
// its offers (none for an attack without offers).
struct Attack {
  std::string name;
  std::function<bool(test::HostilePeer&)> write;
  std::function<bool(test::HostilePeer&, std::uint64_t)> probe;
};

// Offers named `name` (`{}` takes the number) with `extras` extra strings
// of `each` bytes, and the thumbnail when `thumbnail`.
bool send_offers(test::HostilePeer& peer, std::uint64_t count, std::string_view name, int extras, std::size_t each,
                 bool thumbnail = false) {
  for (std::uint64_t i = 0; i < count; ++i) {
    Json offer = test::hostile_offer(fmt::format(fmt::runtime(name), i), 1'000'000, extras, each);
    if (thumbnail) offer["thumbnail"] = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
    if (!peer.send_message("file", offer)) return false;
  }
  return true;
}

// Folder offers, each followed by its manifest of `entries` files.
bool send_folders(test::HostilePeer& peer, std::uint64_t count, std::uint64_t entries) {
  for (std::uint64_t i = 0; i < count; ++i) {
    Json offer = test::hostile_offer(fmt::format("folder_{}", i), entries, 0, 0);
    offer["is_folder"] = true;
    offer["folder_name"] = offer["file_name"];
    offer["file_count"] = entries;
    const std::string task = offer["task_id"];
    if (!peer.send_message("file", offer)) return false;
    Json files = Json::array();
    for (std::uint64_t k = 0; k < entries; ++k) {
      files.push_back(
          {{"task_id", fmt::format("{}_{}", task, k)}, {"path", fmt::format("d{}/f{}.txt", k % 100, k)}, {"size", 1}});
    }
    const Json manifest = {
        {"action", "folder_manifest"}, {"task_id", task}, {"files", std::move(files)}, {"empty_dirs", Json::array()}};
    if (!peer.send_message("system", manifest)) return false;
  }
  return true;
}

// Two extras and a thumbnail that fill an offer's frame to its cap, with
// room left for the envelope.
constexpr std::size_t CAPPED_EXTRA_BYTES = (OFFER_FRAME_CAP - 4'096) / 2 - 64;

// The history's size as its pages count it (the write-ahead log's included,
// whatever the files' sizes on the disk), read beside the node.
double logical_history_bytes(const NodeProcess& node) {
  sqlite3* db = nullptr;
  const std::string path = (node.data() / "varrowick.db").string();
  double bytes = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const char* query = "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      bytes = static_cast<double>(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return bytes;
}

std::vector<Attack> attacks(const Options& options) {
  std::vector<Attack> out;
  const auto fat = [](test::HostilePeer& peer, std::uint64_t n) {
    return send_offers(peer, n, "fat_{}.bin", 2, 7'900'000);
  };
  const auto capped = [](test::HostilePeer& peer, std::uint64_t n) {
    return send_offers(peer, n, "capped_{}.jpg", 2, CAPPED_EXTRA_BYTES, true);
  };
  const auto long_names = [](test::HostilePeer& peer, std::uint64_t n) {
    return send_offers(peer, n, std::string(5'000, 'm'), 0, 0);
  };
  out.push_back({"fat_offers", [fat, n = options.fat_offers](test::HostilePeer& peer) { return fat(peer, n); }, fat});
  out.push_back({"capped_offers",
                 [capped, n = options.capped_offers](test::HostilePeer& peer) { return capped(peer, n); }, capped});
  out.push_back({"long_names",
                 [long_names, &options](test::HostilePeer& peer) {
                   return send_offers(peer, options.fat_offers, std::string(8U << 20, 'n'), 0, 0) &&
                          long_names(peer, options.capped_offers);
                 },
                 long_names});
  const auto folders = [entries = options.manifest_entries](test::HostilePeer& peer, std::uint64_t n) {
    return send_folders(peer, n, entries);
  };
  out.push_back({"folder_lists",
                 [folders, n = options.folder_offers](test::HostilePeer& peer) { return folders(peer, n); }, folders});
  out.push_back({"bad_frames",
                 [n = options.bad_frames](test::HostilePeer& peer) {
                   const std::vector<std::vector<std::uint8_t>> frames = {{}, {0xF3, 1, 2}};
                   return peer.send_cycle(frames, n);
                 },
                 nullptr});
  return out;
}

struct Honest {
  double file_s = 0;
  bool file_whole = false;
  std::vector<double> text_ms;
  bool texts_shown = true;
};

// The honest peer's file and texts, while `attacking` holds (and at least
// until the file arrived). Reads both nodes' output the while.
Honest run_honest(NodeProcess& a, NodeProcess& b, const std::string& a_session, const std::string& b_session,
                  const fs::path& source, const Digest& digest, const std::atomic<bool>& attacking,
                  const Options& options) {
  Honest out;
  const auto started = Clock::now();
  auto offered = a.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  if (!offered) {
    std::fprintf(stderr, "%s\n", offered.error().c_str());
    return out;
  }
  const std::string task = offered->value("task_id", "");
  bool accepted = false;
  bool done = false;
  const auto until = started + options.deadline;
  while ((!done || attacking.load()) && Clock::now() < until) {
    if (!accepted) {
      const auto& shown = b.offers_shown();
      if (std::find(shown.begin(), shown.end(), task) != shown.end()) {
        auto answer = b.call("respond_to_file",
                             {{"sessionId", b_session}, {"taskId", task}, {"accept", true}, {"targetDir", nullptr}});
        if (!answer) std::fprintf(stderr, "%s\n", answer.error().c_str());
        accepted = true;
      }
    }
    if (!done && is_final(b.row_status(task))) {
      out.file_s = std::chrono::duration<double>(Clock::now() - started).count();
      done = true;
    }
    // One text, shown before the next goes.
    const auto sent_at = Clock::now();
    auto text = a.call("send_text", {{"sessionId", a_session}, {"text", "honest text"}, {"quote", nullptr}});
    if (!text || !text->is_string()) {
      out.texts_shown = false;
      b.pump(std::chrono::milliseconds(50));
      continue;
    }
    const std::string id = text->get<std::string>();
    const bool shown = await(
        a, b, [&] { return b.shown(id); }, std::chrono::seconds(60));
    out.texts_shown = out.texts_shown && shown;
    out.text_ms.push_back(Millis(Clock::now() - sent_at).count());
    b.pump(std::chrono::milliseconds(20));
  }
  if (done && b.row_status(task) == "completed") {
    const auto copy = hash_file(b.received() / source.filename());
    out.file_whole = copy && *copy == digest;
  }
  return out;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

struct Case {
  NodeProcess& a;
  NodeProcess& b;
  const std::string& a_session;
  const std::string& b_session;
  const fs::path& source;
  const Digest& digest;
  const Options& options;
  std::uint16_t b_port;
};

// One case: the attack (none for the quiet one) beside the honest work; its
// figures. False when the honest work did not go through.
// Offers of an attack sent on their own to measure what they add to the
// history.
constexpr std::uint64_t PROBE_OFFERS = 100;

// Whether B read everything the peer sent so far: a text of the peer's
// behind it was shown.
bool read_through(Case& c, test::HostilePeer& peer) {
  const auto marker = peer.send_message("text", {{"text", "behind what came before"}});
  return marker && await(
                       c.a, c.b, [&] { return c.b.shown(*marker); }, c.options.deadline);
}

bool run_case(Case& c, const Attack* attack, double quiet_file_s, double& file_s) {
  const std::string name = attack ? attack->name : "quiet";
  settle_disk(c.b.data());
  c.b.pump(std::chrono::milliseconds(200));
  const std::size_t rss_start = c.b.rss();
  c.b.reset_peak();
  const std::uintmax_t db_start = history_bytes(c.b);
  const std::uintmax_t log_start = size_of(c.b.log());

  std::unique_ptr<test::HostilePeer> peer;
  std::string attacker_session;
  if (attack != nullptr) {
    const std::size_t sessions = c.b.sessions().size();
    auto connected = test::HostilePeer::connect("127.0.0.2", c.b_port, "device_hostile_" + name);
    if (!connected) {
      std::fprintf(stderr, "%s: the attacker could not connect: %s\n", name.c_str(), connected.error().c_str());
      return false;
    }
    peer = std::move(*connected);
    if (!await(
            c.a, c.b, [&] { return c.b.sessions().size() > sessions; }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "%s: B never showed the attacker's session\n", name.c_str());
      return false;
    }
    attacker_session = c.b.sessions().back();
  }
  std::atomic<bool> attacking{attack != nullptr};
  double attack_s = 0;
  std::thread attacker;
  if (attack != nullptr) {
    attacker = std::thread([&] {
      const auto started = Clock::now();
      if (!attack->write(*peer)) std::fprintf(stderr, "%s: the attacker's writes stopped early\n", name.c_str());
      attack_s = std::chrono::duration<double>(Clock::now() - started).count();
      attacking = false;
    });
  }
  const Honest honest = run_honest(c.a, c.b, c.a_session, c.b_session, c.source, c.digest, attacking, c.options);
  if (attacker.joinable()) attacker.join();
  // Everything of the attack read: a text of the attacker's behind it shown.
  if (peer && !read_through(c, *peer)) std::fprintf(stderr, "%s: B never read the whole attack\n", name.c_str());
  c.b.pump(std::chrono::milliseconds(200));
  const std::size_t peak = c.b.peak_rss();
  const std::size_t rss_end = c.b.rss();
  const double db_added = static_cast<double>(history_bytes(c.b)) - static_cast<double>(db_start);
  const double log_added = static_cast<double>(size_of(c.b.log())) - static_cast<double>(log_start);

  // What the attack's offers add to the history alone: `PROBE_OFFERS` more
  // of them with nothing else going on, until B has read them (a text of the
  // attacker's behind them was shown).
  std::optional<double> logical_added;
  std::optional<double> file_added;
  if (attack != nullptr && attack->probe) {
    const double logical_start = logical_history_bytes(c.b);
    const auto file_start = static_cast<double>(history_bytes(c.b));
    if (attack->probe(*peer, PROBE_OFFERS) && read_through(c, *peer)) {
      logical_added = logical_history_bytes(c.b) - logical_start;
      file_added = static_cast<double>(history_bytes(c.b)) - file_start;
    } else {
      std::fprintf(stderr, "%s: B never read the offers of the probe\n", name.c_str());
    }
  }

  const std::string prefix = name + "_";
  if (attack != nullptr) print_figure(prefix + "attack_s", fmt::format("{:.1f}", attack_s));
  print_figure(prefix + "file_s", fmt::format("{:.2f}", honest.file_s));
  if (attack != nullptr && quiet_file_s > 0) {
    print_figure(prefix + "file_vs_quiet", fmt::format("{:.2f}", honest.file_s / quiet_file_s));
  }
  print_figure(prefix + "file_digest_matches", honest.file_whole ? "yes" : "no");
  print_figure(prefix + "texts", std::to_string(honest.text_ms.size()));
  print_figure(prefix + "text_rtt_p50_ms", fmt::format("{:.1f}", percentile(honest.text_ms, 0.5)));
  print_figure(prefix + "text_rtt_max_ms", fmt::format("{:.1f}", percentile(honest.text_ms, 1.0)));
  print_figure(prefix + "rss_peak_added_mib", fmt::format("{:.1f}", mib(static_cast<double>(peak) - rss_start)));
  print_figure(prefix + "rss_end_added_mib", fmt::format("{:.1f}", mib(static_cast<double>(rss_end) - rss_start)));
  print_figure(prefix + "db_added_kib", fmt::format("{:.1f}", db_added / 1024));
  if (logical_added && file_added) {
    const double per_100 = 100.0 / static_cast<double>(PROBE_OFFERS) / 1024;
    print_figure(prefix + "db_kib_per_100_offers", fmt::format("{:.1f}", *logical_added * per_100));
    print_figure(prefix + "db_files_kib_per_100_offers", fmt::format("{:.1f}", *file_added * per_100));
  }
  print_figure(prefix + "log_added_kib", fmt::format("{:.1f}", log_added / 1024));
  if (attack != nullptr) {
    const auto started = Clock::now();
    auto listed = c.b.call("list_messages", {{"sessionId", attacker_session}, {"limit", 20}, {"offset", 0}});
    const double opened_ms = Millis(Clock::now() - started).count();
    print_figure(prefix + "open_conversation_ms", fmt::format("{:.1f}", opened_ms));
    print_figure(prefix + "open_conversation_kib",
                 fmt::format("{:.1f}", listed ? static_cast<double>(listed->dump().size()) / 1024 : -1.0));
  }
  std::error_code ec;
  fs::remove(c.b.received() / c.source.filename(), ec);
  file_s = honest.file_s;
  return honest.file_whole && honest.texts_shown;
}

int run(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const ScratchDir scratch(options.dir.value_or(fs::temp_directory_path()));
  fs::create_directories(scratch.path() / "a" / "data");
  fs::create_directories(scratch.path() / "b" / "data");
  const fs::path source = scratch.path() / "honest.bin";
  const auto digest = write_source(source, options.file_mib * MIB);
  if (!digest) {
    std::fprintf(stderr, "cannot write the source: %s\n", digest.error().display().c_str());
    return 1;
  }
  NodeProcess a(options.node, scratch.path() / "a", "alpha");
  NodeProcess b(options.node, scratch.path() / "b", "bravo");
  const auto pair = start_and_connect(a, b);
  if (!pair) {
    std::fprintf(stderr, "%s (logs under %s)\n", pair.error().c_str(), scratch.path().c_str());
    return 1;
  }
  print_figure("file_mib", std::to_string(options.file_mib));
  print_figure("receiver_start_rss_mib", fmt::format("{:.1f}", mib(static_cast<double>(b.rss()))));

  Case c{a, b, pair->a_session, pair->b_session, source, *digest, options, pair->b_port};
  double quiet_s = 0;
  bool all = run_case(c, nullptr, 0, quiet_s);
  for (const Attack& attack : attacks(options)) {
    if (options.only && *options.only != attack.name) continue;
    double file_s = 0;
    all = run_case(c, &attack, quiet_s, file_s) && all;
  }
  a.quit();
  b.quit();
  return all ? 0 : 1;
}

}  // namespace
}  // namespace varrowick::bench

int main(int argc, char** argv) {
  using namespace varrowick::bench;
  return bench_main<Options>(argc, argv, "hostile_peers", parse_options, usage, run);
}
