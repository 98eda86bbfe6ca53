// Reading messages back: pages, look-ups by id and by task, search, and the
// sweeps of unfinished file transfers.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/core/db/db_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::must;

// "2025-01-01T00:00:00+00:00" plus `n` seconds, for n below 3600.
std::string at(int n) { return fmt::format("2025-01-01T00:{:02}:{:02}+00:00", n / 60, n % 60); }

// Adds short builders to the inherited db_, insert and rows, so a test spells out only the
// sessions, numbers and states it is about. Messages need no session row: the tests that never
// call session() still insert into "s1", and only the look-ups that go by peer need the row.
class MessageQueriesTest : public test::HistoryTest {
 protected:
  void session(std::string id, std::string peer) {
    must(db_->upsert_session(SessionRecord{std::move(id), std::move(peer), std::nullopt, std::nullopt}));
  }
  // Message n of a conversation: id "<prefix>n", created at(n).
  void numbered(std::string_view prefix, std::string_view session_id, int n) {
    // The doubled braces are fmt escapes, so n = 3 stores {"text":"3"} at 00:00:03. at() pads its
    // fields to a fixed width, which makes text order and time order the same.
    insert(message(fmt::format("{}{}", prefix, n), std::string(session_id), fmt::format(R"({{"text":"{}"}})", n), at(n),
                   "incoming", "text", "received"));
  }
  std::string status_of(std::string_view id) {
    // at(0) throws for an unknown id, so a misspelt id fails the test instead of passing as some
    // empty status. The id goes straight into the SQL text and must not hold a single quote.
    return rows(fmt::format("SELECT status FROM messages WHERE id = '{}'", id)).at(0);
  }
};

// Both ends are included and the order is ascending, as a page is expected: ("m", 71, 120) gives
// the 50 ids m71 to m120.
std::vector<std::string> numbered_ids(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(fmt::format("{}{}", prefix, n));
  return out;
}

