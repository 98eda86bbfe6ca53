// The folder payload split, the JSON forms of folder intents and the one-time
// backfill that splits folder offers stored before the split existed.

#include <gtest/gtest.h>

#include "core/db/folder_split.hpp"
#include "tests/core/db/db_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::must;
using test::texts;

// Compares exact JSON text from the split and from the intent writer, then follows the same split
// through a database file that is closed and opened again. Split results come out with sorted keys
// while intents keep their declared order, so the expected strings differ in style. The backfill
// tests share one path in a temporary directory: they store whole payloads, alter the file through
// a raw connection if needed, then open it. That last open does the migration, so rows and
// triggers have to be in place before it. Results are read back by SQL and by decrypting the
// stored payloads.
TEST(FolderSplit, CutsAFolderPayload) {
  const auto split = db::split_folder_payload_and_manifest(
      R"({"is_folder":true,"task_id":"t1","files":[{"task_id":"c1","relative_path":"a.txt","size":3,"mtime_ms":5}],"empty_dirs":["e"]})");
  ASSERT_TRUE(split);
  // The count comes from the length of the files array, here 1. Both lists leave the payload, and
  // the two outputs together still hold every field of the input.
  EXPECT_EQ(split->slim_payload, R"({"file_count":1,"is_folder":true,"task_id":"t1"})");
  EXPECT_EQ(split->manifest,
            R"({"empty_dirs":["e"],"files":[{"mtime_ms":5,"relative_path":"a.txt","size":3,"task_id":"c1"}]})");
  EXPECT_EQ(split->task_id, "t1");
}

