// Send intents (stored and rebuilt from a message) and pause rows.

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"

namespace varrowick {
namespace {

using test::must;

// Stores intents with upsert_transfer_intent, reads them with find_sender_intent and compares
// whole structs, so a field lost or altered on the way shows up. The lookup goes by message id and
// has two sources: a stored intent row or, when there is none, the payload of the outgoing file
// message. A rebuilt folder may take its children from the manifest store as well. The status in
// the result follows the message, not the intent passed in. Raw SQL and raw inserts set up rows
// that the normal calls would not write. Pause rows hang on messages too, and are listed with the
// message's current status.
class IntentsTest : public test::HistoryTest {
 protected:
  // Leaves status, is_folder and meta at their defaults. A test that compares a found intent with
  // this one must first set the status it expects the lookup to give.
  static SenderIntent file_intent(std::string task_id, std::string message_id) {
    SenderIntent i;
    i.message_id = std::move(message_id);
    i.session_id = "s1";
    i.task_id = std::move(task_id);
    i.source_path = "/home/u/a.bin";
    i.file_name = "a.bin";
    i.file_size = 1234;
    i.source_mtime_ms = 1'700'000'000'123;
    i.source_size_bytes = 1234;
    return i;
  }
  std::optional<SenderIntent> find(std::string_view message_id) { return must(db_->find_sender_intent(message_id)); }
};

TEST_F(IntentsTest, StoredIntentsRoundTrip) {
  SenderIntent file = file_intent("t_file", "m_file");
  file.meta.thumbnail_path = "/thumbs/a.jpg";
  SenderIntent folder = file_intent("t_folder", "m_folder");
  folder.is_folder = true;
  folder.file_name = "photos";
  folder.meta.folder_files = std::vector<FolderChildIntent>{{"c1", "a/1.jpg", 10, 5}, {"c2", "2.jpg", 0, 0}};
  folder.meta.folder_empty_dirs = std::vector<std::string>{"empty", "a/b"};
  SenderIntent bare = file_intent("t_bare", "m_bare");
  // Zero source values have to come back as zeros, not as an error.
  bare.source_mtime_ms = 0;
  bare.source_size_bytes = 0;

  // The loop takes pointers so that the status set inside stays on the originals; file is compared
  // again after its message is deleted.
  for (SenderIntent* intent : {&file, &folder, &bare}) {
    insert(message(intent->message_id, "s1", "{}", "2025-01-01T00:00:00+00:00", "outgoing", "file", "pending_accept"));
    must(db_->upsert_transfer_intent(*intent));
    // The lookup takes the status from the message row inserted above, so it is set here after the
    // upsert, for the comparison.
    intent->status = "pending_accept";
    EXPECT_EQ(find(intent->message_id), *intent) << intent->task_id;
  }
  // Sorted by task id the rows are t_bare, t_file and t_folder. Unset parts are left out, while
  // the zeros of child c2 are written.
  EXPECT_EQ(
      rows("SELECT meta_json FROM transfer_intents ORDER BY task_id"),
      (std::vector<std::string>{
          "{}",
          R"({"thumbnail_path":"/thumbs/a.jpg"})",
          R"({"folder_files":[{"task_id":"c1","relative_path":"a/1.jpg","size":10,"mtime_ms":5},)"
          R"({"task_id":"c2","relative_path":"2.jpg","size":0,"mtime_ms":0}],"folder_empty_dirs":["empty","a/b"]})",
      }));

  // The intent outlives its message.
  must(db_->delete_message("m_file"));
  // With no message left to give a status, the lookup reports interrupted.
  file.status = "interrupted";
  EXPECT_EQ(find("m_file"), file);

  must(db_->delete_transfer_intent("t_file"));
  // Deleting an absent row succeeds, so a repeated cleanup does no harm.
  must(db_->delete_transfer_intent("t_file"));
  // With both the row and the message gone there is nothing to rebuild from.
  EXPECT_EQ(find("m_file"), std::nullopt);
}

TEST_F(IntentsTest, ASecondUpsertReplacesTheRow) {
  must(db_->upsert_transfer_intent(file_intent("t", "m")));
  // A value that is no timestamp shows whether the second upsert writes created_at anew or keeps
  // the old one.
  run_sql("UPDATE transfer_intents SET created_at = 'then'");
  SenderIntent changed = file_intent("t", "m");
  changed.source_path = "/elsewhere";
  must(db_->upsert_transfer_intent(changed));
  EXPECT_EQ(find("m")->source_path, "/elsewhere");
  const auto created = rows("SELECT created_at FROM transfer_intents");
  ASSERT_EQ(created.size(), 1u);
  // Accepts a UTC time with an explicit +00:00 offset and either no fraction or one of 3 to 9
  // digits, such as 2025-01-01T00:00:00.123+00:00.
  EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?\+00:00)")))
      << created[0];
}

TEST_F(IntentsTest, UnreadableRows) {
  must(db_->upsert_transfer_intent(file_intent("t", "m")));
  // Meta that does not parse drops the three optional parts, nothing else.
  for (const char* meta : {"not json", R"({"folder_files":[{"task_id":"c","relative_path":"p"}]})"}) {
    SCOPED_TRACE(meta);
    auto conn = must(db_->conn());
    // The text is bound as a parameter, so its quotes need no escaping. The second text is valid
    // JSON, but its child has no size, and that is enough to drop the whole meta.
    must(conn->run("UPDATE transfer_intents SET meta_json = ?1", std::string_view(meta)));
    auto intent = find("m");
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->meta, IntentMeta{});
    EXPECT_EQ(intent->source_path, "/home/u/a.bin");
  }
  // Columns that do not fit fail the call.
  for (const char* update : {"UPDATE transfer_intents SET meta_json = NULL, file_size = 1",
                             "UPDATE transfer_intents SET meta_json = '{}', file_size = -1"}) {
    // Each update leaves one bad column: first a NULL meta with a good size, then a readable meta
    // with size -1. Unreadable meta text is tolerated above; a NULL is not.
    run_sql(update);
    auto failed = db_->find_sender_intent("m");
    ASSERT_FALSE(failed) << update;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  }
  // A size SQLite cannot hold fails before anything is written.
  SenderIntent huge = file_intent("t_huge", "m_huge");
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer, which is the
  // widest SQLite stores.
  huge.file_size = std::uint64_t{1} << 63;
  ASSERT_FALSE(db_->upsert_transfer_intent(huge));
  EXPECT_TRUE(rows("SELECT task_id FROM transfer_intents WHERE task_id = 't_huge'").empty());
}

