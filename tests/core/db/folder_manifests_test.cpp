// Folder manifests, the child index, and the rule that one conversation's
// folder cannot be taken over by a task id another peer chose.

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"

namespace varrowick {
namespace {

using test::must;

class FolderManifestsTest : public test::HistoryTest {
 protected:
  FolderManifestStore store(std::string_view task_id, std::string_view session_id, std::string_view manifest) {
    return must(db_->store_folder_manifest(task_id, session_id, manifest));
  }
  std::string manifest_of(std::string_view task_id) {
    auto manifest = must(db_->get_folder_manifest(task_id));
    return manifest ? manifest->dump() : "<none>";
  }
  std::string parent_of(std::string_view child) { return must(db_->find_folder_parent(child)).value_or("<none>"); }
  std::string session_of(std::string_view task_id) {
    return must(db_->find_folder_session_id(task_id)).value_or("<none>");
  }
};

TEST_F(FolderManifestsTest, StoreReplacesTheManifestOfItsOwnSession) {
  EXPECT_EQ(store("f", "s1", R"({"files":[{"task_id":"a"},{"task_id":"b"}],"empty_dirs":[]})"),
            FolderManifestStore::Stored);
  EXPECT_TRUE(rows("SELECT encrypted_manifest FROM folder_manifests").at(0).starts_with("ENC:v1:"));
  run_sql("UPDATE folder_manifests SET created_at = '2000-01-01 00:00:00'");
  EXPECT_EQ(store("f", "s1", R"({"files":[{"task_id":"b"},{"task_id":"c"},{"no":"id"}],"empty_dirs":["d"]})"),
            FolderManifestStore::Stored);
  EXPECT_EQ(manifest_of("f"), R"({"empty_dirs":["d"],"files":[{"task_id":"b"},{"task_id":"c"},{"no":"id"}]})");
  EXPECT_NE(rows("SELECT created_at FROM folder_manifests").at(0), "2000-01-01 00:00:00");
  EXPECT_EQ(session_of("f"), "s1");
  for (const char* child : {"a", "b", "c"}) EXPECT_EQ(parent_of(child), "f") << child;

  // A child moves to the folder of the same conversation stored last.
  store("g", "s1", R"({"files":[{"task_id":"b"}]})");
  EXPECT_EQ(parent_of("b"), "g");
}

TEST_F(FolderManifestsTest, ReadsOfMissingOddAndDamagedManifests) {
  store("not_json", "s1", "{nope");
  store("null", "s1", "null");
  store("no_files", "s1", R"({"files":{"task_id":"x"}})");
  run_sql("INSERT INTO folder_manifests VALUES ('damaged', 's1', 'ENC:v1:AAAA', '2020-01-01 00:00:00')");
  struct Case {
    const char* task_id;
    std::string manifest;
  };
  const Case cases[] = {
      {"absent", "<none>"},
      {"not_json", "<none>"},
      {"null", "<none>"},
      {"no_files", R"({"files":{"task_id":"x"}})"},
      {"damaged", R"({"__corrupted__":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest_of(c.task_id), c.manifest) << c.task_id;
  EXPECT_EQ(session_of("not_json"), "s1") << "a text that is not JSON is still stored";
  EXPECT_TRUE(rows("SELECT child_task_id FROM folder_child_index").empty());
  EXPECT_EQ(parent_of("not_a_child"), "<none>");
  EXPECT_EQ(session_of("absent"), "<none>");
}

TEST_F(FolderManifestsTest, AnotherSessionCannotTakeOverAFolder) {
  // The folder of conversation s1, offered by its peer.
  insert(message("m1", "s1", R"({"is_folder":true,"task_id":"f","files":[{"task_id":"c1","relative_path":"a.txt"}]})",
                 "2025-01-01T00:00:00+00:00", "incoming", "file", "received"));
  const std::string original = manifest_of("f");

  // Another peer, in s2, sends a manifest and an offer with the same task id.
  EXPECT_EQ(store("f", "s2", R"({"files":[{"task_id":"evil","path":"../x"}],"empty_dirs":[]})"),
            FolderManifestStore::OwnedByOtherSession);
  const std::string offer = R"({"files":[{"relative_path":"b.txt","task_id":"c2"}],"is_folder":true,"task_id":"f"})";
  insert(message("m2", "s2", offer, "2025-01-02T00:00:00+00:00", "incoming", "file", "received"));

  EXPECT_EQ(manifest_of("f"), original);
  EXPECT_EQ(session_of("f"), "s1");
  EXPECT_EQ(parent_of("evil"), "<none>");
  EXPECT_EQ(parent_of("c2"), "<none>");
  // The refused offer keeps its file list rather than losing it.
  EXPECT_EQ(must(db_->get_messages_by_ids({"m2"})).at(0).payload_json, offer);

  // Nor can a folder of its own re-point the first folder's children.
  EXPECT_EQ(store("g", "s2", R"({"files":[{"task_id":"c1"},{"task_id":"g1"}]})"), FolderManifestStore::Stored);
  EXPECT_EQ(parent_of("c1"), "f");
  EXPECT_EQ(parent_of("g1"), "g");

  // Deleting the refused offer leaves the first conversation's folder alone.
  must(db_->delete_message("m2"));
  EXPECT_EQ(manifest_of("f"), original);
  EXPECT_EQ(parent_of("c1"), "f");
}

TEST_F(FolderManifestsTest, AFailedStoreKeepsTheEarlierManifest) {
  store("f", "s1", R"({"files":[{"task_id":"a"}]})");
  run_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON folder_child_index "
      "WHEN NEW.child_task_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = db_->store_folder_manifest("f", "s1", R"({"files":[{"task_id":"b"},{"task_id":"bad"}]})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(manifest_of("f"), R"({"files":[{"task_id":"a"}]})");
  EXPECT_EQ(parent_of("b"), "<none>");
}

TEST_F(FolderManifestsTest, AFolderRootIsRecordedForItsOwnSessionOnly) {
  EXPECT_FALSE(must(db_->find_folder_root("f", "s1")));
  must(db_->record_folder_root("f", "s1", FolderRootRecord{"/in/tree", 7, 11}));
  EXPECT_EQ(must(db_->find_folder_root("f", "s1")), (FolderRootRecord{"/in/tree", 7, 11}));
  // Another conversation neither reads nor moves the root.
  EXPECT_FALSE(must(db_->find_folder_root("f", "s2")));
  must(db_->record_folder_root("f", "s2", FolderRootRecord{"/etc", 1, 2}));
  EXPECT_EQ(must(db_->find_folder_root("f", "s1")), (FolderRootRecord{"/in/tree", 7, 11}));
  // The same conversation replaces it.
  must(db_->record_folder_root("f", "s1", FolderRootRecord{"/in/tree (1)", 7, 12}));
  EXPECT_EQ(must(db_->find_folder_root("f", "s1")), (FolderRootRecord{"/in/tree (1)", 7, 12}));
}

}  // namespace
}  // namespace varrowick
