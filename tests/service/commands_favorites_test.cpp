// The favorites commands as the page calls them, over a service in a
// temporary data folder: which file a message favorite copies, what a
// repeated or refused favorite answers, the stored fields by kind, the
// listing order, removal of copies and the file-status re-check.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "tests/service/commands_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using commands::CommandResult;
using test::text_of;

// A file with its missing parent folders.
void write_file(const fs::path& path, std::string_view content) {
  // create_directories does nothing for folders that are there already. The test:: in the call
  // below is needed, since the bare name would call this function again.
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}
using test::read_file;

// Local RFC 3339 with a numeric offset; a fraction only of 3, 6 or 9 digits
// and never all zeros.
bool is_local_rfc3339(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");
  static const std::regex zero_fraction(R"(.*\.0+[+-].*)");
  // The second pattern is needed because the first takes .000 as a good fraction. Values such as
  // .120 or .000005 pass, as not all their digits are zero.
  return std::regex_match(text, form) && !std::regex_match(text, zero_fraction);
}

// The tests have three ways in: commands by name, rows put in through the service's database
// object, and raw SQL for special cases such as a trigger that refuses a write. Results are read
// back through the commands and from the favorites folder.
class FavoriteCommandsTest : public test::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    ASSERT_TRUE(service_);
    const Database& db = *service_->db();
    ASSERT_TRUE(db.upsert_session(SessionRecord{"sess_1", "device_peer", std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(db.upsert_session(SessionRecord{"sess_2", "device_other", std::nullopt, std::nullopt, false}));
    // Only device_peer gets a device row here. Its nickname is why favorites from sess_1 show
    // Robin as the peer's name and not Peer Laptop.
    ASSERT_TRUE(db.upsert_device(DeviceUpsert{"device_peer", "Peer Laptop", "linux", "10.0.0.2", 42425,
                                              std::string(64, 'a'), "Robin", std::nullopt}));
  }

  fs::path receive_dir() const { return service_->get_receive_dir(); }
  fs::path favorites_dir() const { return service_->library().favorites_dir(); }

  void add_message(const std::string& id, const std::string& type, const json::Value& payload,
                   const std::string& status, const std::string& direction, const std::string& session = "sess_1") {
    // Each message is a second newer than the one before, so their order in time is the order of
    // the calls: the 76th has count_ 75 and gets 00:01:15. The minutes stay valid for 3600
    // messages in a test.
    const std::string created = fmt::format("2024-01-01T00:{:02}:{:02}+00:00", count_ / 60, count_ % 60);
    ++count_;
    ASSERT_TRUE(service_->db()->insert_message(
        MessageRecord{id, session, type, json::dump(payload), status, created, direction}));
  }

  // The answer of a command that answers a text (an id), or "error: ...".
  std::string id_of(const std::string& name, const std::string& args) {
    // Errors come back as text, so one EXPECT_EQ can check an id or a refusal. Where a test needs
    // a real id, it passes the answer to Uuid::parse, which takes neither of the two failure
    // texts.
    const CommandResult result = run(name, args);
    if (!result) return "error: " + result.error();
    return result->is_string() ? result->get<std::string>() : "not a text: " + result->dump();
  }

  std::vector<json::Value> favorites(std::uint32_t limit = 100, std::uint32_t offset = 0) {
    const CommandResult listed = run("list_favorites", fmt::format(R"({{"limit":{},"offset":{}}})", limit, offset));
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a refused listing
    // is recorded as a failure and gives an empty vector.
    EXPECT_TRUE(listed) << text_of(listed);
    std::vector<json::Value> out;
    if (listed) {
      for (const auto& entry : *listed) out.push_back(json::parse_strict(entry.dump()).value());
    }
    return out;
  }
  json::Value favorite(const std::string& id) {
    for (auto& f : favorites()) {
      if (f["id"] == id) return f;
    }
    ADD_FAILURE() << "no favorite " << id;
    return json::Value::object();
  }
  std::vector<std::string> listed_ids(std::uint32_t limit = 100, std::uint32_t offset = 0) {
    std::vector<std::string> ids;
    for (const auto& f : favorites(limit, offset)) ids.push_back(f["id"].get<std::string>());
    return ids;
  }

  std::vector<fs::path> favorites_folder() const {
    std::vector<fs::path> entries;
    std::error_code ec;
    // With an error_code, a folder that does not exist yet gives no entries instead of an
    // exception. The iterator has no fixed order, so compare the result only where at most one
    // entry is expected.
    for (const auto& entry : fs::directory_iterator(favorites_dir(), ec)) entries.push_back(entry.path());
    return entries;
  }

  // Raw SQL on the service's history, beside its own connections.
  void sql(const std::string& statement) {
    // The text may hold several statements, split by semicolons. A trigger made here is part of
    // the database's schema, so it also fires on writes from the service's connections.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data" / "varrowick.db").c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, &message);
    // The message is copied before it is freed, and the connection closed before the ASSERT, which
    // returns on failure and would leave it open.
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  // Starts at 0 in each test, since gtest makes a new fixture object for every one.
  int count_ = 0;
};

// A message's favorite is made once: a second call answers the same id and
// leaves the one copy alone; an insert that a rival row wins or that fails
// leaves no copy behind.
TEST_F(FavoriteCommandsTest, RepeatedFavoriteAnswersTheSameIdAndCopiesOnce) {
  const fs::path source = dir / "mine" / "photo.jpg";
  write_file(source, "picture");
  add_message("msg_sent", "file", {{"file_name", "photo.jpg"}, {"source_path", source.string()}}, "completed",
              "outgoing");
  const std::string args = R"({"messageId":"msg_sent","sessionId":"sess_1"})";
  const std::string first = id_of("add_to_favorites", args);
  ASSERT_TRUE(Uuid::parse(first)) << first;
  // The id alone would not show a second copy under another name, so the folder is compared as
  // well.
  EXPECT_EQ(id_of("add_to_favorites", args), first);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{first});
  EXPECT_EQ(favorites_folder(), std::vector<fs::path>{favorites_dir() / "photo.jpg"});
  EXPECT_EQ(text_of(run("is_favorited", R"({"messageId":"msg_sent"})")), "true");
  EXPECT_EQ(text_of(run("is_favorited", R"({"messageId":"msg_other"})")), "false");

  add_message("msg_a", "text", {{"text", "a"}}, "sent", "outgoing");
  const std::string group_args = R"({"messageIds":["msg_a","msg_sent"],"sessionId":"sess_1"})";
  const std::string group = id_of("add_group_favorite", group_args);
  ASSERT_TRUE(Uuid::parse(group)) << group;
  // The same list of messages names the same group. msg_sent is in it and is also a favorite of
  // its own, so two entries exist after four calls.
  EXPECT_EQ(id_of("add_group_favorite", group_args), group);
  EXPECT_EQ(favorites().size(), 2u);

  struct Case {
    const char* name;
    const char* trigger;  // what the database does to the insert
    bool rival_kept;      // a row of another id holds the message
  };
  // Both triggers fire inside the service's own insert. The first puts in a row for the same
  // message ahead of it, as another writer might, and the answer must be that row's id; its own
  // insert does not fire it again, as SQLite keeps recursive triggers off by default. The second
  // makes the insert fail.
  const Case cases[] = {
      {"rival first",
       "CREATE TRIGGER meddle BEFORE INSERT ON favorites WHEN NEW.message_id = 'msg_race' BEGIN "
       "INSERT INTO favorites (id, message_id, session_id, peer_device_id, msg_type, favorited_at) "
       "VALUES ('rival', NEW.message_id, 'sess_1', '', 'file', '2024-01-01T00:00:00+00:00'); END;",
       true},
      {"insert fails",
       "CREATE TRIGGER meddle BEFORE INSERT ON favorites WHEN NEW.message_id = 'msg_race' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END;",
       false},
  };
  // The copy from the first part goes away here, so that a file found after a case is one that a
  // case left.
  fs::remove(favorites_dir() / "photo.jpg");
  add_message("msg_race", "file", {{"file_name", "photo.jpg"}, {"source_path", source.string()}}, "completed",
              "outgoing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rival row and the old trigger go before the next case; with the row still there, the
    // second case would find the message already a favorite.
    sql("DROP TRIGGER IF EXISTS meddle; DELETE FROM favorites WHERE message_id = 'msg_race';");
    sql(c.trigger);
    const std::string answer = id_of("add_to_favorites", R"({"messageId":"msg_race","sessionId":"sess_1"})");
    if (c.rival_kept) {
      EXPECT_EQ(answer, "rival");
    } else {
      EXPECT_TRUE(answer.starts_with("error: Database error: ")) << answer;
    }
    EXPECT_EQ(text_of(run("is_favorited", R"({"messageId":"msg_race"})")), c.rival_kept ? "true" : "false");
    EXPECT_TRUE(favorites_folder().empty()) << "no copy outlives its insert";
  }
}

// A received file is copied from where this device saved it: the recorded
// saved path, else the saved name in the receive folder, else the offered
// name there; never another file that merely has the offered name.
TEST_F(FavoriteCommandsTest, ReceivedFileCopiesWhatThisDeviceSaved) {
  // Both files could pass for a.txt, so their different contents tell which one was copied.
  const fs::path saved = receive_dir() / "a (1).txt";
  write_file(receive_dir() / "a.txt", "an older a.txt");
  write_file(saved, "the received a.txt");
  struct Case {
    const char* name;
    json::Value payload;
    const char* status;
    std::optional<std::string> copied;  // the bytes of the copy, none: no copy
  };
  // A recorded path that is gone gives no copy, although a.txt exists in the receive folder under
  // the saved name: there is no step down to the next choice. The offered name sub/../a.txt leads
  // to a.txt in that folder. With the status received or rejected nothing is copied.
  const std::vector<Case> cases = {
      {"saved path",
       {{"file_name", "a.txt"}, {"saved_name", "a (1).txt"}, {"saved_path", saved.string()}},
       "completed",
       "the received a.txt"},
      {"saved name", {{"file_name", "a.txt"}, {"saved_name", "a (1).txt"}}, "completed", "the received a.txt"},
      {"offered name", {{"file_name", "sub/../a.txt"}}, "completed", "an older a.txt"},
      {"saved path gone",
       {{"file_name", "a.txt"}, {"saved_name", "a.txt"}, {"saved_path", (receive_dir() / "gone.txt").string()}},
       "completed",
       std::nullopt},
      {"not received", {{"file_name", "a.txt"}}, "received", std::nullopt},
      {"refused", {{"file_name", "a.txt"}}, "rejected", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message_id = "msg_in_" + std::to_string(n++);
    add_message(message_id, "file", c.payload, c.status, "incoming");
    const std::string id =
        id_of("add_to_favorites", fmt::format(R"({{"messageId":"{}","sessionId":"sess_1"}})", message_id));
    ASSERT_TRUE(Uuid::parse(id)) << id;
    const json::Value f = favorite(id);
    EXPECT_EQ(f["content_preview"], c.payload["file_name"]);
    EXPECT_EQ(f["peer_device_name"], "Robin");
    // The favorite is made even when there is no file to copy; its path is then null.
    if (!c.copied) {
      EXPECT_TRUE(f["file_path"].is_null()) << f.dump();
      continue;
    }
    ASSERT_TRUE(f["file_path"].is_string()) << f.dump();
    const fs::path copy = f["file_path"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), favorites_dir());
    // The copies of earlier cases stay in the folder, so a later one may get a changed name and
    // only its start is checked.
    EXPECT_TRUE(copy.filename().string().starts_with("a")) << copy;
    EXPECT_EQ(read_file(copy), *c.copied);
  }
  // The receive folder is as it was.
  EXPECT_EQ(read_file(receive_dir() / "a.txt"), "an older a.txt");
  EXPECT_EQ(read_file(saved), "the received a.txt");
}

// The message is found by its id wherever it is in the history, as long as
// it belongs to the conversation named with it.
TEST_F(FavoriteCommandsTest, MessageFoundByIdInItsOwnConversation) {
  // Added first and so the oldest: the 500 messages after it fill a whole page, which begins with
  // msg_0 and leaves this one out. msg_elsewhere takes no place there, being in sess_2.
  add_message("msg_oldest", "text", {{"text", "from long ago"}}, "received", "incoming");
  for (int i = 0; i < 500; ++i) add_message(fmt::format("msg_{}", i), "text", {{"text", "newer"}}, "sent", "outgoing");
  add_message("msg_elsewhere", "text", {{"text", "another chat"}}, "sent", "outgoing", "sess_2");
  ASSERT_EQ(service_->db()->list_messages("sess_1", 500, 0).value().front().id, "msg_0")
      << "the oldest is not among them";

  const std::string id = id_of("add_to_favorites", R"({"messageId":"msg_oldest","sessionId":"sess_1"})");
  ASSERT_TRUE(Uuid::parse(id)) << id;
  const json::Value f = favorite(id);
  EXPECT_EQ(f["message_id"], "msg_oldest");
  EXPECT_EQ(f["session_id"], "sess_1");
  EXPECT_EQ(f["peer_device_id"], "device_peer");
  EXPECT_EQ(f["content_preview"], "from long ago");

  // A message of another conversation gets the same refusal as one that does not exist.
  for (const char* args :
       {R"({"messageId":"msg_elsewhere","sessionId":"sess_1"})", R"({"messageId":"msg_nope","sessionId":"sess_1"})"}) {
    const std::string message_id = json::parse_strict(args).value()["messageId"].get<std::string>();
    EXPECT_EQ(id_of("add_to_favorites", args), "error: Task not found: " + message_id);
  }
  EXPECT_EQ(favorites().size(), 1u);
}

// What each kind of favorite stores, read back through list_favorites with
// every key in the record's order.
TEST_F(FavoriteCommandsTest, StoredFieldsByKind) {
  const std::string text_id = id_of("add_text_favorite", R"({"text":"keep me whole","name":null})");
  ASSERT_TRUE(Uuid::parse(text_id)) << text_id;
  json::Value f = favorite(text_id);
  const std::string fav_message = f["message_id"].get<std::string>();
  // substr(4) drops the four characters of fav_, which leaves the UUID. With no message behind it,
  // such a favorite gets a made-up message id.
  ASSERT_TRUE(fav_message.starts_with("fav_") && Uuid::parse(fav_message.substr(4))) << fav_message;
  // Compared as one text, so the order of the keys counts. The two ids and the time differ from
  // run to run and are taken from the record read above. file_exists is true although a text has
  // no file.
  EXPECT_EQ(text_of(run("list_favorites", R"({"limit":1,"offset":0})")),
            fmt::format(R"([{{"id":"{}","message_id":"{}","session_id":"","peer_device_id":"","msg_type":"text",)"
                        R"("content_preview":"keep me whole","favorited_at":"{}","file_path":null,)"
                        R"("peer_device_name":null,"name":null,"use_count":0,"last_used_at":null,"is_pinned":false,)"
                        R"("tags":null,"target_device_id":null,"target_device_name":null,"file_exists":true}}])",
                        text_id, fav_message, f["favorited_at"].get<std::string>()));

  struct Case {
    const char* args;
    const char* type;
    const char* preview;
    const char* file_path;
    json::Value name;
  };
  // Several paths make a bundle, stored as a JSON array in file_path, while one path is stored
  // bare as a file. Without a name a bundle is named by its count, here 3, and a single file keeps
  // null. The test creates none of these paths, so adding one does not need the file.
  const Case cases[] = {
      {R"({"filePaths":["/u/a.txt","/u/b.png","/u/c"]})", "bundle", "a.txt, b.png, c",
       R"(["/u/a.txt","/u/b.png","/u/c"])", "3个文件"},
      {R"({"filePaths":["/u/a.txt","/u/b.png"],"name":"pair"})", "bundle", "a.txt, b.png", R"(["/u/a.txt","/u/b.png"])",
       "pair"},
      {R"({"filePaths":["/u/a.txt"],"name":null})", "file", "a.txt", "/u/a.txt", nullptr},
      {R"({"filePaths":["/u/a.txt"],"name":"mine"})", "file", "a.txt", "/u/a.txt", "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string id = id_of("add_file_favorite", c.args);
    ASSERT_TRUE(Uuid::parse(id)) << id;
    f = favorite(id);
    EXPECT_EQ(f["msg_type"], c.type);
    EXPECT_EQ(f["content_preview"], c.preview);
    EXPECT_EQ(f["file_path"], c.file_path);
    EXPECT_EQ(f["name"], c.name);
    EXPECT_TRUE(f["message_id"].get<std::string>().starts_with("fav_"));
  }

  // A chat record: one item per message found, each with its keys in
  // alphabetical order; file items say where their file is.
  add_message("msg_t", "text", {{"text", "hello"}}, "sent", "outgoing");
  add_message("msg_f", "file", {{"file_name", "pics"}, {"source_path", "/home/u/pics"}, {"is_folder", true}},
              "completed", "incoming");
  // Items follow the order of the ids in the call, not of time: msg_f of 00:00:01 comes before
  // msg_t of 00:00:00. msg_missing gets no item but stays in the joined message_id.
  const std::string group =
      id_of("add_group_favorite", R"({"messageIds":["msg_f","msg_missing","msg_t"],"sessionId":"sess_1"})");
  ASSERT_TRUE(Uuid::parse(group)) << group;
  f = favorite(group);
  EXPECT_EQ(f["msg_type"], "group");
  EXPECT_EQ(f["message_id"], "msg_f,msg_missing,msg_t");
  EXPECT_EQ(f["peer_device_name"], "Robin");
  EXPECT_TRUE(f["file_path"].is_null());
  EXPECT_EQ(f["content_preview"],
            R"([{"content":"pics","created_at":"2024-01-01T00:00:01+00:00","direction":"incoming",)"
            R"("file_name":"pics","is_folder":true,"msg_type":"file","source_path":"/home/u/pics"},)"
            R"({"content":"hello","created_at":"2024-01-01T00:00:00+00:00","direction":"outgoing",)"
            R"("msg_type":"text"}])");
}

TEST_F(FavoriteCommandsTest, MalformedOrEmptyFileListsAreRefused) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // a text the refusal contains
  };
  // A wrong type is refused, not converted: the number 1 is no true for pinned, and one number
  // among the paths refuses the list. An argument error names the argument, while an empty list
  // has its own text.
  const Case cases[] = {
      {"add_file_favorite", R"({"filePaths":[]})", "no file paths given"},
      {"add_file_favorite", R"({"filePaths":[],"name":"x"})", "no file paths given"},
      {"add_file_favorite", R"({"name":"x"})", R"("filePaths")"},
      {"add_file_favorite", R"({"filePaths":"/u/a.txt"})", R"("filePaths")"},
      {"add_file_favorite", R"({"filePaths":["/u/a.txt",3]})", R"("filePaths")"},
      {"add_file_favorite", R"({"filePaths":["/u/a.txt"],"name":5})", R"("name")"},
      {"add_group_favorite", R"({"messageIds":null,"sessionId":"sess_1"})", R"("messageIds")"},
      {"add_text_favorite", R"({"name":"x"})", R"("text")"},
      {"pin_favorite", R"({"id":"x","pinned":1})", R"("pinned")"},
      {"record_favorite_use", R"({"id":"x","targetDeviceId":7})", R"("targetDeviceId")"},
      {"list_favorites", R"({"limit":-1,"offset":0})", R"("limit")"},
  };
  for (const Case& c : cases) {
    const CommandResult result = run(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(c.command), std::string::npos) << result.error();
  }
  EXPECT_TRUE(favorites().empty());
}

