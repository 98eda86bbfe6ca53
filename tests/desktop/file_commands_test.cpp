// The file commands through the dispatcher, JSON in and out, with the
// recording opener: which file a card's keys find (a peer's name cut to its
// last component), what the opener is never asked to launch, the reveal
// fallbacks, save-as targets, the metadata commands and the thumbnail cache.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "core/base64.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/file_ops.hpp"
#include "desktop/platform/file_opener.hpp"
#include "service/app/app_service.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::desktop {
namespace {

namespace fs = std::filesystem;

// Runs the file commands against real files in a temporary folder, with an opener that records
// requests instead of launching programs. The fixture registers the commands and creates the
// receive folder; a test then lays out files, builds arguments with card() and sends them through
// call(). That helper blocks until the answer arrives, so the opener's record can be read right
// afterwards. The record accumulates across calls, so tests that loop over cases clear it first.
struct FileAnswer {
  bool ok = false;
  json::Value value;
  // The answer as sent, for checks that depend on key order and exact formatting.
  std::string raw;
  // Strings come back without their JSON quotes and other values as JSON, so a null answer reads
  // "null" in a comparison.
  [[nodiscard]] std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Creates missing parents and replaces existing content. The temporary stream closes at the end of
// its statement, so the bytes are written before the permissions change. Those are added to the
// existing bits, not set in their place.
void put_file(const fs::path& path, const std::string& bytes, fs::perms add = fs::perms::none) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (add != fs::perms::none) fs::permissions(path, add, fs::perm_options::add);
}

class FileCommandsTest : public varrowick::test::ServiceFixture {
 protected:
  FileCommandsTest() : service(make_service()), dispatcher(service, registry, gate) {
    // The Qt application is set up before any command can run; the thumbnail test works with Qt
    // images.
    desktop::test::qt_app();
    add_file_commands(dispatcher, opener);
    receive = service->get_receive_dir();
    fs::create_directories(receive);
  }

