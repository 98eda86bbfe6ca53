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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common.hpp"
#include "bench/node_process.hpp"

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

double mib(std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(MIB); }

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
  print_figure(prefix + "wall_s", fmt::format("{:.1f}", wall));
  print_figure(prefix + "receiver_rss_mib", fmt::format("{:.1f}", mib(rss)));
  print_figure(prefix + "receiver_added_mib", fmt::format("{:.1f}", mib(rss) - mib(start_rss)));
  print_figure(prefix + "receiver_peak_rss_mib", fmt::format("{:.1f}", mib(b.peak_rss())));
  print_figure(prefix + "sender_rss_mib", fmt::format("{:.1f}", mib(a.rss())));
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
  const auto pair = start_and_connect(a, b);
  if (!pair) {
    std::fprintf(stderr, "%s (logs under %s)\n", pair.error().c_str(), scratch.path().c_str());
    return 1;
  }
  const std::string& a_session = pair->a_session;
  const std::string& b_session = pair->b_session;
  const auto rest_until = Clock::now() + options.rest;
  (void)await(
      a, b, [&] { return Clock::now() >= rest_until; }, options.rest + std::chrono::seconds(1));

  const std::size_t start_rss = b.rss();
  print_figure("files_per_folder", std::to_string(options.files));
  print_figure("file_kib", std::to_string(options.file_kib));
  print_figure("receiver_start_rss_mib", fmt::format("{:.1f}", mib(start_rss)));
  print_figure("sender_start_rss_mib", fmt::format("{:.1f}", mib(a.rss())));
  Totals totals;
  bool all = true;
  for (std::uint64_t n = 0; n < options.folders && all; ++n) {
    all = send_folder(a, b, a_session, b_session, scratch.path(), n, options, start_rss, totals);
  }
  print_figure("receiver_max_added_mib", fmt::format("{:.1f}", totals.max_added_mib));
  print_figure("digests_match", totals.digests_match && all ? "yes" : "no");
  print_figure("empty_dirs_exist", totals.dirs_exist && all ? "yes" : "no");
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
