/*
 * Follows favorites from a stored message or a local path to the record that is listed, the file
 * on disk and the removal. The first tests cover the pure helpers that pick a file name, a free
 * copy name and a preview. The rest run a real service on a temporary folder: they store messages
 * in its database, add favorites through library() and compare the records with what is on disk.
 * Whether a favorite owns a copy or only names a path decides what removal may delete, so many
 * tests check both the record and the files around it.
 */
#include "service/library/favorites.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_name.hpp"
#include "core/json.hpp"
#include "service/app/app_service.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using test::ServiceFixture;
using test::TempDir;
using Text = std::optional<std::string>;

// Makes missing parent folders and replaces old content. The stream is a temporary, so it is
// flushed and closed at the end of the statement and the next line can already read the file.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as "", so this alone does not tell a missing file from an
// empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string payload(const json::Value& value) { return json::dump(value); }

// A trailing slash is ignored ("a/b/" gives "b"), but a last part of ".." gives no name at all:
// "a/.." does not fall back to "a". The NUL case passes its length, 3, because a plain literal
// would end at "x". A backslash is an ordinary character here.
TEST(FileNameTest, LastNormalComponentOnly) {
  const std::vector<std::pair<std::string, Text>> cases = {
      {"report.pdf", "report.pdf"},
      {"a/b/report.pdf", "report.pdf"},
      {"/abs/report.pdf", "report.pdf"},
      {"a/b/", "b"},
      {"../../etc/passwd", "passwd"},
      {"..", {}},
      {"a/..", {}},
      {".", {}},
      {"", {}},
      {"/", {}},
      {std::string("x\0y", 3), {}},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(plain_file_name(path), expected) << path;
}

// The number goes before the last extension only, so "a.tar.gz" becomes "a.tar_1.gz", and a
// leading dot does not start an extension: ".profile" becomes ".profile_1".
TEST(FavoriteCopyNameTest, NumbersThenUuid) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", {}, "photo.jpg"},
      {"photo.jpg", {"photo.jpg"}, "photo_1.jpg"},
      {"photo.jpg", {"photo.jpg", "photo_1.jpg"}, "photo_2.jpg"},
      {"a.tar.gz", {"a.tar.gz"}, "a.tar_1.gz"},
      {"README", {"README"}, "README_1"},
      {".profile", {".profile"}, ".profile_1"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so names taken by an earlier case do not push the number up.
    TempDir fresh;
    for (const auto& name : c.taken) write_file(fresh / name, "");
    EXPECT_EQ(api::favorite_copy_destination(fresh.path(), c.name), fresh / c.expected) << c.name;
  }

  write_file(dir / "notes.txt", "");
  // Together with the plain name this takes each number from 1 through FAVORITE_COPY_NUMBERS,
  // which leaves the UUID form. That form appends to the whole name, as in "notes.txt_" and the
  // UUID, so the extension is no longer at the end.
  for (int n = 1; n <= api::FAVORITE_COPY_NUMBERS; ++n) write_file(dir / ("notes_" + std::to_string(n) + ".txt"), "");
  const auto last = api::favorite_copy_destination(dir.path(), "notes.txt").filename().string();
  // Asserted before the substr below, which throws when the name is shorter than the prefix.
  ASSERT_TRUE(last.starts_with("notes.txt_")) << last;
  EXPECT_TRUE(Uuid::parse(last.substr(std::string("notes.txt_").size()))) << last;
}

