// The resting memory of a receiving node across large folders.
//
// Two headless nodes (tools/varrowick-node) as child processes, each with a
// scratch data and receive directory of its own, discovery off; A dials B at
// 127.0.0.2. Then, one after the other, `--folders` folders (3 by default) of
// `--files` pseudo-random files (20,000 by default, every one different) of
// `--file-kib` KiB (16) each, in a tree of 25 directories of 8
// subdirectories with three empty directories beside them, are offered by A
// and accepted by B as soon as it holds the folder's manifest. Once both rows
// read "completed" and B has rested (`--rest-s`, 10 s by default, reading the
// nodes' output the while: a receiver returns a folder's freed pages about
// 6 s after it ended), B's resident size is read from /proc. Every
// received file must have its source's SHA-256 and every empty directory
// must be there; the copy and the source are removed before the next folder.
//
// Output, one `name=value` line per figure (MiB are 2^20 bytes):
// `receiver_start_rss_mib`, `sender_start_rss_mib`, per folder n
// `folder_<n>_wall_s` (offer to B's row completed), `folder_<n>_receiver_rss_mib`,
// `folder_<n>_receiver_added_mib` (above the start), `folder_<n>_receiver_peak_rss_mib`
// (B's peak while the folder went), `folder_<n>_sender_rss_mib`; then
// `receiver_max_added_mib`, `digests_match` and `empty_dirs_exist`. The exit
// status is 0 only when every folder completed on both sides and every copy
// matched; 1 otherwise, 2 for bad arguments.

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common.hpp"
#include "tests/integration/process.hpp"
#include "tests/support/process_memory.hpp"

