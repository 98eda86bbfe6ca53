// Manifests of unanswered folder offers, held beside the history: their
// bounds per conversation and in all, what a restart finds, and how the
// history reads, takes and lets them go.

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/db/held_manifests.hpp"
#include "tests/core/db/db_test_support.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using db::HeldManifestBounds;
using db::HeldManifestKey;
using db::HeldManifests;
using test::must;

const HeldManifests::LetGo kKeepAll = [](const HeldManifestKey&, const HeldManifests::ReadStored&) { return false; };

std::set<std::string> held_tasks(HeldManifests& store, std::initializer_list<HeldManifestKey> keys) {
  std::set<std::string> out;
  for (const HeldManifestKey& key : keys) {
    if (must(store.read(key))) out.insert(key.task_id);
  }
  return out;
}

TEST(HeldManifests, AConversationPastItsBoundsIsRefusedUnlessWhatNoLongerWaitsMakesRoom) {
  const test::TempDir dir;
  struct Case {
    const char* what;
    HeldManifestBounds bounds;
    std::size_t each;
  };
  // Two manifests fit a conversation, a third does not: by count, and by
  // bytes (a header line is well under 100 bytes).
  const Case cases[] = {
      {"count", {.session_bytes = 1 << 20, .session_count = 2, .total_bytes = 1 << 30, .total_count = 100}, 10},
      {"bytes",
       {.session_bytes = 2 * 1'000 + 200, .session_count = 100, .total_bytes = 1 << 30, .total_count = 100},
       1'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldManifests store(dir / c.what, c.bounds);
    const std::string manifest(c.each, 'm');
    const HeldManifestKey a{"a", "s1"}, b{"b", "s1"}, x{"x", "s1"}, other{"o", "s2"};
    EXPECT_TRUE(must(store.hold(a, manifest, kKeepAll)).held);
    EXPECT_TRUE(must(store.hold(b, manifest, kKeepAll)).held);
    // Sent again, a manifest replaces its own.
    EXPECT_TRUE(must(store.hold(b, manifest, kKeepAll)).held);

    std::vector<std::string> asked;
    const auto keep = [&](const HeldManifestKey& key, const HeldManifests::ReadStored& read) {
      asked.push_back(key.task_id);
      EXPECT_EQ(read(), manifest);
      return false;
    };
    const auto outcome = must(store.hold(x, manifest, keep));
    EXPECT_FALSE(outcome.held);
    EXPECT_TRUE(outcome.displaced.empty());
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
    // Another conversation has bounds of its own.
    EXPECT_TRUE(must(store.hold(other, manifest, kKeepAll)).held);

    // A manifest whose offer was answered meanwhile makes room.
    const auto answered = [](const HeldManifestKey& key, const HeldManifests::ReadStored&) {
      return key.task_id == "a";
    };
    EXPECT_TRUE(must(store.hold(x, manifest, answered)).held);
    EXPECT_EQ(held_tasks(store, {a, b, x, other}), (std::set<std::string>{"b", "x", "o"}));
    EXPECT_EQ(store.totals_of("s1").count, 2U);
    EXPECT_EQ(store.totals().count, 3U);
  }
}

TEST(HeldManifests, AFullStoreTakesRoomFromTheConversationHoldingTheMost) {
  const test::TempDir dir;
  HeldManifests store(dir.path(),
                      {.session_bytes = 1 << 20, .session_count = 100, .total_bytes = 1 << 20, .total_count = 4});
  const HeldManifestKey big1{"big1", "s1"}, big2{"big2", "s1"}, big3{"big3", "s1"}, small{"small", "s2"};
  for (const HeldManifestKey& key : {big1, big2, big3, small}) {
    EXPECT_TRUE(must(store.hold(key, "manifest", kKeepAll)).held) << key.task_id;
  }

  // A newcomer takes the place of the oldest manifest of the biggest holder.
  const HeldManifestKey newcomer{"new", "s3"};
  auto outcome = must(store.hold(newcomer, "manifest", kKeepAll));
  EXPECT_TRUE(outcome.held);
  EXPECT_EQ(outcome.displaced, (std::vector<HeldManifestKey>{big1}));

  // The biggest holder itself is refused rather than displacing others.
  outcome = must(store.hold({"big4", "s1"}, "manifest", kKeepAll));
  EXPECT_FALSE(outcome.held);
  EXPECT_TRUE(outcome.displaced.empty());
  EXPECT_EQ(held_tasks(store, {big1, big2, big3, small, newcomer}),
            (std::set<std::string>{"big2", "big3", "small", "new"}));

  // What no longer waits for an answer leaves before anything is displaced.
  const auto small_answered = [](const HeldManifestKey& key, const HeldManifests::ReadStored&) {
    return key.task_id == "small";
  };
  outcome = must(store.hold({"next", "s2"}, "manifest", small_answered));
  EXPECT_TRUE(outcome.held);
  EXPECT_TRUE(outcome.displaced.empty());
  EXPECT_EQ(store.totals().count, 4U);
}

TEST(HeldManifests, ARestartFindsWhatWasHeldAndNothingElse) {
  const test::TempDir dir;
  {
    HeldManifests store(dir.path());
    ASSERT_TRUE(must(store.hold({"task\nwith a line break", "s1"}, "first", kKeepAll)).held);
    ASSERT_TRUE(must(store.hold({"b", "s2"}, "second", kKeepAll)).held);
    ASSERT_TRUE(must(store.hold({"c", "s2"}, "third", kKeepAll)).held);
    EXPECT_TRUE(store.drop({"c", "s2"}));
    EXPECT_FALSE(store.drop({"b", "s1"}));  // another conversation's
  }
  test::write_file(dir / "left.held.tmp", "torn");
  test::write_file(dir / "garbage.held", "no header");
  test::write_file(dir / "notes.txt", "not ours");

  HeldManifests store(dir.path());
  EXPECT_EQ(must(store.read({"task\nwith a line break", "s1"})), std::optional<std::string>("first"));
  EXPECT_EQ(must(store.read({"b", "s2"})), std::optional<std::string>("second"));
  EXPECT_EQ(must(store.read({"b", "s1"})), std::nullopt);
  EXPECT_EQ(must(store.read({"c", "s2"})), std::nullopt);
  EXPECT_EQ(store.totals().count, 2U);
  EXPECT_FALSE(fs::exists(dir / "left.held.tmp"));
  EXPECT_FALSE(fs::exists(dir / "garbage.held"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

// --- through the history ------------------------------------------------------------------------

class HeldFolderManifestsTest : public test::HistoryTest {
 protected:
  // An incoming folder offer row of `status`; its manifest row lists no file.
  void offer(const std::string& task, const std::string& status) {
    insert(message("msg_" + task, "s1",
                   R"({"is_folder":true,"file_name":"pics","task_id":")" + task + R"(","file_count":1})",
                   "2025-01-01T00:00:00+00:00", "incoming", "file", status));
  }
  static std::string manifest_of(const std::string& task) {
    return R"({"empty_dirs":[],"files":[{"path":"a.txt","size":1,"task_id":")" + task + R"(_c"}]})";
  }
  [[nodiscard]] std::string read(const std::string& task) const {
    auto manifest = must(db_->get_folder_manifest(task));
    return manifest ? manifest->dump() : "<none>";
  }
  [[nodiscard]] std::string parent_of(const std::string& child) const {
    return must(db_->find_folder_parent(child)).value_or("<none>");
  }
  [[nodiscard]] std::size_t history_rows(const std::string& task) const {
    return rows("SELECT encrypted_manifest FROM folder_manifests WHERE task_id = '" + task + "'").size() +
           rows("SELECT child_task_id FROM folder_child_index WHERE parent_task_id = '" + task + "'").size();
  }
};

TEST_F(HeldFolderManifestsTest, AHeldManifestReadsAsStoredAndEntersTheHistoryOnlyWhenTaken) {
  offer("t", "received");
  const std::string empty = read("t");
  ASSERT_TRUE(must(db_->hold_folder_manifest("t", "s1", manifest_of("t"))).held);
  EXPECT_EQ(read("t"), manifest_of("t"));
  EXPECT_EQ(parent_of("t_c"), "<none>");
  EXPECT_EQ(history_rows("t"), 1U);  // the offer's own row, listing no file
  // Held encrypted, as the history keeps it.
  for (const auto& file : fs::directory_iterator(dir_ / "varrowick_held_manifests")) {
    EXPECT_EQ(test::read_file(file.path()).find("a.txt"), std::string::npos);
  }

  EXPECT_FALSE(must(db_->promote_held_folder_manifest("t", "s2")));  // not that conversation's
  EXPECT_TRUE(must(db_->promote_held_folder_manifest("t", "s1")));
  EXPECT_EQ(read("t"), manifest_of("t"));
  EXPECT_EQ(parent_of("t_c"), "t");
  EXPECT_EQ(db_->held_manifest_totals().count, 0U);
  EXPECT_FALSE(must(db_->promote_held_folder_manifest("t", "s1")));

  // Dropped unstored, the offer reads as it was.
  offer("u", "received");
  ASSERT_TRUE(must(db_->hold_folder_manifest("u", "s1", manifest_of("u"))).held);
  EXPECT_TRUE(db_->drop_held_folder_manifest("u", "s1"));
  EXPECT_EQ(read("u"), empty);
}

TEST_F(HeldFolderManifestsTest, TheSweepKeepsWhatWaitsStoresWhatWasAcceptedAndDropsTheRest) {
  struct Case {
    std::string task;
    std::string status;  // empty: the row is gone
    bool in_history;
  };
  const Case cases[] = {
      {"waiting", "received", false}, {"accepted", "sending", true}, {"paused", "paused_local", true},
      {"refused", "failed", false},   {"expired", "expired", false}, {"gone", "", false},
  };
  for (const Case& c : cases) {
    offer(c.task, c.status.empty() ? "received" : c.status);
    ASSERT_TRUE(must(db_->hold_folder_manifest(c.task, "s1", manifest_of(c.task))).held) << c.task;
    if (c.status.empty()) must(db_->delete_message("msg_" + c.task));
  }
  EXPECT_EQ(db_->sweep_held_folder_manifests(), std::size(cases) - 1);
  for (const Case& c : cases) {
    EXPECT_EQ(parent_of(c.task + "_c") == c.task, c.in_history) << c.task;
  }
  // Only the unanswered one is still held.
  EXPECT_EQ(db_->held_manifest_totals().count, 1U);
  EXPECT_EQ(read("waiting"), manifest_of("waiting"));
}

}  // namespace
}  // namespace varrowick