TEST_F(MessageQueriesTest, PagesCountFromTheNewestAndComeOldestFirst) {
  // With pages of 50, 120 messages make two full pages and a rest of 20, so the last page is a
  // short one.
  for (int n = 1; n <= 120; ++n) numbered("m", "s1", n);
  // Newer than everything in s1, this message would turn up at offset 0 and shift each page by one
  // if the session filter were lost.
  numbered("other", "s2", 200);
  struct Case {
    std::uint32_t offset;
    std::vector<std::string> expected;
  };
  // The offset skips messages from the newest end, and what is left is cut to 50 and turned oldest
  // first. Offset 50 skips m120 to m71 and yields m21 to m70; offset 100 leaves m1 to m20. An
  // offset past the end is an empty page, not an error.
  const Case cases[] = {
      {0, numbered_ids("m", 71, 120)},
      {50, numbered_ids("m", 21, 70)},
      {100, numbered_ids("m", 1, 20)},
      {150, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(must(db_->list_messages("s1", 50, c.offset))), c.expected) << c.offset;
  // A page of one at offset 0 has to be the newest message, m120, even though pages read oldest
  // first.
  const auto page = must(db_->list_messages("s1", 1, 0));
  EXPECT_EQ(page.at(0).payload_json, R"({"text":"120"})") << "payloads come back decrypted";
  EXPECT_EQ(page.at(0).direction, "incoming");
}

TEST_F(MessageQueriesTest, DevicePagesSpanItsConversationsAndExplainAnEmptyPage) {
  session("s1", "peer");
  session("s2", "peer");
  session("s3", "someone else");
  numbered("a", "s1", 1);
  numbered("b", "s2", 2);
  numbered("a", "s1", 3);
  numbered("c", "s3", 4);
  // The session "gone" has no row, so this message belongs to no peer. It must stay out of each
  // device page, yet the dump below counts it.
  numbered("orphan", "gone", 5);
  // Both conversations of "peer" are merged by time, not listed one after the other: b2 falls
  // between a1 and a3.
  EXPECT_EQ(ids(must(db_->list_messages_by_device("peer", 10, 0))), (std::vector<std::string>{"a1", "b2", "a3"}));
  // The limit keeps the newest two of the three, and only then are they put oldest first, so a1 is
  // the one dropped.
  EXPECT_EQ(ids(must(db_->list_messages_by_device("peer", 2, 0))), (std::vector<std::string>{"b2", "a3"}));

  // Capturing starts after the filled pages, so the lines looked at come from the two empty ones.
  // "peer" has three messages, so offset 3 is the first that yields nothing.
  test::LogCapture logs;
  EXPECT_TRUE(must(db_->list_messages_by_device("peer", 10, 3)).empty());
  EXPECT_TRUE(must(db_->list_messages_by_device("nobody", 10, 0)).empty());
  std::vector<std::string> dumps;
  for (const auto& line : logs.lines()) {
    // Level and tag are both checked, so unrelated log lines do not disturb the count of dumps.
    if (line.level == spdlog::level::warn && line.text.find("EMPTY_CHAT_DIAG") != std::string::npos)
      dumps.push_back(line.text);
  }
  ASSERT_EQ(dumps.size(), 2u) << "one dump per empty page";
  // This is the dump for "nobody". The five messages include the orphan, the three sessions are s1
  // to s3, and no session has this peer. "peer" owns two sessions but is listed once.
  EXPECT_EQ(dumps[1],
            "list_messages_by_device returned empty — DB state dump diag_tag=EMPTY_CHAT_DIAG "
            "queried_peer_device_id=nobody total_messages=5 total_sessions=3 session_exists_for_peer=0 "
            "orphan_messages_no_session=1 known_peer_device_ids=[\"peer\", \"someone else\"]");
}

TEST_F(MessageQueriesTest, MessagesByIdsFollowTheGivenOrder) {
  for (const char* id : {"a", "b", "c"}) insert(message(id, "s1", "{}"));
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> expected;
  };
  // The result follows the first mention of each id: the second "c" is dropped, and the unknown
  // "x" is left out without an error. An empty request gives an empty result.
  const Case cases[] = {
      {{}, {}},
      {{"c", "a", "c", "x"}, {"c", "a"}},
      {{"x"}, {}},
      {{"b", "a", "c"}, {"b", "a", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(must(db_->get_messages_by_ids(c.given))), c.expected);
}

TEST_F(MessageQueriesTest, SearchIgnoresCaseAcrossTheWholePayload) {
  insert(message("m1", "s1", R"({"text":"Grüße aus MÜNCHEN"})", at(1), "incoming", "text"));
  insert(message("m2", "s1", R"({"file_name":"ÉTÉ Ωmega.txt","task_id":"task_1"})", at(2)));
  insert(message("m3", "s2", R"({"file_name":"report.pdf","task_id":"task_10"})", at(3)));
  // Written past the encrypting insert, this payload cannot be decrypted. The row still takes part
  // in the search, where the text __CORRUPTED__ finds it in place of a payload.
  test::insert_raw_message(*must(db_->conn()), "m4", "s2", "text", "ENC:v1:AAAA", "received", at(4), "incoming");
  struct Case {
    std::string query;
    std::uint32_t limit;
    std::vector<std::string> expected;
  };
  // Results run newest first, and JSON keys are searched as well as values. Folding changes case
  // only: "gRÜßE" matches "Grüße", but ß is not taken for "ss" and "ete" does not match "ÉTÉ". A
  // match may be part of a word, so "task_1" also finds task_10. A limit of 0 acts as 1.
  const Case cases[] = {
      {"", 100, {"m4", "m3", "m2", "m1"}},
      {"", 2, {"m4", "m3"}},
      {"FILE_NAME", 100, {"m3", "m2"}},
      {"MÜNCHEN", 100, {"m1"}},
      {"grüsse", 100, {}},
      {"GRÜSSE", 100, {}},
      {"gRÜßE", 100, {"m1"}},
      {"été ω", 100, {"m2"}},
      {"ÉTÉ ΩMEGA", 100, {"m2"}},
      {"ete", 100, {}},
      {"task_1", 100, {"m3", "m2"}},
      {"__CORRUPTED__", 100, {"m4"}},
      {"report", 0, {"m3"}},
      {"", 0, {"m4"}},
      {"absent", 100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(must(db_->search_messages(c.query, c.limit))), c.expected) << c.query << " / " << c.limit;
  }
  // The query is in lower case and the stored word in capitals, so the folded form may serve for
  // comparing but must not leak into the result.
  EXPECT_EQ(must(db_->search_messages("münchen", 1)).at(0).payload_json, R"({"text":"Grüße aus MÜNCHEN"})")
      << "the payload comes back in its own case";
}

TEST_F(MessageQueriesTest, SearchStopsAtTheLimitOfMatches) {
  // The word "text" is a key in each payload, so all 150 messages match and only the limit cuts
  // the result.
  for (int n = 1; n <= 150; ++n) numbered("m", "s1", n);
  const auto found = must(db_->search_messages("text", 100));
  EXPECT_EQ(found.size(), 100u);
  // The cut drops the oldest matches: m150 down to m51 is exactly 100.
  EXPECT_EQ(found.front().id, "m150");
  EXPECT_EQ(found.back().id, "m51");
}

TEST_F(MessageQueriesTest, FindIncomingFileLooksAtTheNewestHundredOnly) {
  const auto file = [&](std::string id, std::string session, std::string task, int n, std::string direction) {
    insert(message(std::move(id), std::move(session), fmt::format(R"({{"task_id":"{}"}})", task), at(n),
                   std::move(direction), "file", "received"));
  };
  file("old", "s1", "wanted", 1, "incoming");
  // f2 to f101 are exactly 100 newer incoming files in s1, which makes "old" the 101st and puts it
  // just outside the window.
  for (int n = 2; n <= 101; ++n) file(fmt::format("f{}", n), "s1", fmt::format("t{}", n), n, "incoming");
  file("mine", "s1", "outgoing_task", 200, "outgoing");
  file("elsewhere", "s2", "t50", 201, "incoming");
  // Newer than f60 and naming the same task, this text message would be returned first if the
  // look-up did not ask for the type "file".
  insert(message("text", "s1", R"({"task_id":"t60"})", at(300), "incoming", "text", "received"));
  // The newest incoming file of s1 has a payload that is not JSON. The look-up has to step over it
  // and go on to f60 rather than fail.
  test::insert_raw_message(*must(db_->conn()), "bad", "s1", "file", "not json", "received", at(301), "incoming");

  struct Case {
    const char* session;
    const char* task;
    std::string expected;
  };
  const Case cases[] = {
      {"s1", "t60", "f60"},
      {"s1", "t1", "<none>"},      // exact, not a prefix
      {"s1", "wanted", "<none>"},  // older than the newest hundred
      {"s1", "outgoing_task", "<none>"},
      {"s2", "t60", "<none>"},
      {"s2", "t50", "elsewhere"},
  };
  for (const Case& c : cases) {
    auto found = must(db_->find_incoming_file_by_task_id(c.session, c.task));
    EXPECT_EQ(found ? found->id : "<none>", c.expected) << c.session << " " << c.task;
  }
}

TEST_F(MessageQueriesTest, ExactTaskLookUpIsIndexedAndScoped) {
  insert(message("a", "s1", R"({"task_id":"task_1","file_name":"a"})", at(1)));
  insert(message("b", "s2", R"({"task_id":"task_1","file_name":"b"})", at(2), "incoming", "file", "received"));
  insert(message("c", "s1", R"({"task_id":"task_10"})", at(3)));
  insert(message("d", "s1", R"({"text":"mentions task_1 in passing"})", at(4), "outgoing", "text"));
  // A task id that is a number is not indexed, so looking for "5" finds nothing.
  insert(message("e", "s1", R"({"task_id":5})", at(5)));
  insert(message("f", "s1", R"({"is_folder":true,"task_id":"folder_1","files":[{"task_id":"child_1"}]})", at(6)));

  struct Case {
    const char* task;
    std::optional<std::string_view> session;
    std::uint32_t limit;
    std::vector<std::string> expected;
  };
  // Matches come newest first and the limit keeps the newest, so limit 1 gives b and not a. The
  // comparison is exact and minds case: neither task_10 nor the text that mentions task_1 answers
  // to "task_1". Without a session the look-up covers all of them.
  const Case cases[] = {
      {"task_1", std::nullopt, 10, {"b", "a"}},
      {"task_1", "s1", 10, {"a"}},
      {"task_1", "s2", 10, {"b"}},
      {"task_1", std::nullopt, 1, {"b"}},
      {"task_10", std::nullopt, 10, {"c"}},
      {"TASK_1", std::nullopt, 10, {}},
      {"5", std::nullopt, 10, {}},
      {"folder_1", "s1", 10, {"f"}},
      {"child_1", std::nullopt, 10, {}},  // a child maps through find_folder_parent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(must(db_->find_messages_by_task_id(c.task, c.session, c.limit))), c.expected)
        << c.task << " in " << c.session.value_or("any");
  }
  // Inserting f also recorded its child, so the parent can be found although the child has no
  // message of its own.
  EXPECT_EQ(must(db_->find_folder_parent("child_1")), "folder_1");

  // The column follows payload updates.
  must(db_->update_message_payload("c", R"({"task_id":"task_11"})"));
  // The new payload has no task id, so the column must be emptied too. Otherwise "task_1" would
  // still find a beside b.
  must(db_->update_message_payload_and_status("a", R"({"original_type":"file","recalled":true})", "recalled"));
  EXPECT_EQ(ids(must(db_->find_messages_by_task_id("task_11", std::nullopt, 10))), std::vector<std::string>{"c"});
  EXPECT_TRUE(must(db_->find_messages_by_task_id("task_10", std::nullopt, 10)).empty());
  EXPECT_EQ(ids(must(db_->find_messages_by_task_id("task_1", std::nullopt, 10))), std::vector<std::string>{"b"});

  // Column 3 of SQLite's query plan holds the description of a step. A separate sort would add a
  // row of its own, so a single row shows that the index delivers created_at order as well as the
  // match.
  const auto plan =
      must(must(db_->conn())
               ->query_all("EXPLAIN QUERY PLAN SELECT id FROM messages WHERE task_id = 'x' AND session_id = 'y' "
                           "ORDER BY created_at DESC",
                           [](db::Row& row) { return row.text(3); }));
  ASSERT_EQ(plan.size(), 1u) << "one index search, no sort step";
  EXPECT_NE(plan.at(0).find("USING INDEX idx_messages_task"), std::string::npos) << plan.at(0);
}

TEST(MessageTaskIdBackfill, RowsFromBeforeTheColumnAreIndexedOnce) {
  test::TempDir dir;
  const auto path = dir / "varrowick.db";
  {
    // A file of the previous schema version holding encrypted payloads.
    auto database = must(Database::open_encrypted(path, test::kTestKey));
    auto conn = must(database->conn());
    // Opening has created the current schema, which is now taken back. The index goes first
    // because SQLite refuses to drop a column that an index uses. The lower user_version makes the
    // next open upgrade the file.
    test::exec(*conn,
               "DROP INDEX idx_messages_task; ALTER TABLE messages DROP COLUMN task_id; PRAGMA user_version = 18;");
    const std::pair<const char*, const char*> stored[] = {
        {"m1", R"({"task_id":"t1"})"},
        {"m2", R"({"text":"no task"})"},
        {"m3", R"({"is_folder":true,"task_id":"f3","file_count":0})"},
    };
    // The raw insert stores the payload as given, so it is encrypted here first. The upgrade then
    // has to decrypt each one to find its task id.
    for (const auto& [id, payload] : stored) {
      test::insert_raw_message(*conn, id, "s1", "file", must(database->encrypt_payload(payload)), "completed", at(1),
                               "outgoing");
    }
    test::insert_raw_message(*conn, "m4", "s1", "file", "ENC:v1:AAAA", "completed", at(2), "outgoing");
  }
  // A separate connection reads the column as it is stored in the file. IFNULL is needed because
  // joining a NULL with || would make the whole text NULL.
  const auto task_ids = [&] {
    return test::texts(*test::raw_connection(path),
                       "SELECT id || '=' || IFNULL(task_id, '<null>') FROM messages ORDER BY id");
  };
  // The block above has closed its connection and database, so this open meets the older file and
  // fills the column before it returns.
  auto database = must(Database::open_encrypted(path, test::kTestKey));
  // A payload without a task id and one that cannot be read stay without.
  EXPECT_EQ(task_ids(), (std::vector<std::string>{"m1=t1", "m2=<null>", "m3=f3", "m4=<null>"}));
  EXPECT_EQ(must(database->find_messages_by_task_id("t1", "s1", 10)).size(), 1u);
  EXPECT_EQ(must(database->find_messages_by_task_id("f3", std::nullopt, 10)).size(), 1u);
  // The marker for pending work must be gone once the rows are filled, or a later open would take
  // the scan as unfinished.
  EXPECT_EQ(must(database->get_setting("message_task_id_backfill_pending")), std::nullopt);

  // Once done, a later open does not scan again: a row left without its
  // task id stays so.
  test::exec(*test::raw_connection(path), "UPDATE messages SET task_id = NULL WHERE id = 'm1'");
  // Only the act of opening matters here, so the new handle is dropped at once.
  must(Database::open_encrypted(path, test::kTestKey));
  EXPECT_EQ(task_ids().front(), "m1=<null>");
}

TEST_F(MessageQueriesTest, ActiveMessagesOfAPeer) {
  session("s1", "peer");
  session("s2", "other");
  const std::pair<const char*, const char*> stored[] = {
      {"sending", "sending"}, {"accepted", "accepted"},   {"pending", "pending_accept"},
      {"done", "completed"},  {"paused", "paused_local"},
  };
  // These are text messages, so being active depends on the status and not on a file transfer.
  // Completed and locally paused ones are left out.
  for (const auto& [id, status] : stored) insert(message(id, "s1", "{}", at(1), "incoming", "text", status));
  insert(message("elsewhere", "s2", "{}", at(1), "outgoing", "file", "sending"));
  auto active = must(db_->list_active_message_ids_for_peer("peer"));
  // The look-up promises no order, so the pairs are sorted before they are compared.
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::pair<std::string, std::string>>{
                        {"accepted", "s1"}, {"pending", "s1"}, {"sending", "s1"}}));
}

