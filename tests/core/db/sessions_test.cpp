// Sessions, previews and unread counts.

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "core/db/text.hpp"
#include "core/time.hpp"
#include "tests/core/db/db_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

using test::must;
using test::texts;

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

class SessionsTest : public ::testing::Test {
 protected:
  void session(std::string id, std::string peer, std::optional<std::string> last_at = std::nullopt,
               std::optional<std::string> preview = std::nullopt) {
    must(db_->upsert_session(SessionRecord{std::move(id), std::move(peer), std::move(last_at), std::move(preview)}));
  }
  void message(std::string_view id, std::string_view session_id, std::string_view created_at,
               std::string_view direction = "incoming", std::string_view payload = R"({"text":"hi"})",
               std::string_view status = "received") {
    auto conn = must(db_->conn());
    test::insert_raw_message(*conn, id, session_id, "text", must(db_->encrypt_payload(payload)), status, created_at,
                             direction);
  }
  void set_read_mark(std::string_view session_id, std::string_view at) {
    auto conn = must(db_->conn());
    must(conn->run("UPDATE sessions SET last_read_at = ?1 WHERE id = ?2", at, session_id));
  }

  test::TempDir dir_;
  std::shared_ptr<Database> db_ = must(Database::open_encrypted(dir_ / "varrowick.db", test::kTestKey));
};