namespace varrowick::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Options {
  std::uint64_t folders = 3;
  std::uint64_t files = 20'000;
  std::uint64_t file_kib = 16;
  std::chrono::seconds rest{10};
  std::chrono::seconds deadline{1800};
  std::optional<fs::path> dir;
  fs::path node = VARROWICK_NODE_PATH;
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--folders N] [--files N] [--file-kib N] [--rest-s N] [--deadline-s N] [--dir PATH]\n"
               "          [--node PATH]\n"
               "  --folders N     folders sent one after the other (default 3)\n"
               "  --files N       files in each folder (default 20000)\n"
               "  --file-kib N    size of each of them in KiB (default 16)\n"
               "  --rest-s N      rest after a folder before the receiver's memory is read (default 10)\n"
               "  --deadline-s N  give up on one folder after N seconds (default 1800)\n"
               "  --dir PATH      parent of the scratch directory (default: the system's temporary one)\n"
               "  --node PATH     the headless node (default: the one built with this bench)\n",
               argv0);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--dir") {
      options.dir = value;
      continue;
    }
    if (arg == "--node") {
      options.node = value;
      continue;
    }
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0') return std::nullopt;
    if (arg == "--rest-s") {
      options.rest = std::chrono::seconds(number);
      continue;
    }
    if (number == 0) return std::nullopt;
    if (arg == "--folders") {
      options.folders = number;
    } else if (arg == "--files") {
      options.files = number;
    } else if (arg == "--file-kib") {
      options.file_kib = number;
    } else if (arg == "--deadline-s") {
      options.deadline = std::chrono::seconds(number);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

void figure(std::string_view name, const std::string& value) {
  std::printf("%.*s=%s\n", static_cast<int>(name.size()), name.data(), value.c_str());
  std::fflush(stdout);
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(MIB); }

// One node process. Its log goes to a file of its own through a shell that
// execs the node, so the process id is the node's. The output is read as
// it comes: answers by id, and of the events the sessions that opened and
// the last status and manifest state of every row by task id.
class NodeProcess {
 public:
  NodeProcess(const fs::path& node, const fs::path& dir, const std::string& name)
      : process_({"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", (dir / "node.log").string(),
                  node.string(), "--data-dir", (dir / "data").string(), "--receive-dir", (dir / "received").string(),
                  "--device-name", name, "--device-id", "device_bench_" + name, "--port", "0", "--no-discovery"},
                 {}),
        received_(dir / "received") {}

  // The ready line's port; none when the node did not start.
  std::optional<std::uint16_t> wait_ready() {
    if (!process_.started()) return std::nullopt;
    const auto line = process_.read_line(std::chrono::seconds(60));
    const Json ready = line ? Json::parse(*line, nullptr, false) : Json();
    if (!ready.is_object() || !ready.value("ready", false)) return std::nullopt;
    return ready.value("port", std::uint16_t{0});
  }

  // Sends one command and reads until its answer, at most `deadline`; the
  // answer's "ok" value, or the error text.
  tl::expected<Json, std::string> call(const std::string& cmd, const Json& args,
                                       std::chrono::seconds deadline = std::chrono::seconds(120)) {
    const int id = next_id_++;
    if (!process_.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) {
      return tl::unexpected(cmd + ": the node no longer reads its input");
    }
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
      const auto line = process_.read_line(std::chrono::seconds(1));
      if (!line) continue;
      const Json value = Json::parse(*line, nullptr, false);
      if (!value.is_object()) continue;
      if (value.contains("event")) {
        note_event(value);
      } else if (value.value("id", -1) == id) {
        if (value.contains("error")) return tl::unexpected(cmd + ": " + value["error"].dump());
        return value.value("ok", Json());
      }
    }
    return tl::unexpected(cmd + ": no answer");
  }

  // Reads what comes within `wait`, then on while more is there.
  void pump(std::chrono::milliseconds wait) {
    for (auto line = process_.read_line(wait); line; line = process_.read_line(std::chrono::milliseconds(1))) {
      const Json value = Json::parse(*line, nullptr, false);
      if (value.is_object() && value.contains("event")) note_event(value);
    }
  }

  [[nodiscard]] std::string row_status(const std::string& task_id) const {
    const auto found = rows_.find(task_id);
    return found == rows_.end() ? std::string() : found->second.status;
  }
  [[nodiscard]] bool manifest_ready(const std::string& task_id) const {
    const auto found = rows_.find(task_id);
    return found != rows_.end() && found->second.manifest_ready;
  }
  [[nodiscard]] const std::vector<std::string>& sessions() const { return sessions_; }
  [[nodiscard]] std::string pid() const { return std::to_string(process_.pid()); }
  [[nodiscard]] std::size_t rss() const { return test::status_bytes("VmRSS", pid()); }
  [[nodiscard]] std::size_t peak_rss() const { return test::status_bytes("VmHWM", pid()); }
  // Starts the node's peak again from its resident size now.
  void reset_peak() const { std::ofstream("/proc/" + pid() + "/clear_refs") << "5"; }
  [[nodiscard]] const fs::path& received() const { return received_; }
  // Asks the node to quit and waits for it.
  void quit() {
    (void)process_.write_line(R"({"cmd":"quit"})");
    (void)process_.finish(std::chrono::seconds(60));
  }

 private:
  struct Row {
    std::string status;
    bool manifest_ready = false;
  };

  void note_event(const Json& line) {
    const std::string name = line.value("event", "");
    const Json& payload = line.contains("payload") ? line["payload"] : Json();
    if (name == "new-session" && payload.is_object()) sessions_.push_back(payload.value("session_id", ""));
    if (name != "message-updated" || !payload.is_object()) return;
    const Json row = Json::parse(payload.value("payload", ""), nullptr, false);
    if (!row.is_object() || !row.contains("task_id") || !row["task_id"].is_string()) return;
    Row& kept = rows_[row["task_id"].get<std::string>()];
    kept.status = payload.value("status", kept.status);
    kept.manifest_ready = kept.manifest_ready || row.value("manifest_ready", false);
  }

  test::ChildProcess process_;
  fs::path received_;
  int next_id_ = 1;
  std::map<std::string, Row> rows_;
  std::vector<std::string> sessions_;
};

// Reads both nodes' output until `done` holds or `deadline` passed.
template <class Done>
bool await(NodeProcess& a, NodeProcess& b, Done done, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() >= until) return false;
    b.pump(std::chrono::milliseconds(50));
    a.pump(std::chrono::milliseconds(1));
  }
  return true;
}

