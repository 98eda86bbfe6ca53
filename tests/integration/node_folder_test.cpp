// Folders between two headless nodes on loopback (A dialled B): a big tree
// with nested, hidden and empty directories arrives intact with matching
// statistics on both sides; a cancel from either side midway leaves B with
// nothing of the folder; a pause that outlasts the data still ends in one
// completed folder once resumed.

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/node_pair.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/sha256.hpp"

namespace varrowick::test {
namespace {

using test::KIB;
using test::MIB;

using namespace std::chrono_literals;

// A source folder and what B must end up with.
struct Tree {
  fs::path root;
  std::map<std::string, std::string> digests;  // relative path -> SHA-256
  std::vector<std::string> empty_dirs;
  std::uint64_t bytes = 0;
};

// `count` files spread over directories up to five levels deep, every 40th
// one hidden and a few under a hidden directory; sizes come from `size_of`.
// Empty directories: a lone one, a chain of four holding only each other,
// one beside files and a hidden one.
template <class SizeOf>
Tree make_tree(const fs::path& root, int count, SizeOf size_of) {
  Tree tree{root, {}, {"empty", "hollow", "hollow/a", "hollow/a/b", "hollow/a/b/c", "lvl0_0/blank", ".void"}, 0};
  for (int i = 0; i < count; ++i) {
    std::string relative = i % 97 == 5 ? ".cache/" : "";
    for (int level = 0; level < i % 6; ++level) {
      relative += "lvl" + std::to_string(level) + "_" + std::to_string((i / 6 >> level) & 1) + "/";
    }
    relative += (i % 40 == 0 ? ".f" : "f") + std::to_string(i) + ".dat";
    fs::create_directories((root / relative).parent_path());
    const std::uint64_t size = size_of(i);
    tree.digests[relative] = write_random(root / relative, size, 1000 + static_cast<std::uint64_t>(i));
    tree.bytes += size;
  }
  for (const std::string& empty : tree.empty_dirs) fs::create_directories(root / empty);
  return tree;
}

// Small files of random sizes up to 6 KiB, a few of some MiB and one just
// at the size that takes the folder's single large-file permit.
std::uint64_t mixed_size(int i) {
  if (i == 1234) return 50 * MIB;
  if (i % 500 == 7) return 2 * MIB + static_cast<std::uint64_t>(i);
  std::mt19937_64 random(static_cast<std::uint64_t>(i));
  return random() % (6 * KIB + 1);
}

std::string error_code_of(const Json& update) {
  const Json payload = Json::parse(update.value("payload", ""), nullptr, false);
  if (!payload.is_object() || !payload.contains("error_reason") || !payload["error_reason"].is_object()) return "";
  return payload["error_reason"].value("code", "");
}

class NodeFolderTest : public NodePair {
 protected:
  // Waits for an event on `node` while reading the other node's output, so
  // that neither blocks on a full pipe while the folder moves.
  template <class Match>
  Json await(Node& node, const std::string& name, Match match, std::chrono::seconds deadline = 60s) {
    Node& other = &node == &a ? b : a;
    const auto until = std::chrono::steady_clock::now() + scaled(deadline);
    while (std::chrono::steady_clock::now() < until) {
      Json found = node.poll_event(name, match, 100ms);
      if (!found.is_null()) return found;
      other.drain();
    }
    ADD_FAILURE() << "no event " << name << " within " << scaled(deadline).count() << "s";
    return Json();
  }
  Json await_status(Node& node, const std::string& status, const std::string& task,
                    std::chrono::seconds deadline = 60s) {
    return await(
        node, "message-updated",
        [&](const Json& p) {
          return p.value("status", "") == status && p.value("payload", "").find(task) != std::string::npos;
        },
        deadline);
  }
  // B's folder progress at `at_least` bytes or more.
  Json await_progress(const std::string& task, std::uint64_t at_least) {
    return await(b, "transfer-progress", [&](const Json& p) {
      return p.value("taskId", "") == task && p.value("bytesSent", 0ULL) >= at_least;
    });
  }

  // Offers the tree from A and accepts it on B once B holds its manifest;
  // returns the task id and the message id.
  std::pair<std::string, std::string> send_and_accept(const Tree& tree) {
    const Json sent = a.call("send_folder", {{"sessionId", a_session}, {"folderPath", tree.root.string()}});
    EXPECT_TRUE(sent.contains("ok")) << sent.dump();
    const std::string task = sent["ok"].value("task_id", "");
    const Json ready = await(b, "message-updated", [&](const Json& p) {
      const Json payload = Json::parse(p.value("payload", ""), nullptr, false);
      return payload.is_object() && payload.value("task_id", "") == task && payload.value("manifest_ready", false);
    });
    EXPECT_FALSE(ready.is_null());
    respond(task, true);
    return {task, sent["ok"].value("message_id", "")};
  }