// Creation and use times are local RFC 3339 with the local offset, with a
// fraction only when there is one.
TEST_F(FavoriteCommandsTest, TimesAreLocalWithTheirOffset) {
  const char* before = std::getenv("TZ");
  // Copied into a string, as the pointer from getenv may no longer hold once setenv runs.
  const std::optional<std::string> saved_tz = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TZ", "XYZ-5:30", 1);
  ::tzset();
  // POSIX counts TZ offsets westward, so XYZ-5:30 is 5 hours 30 minutes east of UTC and the times
  // must end in +05:30. tzset makes the C library read the new value.
  const std::string id = id_of("add_text_favorite", R"({"text":"t"})");
  ASSERT_TRUE(run("record_favorite_use", fmt::format(R"({{"id":"{}"}})", id)));
  const json::Value f = favorite(id);
  // The zone is put back before the checks below, where an ASSERT may leave the test early. A
  // variable that was not set is removed again, not left empty.
  if (saved_tz) {
    ::setenv("TZ", saved_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  for (const char* key : {"favorited_at", "last_used_at"}) {
    ASSERT_TRUE(f[key].is_string()) << key;
    const std::string at = f[key].get<std::string>();
    EXPECT_TRUE(is_local_rfc3339(at)) << at;
    EXPECT_TRUE(at.ends_with("+05:30")) << at;
  }
  // These two loops test is_local_rfc3339 itself, so that the check above means something:
  // fractions of 3, 6 and 9 digits pass; Z, an all-zero fraction, a single digit and a missing
  // offset do not.
  for (const char* ok : {"2026-12-15T09:36:10+05:30", "2026-12-15T09:36:10.120+05:30",
                         "2026-12-15T09:36:10.000005-03:00", "2026-12-15T09:36:10.000000007+00:00"}) {
    EXPECT_TRUE(is_local_rfc3339(ok)) << ok;
  }
  for (const char* bad : {"2026-12-15T04:06:10Z", "2026-12-15T09:36:10.000+05:30", "2026-12-15T09:36:10.1+05:30",
                          "2026-12-15T09:36:10"}) {
    EXPECT_FALSE(is_local_rfc3339(bad)) << bad;
  }
}

// Pinned entries first, then by the last use, or the creation where there
// is none, newest first, the times compared as text; rename, pin and use of
// an unknown id change nothing.
TEST_F(FavoriteCommandsTest, ListOrderAndEdits) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(id_of("add_text_favorite", fmt::format(R"({{"text":"t{}"}})", i)));
  // Text order, not instant order: 10:00+08:00 is 02:00 UTC, yet it sorts
  // after 03:00+00:00.
  sql(
      fmt::format("UPDATE favorites SET favorited_at = '2025-01-01T10:00:00+08:00' WHERE id = '{}';"
                  "UPDATE favorites SET favorited_at = '2025-01-01T03:00:00+00:00' WHERE id = '{}';"
                  "UPDATE favorites SET favorited_at = '2020-01-01T00:00:00+00:00' WHERE id = '{}';"
                  "UPDATE favorites SET favorited_at = '2024-06-01T00:00:00+00:00' WHERE id = '{}';",
                  ids[0], ids[1], ids[2], ids[3]));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{ids[0], ids[1], ids[3], ids[2]}));

  ASSERT_EQ(text_of(run("pin_favorite", fmt::format(R"({{"id":"{}","pinned":true}})", ids[2]))), "null");
  // A use now is later than every time written above.
  ASSERT_EQ(text_of(run("record_favorite_use",
                        fmt::format(R"({{"id":"{}","targetDeviceId":"dev_b","targetDeviceName":"Bea"}})", ids[3]))),
            "null");
  // The pin lifts ids[2] over the others though its time is the oldest; the use moves ids[3] from
  // third to the first place after it.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{ids[2], ids[3], ids[0], ids[1]}));
  // Limit and offset apply after sorting, so skipping one drops the pinned ids[2]. An offset of 4,
  // the number of entries, gives an empty list, not an error.
  EXPECT_EQ(listed_ids(2, 1), (std::vector<std::string>{ids[3], ids[0]}));
  EXPECT_TRUE(listed_ids(0, 0).empty());
  EXPECT_TRUE(listed_ids(10, 4).empty());

  // A use without a target raises the count but keeps the last target, so dev_b and Bea are still
  // there below. The empty name is stored as it is, not as null.
  ASSERT_TRUE(run("record_favorite_use",
                  fmt::format(R"({{"id":"{}","targetDeviceId":null,"targetDeviceName":null}})", ids[3])));
  ASSERT_TRUE(run("rename_favorite", fmt::format(R"({{"id":"{}","name":""}})", ids[3])));
  json::Value used = favorite(ids[3]);
  EXPECT_EQ(used["use_count"], 2);
  EXPECT_EQ(used["target_device_id"], "dev_b");
  EXPECT_EQ(used["target_device_name"], "Bea");
  EXPECT_EQ(used["name"], "");
  EXPECT_EQ(favorite(ids[2])["is_pinned"], true);

  const std::string before = text_of(run("list_favorites", R"({"limit":100,"offset":0})"));
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"rename_favorite", R"({"id":"nope","name":"x"})"},
           {"pin_favorite", R"({"id":"nope","pinned":true})"},
           {"record_favorite_use", R"({"id":"nope","targetDeviceId":"d"})"},
           {"remove_from_favorites", R"({"messageId":"nope"})"}}) {
    EXPECT_EQ(text_of(run(command, args)), "null") << command;
  }
  EXPECT_EQ(text_of(run("list_favorites", R"({"limit":100,"offset":0})")), before);
}