bool is_final(const std::string& status) {
  return status == "completed" || status == "failed" || status == "interrupted" || status == "cancelled" ||
         status == "cancelled_by_peer" || status == "rejected";
}

// Directories of every source folder with nothing in them (one beside
// files, one under a directory that holds only it).
constexpr std::array<std::string_view, 3> HOLLOW{"hollow", "t3/blank", "deep/er/est"};

struct SourceTree {
  fs::path root;
  std::vector<std::pair<fs::path, Digest>> files;  // relative path, SHA-256
};

// Folder `n` of the run: its own seeds, so no two files of the run agree.
Result<SourceTree> make_tree(const fs::path& root, std::uint64_t n, const Options& options) {
  SourceTree tree{root, {}};
  tree.files.reserve(options.files);
  std::error_code ec;
  for (const std::string_view dir : HOLLOW) fs::create_directories(root / dir, ec);
  for (std::uint64_t i = 0; i < options.files && !ec; ++i) {
    fs::path relative =
        fs::path(fmt::format("t{}", i % 25)) / fmt::format("u{}", (i / 25) % 8) / fmt::format("n{}.dat", i);
    fs::create_directories((root / relative).parent_path(), ec);
    if (ec) break;
    auto digest = write_source(root / relative, options.file_kib * 1024, SOURCE_SEED ^ ((n << 32) + i + 1));
    if (!digest) return tl::unexpected(std::move(digest.error()));
    tree.files.emplace_back(std::move(relative), *digest);
  }
  if (ec) return tl::unexpected(VarrowickError::io(ec, "make the source folder"));
  return tree;
}

// Files of `tree` missing from `copy` or different there, and empty
// directories missing.
std::pair<std::size_t, std::size_t> compare_copy(const SourceTree& tree, const fs::path& copy) {
  std::size_t differing = 0;
  for (const auto& [relative, digest] : tree.files) {
    const auto copied = hash_file(copy / relative);
    differing += !copied || *copied != digest ? 1 : 0;
  }
  std::size_t missing = 0;
  for (const std::string_view dir : HOLLOW) {
    std::error_code ec;
    missing += fs::is_directory(copy / dir, ec) ? 0 : 1;
  }
  return {differing, missing};
}

struct Totals {
  double max_added_mib = 0;
  bool digests_match = true;
  bool dirs_exist = true;
};

// Sends folder `n` from A to B, checks B's copy and reads the figures.
bool send_folder(NodeProcess& a, NodeProcess& b, const std::string& a_session, const std::string& b_session,
                 const fs::path& scratch, std::uint64_t n, const Options& options, std::size_t start_rss,
                 Totals& totals) {
  const fs::path root = scratch / fmt::format("folder{}", n);
  auto tree = make_tree(root, n, options);
  if (!tree) {
    std::fprintf(stderr, "cannot make folder %llu: %s\n", static_cast<unsigned long long>(n + 1),
                 tree.error().display().c_str());
    return false;
  }
  settle_disk(scratch);
  b.reset_peak();
  const auto started = Clock::now();
  auto offered = a.call("send_folder", {{"sessionId", a_session}, {"folderPath", root.string()}});
  if (!offered) {
    std::fprintf(stderr, "%s\n", offered.error().c_str());
    return false;
  }
  const std::string task = offered->value("task_id", "");
  if (!await(
          a, b, [&] { return b.manifest_ready(task); }, options.deadline)) {
    std::fprintf(stderr, "folder %llu: the receiver never held its manifest\n", static_cast<unsigned long long>(n + 1));
    return false;
  }
  auto accepted =
      b.call("respond_to_file", {{"sessionId", b_session}, {"taskId", task}, {"accept", true}, {"targetDir", nullptr}});
  if (!accepted) {
    std::fprintf(stderr, "%s\n", accepted.error().c_str());
    return false;
  }
  const bool b_done = await(
      a, b, [&] { return is_final(b.row_status(task)); }, options.deadline);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const bool a_done = await(
      a, b, [&] { return is_final(a.row_status(task)); }, std::chrono::seconds(120));
  if (!b_done || !a_done || b.row_status(task) != "completed" || a.row_status(task) != "completed") {
    std::fprintf(stderr, "folder %llu ended \"%s\" on the receiver and \"%s\" on the sender\n",
                 static_cast<unsigned long long>(n + 1), b.row_status(task).c_str(), a.row_status(task).c_str());
    return false;
  }
  const auto rest_until = Clock::now() + options.rest;
  (void)await(
      a, b, [&] { return Clock::now() >= rest_until; }, options.rest + std::chrono::seconds(1));
  const std::size_t rss = b.rss();
  const std::string prefix = fmt::format("folder_{}_", n + 1);
  figure(prefix + "wall_s", fmt::format("{:.1f}", wall));
  figure(prefix + "receiver_rss_mib", fmt::format("{:.1f}", mib(rss)));
  figure(prefix + "receiver_added_mib", fmt::format("{:.1f}", mib(rss) - mib(start_rss)));
  figure(prefix + "receiver_peak_rss_mib", fmt::format("{:.1f}", mib(b.peak_rss())));
  figure(prefix + "sender_rss_mib", fmt::format("{:.1f}", mib(a.rss())));
  totals.max_added_mib = std::max(totals.max_added_mib, mib(rss) - mib(start_rss));

  const auto [differing, missing] = compare_copy(*tree, b.received() / root.filename());
  if (differing > 0 || missing > 0) {
    std::fprintf(stderr, "folder %llu: %zu files differ or are missing, %zu empty directories missing\n",
                 static_cast<unsigned long long>(n + 1), differing, missing);
  }
  totals.digests_match = totals.digests_match && differing == 0;
  totals.dirs_exist = totals.dirs_exist && missing == 0;
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(b.received() / root.filename(), ec);
  return differing == 0 && missing == 0;
}