TEST_F(IntentsTest, WithoutARowTheIntentIsRebuiltFromTheOutgoingFileMessage) {
  struct Case {
    const char* what;
    std::string payload;
    const char* direction;
    const char* type;
    bool rebuilt;
  };
  // The first case has all that a rebuild needs. Those after it each break one condition: a source
  // path, a task id, direction outgoing, type file, and a payload that parses.
  const Case cases[] = {
      {"complete",
       R"({"task_id":"t","source_path":"/a","file_name":"a","file_size":9,"thumbnail_path":"/th",)"
       R"("source_mtime_ms":7,"source_size_bytes":9})",
       "outgoing", "file", true},
      {"no source path", R"({"task_id":"t","file_name":"a"})", "outgoing", "file", false},
      {"no task id", R"({"source_path":"/a","file_name":"a"})", "outgoing", "file", false},
      {"incoming", R"({"task_id":"t","source_path":"/a","file_name":"a"})", "incoming", "file", false},
      {"a text message", R"({"task_id":"t","source_path":"/a","file_name":"a"})", "outgoing", "text", false},
      {"not JSON", "task_id", "outgoing", "file", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids count up from m1, so m1 is the complete case, which is compared in full below.
    const std::string id = "m" + std::to_string(++n);
    insert(message(id, "s1", c.payload, "2025-01-01T00:00:00+00:00", c.direction, c.type, "failed"));
    EXPECT_EQ(find(id).has_value(), c.rebuilt);
  }
  SenderIntent expected;
  expected.message_id = "m1";
  expected.session_id = "s1";
  expected.task_id = "t";
  expected.source_path = "/a";
  expected.file_name = "a";
  expected.file_size = 9;
  // The status is that of the message row, as the payload carries none.
  expected.status = "failed";
  expected.meta.thumbnail_path = "/th";
  expected.source_mtime_ms = 7;
  expected.source_size_bytes = 9;
  EXPECT_EQ(find("m1"), expected);

  // Values of the wrong kind fall back to their defaults.
  insert(message("odd", "s1",
                 R"({"task_id":"t","source_path":"/a","file_name":"a","file_size":-4,"is_folder":"yes",)"
                 R"("source_mtime_ms":1.5,"thumbnail_path":3})"));
  // The rebuild still happens because the task id, source path and file name are good strings. The
  // other values fall back one by one without rounding: 1.5 gives 0, not 1 or 2.
  const auto odd = find("odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->file_size, 0u);
  EXPECT_FALSE(odd->is_folder);
  EXPECT_EQ(odd->source_mtime_ms, 0u);
  EXPECT_EQ(odd->meta, IntentMeta{});
  EXPECT_EQ(find("missing"), std::nullopt);
}

TEST_F(IntentsTest, AFolderRebuildTakesItsChildrenFromWhereTheyAre) {
  // Four entries cover the child rules. path wins over relative_path, so c1 becomes p/1; c2 has no
  // path and takes r/2, with size and time 0. The third has no task id and c4 has neither path, so
  // both are dropped and two children remain.
  const std::string files = R"([{"task_id":"c1","path":"p/1","relative_path":"r/1","size":3,"mtime_ms":4},)"
                            R"({"task_id":"c2","relative_path":"r/2"},{"path":"no id"},{"task_id":"c4"}])";
  const std::vector<FolderChildIntent> children{{"c1", "p/1", 3, 4}, {"c2", "r/2", 0, 0}};
  // Returns an object that is still open: the caller appends further keys and the closing brace.
  const auto head = [](std::string task_id) {
    return R"({"task_id":")" + task_id + R"(","source_path":"/d","file_name":"d","is_folder":true,)";
  };

  // Stored through insert_message: the lists move to the manifest.
  insert(message("split", "s1", head("f") + R"("files":)" + files + R"(,"empty_dirs":["e",1]})"));
  // The children have to come from the manifest stored for task f in session s1. The 1 among the
  // empty directories is dropped, since it is not a string.
  auto split = find("split");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->meta.folder_files, children);
  EXPECT_EQ(split->meta.folder_empty_dirs, std::vector<std::string>{"e"});

  // A row from before the split still lists them itself.
  test::insert_raw_message(*must(db_->conn()), "inline", "s1", "file", head("g") + R"("files":)" + files + "}",
                           "failed", "2025-01-01T00:00:00+00:00", "outgoing");
  auto inline_lists = find("inline");
  ASSERT_TRUE(inline_lists);
  EXPECT_EQ(inline_lists->meta.folder_files, children);
  // A payload without empty_dirs gives an unset list, not an empty one.
  EXPECT_EQ(inline_lists->meta.folder_empty_dirs, std::nullopt);

  // The manifest of another conversation is not this folder's.
  test::insert_raw_message(*must(db_->conn()), "foreign", "s2", "file", head("f") + R"("file_count":2})", "failed",
                           "2025-01-01T00:00:00+00:00", "outgoing");
  // The manifest of f is owned by s1, and this message is in s2. The rebuild still succeeds as a
  // folder but without children, so one conversation's file list does not end up in another's
  // send.
  auto foreign = find("foreign");
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->is_folder);
  EXPECT_EQ(foreign->meta.folder_files, std::nullopt);
}