TEST_F(MessageQueriesTest, SweepsCloseUnfinishedFileTransfers) {
  // One row gives the starting state of a message and its status after each of the two sweeps,
  // both run on a freshly filled table.
  struct Row {
    const char* id;
    const char* session;
    const char* type;
    const char* direction;
    const char* status;
    // After mark_stale_sending_as_interrupted, after expire_pending_files("s1").
    const char* after_start_up;
    const char* after_expiring_s1;
  };
  const Row table[] = {
      {"out_sending", "s1", "file", "outgoing", "sending", "interrupted", "sending"},
      {"in_sending", "s1", "file", "incoming", "sending", "interrupted", "sending"},
      // Moving when the program stopped: nothing in this run carries it on.
      {"out_transferring", "s1", "file", "outgoing", "transferring", "interrupted", "transferring"},
      {"in_transferring", "s1", "file", "incoming", "transferring", "interrupted", "transferring"},
      {"out_pending", "s1", "file", "outgoing", "pending_accept", "interrupted", "interrupted"},
      {"in_pending", "s1", "file", "incoming", "pending_accept", "expired", "expired"},
      {"in_received", "s1", "file", "incoming", "received", "expired", "expired"},
      {"out_received", "s1", "file", "outgoing", "received", "received", "received"},
      {"text_sending", "s1", "text", "outgoing", "sending", "sending", "sending"},
      {"text_received", "s1", "text", "incoming", "received", "received", "received"},
      {"done", "s1", "file", "incoming", "completed", "completed", "completed"},
      {"other_pending", "s2", "file", "outgoing", "pending_accept", "interrupted", "pending_accept"},
      {"other_received", "s2", "file", "incoming", "received", "expired", "received"},
      // Accepted automatically, its transfer not begun yet: broken off, not
      // left unanswered.
      {"in_received_accepted", "s1", "file", "incoming", "received", "interrupted", "interrupted"},
      {"in_received_unaccepted", "s1", "file", "incoming", "received", "expired", "expired"},
  };
  // Only the receiver_accepted flag tells the last two rows apart. True turns a received offer
  // into "interrupted"; false, or no flag at all, into "expired".
  const auto payload_of = [](const Row& r) -> std::string {
    if (std::string_view(r.id) == "in_received_accepted") return R"({"receiver_accepted":true})";
    if (std::string_view(r.id) == "in_received_unaccepted") return R"({"receiver_accepted":false})";
    return "{}";
  };
  // A sweep changes the statuses it finds, so the rows are rebuilt before the next one is
  // measured.
  const auto fill = [&] {
    run_sql("DELETE FROM messages");
    for (const Row& r : table) insert(message(r.id, r.session, payload_of(r), at(1), r.direction, r.type, r.status));
  };

  fill();
  // Of the 15 rows 11 change. out_received, the two text messages and the completed file stay as
  // they are.
  EXPECT_EQ(must(db_->mark_stale_sending_as_interrupted()), 11u);
  for (const Row& r : table) EXPECT_EQ(status_of(r.id), r.after_start_up) << "start-up sweep: " << r.id;

  fill();
  // The five are the two pending offers and the three incoming received ones of s1. Files already
  // moving are not offers and keep their status.
  EXPECT_EQ(must(db_->expire_pending_files("s1")), 5u);
  for (const Row& r : table) EXPECT_EQ(status_of(r.id), r.after_expiring_s1) << "s1 sweep: " << r.id;
  // There is no refill before this call. The five offers of s1 are closed already and are not
  // counted again, so only the two of s2 remain.
  EXPECT_EQ(must(db_->expire_pending_files(std::nullopt)), 2u) << "the other session's offers are left for later";
  EXPECT_EQ(status_of("other_pending"), "interrupted");
  EXPECT_EQ(status_of("other_received"), "expired");
  EXPECT_EQ(status_of("out_sending"), "sending") << "expiring offers leaves running transfers alone";
}

