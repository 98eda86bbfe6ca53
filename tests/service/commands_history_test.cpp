// History commands on one service: paging and order, search, unread marks,
// where a file card's file is, and recalling without a live session.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/service/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

// Writes sessions and messages straight into a real service's database, then runs the history
// commands by name and compares their JSON answers. Rows take one path in, add_session() and
// add_message(), and ids() brings lists back out as plain message ids, so an expected page is a
// short vector. The session names the peer, which ties a message to a device in the device-wide
// commands. Nothing here connects to a peer, so statuses are those the helpers give the rows or a
// command leaves behind. Each test builds its own rows before the first command.
class HistoryCommandsTest : public test::CommandsFixture {
 protected:
  // The peer given here is what list_messages_by_device and list_unread go by, since a message row
  // names its session and no device. A failed ASSERT in this helper marks the test failed but
  // leaves just the helper, not the test.
  void add_session(const std::string& id, const std::string& peer) {
    ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{id, peer, std::nullopt, std::nullopt, false}));
  }
  // The status follows from the direction: "incoming" is stored as received, and whatever else is
  // passed as sent. A row inserted this way needs no live session.
  void add_message(const std::string& id, const std::string& session, const std::string& created_at,
                   const std::string& payload, const std::string& direction = "incoming",
                   const std::string& type = "text") {
    ASSERT_TRUE(service_->db()->insert_message(MessageRecord{
        id, session, type, payload, direction == "incoming" ? "received" : "sent", created_at, direction}));
  }
  // The ids of a list of messages, in order.
  std::vector<std::string> ids(const std::string& command, const std::string& args) {
    std::vector<std::string> out;
    const commands::CommandResult result = run(command, args);
    EXPECT_TRUE(result && result->is_array()) << test::text_of(result);
    // An error has no value to walk. The empty list alone could match a test that expects an empty
    // page, but the EXPECT above has already failed the test by then.
    if (!result || !result->is_array()) return out;
    for (const auto& message : *result) out.push_back(message.value("id", ""));
    return out;
  }
};

// Second n of the day, so stamp(77) is 2026-01-01T00:01:17Z. The fixed width makes text order the
// same as time order; n must stay below 3600, where the minutes would reach 60.
std::string stamp(int n) { return fmt::format("2026-01-01T00:{:02}:{:02}Z", n / 60, n % 60); }

// Both ends are included, and a `from` above `to` gives an empty list: numbered(1, 0) is how the
// tests write an empty page.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back(fmt::format("m{:03}", n));
  return out;
}