TEST_F(SessionsTest, UpsertKeepsWhatItIsNotGiven) {
  session("s1", "p1", "t1", "first");
  must(db_->upsert_session(SessionRecord{"s1", "other", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(must(db_->get_session("s1")), (SessionRecord{"s1", "p1", "t1", "first", false}));
  must(db_->upsert_session(SessionRecord{"s1", "p1", "t2", ""}));
  EXPECT_EQ(must(db_->get_session("s1")), (SessionRecord{"s1", "p1", "t2", "", false}));
  must(db_->upsert_session(SessionRecord{"s2", "p2", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(must(db_->get_session("s2")), (SessionRecord{"s2", "p2", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(must(db_->get_session("nope")), std::nullopt);
}

TEST_F(SessionsTest, ListsAndFindsSessions) {
  session("s_old", "p", "2025-01-01T00:00:00+00:00");
  session("s_new", "p", "2025-01-02T00:00:00+00:00");
  session("s_none_b", "q");
  session("s_none_a", "q");
  std::vector<std::string> order;
  for (const auto& s : must(db_->list_sessions())) order.push_back(s.id);
  EXPECT_EQ(order.front(), "s_new");
  EXPECT_EQ(order[1], "s_old");

  EXPECT_EQ(must(db_->find_most_recent_session_by_peer("p")), "s_new");
  EXPECT_EQ(must(db_->find_most_recent_session_by_peer("q")), "s_none_a") << "smallest id among those without";
  session("s_z", "q", "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(must(db_->find_most_recent_session_by_peer("q")), "s_z") << "any last message beats none";
  EXPECT_EQ(must(db_->find_most_recent_session_by_peer("nobody")), std::nullopt);

  EXPECT_EQ(must(db_->update_session_peer_device_id("s_z", "device_real")), 1);
  EXPECT_EQ(must(db_->get_session("s_z"))->peer_device_id, "device_real");
  EXPECT_EQ(must(db_->update_session_peer_device_id("missing", "x")), 0);
}

TEST_F(SessionsTest, UnreadCountsIncomingMessagesAfterTheReadMark) {
  session("s1", "p");
  session("s2", "p");
  session("s3", "quiet");
  message("m1", "s1", "2025-03-01T10:00:00+00:00");
  message("m2", "s1", "2025-03-01T11:00:00+00:00", "outgoing");
  message("m3", "s2", "2025-03-01T12:00:00+00:00");
  message("m4", "s3", "2025-03-01T09:00:00+00:00", "outgoing");
  // No read mark yet: every incoming message counts.
  EXPECT_EQ(must(db_->unread_counts()), (std::map<std::string, std::uint32_t>{{"p", 2}}));
  EXPECT_EQ(must(db_->unread_for_device("p")), 2u);
  EXPECT_EQ(must(db_->unread_for_device("quiet")), 0u);
  EXPECT_EQ(must(db_->unread_for_device("nobody")), 0u);

  // Each session applies its own mark.
  set_read_mark("s1", "2025-03-01T10:30:00+00:00");
  set_read_mark("s2", "2025-03-01T12:00:00+00:00");
  EXPECT_TRUE(must(db_->unread_counts()).empty());
  message("m5", "s2", "2025-03-01T12:00:01+00:00");
  EXPECT_EQ(must(db_->unread_for_device("p")), 1u);
}

TEST_F(SessionsTest, UnreadComparesInstantsAcrossOffsets) {
  session("s1", "p");
  // 22:05:09 at +08:00 is 14:05:09 UTC.
  set_read_mark("s1", "2025-03-01T22:05:09+08:00");
  struct Case {
    const char* id;
    const char* created_at;
    bool unread;
  };
  const Case cases[] = {
      {"later_utc", "2025-03-01T14:30:00+00:00", true},          // text sorts it before the mark
      {"earlier_far_east", "2025-03-01T23:00:00+14:00", false},  // text sorts it after the mark
      {"half_second_later", "2025-03-01T22:05:09.5+08:00", true}, {"same_instant", "2025-03-01T14:05:09+00:00", false},
      {"earlier_west", "2025-03-01T09:00:00-05:00", false},
  };
  std::uint32_t expected = 0;
  for (const auto& c : cases) {
    message(c.id, "s1", c.created_at);
    expected += c.unread ? 1 : 0;
    EXPECT_EQ(must(db_->unread_for_device("p")), expected) << c.id;
  }
  EXPECT_EQ(must(db_->unread_counts()).at("p"), expected);
}

TEST_F(SessionsTest, MarkReadWritesLocalTimeAndComparesWithUtcMessages) {
  ScopedTimeZone tz("CST-8");
  session("s1", "p");
  session("s2", "p");
  const auto now = std::chrono::system_clock::now();
  message("before", "s1", rfc3339_utc(now - std::chrono::minutes(1)));
  must(db_->mark_session_read("p"));
  must(db_->mark_session_read("nobody"));
  auto conn = must(db_->conn());
  const auto marks = texts(*conn, "SELECT last_read_at FROM sessions ORDER BY id");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0], marks[1]) << "every session of the peer";
  EXPECT_TRUE(
      std::regex_match(marks[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+08:00)")))
      << marks[0];
  EXPECT_EQ(must(db_->unread_for_device("p")), 0u);
  // An hour from now in UTC is after the mark, though its text is smaller.
  message("after", "s2", rfc3339_utc(now + std::chrono::hours(1)));
  EXPECT_EQ(must(db_->unread_for_device("p")), 1u);
}

// The kept counts against the rows they stand for, after each writer in turn
// (each step works on what the steps before it left).
TEST_F(SessionsTest, UnreadCountsStayRightUnderEveryWriter) {
  const auto sql = [this](std::string statement) {
    return [this, statement] {
      auto conn = must(db_->conn());
      test::exec(*conn, statement);
    };
  };
  const auto incoming = [](std::string id, std::string session_id, std::string at) {
    return MessageRecord{std::move(id), std::move(session_id), "text",    R"({"text":"hi"})",
                         "received",    std::move(at),         "incoming"};
  };
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"sessions, no read mark",
       [&] {
         session("s1", "p");
         session("s2", "p");
         session("s3", "q");
       }},
      {"stored incoming and outgoing messages",
       [&] {
         must(db_->insert_message(incoming("m1", "s1", "2025-03-01T10:00:00+00:00")));
         must(db_->insert_message(incoming("m2", "s2", "2025-03-01T11:00:00+08:00")));
         message("m3", "s1", "2025-03-01T12:00:00+00:00", "outgoing");
         message("m4", "s3", "2025-03-01T09:00:00-05:00");
       }},
      {"messages before their session row",
       [&] {
         message("m5", "s4", "2025-03-01T10:00:00+00:00");
         message("m6", "s4", "2025-03-01T10:00:01+00:00", "outgoing");
         session("s4", "q");
       }},
      {"marked read", [&] { must(db_->mark_session_read("p")); }},
      {"messages after the mark, one of them from the future",
       [&] {
         message("m7", "s1", rfc3339_utc(std::chrono::system_clock::now() + std::chrono::hours(1)));
         message("m8", "s2", "2025-03-02T00:00:00+00:00");
       }},
      {"a read mark in a far offset", [&] { set_read_mark("s3", "2025-03-01T23:00:00+14:00"); }},
      {"times SQLite cannot read, compared as text",
       [&] {
         message("m9", "s3", "sometime");
         message("m10", "s3", "2025-03-01 later");
         message("m11", "s3", "NOW");
       }},
      {"a read mark that is no time", [&] { set_read_mark("s3", "not a time"); }},
      {"the mark moved back to before everything", [&] { set_read_mark("s3", "2000-01-01T00:00:00+00:00"); }},
      {"unread and read messages deleted",
       [&] {
         must(db_->delete_message("m8"));
         must(db_->delete_message("m1"));
         must(db_->delete_message("no such message"));
       }},
      {"a status and payload change (recall)",
       [&] {
         must(db_->update_message_payload_and_status("m7", R"({"text":""})", "recalled"));
         must(db_->update_message_status("m4", "recalled"));
       }},
      {"a message moved to another session", sql("UPDATE messages SET session_id = 's1' WHERE id = 'm4'")},
      {"a message's time and direction changed",
       sql("UPDATE messages SET created_at = '2030-01-01T00:00:00+00:00' WHERE id = 'm2';"
           "UPDATE messages SET direction = 'incoming' WHERE id = 'm3';"
           "UPDATE messages SET direction = 'outgoing' WHERE id = 'm9'")},
      {"a session moved to another peer", [&] { must(db_->update_session_peer_device_id("s4", "p")); }},
      {"a session replaced under its id",
       sql("INSERT OR REPLACE INTO sessions (id, peer_device_id) VALUES ('s2', 'r')")},
      {"a session id changed", sql("UPDATE sessions SET id = 's5' WHERE id = 's3'")},
      {"a device deleted", [&] { must(db_->delete_device("p")); }},
      {"every message deleted", sql("DELETE FROM messages")},
  };
  for (const Step& step : steps) {
    step.write();
    auto conn = must(db_->conn());
    const auto expected = test::unread_counted_row_by_row(*conn);
    EXPECT_EQ(must(db_->unread_counts()), expected) << step.what;
    for (const char* peer : {"p", "q", "r", "nobody"}) {
      const auto found = expected.find(peer);
      EXPECT_EQ(must(db_->unread_for_device(peer)), found == expected.end() ? 0u : found->second)
          << step.what << ", peer " << peer;
    }
  }
}

TEST_F(SessionsTest, RefreshPreviewFollowsTheNewestMessage) {
  struct Case {
    std::string payload;
    std::string status;
    std::string direction;
    std::string preview;
  };
  const std::string foreign =
      must(must(Database::open_encrypted(dir_ / "other.db", test::kOtherKey))->encrypt_payload(R"({"text":"x"})"));
  const Case cases[] = {
      {R"({"text":"hello"})", "received", "incoming", "hello"},
      {R"({"file_name":"report.pdf","text":3})", "completed", "outgoing", "[report.pdf]"},
      {R"({"text":"secret"})", "recalled", "outgoing", "你撤回了一条消息"},
      {R"({"text":"secret"})", "recalled", "incoming", "对方撤回了一条消息"},
  };
  session("s1", "p");
  int n = 0;
  for (const auto& c : cases) {
    const std::string at = "2025-03-01T10:00:0" + std::to_string(n++) + "+00:00";
    message("m" + std::to_string(n), "s1", at, c.direction, c.payload, c.status);
    must(db_->refresh_session_preview("s1"));
    EXPECT_EQ(must(db_->get_session("s1")), (SessionRecord{"s1", "p", at, c.preview})) << c.payload;
  }
  {
    // A payload that no longer decrypts.
    auto conn = must(db_->conn());
    test::insert_raw_message(*conn, "m_bad", "s1", "text", foreign, "received", "2025-03-01T10:00:09+00:00",
                             "incoming");
  }
  must(db_->refresh_session_preview("s1"));
  EXPECT_EQ(must(db_->get_session("s1"))->last_message_preview, "[消息已损坏]");

  auto conn = must(db_->conn());
  test::exec(*conn, "DELETE FROM messages");
  must(db_->refresh_session_preview("s1"));
  EXPECT_EQ(must(db_->get_session("s1")), (SessionRecord{"s1", "p", std::nullopt, std::nullopt}));
  must(db_->refresh_session_preview("no such session"));
}

// SQLite's own count of the work it did (virtual machine steps, those of
// triggers included) for every statement that ran on one connection while the
// counter lived.
class StepCounter {
 public:
  explicit StepCounter(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &StepCounter::on_profile, this);
  }
  ~StepCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StepCounter(const StepCounter&) = delete;
  StepCounter& operator=(const StepCounter&) = delete;
  [[nodiscard]] long long steps() const { return steps_; }

 private:
  static int on_profile(unsigned /*event*/, void* self, void* stmt, void* /*nanoseconds*/) {
    static_cast<StepCounter*>(self)->steps_ +=
        sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  }
  sqlite3* db_;
  long long steps_ = 0;
};

// What the receiver stores and reads for each incoming text, and the mark an
// open conversation sets on each, take the same work over a long history as
// over a short one, unread or not: nothing counts the stored messages.
TEST(UnreadCost, OneTextTakesTheSameWorkWhateverTheHistory) {
  test::TempDir dir;
  const auto work = [&](int history) {
    DatabaseOptions options;
    options.pool.max_connections = 1;  // every call below runs on the traced connection
    auto db = must(Database::open_with_key(dir / ("h" + std::to_string(history) + ".db"), std::nullopt, options));
    must(db->upsert_session(SessionRecord{"s1", "p", std::nullopt, std::nullopt, false}));
    sqlite3* handle = nullptr;
    {
      auto conn = must(db->conn());
      handle = conn->handle();
      test::exec(*conn, "BEGIN");
      const auto start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
      for (int i = 0; i < history; ++i) {
        test::insert_raw_message(*conn, "h" + std::to_string(i), "s1", "text", "{}", "received",
                                 rfc3339_utc(start + std::chrono::seconds(i)), "incoming");
      }
      test::exec(*conn, "COMMIT");
    }
    StepCounter counter(handle);
    for (int text = 0; text < 3; ++text) {
      const std::string at = "2030-01-01T00:00:0" + std::to_string(text) + "+00:00";
      must(db->insert_message(
          MessageRecord{"t" + std::to_string(text), "s1", "text", R"({"text":"hi"})", "received", at, "incoming"}));
      must(db->upsert_session(SessionRecord{"s1", "", at, "hi", false}));
      (void)must(db->unread_for_device("p"));
      if (text > 0) must(db->mark_session_read("p"));
    }
    return counter.steps();
  };
  EXPECT_EQ(work(10), work(3000));
}

TEST(ExtractPreview, Cases) {
  const std::string long_text(150, 'a');
  std::string long_cjk;
  for (int i = 0; i < 150; ++i) long_cjk += "字";
  std::string hundred_cjk;
  for (int i = 0; i < 100; ++i) hundred_cjk += "字";
  const std::string not_json = "plain " + long_cjk;
  struct Case {
    std::string payload;
    std::string preview;
  };
  const Case cases[] = {
      {R"({"text":")" + long_text + R"("})", std::string(100, 'a')},
      {R"({"text":")" + long_cjk + R"("})", hundred_cjk},
      {R"({"text":"short"})", "short"},
      {R"({"file_name":")" + long_text + R"("})", "[" + long_text + "]"},
      {R"({"__corrupted__":true})", "[消息已损坏]"},
      {R"({"__corrupted__":false,"text":"t"})", "t"},
      {R"({"text":5})", R"({"text":5})"},
      {R"({"text":null,"file_name":"f"})", "[f]"},
      {R"(["text"])", R"(["text"])"},
      {not_json, db::utf8_prefix(not_json, 100)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(db::extract_preview(c.payload), c.preview) << c.payload;
  EXPECT_EQ(db::utf8_prefix(not_json, 100).size(), 6 + 94 * 3);
}

}  // namespace
}  // namespace varrowick