// Text and voice are previewed from "text", file, image and screenshot from "file_name". A value
// that is not a string, a missing key, another type or a body that does not parse gives no
// preview, not an error.
TEST(ContentPreviewTest, ByType) {
  const std::string long_text(150, 'a');
  // 100 characters, not bytes: each "é" is two bytes.
  std::string accented;
  // 120 characters make 240 bytes. The expected 100 characters are 200 bytes; a cut at 100 bytes
  // would leave only 50 characters.
  for (int i = 0; i < 120; ++i) accented += "é";
  std::string accented_100;
  for (int i = 0; i < 100; ++i) accented_100 += "é";
  const std::vector<std::tuple<std::string, std::string, Text>> cases = {
      {"text", payload({{"text", long_text}}), std::string(100, 'a')},
      {"voice", payload({{"text", accented}}), accented_100},
      {"text", payload({{"text", 5}}), {}},
      {"file", payload({{"file_name", "r.pdf"}}), "r.pdf"},
      {"image", payload({{"file_name", "i.png"}}), "i.png"},
      {"screenshot", payload({{"file_name", "s.png"}}), "s.png"},
      {"file", payload({{"name", "r.pdf"}}), {}},
      {"system", payload({{"text", "x"}}), {}},
      {"text", "not json", {}},
  };
  for (const auto& [type, body, expected] : cases) {
    EXPECT_EQ(api::extract_content_preview(type, body), expected) << type << " " << body;
  }
}