TEST_F(IntentsTest, PauseRowsBelongToStoredMessages) {
  insert(message("m1", "s1", "{}", "t", "outgoing", "file", "paused_local"));
  insert(message("m2", "s2", "{}", "t", "incoming", "file", "paused_peer"));
  // A foreign key ties pause rows to messages, so an unknown id is refused, and SQLite's extended
  // code reaches the caller.
  auto orphan = db_->insert_pause_metadata("ghost", 1, "screen_locked");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().as<error::Database>()->code, SQLITE_CONSTRAINT_FOREIGNKEY);

  must(db_->insert_pause_metadata("m1", 100, "screen_locked"));
  // A second pause row for m1 replaces the first: -5 and the new reason come back, although 100
  // was larger. The negative value is stored as given.
  must(db_->insert_pause_metadata("m1", -5, "network_unstable"));
  must(db_->insert_pause_metadata("m2", 200, "system_sleep"));
  // The status changes after the pause row was written, and the listing shows the new status
  // beside the old reason. It is read from the message, not kept from the time of the pause.
  must(db_->update_message_status("m2", "paused_network_unstable"));
  auto paused = must(db_->list_all_paused_messages());
  // The comparison must not depend on the order of the listing, so the rows are sorted by id
  // first.
  std::sort(paused.begin(), paused.end(), [](const auto& a, const auto& b) { return a.message_id < b.message_id; });
  EXPECT_EQ(paused, (std::vector<PausedMessageRow>{{"m1", "s1", -5, "network_unstable", "paused_local"},
                                                   {"m2", "s2", 200, "system_sleep", "paused_network_unstable"}}));

  must(db_->delete_pause_metadata("m1"));
  must(db_->delete_pause_metadata("m1"));
  // Deleting the row of m1, even twice, leaves that of m2 in place.
  EXPECT_EQ(must(db_->list_all_paused_messages()).size(), 1u);
}

}  // namespace
}  // namespace varrowick