// Removal deletes a favorite's file only when it is a copy directly in the
// favorites folder; the user's own files stay wherever they are.
TEST_F(FavoriteCommandsTest, RemovalDeletesOnlyCopiesDirectlyInTheFavoritesFolder) {
  const fs::path source = dir / "mine" / "report.pdf";
  write_file(source, "report");
  add_message("msg_sent", "file", {{"file_name", "report.pdf"}, {"source_path", source.string()}}, "completed",
              "outgoing");
  ASSERT_TRUE(Uuid::parse(id_of("add_to_favorites", R"({"messageId":"msg_sent","sessionId":"sess_1"})")));
  const fs::path copy = favorites_dir() / "report.pdf";
  ASSERT_TRUE(fs::exists(copy));

  const fs::path nested = favorites_dir() / "sub" / "nested.txt";
  const fs::path beside = dir / "data" / "beside.txt";
  const fs::path sub_folder = favorites_dir() / "folder";
  write_file(nested, "n");
  write_file(beside, "b");
  // A folder directly in the favorites folder is in the right place but is not a copied file, so
  // it stays.
  fs::create_directories(sub_folder);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    fs::path kept;
  };
  // The path with .. begins with the favorites folder as text but leads out of it, so comparing
  // prefixes is not enough. A bundle holds a JSON array in its path field, not a single path.
  const std::vector<Case> cases = {
      {"own file", {source.string()}, source},
      {"nested in the folder", {nested.string()}, nested},
      {"stepping out of the folder", {(favorites_dir() / ".." / "beside.txt").string()}, beside},
      {"a folder in the folder", {sub_folder.string()}, sub_folder},
      {"a bundle", {nested.string(), beside.string()}, nested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = id_of("add_file_favorite", fmt::format(R"({{"filePaths":{}}})", json::dump(c.paths)));
    ASSERT_TRUE(Uuid::parse(id)) << id;
    // Removal goes by message id, not by the favorite's own id, so the made-up one is read back
    // first.
    const std::string message_id = favorite(id)["message_id"].get<std::string>();
    ASSERT_EQ(text_of(run("remove_from_favorites", fmt::format(R"({{"messageId":"{}"}})", message_id))), "null");
    EXPECT_TRUE(fs::exists(c.kept));
  }
  // Each case's entry is gone though its file stayed; the one left is that of msg_sent.
  EXPECT_EQ(favorites().size(), 1u);

  ASSERT_EQ(text_of(run("remove_from_favorites", R"({"messageId":"msg_sent"})")), "null");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_TRUE(favorites().empty());
}

