// Storing, updating and deleting messages, with the folder bookkeeping that
// hangs on a folder offer.

#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"

namespace varrowick {
namespace {

using test::must;

class MessagesTest : public test::HistoryTest {
 protected:
  // Gives the payload as callers get it, decrypted. The tests read the payload_json column through
  // rows() when they want the stored form.
  std::string payload_of(std::string_view id) {
    auto found = must(db_->get_messages_by_ids({std::string(id)}));
    return found.empty() ? "<none>" : found.front().payload_json;
  }
  // Each entry reads child>parent, sorted by child so that the lists compare the same on each run.
  std::vector<std::string> children() {
    return rows("SELECT child_task_id || '>' || parent_task_id FROM folder_child_index ORDER BY child_task_id");
  }
  std::vector<std::string> manifest_tasks() {
    return rows("SELECT task_id || '@' || session_id FROM folder_manifests ORDER BY task_id");
  }
  std::string manifest_of(std::string_view task_id) {
    auto manifest = must(db_->get_folder_manifest(task_id));
    return manifest ? manifest->dump() : "<none>";
  }
  // The time and preview are placeholders no message would produce, so a test can tell a session
  // that was refreshed from one left alone.
  void session(std::string id, std::string peer = "peer") {
    must(db_->upsert_session(SessionRecord{std::move(id), std::move(peer), "old time", "old preview"}));
  }
  // A NULL column is spelled out, which keeps a cleared preview ("NULL | NULL") apart from a
  // missing session.
  std::string preview(std::string_view session_id) {
    auto s = must(db_->get_session(session_id));
    if (!s) return "<no session>";
    return s->last_message_at.value_or("NULL") + " | " + s->last_message_preview.value_or("NULL");
  }
};

TEST_F(MessagesTest, InsertStoresPayloadsEncryptedAndSplitsFolderOffers) {
  struct Case {
    const char* what;
    std::string type;
    std::string payload;
    std::string stored;  // as read back
    std::vector<std::string> manifests;
    std::vector<std::string> children;
  };
  // Only a payload with is_folder true and a string task id is split: its file list and empty_dirs
  // move to the manifest, and file_count takes their place. Other payloads come back unchanged.
  // file_count covers all entries, so the offer with three files stores 3 although only c1 has a
  // string task id and is indexed.
  const Case cases[] = {
      {"plain text", "text", R"({"text":"hi"})", R"({"text":"hi"})", {}, {}},
      {"not JSON", "text", "not json", "not json", {}, {}},
      {"a file, not a folder",
       "file",
       R"({"is_folder":false,"task_id":"t"})",
       R"({"is_folder":false,"task_id":"t"})",
       {},
       {}},
      {"folder without a string task id",
       "file",
       R"({"is_folder":true,"task_id":3,"files":[]})",
       R"({"is_folder":true,"task_id":3,"files":[]})",
       {},
       {}},
      {"folder offer: children without a string task id are skipped",
       "file",
       R"({"is_folder":true,"task_id":"f1","files":[{"task_id":"c1","relative_path":"a"},{"relative_path":"b"},)"
       R"({"task_id":7}],"empty_dirs":["e"]})",
       R"({"file_count":3,"is_folder":true,"task_id":"f1"})",
       {"f1@s1"},
       {"c1>f1"}},
      {"empty folder: a manifest and no children",
       "file",
       R"({"is_folder":true,"task_id":"f2","files":[]})",
       R"({"file_count":0,"is_folder":true,"task_id":"f2"})",
       {"f2@s1"},
       {}},
      {"the type is not looked at",
       "text",
       R"({"is_folder":true,"task_id":"f3","files":[{"task_id":"c3"}]})",
       R"({"file_count":1,"is_folder":true,"task_id":"f3"})",
       {"f3@s1"},
       {"c3>f3"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder tables are emptied so that each case sees only its own rows. The messages stay,
    // which is why each case needs a new id.
    run_sql("DELETE FROM folder_manifests; DELETE FROM folder_child_index;");
    const std::string id = "m" + std::to_string(++n);
    insert(message(id, "s1", c.payload, "2025-01-01T00:00:00+00:00", "incoming", c.type, "received"));
    EXPECT_EQ(payload_of(id), c.stored);
    EXPECT_EQ(manifest_tasks(), c.manifests);
    EXPECT_EQ(children(), c.children);
    // The column itself must hold the encrypted form, even for a payload that is not JSON.
    EXPECT_TRUE(rows("SELECT payload_json FROM messages WHERE id = '" + id + "'").at(0).starts_with("ENC:v1:"));
  }
  // Tables are cleared at the start of a case, so the last manifest is still there. Its offer
  // named no empty_dirs, and the manifest gets an empty list for it.
  EXPECT_EQ(manifest_of("f3"), R"({"empty_dirs":[],"files":[{"task_id":"c3"}]})");
}

TEST_F(MessagesTest, ADuplicateIdStoresNothingOfTheFolder) {
  insert(message("m1", "s1", R"({"text":"first"})"));
  auto failed =
      db_->insert_message(message("m1", "s1", R"({"is_folder":true,"task_id":"f1","files":[{"task_id":"c1"}]})"));
  ASSERT_FALSE(failed);
  // The extended SQLite code tells a taken id from other broken constraints.
  EXPECT_EQ(failed.error().as<error::Database>()->code, SQLITE_CONSTRAINT_PRIMARYKEY);
  // The manifest and child rows must stand or fall with the message row, or a refused offer would
  // leave a folder that no message refers to.
  EXPECT_TRUE(manifest_tasks().empty());
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(payload_of("m1"), R"({"text":"first"})");
}

TEST_F(MessagesTest, ASecondOfferOfTheSameFolderReplacesItsManifest) {
  insert(message("m1", "s1", R"({"is_folder":true,"task_id":"f","files":[{"task_id":"a"},{"task_id":"b"}]})"));
  // Both offers may be stored within the same second, so the first is dated back to make a renewed
  // created_at visible.
  run_sql("UPDATE folder_manifests SET created_at = '2000-01-01 00:00:00'");
  insert(message("m2", "s1", R"({"is_folder":true,"task_id":"f","files":[{"task_id":"b"},{"task_id":"c"}]})"));
  EXPECT_EQ(manifest_of("f"), R"({"empty_dirs":[],"files":[{"task_id":"b"},{"task_id":"c"}]})");
  EXPECT_NE(rows("SELECT created_at FROM folder_manifests").at(0), "2000-01-01 00:00:00");
  EXPECT_EQ(children(), (std::vector<std::string>{"a>f", "b>f", "c>f"})) << "a child only the old one named stays";
}

TEST_F(MessagesTest, UpdatesChangeOnlyWhatTheyName) {
  insert(message("m1", "s1", R"({"task_id":"t1"})", "2025-01-01T00:00:00+00:00", "outgoing", "file", "sending"));
  must(db_->update_message_status("m1", "completed"));
  must(db_->update_message_payload("m1", R"({"task_id":"t1","done":true})"));
  auto m = must(db_->get_messages_by_ids({"m1"})).at(0);
  // The payload was written after the status, so this shows that writing the payload leaves the
  // status alone.
  EXPECT_EQ(m.status, "completed");
  EXPECT_EQ(m.payload_json, R"({"task_id":"t1","done":true})");
  // Updates have to encrypt just as inserts do. The check is repeated below for the call that sets
  // both fields.
  EXPECT_TRUE(rows("SELECT payload_json FROM messages").at(0).starts_with("ENC:v1:"));

  must(db_->update_message_payload_and_status("m1", R"({"recalled":true})", "recalled"));
  m = must(db_->get_messages_by_ids({"m1"})).at(0);
  EXPECT_EQ(m.status, "recalled");
  EXPECT_EQ(m.payload_json, R"({"recalled":true})");
  EXPECT_TRUE(rows("SELECT payload_json FROM messages").at(0).starts_with("ENC:v1:"));

  // Unknown ids succeed and change nothing.
  must(db_->update_message_status("nope", "x"));
  must(db_->update_message_payload("nope", "{}"));
  must(db_->update_message_payload_and_status("nope", "{}", "x"));
  // The count is joined with an empty text because rows() hands back strings. One row means that
  // no update created a message.
  EXPECT_EQ(rows("SELECT COUNT(*) || '' FROM messages"), std::vector<std::string>{"1"});
}

TEST_F(MessagesTest, DeleteRemovesTheBookkeepingAndRefreshesThePreview) {
  session("s1");
  session("s2");
  insert(message("m_old", "s1", R"({"text":"older"})", "2025-01-01T00:00:00+00:00"));
  insert(message("m_folder", "s1", R"({"is_folder":true,"task_id":"f","files":[{"task_id":"c"}]})",
                 "2025-01-02T00:00:00+00:00"));
  insert(message("m_only", "s2", R"({"text":"alone"})"));
  // This gives the folder message a row in the pause table too, so its delete has three kinds of
  // bookkeeping to remove.
  must(db_->insert_pause_metadata("m_folder", 5, "screen_locked"));

  must(db_->delete_message("m_folder"));
  EXPECT_TRUE(manifest_tasks().empty());
  EXPECT_TRUE(children().empty());
  EXPECT_TRUE(must(db_->list_all_paused_messages()).empty()) << "the pause row goes with its message";
  // With the folder message gone, m_old is the newest in s1, and the preview takes both its time
  // and its text.
  EXPECT_EQ(preview("s1"), "2025-01-01T00:00:00+00:00 | older");

  must(db_->delete_message("m_only"));
  // No message is left in s2, so both fields are cleared instead of keeping the placeholders.
  EXPECT_EQ(preview("s2"), "NULL | NULL");

  // An unknown id leaves every session as it was.
  session("s3");
  must(db_->delete_message("nope"));
  EXPECT_EQ(preview("s1"), "2025-01-01T00:00:00+00:00 | older");
  // s3 has no messages, so a refresh would have turned this into "NULL | NULL". The placeholders
  // show that none took place.
  EXPECT_EQ(preview("s3"), "old time | old preview");
}

TEST_F(MessagesTest, DeleteCopesWithUnreadableAndRecalledMessages) {
  session("s1");
  insert(message("m1", "s1", R"({"text":"secret"})", "2025-01-01T00:00:00+00:00"));
  insert(message("m2", "s1", R"({"text":"x"})", "2025-01-02T00:00:00+00:00"));
  // m3 cannot be decrypted; deleting it only deletes the row.
  test::insert_raw_message(*must(db_->conn()), "m3", "s1", "file", "ENC:v1:AAAA", "sending",
                           "2025-01-03T00:00:00+00:00", "outgoing");
  must(db_->update_message_payload_and_status("m2", R"({"original_type":"text","recalled":true})", "recalled"));
  must(db_->delete_message("m3"));
  EXPECT_EQ(rows("SELECT id FROM messages ORDER BY id"), (std::vector<std::string>{"m1", "m2"}));
  // The newest remaining message was recalled: the preview says so rather
  // than showing its payload.
  EXPECT_EQ(preview("s1"), "2025-01-02T00:00:00+00:00 | 你撤回了一条消息");
}

TEST_F(MessagesTest, AFailedDeleteLeavesEverythingInPlace) {
  session("s1");
  insert(message("m1", "s1", R"({"is_folder":true,"task_id":"f","files":[{"task_id":"c"}]})"));
  must(db_->insert_pause_metadata("m1", 1, "system_sleep"));
  struct Case {
    const char* what;
    const char* trigger;
  };
  // The two triggers stop the delete at different steps. RAISE(ABORT) undoes only the statement it
  // fires in, so the other removals come back only if the whole delete is one transaction that is
  // rolled back.
  const Case cases[] = {
      {"the message delete fails",
       "CREATE TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
      {"the preview update fails",
       "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_sql(c.trigger);
    auto failed = db_->delete_message("m1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Database error: refused");
    EXPECT_EQ(rows("SELECT id FROM messages"), std::vector<std::string>{"m1"});
    EXPECT_EQ(manifest_tasks(), std::vector<std::string>{"f@s1"});
    EXPECT_EQ(children(), std::vector<std::string>{"c>f"});
    EXPECT_EQ(must(db_->list_all_paused_messages()).size(), 1u);
    // The next case creates a trigger of the same name. It can use the same rows, since the failed
    // delete has left them all in place.
    run_sql("DROP TRIGGER refuse");
  }
}

}  // namespace
}  // namespace varrowick