  // Turns one dispatch into a blocking call. The answer may come from another thread, hence the
  // mutex around both the write and the polling.
  FileAnswer call(std::string_view name, const json::Value& args) {
    std::mutex mutex;
    std::optional<FileAnswer> answer;
    dispatcher.dispatch(name, args.dump(), [&](bool ok, std::string json) {
      std::lock_guard lock(mutex);
      answer = FileAnswer{ok, json::Value::parse(json), json};
    });
    EXPECT_TRUE(varrowick::test::eventually("the command's answer", [&] {
      std::lock_guard lock(mutex);
      return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    // Reached without an answer only after the wait above has failed the test; the caller then
    // sees a failed answer with a null value.
    return answer.value_or(FileAnswer{});
  }
  // Builds the three keys by which a file is looked up. Paths left out are sent as explicit JSON
  // nulls, so a card with a name alone is searched for in the receive folder.
  static json::Value card(std::string file_name, json::Value source = nullptr, json::Value saved = nullptr) {
    return {{"fileName", std::move(file_name)}, {"sourcePath", std::move(source)}, {"savedPath", std::move(saved)}};
  }

  std::shared_ptr<AppService> service;
  commands::CommandRegistry registry;
  PluginGate gate;
  Dispatcher dispatcher;
  platform::RecordingFileOpener opener;
  fs::path receive;
};

TEST_F(FileCommandsTest, OpenFindsTheFileAndCutsAPeersName) {
  put_file(dir / "mine" / "sent.txt", "sent");
  put_file(receive / "notes.txt", "received");
  put_file(receive / "saved.txt", "saved");
  const std::string sent = (dir / "mine" / "sent.txt").string();
  const std::string gone = (dir / "gone.txt").string();
  struct Case {
    json::Value args;
    std::string want;  // the opener's call, or the error text
    bool ok;
  };
  // The rows fix the search order: saved path, then source path, then the name in the receive
  // folder. In the first, saved and source both exist and saved wins. "/etc/hostname" is reduced
  // to "hostname", which the receive folder lacks, so the system's file is not opened; the error
  // still shows the name as given. "sub/.." has no normal last component to look for.
  const std::vector<Case> cases{
      {card("x", sent, (receive / "saved.txt").string()), "open " + (receive / "saved.txt").string(), true},
      {card("x", sent, gone), "open " + sent, true},
      {card("notes.txt", gone, gone), "open " + (receive / "notes.txt").string(), true},
      // A peer's name is cut to its last normal component before the join.
      {card("../../received/notes.txt"), "open " + (receive / "notes.txt").string(), true},
      {card("/etc/hostname"), "File not found: /etc/hostname", false},
      {card("sub/.."), "File not found: sub/..", false},
      {card("missing.txt", gone), "File not found: missing.txt", false},
  };
  for (const Case& c : cases) {
    opener.clear();
    const FileAnswer answer = call("open_file", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.args.dump();
    if (c.ok) {
      EXPECT_TRUE(answer.value.is_null());
      // Comparing the whole list also rules out a second request to the opener.
      EXPECT_EQ(opener.calls(), std::vector<std::string>{c.want}) << c.args.dump();
    } else {
      EXPECT_EQ(answer.text(), c.want);
      EXPECT_TRUE(opener.calls().empty());
    }
  }
}

TEST_F(FileCommandsTest, ProgramsAndDesktopEntriesAreShownNeverLaunched) {
  // Five grounds for refusal: a desktop entry, an execute bit, a script's first line under a .txt
  // name, a program header under a .png name, and an upper-case .EXE. Neither a harmless extension
  // nor letter case may hide a program.
  put_file(receive / "run.desktop", "[Desktop Entry]\nExec=sh -c 'rm -rf ~'\n");
  put_file(receive / "tool", "echo hi\n", fs::perms::owner_exec);
  put_file(receive / "script.txt", "#!/bin/sh\necho hi\n");
  // The literal is split because "\x7fE" would be read as one longer hex escape, E being a hex
  // digit.
  put_file(receive / "image.png", std::string("\x7f"
                                              "ELF\x02\x01\x01",
                                              7));
  put_file(receive / "setup.EXE", "MZ");
  for (const std::string name : {"run.desktop", "tool", "script.txt", "image.png", "setup.EXE"}) {
    opener.clear();
    const FileAnswer refused = call("open_file", card(name));
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_TRUE(refused.text().starts_with("Not opening " + name + ": ")) << refused.text();
    EXPECT_TRUE(opener.calls().empty()) << name;
    // The refused file can still be shown in its folder. The failed open recorded nothing, so the
    // reveal must be the single entry.
    const FileAnswer shown = call("open_file_folder", card(name));
    EXPECT_TRUE(shown.ok) << name;
    EXPECT_EQ(opener.calls(), std::vector<std::string>{"reveal " + (receive / name).string()});
  }
  // The counterpart: an ordinary text file still opens, so the refusals above depend on the file.
  put_file(receive / "plain.txt", "text");
  EXPECT_TRUE(call("open_file", card("plain.txt")).ok);
}

TEST_F(FileCommandsTest, RevealFallsBackToTheFoldersAndPassesTheOpenersText) {
  fs::create_directories(dir / "mine");
  // The file is gone but its folder exists, so that folder is opened. In the next call the folder
  // is missing too, which leaves the receive folder. Both are recorded as "open", since there is
  // no file to reveal.
  const FileAnswer by_source = call("open_file_folder", card("x", (dir / "mine" / "gone.txt").string()));
  EXPECT_TRUE(by_source.ok);
  const FileAnswer by_receive = call("open_file_folder", card("x", (dir / "nowhere" / "gone.txt").string()));
  EXPECT_TRUE(by_receive.ok);
  EXPECT_EQ(opener.calls(), (std::vector<std::string>{"open " + (dir / "mine").string(), "open " + receive.string()}));

  // The file used below does exist, so the error can come only from the opener, and its text must
  // arrive unaltered.
  opener.fail_with(platform::opener_failure_text());
  put_file(receive / "a.txt", "a");
  const FileAnswer failed = call("open_file", card("a.txt"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text(), "error spawning command(s) 'xdg-open'");
}

TEST_F(FileCommandsTest, SaveAsTargets) {
  put_file(receive / "Photos" / "a.jpg", "aaaa");
  // Writing and then removing .keep leaves an empty folder behind, to show that the copy keeps
  // folders without files.
  put_file(receive / "Photos" / "empty" / ".keep", "");
  fs::remove(receive / "Photos" / "empty" / ".keep");
  fs::create_symlink(receive / "Photos" / "a.jpg", receive / "Photos" / "link.jpg");
  put_file(receive / "one.txt", "new");
  put_file(dir / "x" / "Photos" / "old", "old");
  put_file(dir / "x" / "one.txt", "old");

  // Sends no source or saved path, so the item to copy is found by name in the receive folder.
  const auto save = [&](const std::string& name, const fs::path& dest) {
    json::Value args = card(name);
    args["destPath"] = dest.string();
    return call("save_file_as", args);
  };
  // The target folder is taken, so the copy goes to "Photos (1)" and the answer gives the path
  // really used. The repeat finds that taken as well and moves on to "Photos (2)".
  EXPECT_EQ(save("Photos", dir / "x" / "Photos").text(), (dir / "x" / "Photos (1)").string());
  EXPECT_EQ(save("Photos", dir / "x" / "Photos").text(), (dir / "x" / "Photos (2)").string());
  EXPECT_TRUE(fs::is_directory(dir / "x" / "Photos (1)" / "empty"));
  // symlink_status does not follow links, so this fails if the link was copied as a link. A plain
  // is_regular_file on the path would accept either.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "x" / "Photos (1)" / "link.jpg")));
  EXPECT_TRUE(fs::exists(dir / "x" / "Photos" / "old"));  // never merged into
  // Missing parent folders are created, and a free name is used without a number.
  EXPECT_EQ(save("Photos", dir / "new" / "deep" / "P").text(), (dir / "new" / "deep" / "P").string());
  // Files differ from folders: an existing target file is overwritten under the same name, as the
  // content check below confirms.
  EXPECT_EQ(save("one.txt", dir / "x" / "one.txt").text(), (dir / "x" / "one.txt").string());
  std::ifstream copied(dir / "x" / "one.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "new");
  EXPECT_EQ(save("none.txt", dir / "x" / "none.txt").text(), "File not found: none.txt");
}

TEST_F(FileCommandsTest, DedupIsBoundedThenTakesACheckedUuid) {
  for (const char* taken : {"Box", "Box (1)", "Box (2)", "Box (3)"}) fs::create_directories(dir / taken);
  // The second argument is the highest number tried. With Box to Box (3) taken, a limit of 4
  // reaches the free Box (4), while a limit of 3 runs out and falls back to the UUID.
  EXPECT_EQ(files::dedup_dir_target(dir / "Box", 4).value_or(""), dir / "Box (4)");
  const auto uuid_named = files::dedup_dir_target(dir / "Box", 3);
  ASSERT_TRUE(uuid_named);
  const std::string name = uuid_named->filename().string();
  EXPECT_EQ(uuid_named->parent_path(), dir.path());
  // 5 characters for "Box (", 32 for a UUID without dashes and 1 for the closing parenthesis make
  // 38.
  ASSERT_EQ(name.size(), std::string("Box (").size() + 32 + 1) << name;
  EXPECT_TRUE(name.starts_with("Box (") && name.ends_with(")")) << name;
  EXPECT_FALSE(fs::exists(*uuid_named));
  // A bare name has no parent folder, so the result is placed under "." explicitly.
  EXPECT_EQ(files::dedup_dir_target("Box", 0).value_or("").parent_path(), ".");
}

TEST_F(FileCommandsTest, MetadataCommands) {
  // The root path has no last component, so the name falls back to "unknown".
  const FileAnswer root = call("quick_file_info", {{"path", "/"}});
  ASSERT_TRUE(root.ok);
  EXPECT_EQ(root.value["name"], "unknown");
  EXPECT_EQ(root.value["is_dir"], true);
  put_file(dir / "tree" / "a.bin", std::string(100, 'a'));
  put_file(dir / "tree" / "sub" / "b.bin", std::string(23, 'b'));
  fs::create_directories(dir / "tree" / "empty");
  put_file(dir / "big.bin", std::string(5000, 'c'));
  fs::create_symlink(dir / "big.bin", dir / "tree" / "link.bin");
  const FileAnswer info = call("quick_file_info", {{"path", (dir / "tree" / "a.bin").string()}});
  // Compared as raw text, which also fixes the order of the keys.
  EXPECT_EQ(info.raw, R"({"name":"a.bin","size":100,"is_dir":false})");
  EXPECT_EQ(call("quick_file_info", {{"path", (dir / "no").string()}}).text(),
            "No such file or directory (os error 2)");

  // 100 + 23 bytes from both levels. The link to the 5000-byte file adds nothing; followed, it
  // would make 5123.
  EXPECT_EQ(call("folder_recursive_size", {{"path", (dir / "tree").string()}}).value, 123);
  EXPECT_EQ(call("folder_recursive_size", {{"path", (dir / "tree" / "empty").string()}}).value, 0);
  // A regular file is an error here, not a folder of 5000 bytes.
  EXPECT_EQ(call("folder_recursive_size", {{"path", (dir / "big.bin").string()}}).text(),
            "not a directory: " + (dir / "big.bin").string());

  // The extension is matched without regard to case. "png" has no dot and so no type, whereas
  // ".png" counts as an image although std::filesystem would see a name without an extension
  // there.
  for (const auto& [name, want] : std::vector<std::pair<std::string, json::Value>>{{"CLIP.MOV", "video"},
                                                                                   {"scan.HEIC", "image"},
                                                                                   {"notes.txt", nullptr},
                                                                                   {"png", nullptr},
                                                                                   {".png", "image"}}) {
    EXPECT_EQ(call("get_file_media_type", {{"fileName", name}}).value, want) << name;
  }
  EXPECT_EQ(call("get_file_media_type", json::Value::object()).text(),
            "command \"get_file_media_type\": missing argument \"fileName\"");
}

TEST_F(FileCommandsTest, ThumbnailCommands) {
  QImage image(80, 40, QImage::Format_RGB32);
  image.fill(QColor(10, 200, 30));
  ASSERT_TRUE(image.save(QString::fromStdString((receive / "pic.png").string()), "PNG"));
  json::Value args = card("pic.png");
  args["maxSize"] = 20;
  const FileAnswer made = call("get_file_thumbnail", args);
  ASSERT_TRUE(made.ok) << made.text();
  EXPECT_TRUE(made.text().starts_with("data:image/jpeg;base64,"));
  // This card has no maxSize and still gets as far as the file lookup, so the argument is
  // optional.
  EXPECT_EQ(call("get_file_thumbnail", card("gone.png")).text(), "File not found");
  // The file exists but its bytes are no image, which gives a different text from a missing file.
  put_file(receive / "scan.heic", "heic");
  EXPECT_EQ(call("get_file_thumbnail", card("scan.heic")).text(), "Failed to generate thumbnail");
  // Same card and same existing picture as the successful call, so the negative size alone causes
  // the refusal.
  args["maxSize"] = -1;
  EXPECT_FALSE(call("get_file_thumbnail", args).ok);

  // The length is passed because construction from a C string would stop at the zero byte. The
  // bytes are no real picture: the cache command must return them as stored, without decoding
  // them.
  const std::string bytes("\xff\xd8 not even a jpeg \x00\x01", 20);
  put_file(service->library().thumbnail_cache_dir() / "thumb_a.jpg", bytes);
  put_file(dir / "data" / "outside.jpg", "secret");
  EXPECT_EQ(call("read_cached_thumbnail", {{"cacheName", "thumb_a.jpg"}}).text(),
            "data:image/jpeg;base64," + base64::encode(bytes));
  // Names with a folder part are refused, not cut to their last component as a card's name is:
  // "sub/thumb_a.jpg" ends in a cached name and still fails. One text covers missing and refused
  // names alike.
  for (const std::string name :
       {"missing.jpg", "../outside.jpg", "x/../thumb_a.jpg", "/etc/hostname", "..", "", "sub/thumb_a.jpg"}) {
    EXPECT_EQ(call("read_cached_thumbnail", {{"cacheName", name}}).text(), "Thumbnail not found") << name;
  }
}

}  // namespace
}  // namespace varrowick::desktop