// The re-check writes every changed flag in one transaction: when the
// database refuses one of them, none changes and the command still succeeds.
TEST_F(FavoriteCommandsTest, FileStatusBatchIsOneTransaction) {
  const fs::path a = dir / "a.txt";
  const fs::path b = dir / "b.txt";
  write_file(a, "a");
  write_file(b, "b");
  const std::string single_a = id_of("add_file_favorite", fmt::format(R"({{"filePaths":["{}"]}})", a.string()));
  const std::string single_b = id_of("add_file_favorite", fmt::format(R"({{"filePaths":["{}"]}})", b.string()));
  const std::string bundle =
      id_of("add_file_favorite", fmt::format(R"({{"filePaths":["{}","{}"]}})", a.string(), b.string()));
  const std::string text = id_of("add_text_favorite", R"({"text":"t"})");
  // The order is both single files, the bundle and the text, which has no file and stays true
  // throughout.
  const auto flags = [&] {
    std::vector<bool> out;
    for (const auto& id : {single_a, single_b, bundle, text}) out.push_back(favorite(id)["file_exists"].get<bool>());
    return out;
  };
  ASSERT_EQ(flags(), (std::vector<bool>{true, true, true, true}));

  fs::remove(a);
  fs::remove(b);
  // Only the bundle's row is refused. The flags of the two single files are due to change as well,
  // so without one transaction they could read false below.
  sql(
      fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON favorites WHEN NEW.id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                  bundle));
  EXPECT_EQ(text_of(run("check_favorites_status")), "null");
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, true})) << "rolled back whole";

  sql("DROP TRIGGER refuse;");
  EXPECT_EQ(text_of(run("check_favorites_status")), "null");
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, true}));

  // Only b returns. Its own flag goes back to true, so the check works both ways, but the bundle
  // stays false while a is missing.
  write_file(b, "back");
  EXPECT_EQ(text_of(run("check_favorites_status")), "null");
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, true}));
}

}  // namespace
}  // namespace varrowick