  void expect_intact(const Tree& tree) {
    const fs::path copy = b_received / tree.root.filename();
    std::size_t differing = 0;
    for (const auto& [relative, digest] : tree.digests) {
      if (sha256_file(copy / relative) != digest) {
        ++differing;
        ADD_FAILURE() << "differs or missing: " << relative;
        if (differing > 5) break;
      }
    }
    for (const std::string& empty : tree.empty_dirs) {
      EXPECT_TRUE(fs::is_directory(copy / empty)) << empty;
    }
    EXPECT_FALSE(has_partial_files(b_received));
  }

  Json stats(Node& node, const std::string& task) {
    const Json answer = node.call("get_folder_transfer_stats", {{"taskId", task}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", Json());
  }

  // A is still of use: a file sent now arrives.
  void expect_a_still_serves() {
    const fs::path note = dir / "after.bin";
    const std::string digest = write_random(note, 300 * KIB, 77);
    const std::string task = offer(note);
    (void)await(b, "incoming-message",
                [&](const Json& p) { return p.value("payload", "").find(task) != std::string::npos; });
    respond(task, true);
    (void)await_status(b, "completed", task);
    (void)await_status(a, "completed", task);
    EXPECT_EQ(sha256_file(b_received / "after.bin"), digest);
  }
};

TEST_F(NodeFolderTest, TwoThousandFilesArriveIntactWithTheSameStatisticsOnBothSides) {
  const Tree tree = make_tree(dir / "tree", 2000, mixed_size);
  const auto [task, message] = send_and_accept(tree);
  // The bound only ends a hang: 2,000 files take a minute and more on a
  // machine busy with other work.
  const Json b_done = await_status(b, "completed", task, 240s);
  const Json a_done = await_status(a, "completed", task);
  ASSERT_FALSE(b_done.is_null());
  ASSERT_FALSE(a_done.is_null());
  expect_intact(tree);

  const Json b_stats = stats(b, task);
  const Json a_stats = stats(a, task);
  ASSERT_TRUE(a_stats.is_object() && b_stats.is_object()) << a_stats.dump() << b_stats.dump();
  EXPECT_EQ(a_stats.value("direction", ""), "outgoing");
  EXPECT_EQ(b_stats.value("direction", ""), "incoming");
  const std::uint64_t folders = tree.empty_dirs.size();
  for (const Json& side : {a_stats, b_stats}) {
    EXPECT_EQ(side.value("status", ""), "completed") << side.dump();
    EXPECT_EQ(side.value("total_files", 0ULL), 2000u) << side.dump();
    EXPECT_EQ(side.value("succeeded_files", 0ULL), 2000u) << side.dump();
    EXPECT_EQ(side.value("failed_files", 1ULL), 0u) << side.dump();
    EXPECT_EQ(side.value("total_folders", 0ULL), folders) << side.dump();
    EXPECT_EQ(side.value("succeeded_folders", 0ULL), folders) << side.dump();
    EXPECT_EQ(side.value("failed_folders", 1ULL), 0u) << side.dump();
    EXPECT_EQ(side.value("total_bytes", 0ULL), tree.bytes) << side.dump();
    EXPECT_EQ(side.value("bytes_succeeded", 0ULL), tree.bytes) << side.dump();
    EXPECT_EQ(side.value("bytes_transferred", 0ULL), tree.bytes) << side.dump();
    EXPECT_GT(side.value("started_at_ms", 0ULL), 0u) << side.dump();
    EXPECT_GE(side.value("finished_at_ms", 0ULL), side.value("started_at_ms", 0ULL)) << side.dump();
  }
  // The rows' own "folder_stats", as the last status event carried them.
  for (const Json& done : {a_done, b_done}) {
    const Json payload = Json::parse(done.value("payload", ""), nullptr, false);
    ASSERT_TRUE(payload.is_object() && payload.contains("folder_stats")) << done.dump();
    const Json& row = payload["folder_stats"];
    EXPECT_EQ(row.value("succeeded_files", 0ULL), 2000u) << done.dump();
    EXPECT_EQ(row.value("failed_files", 1ULL), 0u) << done.dump();
    EXPECT_EQ(row.value("succeeded_folders", 0ULL), folders) << done.dump();
    EXPECT_EQ(row.value("failed_folders", 1ULL), 0u) << done.dump();
    EXPECT_EQ(row.value("bytes_succeeded", 0ULL), tree.bytes) << done.dump();
  }
  EXPECT_EQ(a.call("list_folder_workers", {{"taskId", task}}).value("ok", Json()), Json::array());
}

// B accepts each folder the moment its offer shows, before its manifest is
// in: the acceptance waits for the manifest, and every folder completes.
TEST_F(NodeFolderTest, FoldersAcceptedTheMomentTheirOfferShowsComplete) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const Tree tree = make_tree(dir / ("quick" + std::to_string(round)), 12,
                                [round](int i) { return static_cast<std::uint64_t>(i * 301 + round); });
    const Json sent = a.call("send_folder", {{"sessionId", a_session}, {"folderPath", tree.root.string()}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    const std::string task = sent["ok"].value("task_id", "");
    ASSERT_FALSE(await(b, "incoming-message", [&](const Json& p) {
                   return p.value("payload", "").find(task) != std::string::npos;
                 }).is_null());
    respond(task, true);
    ASSERT_FALSE(await_status(b, "completed", task).is_null());
    ASSERT_FALSE(await_status(a, "completed", task).is_null());
    expect_intact(tree);
  }
}

// Who cancels, and the status each side's row ends in.
struct CancelCase {
  const char* side;
  const char* a_status;
  const char* a_code;
  const char* b_status;
  const char* b_code;
};
void PrintTo(const CancelCase& c, std::ostream* out) { *out << "cancel from " << c.side; }

class NodeFolderCancelTest : public NodeFolderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(NodeFolderCancelTest, MidwayLeavesBNothingOfTheFolderAndAStillServes) {
  const CancelCase& c = GetParam();
  const Tree tree = make_tree(dir / "tree", 240, [](int i) { return MIB + static_cast<std::uint64_t>(i) * 513; });
  const auto [task, message] = send_and_accept(tree);
  const Json midway = await_progress(task, tree.bytes / 4);
  ASSERT_FALSE(midway.is_null());
  ASSERT_LT(midway.value("bytesSent", 0ULL), tree.bytes) << "finished before the cancel";

  const bool by_a = std::string(c.side) == "A";
  Node& canceller = by_a ? a : b;
  const Json cancelled =
      canceller.call("cancel_transfer", {{"taskId", task}, {"sessionId", by_a ? a_session : b_session}});
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  const Json a_end = await_status(a, c.a_status, task);
  const Json b_end = await_status(b, c.b_status, task);
  EXPECT_EQ(error_code_of(a_end), c.a_code) << a_end.dump();
  EXPECT_EQ(error_code_of(b_end), c.b_code) << b_end.dump();

  // Children still on the wire at the cancel must not bring any of it back.
  EXPECT_TRUE(eventually("no partial file and no folder left on B", [&] {
    a.drain();
    b.drain();
    return !has_partial_files(b_received) && !fs::exists(b_received / "tree");
  }));
  EXPECT_TRUE(EVENTUALLY(a.call("get_active_transfer_count").value("ok", 1) == 0));
  const Json after = stats(a, task);
  EXPECT_EQ(after.value("status", ""), c.a_status) << after.dump();
  expect_a_still_serves();
  EXPECT_FALSE(fs::exists(b_received / "tree"));
}

INSTANTIATE_TEST_SUITE_P(
    BySide, NodeFolderCancelTest,
    ::testing::Values(CancelCase{"A", "cancelled", "USER_CANCELLED", "cancelled_by_peer", "REMOTE_CANCELLED"},
                      CancelCase{"B", "cancelled_by_peer", "REMOTE_CANCELLED", "cancelled", "USER_CANCELLED"}),
    [](const auto& info) { return std::string("From") + info.param.side; });

// The pause stops no byte: the data may all be across before the resume,
// and the folder must still settle on both sides after it.
TEST_F(NodeFolderTest, APauseThatOutlastsTheDataEndsCompletedAfterTheResume) {
  const Tree tree = make_tree(dir / "tree", 160, [](int i) { return 512 * KIB + static_cast<std::uint64_t>(i) * 7; });
  std::string task, message;
  std::tie(task, message) = send_and_accept(tree);
  ASSERT_FALSE(await_progress(task, tree.bytes / 4).is_null());

  ASSERT_TRUE(a.call("mark_paused_local", {{"sessionId", a_session}, {"reason", "screen_locked"}}).contains("ok"));
  ASSERT_FALSE(await_status(a, "paused_local", task).is_null());
  ASSERT_FALSE(await_status(b, "paused_peer", task).is_null());
  // A has sent everything, and every child has settled on B, while the
  // folder is paused.
  ASSERT_FALSE(await(a, "transfer-progress", [&](const Json& p) {
                 return p.value("taskId", "") == task && p.value("bytesSent", 0ULL) >= tree.bytes;
               }).is_null());
  EXPECT_TRUE(eventually("every child settled on B", [&] {
    a.drain();
    return stats(b, task).value("succeeded_files", 0ULL) >= tree.digests.size();
  }));
  EXPECT_EQ(stats(b, task).value("status", ""), "transferring");

  ASSERT_TRUE(a.call("mark_resumed_local", {{"sessionId", a_session}}).contains("ok"));
  ASSERT_FALSE(await_status(b, "completed", task).is_null());
  ASSERT_FALSE(await_status(a, "completed", task).is_null());
  expect_intact(tree);
  EXPECT_EQ(stats(b, task).value("succeeded_files", 0ULL), tree.digests.size());
  EXPECT_EQ(stats(a, task).value("succeeded_files", 0ULL), tree.digests.size());
}

}  // namespace
}  // namespace varrowick::test