TEST(FolderSplit, EdgeCases) {
  struct Case {
    std::string_view payload;
    std::optional<std::pair<std::string_view, std::string_view>> slim_and_manifest;
  };
  // The marker has to be the JSON boolean true, the task id a string and the top level an object.
  // So 1 or "true" as a marker, 7 as an id and an object wrapped in an array give no split.
  // Neither does text that fails to parse: the result is nullopt, not an error.
  const Case cases[] = {
      {R"({"is_folder":1,"task_id":"t"})", std::nullopt},
      {R"({"is_folder":"true","task_id":"t"})", std::nullopt},
      {R"({"is_folder":false,"task_id":"t"})", std::nullopt},
      {R"({"task_id":"t","files":[]})", std::nullopt},
      {R"({"is_folder":true,"task_id":7})", std::nullopt},
      {R"({"is_folder":true})", std::nullopt},
      {R"([{"is_folder":true,"task_id":"t"}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      // No file list: empty arrays, and no count is made up.
      {R"({"is_folder":true,"task_id":"t"})",
       std::pair{R"({"is_folder":true,"task_id":"t"})", R"({"empty_dirs":[],"files":[]})"}},
      // An existing count is kept even when it is wrong; other keys pass.
      {R"({"z":1,"file_count":9,"is_folder":true,"task_id":"t","files":[{}],"a":"b"})",
       std::pair{R"({"a":"b","file_count":9,"is_folder":true,"task_id":"t","z":1})",
                 R"({"empty_dirs":[],"files":[{}]})"}},
      // A "files" that is no array is moved out as it is, without a count.
      {R"({"is_folder":true,"task_id":"t","files":"x","empty_dirs":null})",
       std::pair{R"({"is_folder":true,"task_id":"t"})", R"({"empty_dirs":null,"files":"x"})"}},
  };
  for (const auto& c : cases) {
    const auto split = db::split_folder_payload_and_manifest(c.payload);
    // This has to end the test on a mismatch, because the block below dereferences both optionals
    // after testing just one of them.
    ASSERT_EQ(split.has_value(), c.slim_and_manifest.has_value()) << c.payload;
    if (split) {
      EXPECT_EQ(split->slim_payload, c.slim_and_manifest->first) << c.payload;
      EXPECT_EQ(split->manifest, c.slim_and_manifest->second) << c.payload;
    }
  }
}

TEST(FolderIntentJson, WritesInDeclaredOrderAndReadsStrictly) {
  // Parts that are not set are left out rather than written as null, so an intent without extras
  // is an empty object.
  EXPECT_EQ(to_json(IntentMeta{}), "{}");
  const IntentMeta full{std::vector{FolderChildIntent{"c", "d/x", 1, 2}}, std::vector<std::string>{"e"}, "t.png"};
  const std::string text = to_json(full);
  EXPECT_EQ(text, R"({"folder_files":[{"task_id":"c","relative_path":"d/x","size":1,"mtime_ms":2}],)"
                  R"("folder_empty_dirs":["e"],"thumbnail_path":"t.png"})");
  EXPECT_EQ(must(intent_meta_from_json(text)), full);
  EXPECT_EQ(must(intent_meta_from_json("{}")), IntentMeta{});
  // A null thumbnail reads as not set, and an unknown key is skipped even when its value is
  // nested.
  EXPECT_EQ(must(intent_meta_from_json(R"({"thumbnail_path":null,"other":[1,{"a":2}]})")), IntentMeta{});

  // mtime_ms may be missing and then reads as 0, unlike size and task_id, whose absence is refused
  // below.
  EXPECT_EQ(must(folder_child_intent_from_json(R"({"task_id":"c","relative_path":"x","size":1})")),
            (FolderChildIntent{"c", "x", 1, 0}));
  // The size must be a whole number of at least 0, written as a JSON number: -1, 1.5 and "1" are
  // refused. A repeated key is an error, so neither of its values wins.
  for (const std::string_view bad : {
           R"({"task_id":"c","relative_path":"x"})",
           R"({"task_id":"c","relative_path":"x","size":-1})",
           R"({"task_id":"c","relative_path":"x","size":1.5})",
           R"({"task_id":"c","relative_path":"x","size":"1"})",
           R"({"task_id":"c","task_id":"d","relative_path":"x","size":1})",
           R"({"relative_path":"x","size":1})",
           R"([])",
       }) {
    EXPECT_FALSE(folder_child_intent_from_json(bad)) << bad;
  }
  // One bad child fails the whole meta: the first text lacks a size inside folder_files, and the
  // result is an error, not a list with that child skipped.
  for (const std::string_view bad : {
           R"({"folder_files":[{"task_id":"c","relative_path":"x"}]})",
           R"({"folder_empty_dirs":[1]})",
           R"({"thumbnail_path":3})",
           R"({"thumbnail_path":"a","thumbnail_path":"b"})",
           "{",
       }) {
    const auto meta = intent_meta_from_json(bad);
    ASSERT_FALSE(meta) << bad;
    EXPECT_EQ(meta.error().kind(), ErrorKind::Json);
  }
}

class FolderBackfillTest : public ::testing::Test {
 protected:
  // Each call builds a new Database on the same file, and opening is what runs the backfill.
  // Calling this just to read can therefore change stored rows.
  std::shared_ptr<Database> open() { return must(Database::open_encrypted(path_, test::kTestKey)); }

  // Stores rows as a build before the split did: whole payloads, encrypted.
  void store_unsplit(const std::vector<std::array<std::string, 3>>& rows) {
    // On this first open the file has no messages, so no done mark is written and the next open
    // still scans. The raw insert below goes around insert_message, which would split the payload
    // on its way in.
    auto database = open();
    auto conn = must(database->conn());
    for (const auto& [id, type, payload] : rows) {
      test::insert_raw_message(*conn, id, "s1", type, must(database->encrypt_payload(payload)), "completed",
                               "2025-01-01T00:00:00+00:00", "outgoing");
    }
  }

  // Opens the database itself, so it returns what a backfill leaves behind if one was still due.
  // Rows come in id order, which lets callers list their expectations as m1, m2 and so on.
  std::vector<std::string> payloads() {
    auto database = open();
    std::vector<std::string> out;
    for (const auto& stored : texts(*must(database->conn()), "SELECT payload_json FROM messages ORDER BY id"))
      out.push_back(database->decrypt_payload(stored));
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "varrowick.db";
};

TEST_F(FolderBackfillTest, SplitsStoredFolderOffersOnce) {
  // Three rows have type file, so three are scanned; m2 is no folder, which leaves m1 and m3 as
  // the two migrated. m4 has a folder payload but type text, so it keeps its file list.
  store_unsplit({
      {"m1", "file", R"({"is_folder":true,"task_id":"f1","files":[{"task_id":"c1"},{"x":1},{"task_id":2}]})"},
      {"m2", "file", R"({"file_name":"a.txt","task_id":"t2"})"},
      {"m3", "file", R"({"is_folder":true,"task_id":"f3","files":[{"task_id":"c3"}],"empty_dirs":["d"]})"},
      {"m4", "text", R"({"is_folder":true,"task_id":"f4","files":[]})"},
  });
  {
    // m3's manifest is already there: it stays, but the payload is slimmed.
    auto conn = test::raw_connection(path_);
    // The stored text is plain and belongs to s0, while the message is in s1, so an overwrite
    // would show in either column.
    test::exec(*conn, "INSERT INTO folder_manifests VALUES ('f3', 's0', 'kept', '2020-01-01 00:00:00')");
  }
  // The capture has to exist before the open, since the backfill logs while opening.
  test::LogCapture logs;
  auto database = open();
  EXPECT_TRUE(logs.contains("backfill_folder_manifest_split: scanning 3 folder message(s)"));
  EXPECT_TRUE(logs.contains("backfill_folder_manifest_split: migrated 2 folder message(s)"));
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            R"({"file_count":3,"is_folder":true,"task_id":"f1"})",
                            R"({"file_name":"a.txt","task_id":"t2"})",
                            R"({"file_count":1,"is_folder":true,"task_id":"f3"})",
                            R"({"is_folder":true,"task_id":"f4","files":[]})",
                        }));
  auto conn = must(database->conn());
  const auto manifests = texts(*conn,
                               "SELECT task_id || ' ' || session_id || ' ' || encrypted_manifest "
                               "FROM folder_manifests ORDER BY task_id");
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_TRUE(manifests[0].starts_with("f1 s1 ENC:v1:"));
  EXPECT_EQ(manifests[1], "f3 s0 kept");
  const auto stored = texts(*conn, "SELECT encrypted_manifest FROM folder_manifests WHERE task_id = 'f1'");
  EXPECT_EQ(database->decrypt_payload(stored.at(0)),
            R"({"empty_dirs":[],"files":[{"task_id":"c1"},{"x":1},{"task_id":2}]})");
  // The count for f1 is 3, yet one child is indexed: the second entry has no id and the third has
  // a number for one. c3 is missing because the manifest of f3 was already there and its children
  // were not indexed again.
  EXPECT_EQ(texts(*conn, "SELECT child_task_id || '>' || parent_task_id FROM folder_child_index"),
            std::vector<std::string>{"c1>f1"});
  EXPECT_EQ(must(database->get_setting("folder_manifest_split_done")), "1");

  // Once marked, later opens do not scan again.
  test::insert_raw_message(*conn, "m5", "s1", "file", R"({"is_folder":true,"task_id":"f5","files":[]})", "completed",
                           "2025-01-02T00:00:00+00:00", "outgoing");
  open();
  // The file list is still in place, which another scan would have cut out. m5 was stored
  // unencrypted, and decrypt_payload returns such text as it is.
  EXPECT_EQ(payloads().back(), R"({"is_folder":true,"task_id":"f5","files":[]})");
}