// Gives each test a service whose database already holds session sess_1 with device_peer, so that
// a message can be added and turned into a favorite at once.
class FavoritesTest : public ServiceFixture {
 protected:
  // The device is stored with both "Peer Laptop" and "Robin"; the tests below expect favorites to
  // carry "Robin".
  void SetUp() override {
    service = make_service();
    ASSERT_TRUE(service);
    ASSERT_TRUE(db().upsert_session(SessionRecord{"sess_1", "device_peer", std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(db().upsert_device(DeviceUpsert{"device_peer", "Peer Laptop", "linux", "10.0.0.2", 42425,
                                                std::string(64, 'a'), "Robin", std::nullopt}));
  }
  const Database& db() const { return *service->db(); }

  // Each message gets its own time, one second after the one before: the first is at second 10,
  // the next at 11. Starting at 10 keeps two digits without padding, which holds for 50 messages
  // in a test.
  void add_message(const std::string& id, const std::string& type, const json::Value& body, const std::string& status,
                   const std::string& direction) {
    const std::string created = "2024-01-01T00:00:" + std::to_string(10 + count_++) + "+00:00";
    ASSERT_TRUE(db().insert_message(MessageRecord{id, "sess_1", type, payload(body), status, created, direction}));
  }
  std::vector<FavoriteRecord> favorites() const { return service->library().list_favorites(100, 0).value(); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The empty record
  // keeps front() from being called on an empty list.
  FavoriteRecord only_favorite() const {
    auto all = favorites();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? FavoriteRecord{} : all.front();
  }
  // With the error code, a folder that does not exist yields an empty list instead of an
  // exception, so a test may ask before any copy was made.
  std::vector<fs::path> favorites_folder() const {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(service->library().favorites_dir(), ec))
      entries.push_back(entry.path());
    return entries;
  }

  std::shared_ptr<AppService> service;
  int count_ = 0;
};

TEST_F(FavoritesTest, TextMessageOnceAndDuplicateSaysSo) {
  add_message("msg_t", "text", {{"text", std::string(130, 'q')}}, "received", "incoming");
  const auto first = service->library().add_favorite("msg_t", "sess_1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  const auto favorite = only_favorite();
  EXPECT_EQ(favorite.id, first->id);
  EXPECT_TRUE(Uuid::parse(favorite.id));
  EXPECT_EQ(favorite.message_id, "msg_t");
  EXPECT_EQ(favorite.session_id, "sess_1");
  EXPECT_EQ(favorite.peer_device_id, "device_peer");
  EXPECT_EQ(favorite.peer_device_name, Text("Robin"));
  EXPECT_EQ(favorite.msg_type, "text");
  EXPECT_EQ(favorite.content_preview, Text(std::string(100, 'q')));
  EXPECT_FALSE(favorite.file_path);
  // True although there is no path: a text favorite has no file that could be missing.
  EXPECT_TRUE(favorite.file_exists);

  // Adding the same message again is a success that returns the first id with `created` false, and
  // no second record appears.
  const auto again = service->library().add_favorite("msg_t", "sess_1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(only_favorite().id, first->id);

  const auto unknown = service->library().add_favorite("msg_nope", "sess_1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::TaskNotFound);
  EXPECT_EQ(unknown.error().display(), "Task not found: msg_nope");
}

// A received file is copied from where this device saved it; paths the peer
// wrote into its payload are never opened.
TEST_F(FavoritesTest, ReceivedFileCopiesTheSavedFileOnly) {
  const auto secret = dir / "private" / "secret.txt";
  write_file(secret, "not for peers");
  const auto saved = dir / "received" / "report (1).pdf";
  write_file(saved, "the received bytes");

  // All three path-like fields differ on purpose. The bytes must come from saved_path, and the
  // copy is named after the last part of file_name: "report.pdf", neither "report (1).pdf" nor a
  // path outside the favorites folder. The preview still shows file_name as it was written.
  add_message("msg_done", "file",
              {{"file_name", "../../report.pdf"}, {"source_path", secret.string()}, {"saved_path", saved.string()}},
              "completed", "incoming");
  const auto added = service->library().add_favorite("msg_done", "sess_1");
  ASSERT_TRUE(added) << added.error().debug();
  const auto favorite = only_favorite();
  ASSERT_TRUE(favorite.file_path);
  EXPECT_EQ(fs::path(*favorite.file_path), service->library().favorites_dir() / "report.pdf");
  EXPECT_EQ(read_file(*favorite.file_path), "the received bytes");
  EXPECT_EQ(favorite.content_preview, Text("../../report.pdf"));

  // An offer not yet received: its "saved_path" can only be the peer's.
  test::LogCapture logs;
  // The status "received" instead of "completed" is what sets this message apart. The favorite is
  // still stored, without a path and with a warning in the log.
  add_message("msg_offer", "file", {{"file_name", "secret.txt"}, {"saved_path", secret.string()}}, "received",
              "incoming");
  ASSERT_TRUE(service->library().add_favorite("msg_offer", "sess_1"));
  ASSERT_TRUE(service->library().is_favorited("msg_offer").value());
  for (const auto& f : favorites()) {
    if (f.message_id == "msg_offer") {
      EXPECT_FALSE(f.file_path);
      EXPECT_TRUE(f.file_exists);
    }
  }
  EXPECT_TRUE(logs.contains("Favorite file not found: ", spdlog::level::warn));
  // The one entry is the copy made for msg_done.
  EXPECT_EQ(favorites_folder().size(), 1u);
}

TEST_F(FavoritesTest, SentFileCopiesItsSourceUnderAFreeName) {
  const auto source = dir / "mine" / "photo.jpg";
  write_file(source, "picture");
  // Takes the name the copy would get, so the copy must become "photo_1.jpg" and leave this file
  // as it is, both when adding and when removing.
  write_file(service->library().favorites_dir() / "photo.jpg", "an older favorite");
  add_message("msg_sent", "file", {{"file_name", "photo.jpg"}, {"source_path", source.string()}}, "completed",
              "outgoing");
  ASSERT_TRUE(service->library().add_favorite("msg_sent", "sess_1"));
  const auto favorite = only_favorite();
  ASSERT_TRUE(favorite.file_path);
  EXPECT_EQ(fs::path(*favorite.file_path), service->library().favorites_dir() / "photo_1.jpg");
  EXPECT_EQ(read_file(*favorite.file_path), "picture");
  EXPECT_EQ(read_file(service->library().favorites_dir() / "photo.jpg"), "an older favorite");

  // Removing the favorite deletes its copy and nothing else.
  ASSERT_TRUE(service->library().remove_favorite("msg_sent"));
  EXPECT_FALSE(fs::exists(*favorite.file_path));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_TRUE(fs::exists(service->library().favorites_dir() / "photo.jpg"));
  EXPECT_FALSE(service->library().is_favorited("msg_sent").value());
}

// The recorded source path does not exist, so the file is looked up by its file_name, "old.txt",
// in the receive directory.
TEST_F(FavoritesTest, SentFileWithoutSourceFallsBackToTheReceiveDirectory) {
  write_file(dir / "received" / "old.txt", "kept in the inbox");
  add_message("msg_moved", "file", {{"file_name", "old.txt"}, {"source_path", (dir / "gone.txt").string()}},
              "completed", "outgoing");
  ASSERT_TRUE(service->library().add_favorite("msg_moved", "sess_1"));
  const auto favorite = only_favorite();
  ASSERT_TRUE(favorite.file_path);
  EXPECT_EQ(read_file(*favorite.file_path), "kept in the inbox");
}

// A folder message's favorite names the folder where it is on this device,
// never a copy; the status check finds it, and removing the favorite leaves
// the folder and its contents.
TEST_F(FavoritesTest, FolderMessageKeepsTheFolderByReference) {
  const auto sent = dir / "mine" / "album";
  write_file(sent / "a.jpg", "a");
  const auto received = dir / "received" / "pics";
  write_file(received / "b.jpg", "b");
  const auto peer_claim = dir / "private";
  fs::create_directories(peer_claim);
  // `kept` is the expected file_path. It also gives the expected file_exists after a status check:
  // true exactly when a path is kept.
  struct Case {
    std::string id;
    json::Value body;
    std::string status;
    std::string direction;
    Text kept;
  };
  // The last case names "pics", which does exist in the receive directory, yet keeps no path: its
  // status is still "received", so that folder is not taken to be the one offered.
  const std::vector<Case> cases = {
      {"msg_sent_dir",
       {{"file_name", "album"}, {"source_path", sent.string()}, {"is_folder", true}},
       "completed",
       "outgoing",
       sent.string()},
      // A path the peer wrote is not this device's folder.
      {"msg_recv_dir",
       {{"file_name", "pics"}, {"source_path", peer_claim.string()}, {"is_folder", true}},
       "completed",
       "incoming",
       received.string()},
      {"msg_gone_dir",
       {{"file_name", "album"}, {"source_path", (dir / "moved").string()}, {"is_folder", true}},
       "completed",
       "outgoing",
       {}},
      {"msg_offer_dir", {{"file_name", "pics"}, {"is_folder", true}}, "received", "incoming", {}},
  };
  for (const auto& c : cases) {
    add_message(c.id, "file", c.body, c.status, c.direction);
    ASSERT_TRUE(service->library().add_favorite(c.id, "sess_1")) << c.id;
  }
  // The check changes the flag of favorites without a path too: a file favorite just added without
  // one still says the file exists, as msg_offer does above, and says it is missing after this
  // call.
  ASSERT_TRUE(service->library().check_favorites_file_status());
  for (const auto& c : cases) {
    for (const auto& f : favorites()) {
      if (f.message_id != c.id) continue;
      EXPECT_EQ(f.file_path, c.kept) << c.id;
      EXPECT_EQ(f.file_exists, c.kept.has_value()) << c.id;
    }
  }
  EXPECT_TRUE(favorites_folder().empty());

  for (const auto& c : cases) ASSERT_TRUE(service->library().remove_favorite(c.id)) << c.id;
  EXPECT_TRUE(favorites().empty());
  EXPECT_EQ(read_file(sent / "a.jpg"), "a");
  EXPECT_EQ(read_file(received / "b.jpg"), "b");
  EXPECT_TRUE(fs::is_directory(peer_claim));
}

// The ids are joined in the given order, even the one with no message, while the preview lists
// only messages that were found: four ids, three entries. The times show that the order is the
// caller's and not by age: second 11 comes before second 10.
TEST_F(FavoritesTest, GroupOfMessagesInGivenOrder) {
  add_message("msg_a", "text", {{"text", "hello"}}, "sent", "outgoing");
  add_message("msg_b", "file",
              {{"file_name", "pics"}, {"source_path", "/home/u/pics"}, {"is_folder", true}, {"size", 3}}, "completed",
              "incoming");
  add_message("msg_c", "system", {{"action", "x"}}, "received", "incoming");
  const std::vector<std::string> ids = {"msg_b", "msg_missing", "msg_a", "msg_c"};
  const auto added = service->library().add_group_favorite(ids, "sess_1");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->created);
  const auto favorite = only_favorite();
  EXPECT_EQ(favorite.message_id, "msg_b,msg_missing,msg_a,msg_c");
  EXPECT_EQ(favorite.msg_type, "group");
  EXPECT_EQ(favorite.peer_device_name, Text("Robin"));
  EXPECT_FALSE(favorite.file_path);
  // Each entry is a snapshot with sorted keys. Only some payload fields are taken over ("size" is
  // dropped), and a type without a preview gets a null content.
  EXPECT_EQ(favorite.content_preview,
            Text(R"([{"content":"pics","created_at":"2024-01-01T00:00:11+00:00","direction":"incoming",)"
                 R"("file_name":"pics","is_folder":true,"msg_type":"file","source_path":"/home/u/pics"},)"
                 R"({"content":"hello","created_at":"2024-01-01T00:00:10+00:00","direction":"outgoing",)"
                 R"("msg_type":"text"},)"
                 R"({"content":null,"created_at":"2024-01-01T00:00:12+00:00","direction":"incoming",)"
                 R"("msg_type":"system"}])"));

  const auto again = service->library().add_group_favorite(ids, "sess_1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, added->id);
}

TEST_F(FavoritesTest, TextAndFileFavorites) {
  const std::string long_text(5000, 'w');
  // Text given directly is kept whole, all 5000 characters, unlike the preview of a text message,
  // which is cut at 100.
  const auto text_id = service->library().add_text_favorite(long_text, std::string("note"));
  ASSERT_TRUE(text_id);

  struct Case {
    std::vector<std::string> paths;
    Text name;
    std::string type;
    Text preview;
    Text file_path;
    Text stored_name;
  };
  // Two or more paths make a "bundle" whose file_path is a JSON array; one path is stored as it
  // is, and no path gives a "file" with "[]". Without a given name, one path stays unnamed and the
  // other counts get a name made from the count. A path with no usable last part, such as "/u/..",
  // is previewed as "file".
  const std::vector<Case> cases = {
      {{"/u/a.txt", "/u/b.png", "/u/c"},
       {},
       "bundle",
       "a.txt, b.png, c",
       R"(["/u/a.txt","/u/b.png","/u/c"])",
       "3个文件"},
      {{"/u/a.txt", "/u/"}, "pair", "bundle", "a.txt, u", R"(["/u/a.txt","/u/"])", "pair"},
      {{"/u/a.txt"}, {}, "file", "a.txt", "/u/a.txt", {}},
      {{"/u/.."}, "odd", "file", "file", "/u/..", "odd"},
      {{}, {}, "file", "", "[]", "0个文件"},
  };
  for (const auto& c : cases) {
    const auto id = service->library().add_file_favorite(c.paths, c.name);
    ASSERT_TRUE(id);
    // Favorites pile up over the cases, so the record is found by its id; the text favorite is
    // checked again each round and must stay unchanged.
    for (const auto& f : favorites()) {
      if (f.id == *text_id) {
        EXPECT_EQ(f.msg_type, "text");
        EXPECT_EQ(f.content_preview, Text(long_text));
        EXPECT_EQ(f.name, Text("note"));
        EXPECT_TRUE(f.message_id.starts_with("fav_"));
      }
      if (f.id != *id) continue;
      SCOPED_TRACE(f.msg_type + " " + f.file_path.value_or("-"));
      EXPECT_TRUE(f.message_id.starts_with("fav_"));
      EXPECT_TRUE(Uuid::parse(f.message_id.substr(4)));
      EXPECT_EQ(f.msg_type, c.type);
      EXPECT_EQ(f.content_preview, c.preview);
      EXPECT_EQ(f.file_path, c.file_path);
      EXPECT_EQ(f.name, c.stored_name);
      // These favorites come from no message, so the session is empty, there is no peer name, and
      // the message id is made up as "fav_" and a UUID.
      EXPECT_EQ(f.session_id, "");
      EXPECT_FALSE(f.peer_device_name);
    }
  }

  // A favorite of a local file names the user's own file: removing it leaves
  // the file; removing an unknown message id is no error.
  const auto own = dir / "own.txt";
  write_file(own, "mine");
  ASSERT_TRUE(service->library().add_file_favorite({own.string()}, std::nullopt));
  // The loop runs over a list fetched once, so removing a record inside it does not disturb the
  // iteration.
  for (const auto& f : favorites()) {
    if (f.file_path == own.string()) {
      ASSERT_TRUE(service->library().remove_favorite(f.message_id));
    }
  }
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(service->library().remove_favorite("fav_unknown"));
}

// A bundle exists only while all of its files do. Here a.txt is in both favorites and b.txt only
// in the bundle, so removing b.txt affects one and removing a.txt affects both.
TEST_F(FavoritesTest, FileStatusFollowsTheDisk) {
  const auto a = dir / "a.txt";
  const auto b = dir / "b.txt";
  write_file(a, "a");
  write_file(b, "b");
  const auto bundle = service->library().add_file_favorite({a.string(), b.string()}, std::nullopt).value();
  const auto single = service->library().add_file_favorite({a.string()}, std::nullopt).value();
  const auto empty = service->library().add_file_favorite({}, std::nullopt).value();
  ASSERT_TRUE(service->library().add_text_favorite("t", std::nullopt));
  // Fetches the list anew on each call, so it sees what the last status check stored. An unknown
  // id is reported as a failure of its own, not just as false.
  const auto exists = [&](const std::string& id) {
    for (const auto& f : favorites()) {
      if (f.id == id) return f.file_exists;
    }
    ADD_FAILURE() << id;
    return false;
  };

  fs::remove(b);
  ASSERT_TRUE(service->library().check_favorites_file_status());
  EXPECT_FALSE(exists(bundle));
  EXPECT_TRUE(exists(single));
  // Made from no path, it is a "file" favorite whose "[]" names no file.
  EXPECT_FALSE(exists(empty));

  write_file(b, "back");
  fs::remove(a);
  ASSERT_TRUE(service->library().check_favorites_file_status());
  EXPECT_FALSE(exists(bundle));
  EXPECT_FALSE(exists(single));

  // The flag also goes back to true once the files return, so a favorite marked as missing is not
  // lost for good.
  write_file(a, "back");
  ASSERT_TRUE(service->library().check_favorites_file_status());
  EXPECT_TRUE(exists(bundle));
  EXPECT_TRUE(exists(single));
}

TEST_F(FavoritesTest, FailedCopyStoresNothing) {
  const auto source = dir / "mine" / "x.bin";
  write_file(source, "x");
  add_message("msg_x", "file", {{"file_name", "x.bin"}, {"source_path", source.string()}}, "completed", "outgoing");
  // The favorites folder cannot be made where a file stands.
  write_file(service->library().favorites_dir(), "in the way");
  // The folder error must stop the whole call: the message is valid and its source exists, yet no
  // record may remain that points to a copy never made.
  const auto added = service->library().add_favorite("msg_x", "sess_1");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), ErrorKind::FileWriteFailed);
  EXPECT_TRUE(added.error().display().starts_with("File write failed: Failed to create favorites dir: "))
      << added.error().display();
  EXPECT_TRUE(favorites().empty());
}

}  // namespace
}  // namespace varrowick