int run(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const ScratchDir scratch(options.dir.value_or(fs::temp_directory_path()));
  fs::create_directories(scratch.path() / "a" / "data");
  fs::create_directories(scratch.path() / "b" / "data");
  NodeProcess a(options.node, scratch.path() / "a", "alpha");
  NodeProcess b(options.node, scratch.path() / "b", "bravo");
  const auto a_port = a.wait_ready();
  const auto b_port = b.wait_ready();
  if (!a_port || !b_port) {
    std::fprintf(stderr, "the nodes did not start (logs under %s)\n", scratch.path().c_str());
    return 1;
  }
  auto connected = a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", *b_port}});
  const bool seen = connected && await(
                                     a, b, [&] { return !b.sessions().empty(); }, std::chrono::seconds(30));
  if (!seen) {
    std::fprintf(stderr, "cannot connect the nodes: %s\n",
                 connected ? "the receiver never saw the session" : connected.error().c_str());
    return 1;
  }
  const std::string a_session = connected->value("session_id", "");
  const std::string b_session = b.sessions().front();
  const auto rest_until = Clock::now() + options.rest;
  (void)await(
      a, b, [&] { return Clock::now() >= rest_until; }, options.rest + std::chrono::seconds(1));

  const std::size_t start_rss = b.rss();
  figure("files_per_folder", std::to_string(options.files));
  figure("file_kib", std::to_string(options.file_kib));
  figure("receiver_start_rss_mib", fmt::format("{:.1f}", mib(start_rss)));
  figure("sender_start_rss_mib", fmt::format("{:.1f}", mib(a.rss())));
  Totals totals;
  bool all = true;
  for (std::uint64_t n = 0; n < options.folders && all; ++n) {
    all = send_folder(a, b, a_session, b_session, scratch.path(), n, options, start_rss, totals);
  }
  figure("receiver_max_added_mib", fmt::format("{:.1f}", totals.max_added_mib));
  figure("digests_match", totals.digests_match && all ? "yes" : "no");
  figure("empty_dirs_exist", totals.dirs_exist && all ? "yes" : "no");
  a.quit();
  b.quit();
  return all ? 0 : 1;
}

}  // namespace
}  // namespace varrowick::bench

int main(int argc, char** argv) {
  using namespace varrowick::bench;
  return bench_main<Options>(argc, argv, "folder_memory", parse_options, usage, run);
}