TEST_F(FolderBackfillTest, WithoutFileMessagesNoMarkIsWritten) {
  store_unsplit({{"m1", "text", R"({"text":"hi"})"}});
  auto database = open();
  // Without a mark a later open looks again. store_unsplit depends on this, as it opens an empty
  // database before adding its rows.
  EXPECT_EQ(must(database->get_setting("folder_manifest_split_done")), std::nullopt);
}

TEST_F(FolderBackfillTest, AFailureRollsEverythingBack) {
  const std::string folder = R"({"is_folder":true,"task_id":"f1","files":[{"task_id":"c1"}]})";
  store_unsplit({{"m1", "file", folder}});
  {
    // A raw connection is needed because opening a Database would run the backfill before the
    // trigger exists.
    auto conn = test::raw_connection(path_);
    test::exec(*conn,
               "CREATE TRIGGER refuse_child BEFORE INSERT ON folder_child_index "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  auto failed = Database::open_encrypted(path_, test::kTestKey);
  ASSERT_FALSE(failed);
  // A failed backfill fails the open itself, and the trigger's own text reaches the caller.
  EXPECT_EQ(failed.error().display(), "Database error: refused");
  {
    auto conn = test::raw_connection(path_);
    // Manifest, mark and slimmed payload have to go in together. If the mark survived alone, the
    // next open would skip m1 and leave it unsplit.
    EXPECT_TRUE(texts(*conn, "SELECT task_id FROM folder_manifests").empty());
    EXPECT_TRUE(texts(*conn, "SELECT key FROM settings").empty());
    // The free function needs just the key; opening a Database here would run into the trigger
    // again.
    EXPECT_EQ(db::decrypt_payload(test::kTestKey, texts(*conn, "SELECT payload_json FROM messages").at(0)), folder);
    test::exec(*conn, "DROP TRIGGER refuse_child");
  }
  // With the trigger gone and no mark left, the open inside payloads runs the whole migration and
  // succeeds.
  EXPECT_EQ(payloads(), std::vector<std::string>{R"({"file_count":1,"is_folder":true,"task_id":"f1"})"});
}

}  // namespace
}  // namespace varrowick
