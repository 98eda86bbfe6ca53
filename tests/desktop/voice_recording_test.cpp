// save_voice_recording: canonical Base64 only, a new 0600 file under a
// private 0700 folder of the temporary directory, and names that could leave
// that folder (or not fit a file name) refused before anything is created.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "desktop/commands/voice_recording.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, and a file that cannot be opened reads as an empty
// string, just like an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's. The mask
// drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600 also
// fails if one of those is set.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A missing folder counts as zero entries, so a test can ask for zero without caring whether the
// folder was created at all.
std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir, ec) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
}

class VoiceRecordingTest : public ::testing::Test {
 protected:
  // Expects success and unwraps the path from the JSON value. On failure it records the error text
  // and returns an empty string, so the test goes on to its later checks.
  std::string saved(std::string_view data, std::string_view name) {
    auto path = save_voice_recording(data, name, tmp.path());
    EXPECT_TRUE(path) << (path ? "" : path.error());
    return path ? path->get<std::string>() : std::string();
  }
  // The mirror of saved(): an unexpected success gives an empty string, so the callers' checks on
  // the error text fail as well.
  std::string refused(std::string_view data, std::string_view name) {
    auto path = save_voice_recording(data, name, tmp.path());
    EXPECT_FALSE(path) << name;
    return path ? std::string() : path.error();
  }

  // Must stay above folder, whose initializer reads tmp.path(); members are initialized in the
  // order of their declaration.
  varrowick::test::TempDir tmp;
  fs::path folder = voice_folder(tmp.path());
};

TEST_F(VoiceRecordingTest, WritesANewOwnerOnlyFileInAPrivateFolder) {
  const fs::path path = saved("Zm9vYmFy", "clip.webm");
  EXPECT_EQ(fs::path(path).parent_path(), folder);
  const std::string name = fs::path(path).filename().string();
  // Ten characters of prefix, six variable ones and the ten of "_clip.webm" make 26. This is an
  // ASSERT because the substr(10, 6) below throws on a name shorter than ten.
  ASSERT_EQ(name.size(), std::string("vrw_voice_XXXXXX_clip.webm").size()) << name;
  EXPECT_TRUE(name.starts_with("vrw_voice_") && name.ends_with("_clip.webm")) << name;
  // The cast matters: isalnum is undefined for a negative char.
  for (const char c : name.substr(10, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(read_file(path), "foobar");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // The same name again is another file; empty data is an empty file.
  const fs::path again = saved("", "clip.webm");
  EXPECT_NE(again, path);
  EXPECT_EQ(read_file(again), "");
  // The longest name that still fits.
  saved("", std::string(VOICE_FILE_NAME_MAX, 'a'));
  // Two clips and the longest name make three. The limit is 238, since the refusal test reports
  // 239 for one byte more; with the 17 bytes put in front that gives 255, the usual Linux limit
  // for one file name.
  EXPECT_EQ(entries(folder), 3u);
}

TEST_F(VoiceRecordingTest, RefusesNamesAndDataBeforeCreatingAnything) {
  struct Case {
    std::string data;
    // A std::string and not a C string, so that a row can carry a name with a NUL byte inside it.
    std::string name;
    std::string error_start;
  };
  // "Zm9v" is valid Base64, so the name alone is at fault in the rows that use it. In "Zm9vYh=="
  // the final h is 100001 in binary; only its top two bits belong to the last byte, and the
  // remaining 0001 is not zero. The data URL is 27 characters long, not a multiple of four, yet
  // the error expected is the one for the character.
  const Case cases[] = {
      {"Zm9v", "a/b", "Failed to create temp file: \"a/b\" is not a plain file name"},
      {"Zm9v", "../x", "Failed to create temp file: "},
      {"Zm9v", "..", "Failed to create temp file: "},
      {"Zm9v", "x..y", "Failed to create temp file: "},
      {"Zm9v", std::string("a\0b", 3), "Failed to create temp file: \"a\\0b\" is not a plain file name"},
      {"Zm9v", std::string(VOICE_FILE_NAME_MAX + 1, 'a'), "Failed to create temp file: the file name is 239 bytes"},
      {"Zm9vYg", "c.webm", "Failed to decode base64: invalid length 6"},
      {"Zm9vYh==", "c.webm", "Failed to decode base64: non-zero trailing bits"},
      {"data:audio/webm;base64,Zm9v", "c.webm", "Failed to decode base64: invalid character ':' at offset 4"},
  };
  for (const auto& c : cases) {
    const std::string error = refused(c.data, c.name);
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
  EXPECT_EQ(entries(folder), 0u);
}

TEST_F(VoiceRecordingTest, RefusesAFolderThatIsNotPrivate) {
  // Another user's trick in a shared /tmp: the folder made ahead, open to
  // others, or a link to somewhere else.
  ASSERT_TRUE(fs::create_directory(folder));
  // Set explicitly because the mode given by create_directory depends on the umask.
  fs::permissions(folder, fs::perms(0755));
  EXPECT_TRUE(refused("Zm9v", "c.webm").ends_with("is not a private folder of this user"));
  // fs::remove throws on a directory that is not empty, so this step also shows that the refused
  // save left nothing behind.
  fs::remove(folder);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", folder);
  EXPECT_TRUE(refused("Zm9v", "c.webm").starts_with("Failed to create temp file: "));
  // Counted in the link's target, to show that nothing was written through the link.
  EXPECT_EQ(entries(tmp / "elsewhere"), 0u);
}

class VoiceRecordingCommandTest : public varrowick::test::ServiceFixture {
 protected:
  // Turns the callback answer into a return value: the flag tells success, the string is the JSON
  // text or the error. The promise is shared with the callback, which keeps it alive for as long
  // as the callback exists.
  std::pair<bool, std::string> call(std::string_view args) {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    dispatcher.dispatch("save_voice_recording", args, [answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  varrowick::test::TempDir tmp;
  std::shared_ptr<AppService> service = make_service();
  commands::CommandRegistry registry;
  PluginGate gate;
  // Declared last because it is built from the three members above, and so it is also destroyed
  // before them.
  Dispatcher dispatcher{service, registry, gate};
};

TEST_F(VoiceRecordingCommandTest, TakesItsArgumentsUnderTheirKeysAndAnswersThePath) {
  add_save_voice_recording(dispatcher, tmp.path());
  const auto [ok, json] = call(R"({"base64Data": "Zm9vYmFy", "fileName": "note.m4a"})");
  ASSERT_TRUE(ok) << json;
  // The answer is a JSON string, so it has to be parsed to lose its quotes and escapes before it
  // is a path.
  const fs::path path = json::Value::parse(json).get<std::string>();
  EXPECT_EQ(path.parent_path(), voice_folder(tmp.path()));
  EXPECT_EQ(read_file(path), "foobar");

  // A missing argument must give an error that names the key.
  const auto [missing_ok, missing] = call(R"({"fileName": "note.m4a"})");
  EXPECT_FALSE(missing_ok);
  EXPECT_NE(missing.find("base64Data"), std::string::npos) << missing;
  const auto [refused_ok, refused] = call(R"({"base64Data": "Zm9vYmFy", "fileName": "../note.m4a"})");
  EXPECT_FALSE(refused_ok);
  EXPECT_NE(refused.find("Failed to create temp file: "), std::string::npos) << refused;
}

}  // namespace
}  // namespace varrowick::desktop