// Tasks still in flight in this run keep their rows; rows of other tasks and
// rows without a task id are swept as before.
TEST_F(MessageQueriesTest, SweepsLeaveKeptTasksAlone) {
  const std::vector<std::string> keep = {"task_live", "task_also_live"};
  const auto fill = [&] {
    run_sql("DELETE FROM messages");
    insert(message("live_sending", "s1", R"({"task_id":"task_live"})", at(1), "outgoing", "file", "sending"));
    insert(message("live_offer", "s1", R"({"task_id":"task_also_live"})", at(2), "incoming", "file", "received"));
    insert(message("old_sending", "s1", R"({"task_id":"task_old"})", at(3), "outgoing", "file", "sending"));
    insert(message("old_offer", "s1", R"({"task_id":"task_old2"})", at(4), "outgoing", "file", "pending_accept"));
    insert(message("no_task", "s1", "{}", at(5), "incoming", "file", "pending_accept"));
  };
  fill();
  // The two kept tasks are passed over, which leaves old_sending, old_offer and no_task. The last
  // has no task id and must count as not kept; a plain NOT IN in SQL would skip it, since
  // comparing NULL is never true.
  EXPECT_EQ(must(db_->mark_stale_sending_as_interrupted(keep)), 3u);
  EXPECT_EQ(status_of("live_sending"), "sending");
  EXPECT_EQ(status_of("live_offer"), "received");
  EXPECT_EQ(status_of("old_sending"), "interrupted");
  EXPECT_EQ(status_of("old_offer"), "interrupted");
  EXPECT_EQ(status_of("no_task"), "expired");

  // All rows are in s1, so both forms of the call must give the same result: the kept list has to
  // work with a session filter and without one.
  for (const std::optional<std::string_view> session :
       {std::optional<std::string_view>("s1"), std::optional<std::string_view>()}) {
    fill();
    // Only old_offer and no_task are closed. live_offer is kept by its task, and the two sending
    // files are no concern of this sweep.
    EXPECT_EQ(must(db_->expire_pending_files(session, keep)), 2u);
    EXPECT_EQ(status_of("live_offer"), "received");
    EXPECT_EQ(status_of("old_offer"), "interrupted");
    EXPECT_EQ(status_of("no_task"), "expired");
  }
}

}  // namespace
}  // namespace varrowick