TEST_F(HistoryCommandsTest, PagesCountFromTheNewestAndComeOldestFirst) {
  add_session("sess_a", "dev_a");
  add_session("sess_b", "dev_a");
  // Odd numbers go to sess_a and even ones to sess_b, 50 each, so neighbours in time are always in
  // different sessions. Message 77 has letters in place of its number, for the search below.
  for (int n = 1; n <= 100; ++n) {
    add_message(fmt::format("m{:03}", n), n % 2 == 0 ? "sess_b" : "sess_a", stamp(n),
                fmt::format(R"({{"text":"note {}"}})", n == 77 ? "ABCdef" : std::to_string(n)));
  }
  // One session's page, and the device's pages over both of its sessions.
  const auto odd = [](int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n <= to; n += 2) out.push_back(fmt::format("m{:03}", n));
    return out;
  };
  // The newest three of sess_a are m099, m097 and m095, turned round to end with the newest. An
  // offset of 3 skips those and gives m089, m091, m093.
  EXPECT_EQ(ids("list_messages", R"({"sessionId":"sess_a","limit":3,"offset":0})"), odd(95, 99));
  EXPECT_EQ(ids("list_messages", R"({"sessionId":"sess_a","limit":3,"offset":3})"), odd(89, 93));
  {
    // The capture must exist before the command runs, since the line is logged during it. The text
    // looked for stops at db_ms= because the time differs from run to run.
    test::LogCapture log;
    EXPECT_EQ(ids("list_messages_by_device", R"({"deviceId":"dev_a","limit":30,"offset":0})"), numbered(71, 100));
    EXPECT_TRUE(log.contains("list_messages_by_device[dev_a]: count=30, db_ms="));
  }
  EXPECT_EQ(ids("list_messages_by_device", R"({"deviceId":"dev_a","limit":30,"offset":30})"), numbered(41, 70));
  // A limit of 0 means an empty page, not an unlimited one. An unknown session or device is an
  // empty array too, not an error.
  EXPECT_EQ(ids("list_messages_by_device", R"({"deviceId":"dev_a","limit":0,"offset":0})"), numbered(1, 0));
  EXPECT_EQ(ids("list_messages", R"({"sessionId":"sess_none","limit":30,"offset":0})"), numbered(1, 0));
  EXPECT_EQ(ids("list_messages_by_device", R"({"deviceId":"dev_none","limit":30,"offset":0})"), numbered(1, 0));

  // Search: letter case ignored, newest first, the whole payload text (keys
  // included) searched.
  EXPECT_EQ(ids("search_messages", R"({"query":"abc","limit":20})"), std::vector<std::string>{"m077"});
  // No note contains this word; it matches the key "text" in all 100 payloads, so the limit picks
  // the newest three.
  EXPECT_EQ(ids("search_messages", R"({"query":"TEXT","limit":3})"),
            (std::vector<std::string>{"m100", "m099", "m098"}));

  EXPECT_EQ(test::text_of(run("delete_message", R"({"messageId":"m100"})")), "null");
  // Deleting a row that is already gone succeeds as well. The next page of sess_b then ends at
  // m098, which shows that m100 was removed.
  EXPECT_EQ(test::text_of(run("delete_message", R"({"messageId":"m100"})")), "null");
  EXPECT_EQ(ids("list_messages", R"({"sessionId":"sess_b","limit":1,"offset":0})"), std::vector<std::string>{"m098"});
}

TEST_F(HistoryCommandsTest, UnreadCountsUntilMarkedRead) {
  add_session("sess_a", "dev_a");
  add_session("sess_b", "dev_b");
  add_message("a1", "sess_a", "2026-01-01T00:00:01Z", R"({"text":"1"})");
  add_message("a2", "sess_a", "2026-01-01T00:00:02Z", R"({"text":"2"})");
  // An outgoing message does not count as unread, so dev_a has 2 and not 3.
  add_message("a3", "sess_a", "2026-01-01T00:00:03Z", R"({"text":"3"})", "outgoing");
  add_message("b1", "sess_b", "2026-01-01T00:00:04Z", R"({"text":"4"})");
  EXPECT_EQ(test::text_of(run("list_unread")), R"([{"device_id":"dev_a","count":2},{"device_id":"dev_b","count":1}])");
  // Subscribed before mark_read so that its event is caught. try_recv() does not wait, so the
  // event has to be queued by the time the command has answered.
  auto events = service_->subscribe();
  EXPECT_EQ(test::text_of(run("mark_read", R"({"peerDeviceId":"dev_a"})")), "null");
  EXPECT_EQ(test::text_of(run("list_unread")), R"([{"device_id":"dev_b","count":1}])");
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  const auto* unread = std::get_if<AppEvent::UnreadChanged>(&event->event);
  ASSERT_NE(unread, nullptr);
  EXPECT_EQ(unread->device_id, "dev_a");
  EXPECT_EQ(unread->count, 0U);
  EXPECT_EQ(test::text_of(run("mark_read", R"({"peerDeviceId":"dev_none"})")), "null");
}

// A saved_path that is not empty settles the answer. Otherwise an existing source_path is enough,
// and after that a name is looked up in the receive folder: saved_name if the payload has it as
// text, even empty, else file_name. Values that are not text are passed over.
TEST_F(HistoryCommandsTest, FileWhereaboutsFollowTheirOrderOfPrecedence) {
  add_session("sess_a", "dev_a");
  const fs::path receive_dir = fs::path(service_->get_receive_dir());
  // The folder must be there first, because an ofstream creates a file but no missing folders.
  // elsewhere.txt lies outside it, so a full path finds that file and a bare name does not.
  fs::create_directories(receive_dir);
  std::ofstream(receive_dir / "in_receive.txt") << "x";
  std::ofstream(dir / "elsewhere.txt") << "x";
  fs::create_directories(dir / "a folder");
  const std::string present = (dir / "elsewhere.txt").string();
  const std::string gone = (dir / "gone.txt").string();
  struct Case {
    const char* id;
    std::string payload;
    bool exists;
  };
  // Paths are put into the JSON unescaped, which works as long as the temporary folder's path has
  // no quote or backslash.
  const Case cases[] = {
      {"saved_present", fmt::format(R"({{"saved_path":"{}"}})", present), true},
      {"saved_folder", fmt::format(R"({{"saved_path":"{}"}})", (dir / "a folder").string()), true},
      // A saved path decides alone, even when the name is in the receive folder.
      {"saved_gone", fmt::format(R"({{"saved_path":"{}","saved_name":"in_receive.txt"}})", gone), false},
      {"saved_empty", R"({"saved_path":"","file_name":"in_receive.txt"})", true},
      {"source_present", fmt::format(R"({{"source_path":"{}"}})", present), true},
      {"source_gone_name", fmt::format(R"({{"source_path":"{}","file_name":"in_receive.txt"}})", gone), true},
      {"saved_name_first", R"({"saved_name":"other.txt","file_name":"in_receive.txt"})", false},
      {"saved_name_empty", R"({"saved_name":"","file_name":"in_receive.txt"})", false},
      {"not_texts", R"({"saved_path":5,"source_path":true,"file_name":"in_receive.txt"})", true},
      // A peer's name counts by its last component, in the receive folder only.
      {"name_in_sub", R"({"file_name":"sub/in_receive.txt"})", true},
      {"name_climbs", R"({"file_name":"../elsewhere.txt"})", false},
      {"name_absolute", fmt::format(R"({{"file_name":"{}"}})", present), false},
      {"name_dots", R"({"file_name":".."})", false},
      {"not_json", "not json", false},
      {"text", R"({"text":"my secret words"})", false},
  };
  for (const Case& c : cases) add_message(c.id, "sess_a", "2026-01-01T00:00:01Z", c.payload, "incoming", "file");
  test::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(test::text_of(run("check_file_exists", fmt::format(R"({{"messageId":"{}"}})", c.id))),
              c.exists ? "true" : "false")
        << c.id;
  }
  // A missing row is answered with false and a warning, not with an error.
  EXPECT_EQ(test::text_of(run("check_file_exists", R"({"messageId":"no_row"})")), "false");
  EXPECT_TRUE(log.contains("check_file_exists: no DB row for message_id=no_row", spdlog::level::warn));
  EXPECT_TRUE(log.contains("saved_path missing on disk. message_id=saved_gone", spdlog::level::warn));
  EXPECT_TRUE(log.contains("fallback lookup failed. message_id=saved_name_first", spdlog::level::warn));
  // The payload is message text: its keys are logged, never its values.
  EXPECT_TRUE(log.contains(R"(no saved_name / file_name in payload. message_id=text msg_type=file keys=["text"])",
                           spdlog::level::warn));
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
}

TEST_F(HistoryCommandsTest, RecallChecksTheRowAndStaysDoneWithoutASession) {
  add_session("sess_a", "dev_a");
  add_message("in", "sess_a", "2026-01-01T00:00:01Z", R"({"text":"hi"})");
  add_message("out", "sess_a", "2026-01-01T00:00:02Z", R"({"text":"bye"})", "outgoing");
  EXPECT_EQ(test::text_of(run("recall_message", R"({"messageId":"none"})")), "error: message not found");
  EXPECT_EQ(test::text_of(run("recall_message", R"({"messageId":"in"})")),
            "error: only outgoing messages can be recalled");
  // The refused recall has left the incoming row as it was.
  EXPECT_EQ(status_of("in"), "received");
  // The peer cannot be told, yet the row is recalled here.
  EXPECT_EQ(test::text_of(run("recall_message", R"({"messageId":"out"})")),
            "error: " + VarrowickError(error::SessionNotReady{}).display());
  auto rows = service_->db()->get_messages_by_ids({"out"});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().status, "recalled");
  // The payload is replaced as a whole, so the text "bye" is no longer stored; what stays is the
  // type it had.
  EXPECT_EQ(rows->front().payload_json, R"({"original_type":"text","recalled":true})");
}

}  // namespace
}  // namespace varrowick
