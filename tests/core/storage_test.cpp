/*
 * Exercises the rules that judge relative paths and file names, the naming of partial files and
 * their manifests, and the choice and switching of the receive directory. The name tests flatten a
 * Result into one string with rejection() and mostly compare whole messages, so both the wording
 * and the order of the rules are pinned. Tests that write to disk work beneath a TempDir, and the
 * one that depends on HOME and XDG_CONFIG_HOME swaps them through ScopedEnv. The
 * StorageManagerTest fixture hands init its own default folders, which keeps the fallback inside
 * the temporary directory and out of the real home.
 */
#include "core/storage.hpp"

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/limits.hpp"
#include "core/utf8.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" and raw bytes exactly as given, and truncation lets one path be reused
// for case after case. The stream is flushed and closed on return, so a reader called next sees
// the whole text. The parent directory must already exist.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The "<accepted>" marker lets one string comparison cover both outcomes. The kind is checked with
// EXPECT because an ASSERT can't be used in a function that returns a value.
std::string rejection(const Result<void>& result) {
  if (result) return "<accepted>";
  EXPECT_EQ(result.error().kind(), ErrorKind::FileWriteFailed);
  return result.error().as<error::FileWriteFailed>()->message;
}

TEST(RelativePath, AcceptsOrdinaryPaths) {
  // Near misses that a looser check would refuse: COM0 and COM10 fall outside the reserved device
  // numbers, "a.con" has the word only as its extension, and "..a/b..c" has double dots but no
  // component that is exactly "..". Empty and "." components are passed over as long as a real one
  // remains.
  for (const std::string_view path : {"docs/a.txt", "a//b/", "./a", ".hidden/x", "COM0", "COM10", "console", "a.con",
                                      "a\\b", "..a/b..c", "Fotos/été 2024/img.jpg", "a/./b"}) {
    EXPECT_EQ(rejection(storage::validate_relative_path(path)), "<accepted>") << path;
  }
}

// The order of the rules is part of the contract. "/a\0b" is refused for its NUL although it is
// also absolute, and "CON." for its trailing dot although the stem is reserved. Components are
// judged from left to right, so "x/../con" and "con/.." give different reasons.
TEST(RelativePath, RejectsWithTheFirstRuleThatFails) {
  struct Case {
    std::string path;
    std::string_view reason;
  };
  // The NUL cases pass an explicit length; without it the string would end at the NUL and "a\0b"
  // would be tested as plain "a". Expected reasons hold the escaped form of the path, so a newline
  // appears as backslash and n, and a byte that is not UTF-8 as \xff.
  const Case cases[] = {
      {"", "rejected relative path: empty"},
      {".", "rejected relative path: bare '.'"},
      {std::string("a\0b", 3), "rejected relative path: contains NUL byte"},
      {std::string("/a\0b", 4), "rejected relative path: contains NUL byte"},
      {"/abs/x", "rejected relative path: absolute path \"/abs/x\""},
      {"//x", "rejected relative path: absolute path \"//x\""},
      {"a/../b", "rejected relative path: contains '..' in \"a/../b\""},
      {"..", "rejected relative path: contains '..' in \"..\""},
      {"a/..", "rejected relative path: contains '..' in \"a/..\""},
      {"a/b.", "rejected relative path: trailing dot/space in component of \"a/b.\""},
      {"a /b", "rejected relative path: trailing dot/space in component of \"a /b\""},
      {"...", "rejected relative path: trailing dot/space in component of \"...\""},
      {"file.", "rejected relative path: trailing dot/space in component of \"file.\""},
      {"CON.", "rejected relative path: trailing dot/space in component of \"CON.\""},
      {"con", "rejected relative path: Windows-reserved name in \"con\""},
      {"Con.txt", "rejected relative path: Windows-reserved name in \"Con.txt\""},
      {"x/lpt9.tar.gz", "rejected relative path: Windows-reserved name in \"x/lpt9.tar.gz\""},
      {"AUX", "rejected relative path: Windows-reserved name in \"AUX\""},
      {"a/nul/b", "rejected relative path: Windows-reserved name in \"a/nul/b\""},
      {"x/../con", "rejected relative path: contains '..' in \"x/../con\""},  // first failing component decides
      {"con/..", "rejected relative path: Windows-reserved name in \"con/..\""},
      {"./", "rejected relative path: no real components in \"./\""},
      {"./.", "rejected relative path: no real components in \"./.\""},
      {"a\"b\\c/..", "rejected relative path: contains '..' in \"a\\\"b\\\\c/..\""},
      {"ok/\n\x1b\x7f", "rejected relative path: control character in \"ok/\\n\\u{1b}\\u{7f}\""},
      {"\xC2\x85/..", "rejected relative path: control character in \"\\u{85}/..\""},
      {"a/\xFF", "rejected relative path: invalid UTF-8 in \"a/\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(storage::validate_relative_path(c.path)), c.reason) << c.path;
}

// Names that show something other than what they are: every bidirectional
// control and the other invisible format characters are refused wherever
// they stand; their visible neighbours in the code charts are not.
TEST(RelativePath, RefusesInvisibleFormatCharacters) {
  const std::string_view refused[] = {
      "\u202A",     "\u202B", "\u202C", "\u202D", "\u202E",  // embeddings, pop, overrides
      "\u2066",     "\u2067", "\u2068", "\u2069",            // isolates
      "\u200B",     "\u200E", "\u200F",                      // zero-width space, marks
      "\u061C",     "\u2060", "\u2061", "\u2064", "\uFEFF", "\u00AD", "\u206F",
      "\U000E0001",  // the language tag
  };
  for (const std::string_view c : refused) {
    // The character stands mid-name, where it can mislead: after U+202E the text "gpj.exe" is
    // displayed right to left as "exe.jpg", so a program looks like a picture.
    const std::string name = "photo" + std::string(c) + "gpj.exe";
    const std::string reason = rejection(storage::validate_relative_path("dir/" + name));
    EXPECT_TRUE(reason.starts_with("rejected relative path: invisible or bidirectional format character in")) << reason;
    // The character is named, not written, in the reason.
    EXPECT_EQ(reason.find(c), std::string::npos) << reason;
    // Only the 20 characters of the prefix are compared: a bare file name must be refused too, and
    // the exact reason is left to the relative path checks.
    EXPECT_EQ(rejection(storage::validate_file_name(name)).substr(0, 20), "rejected file name: ");
  }
  EXPECT_EQ(rejection(storage::validate_relative_path("photo\u202Egpj.exe")),
            "rejected relative path: invisible or bidirectional format character in \"photo\\u{202e}gpj.exe\"");
  // These lie beside or close to refused characters: U+2065 falls between U+2064 and U+2066,
  // U+202F follows U+202E, and U+00AE follows U+00AD. A range widened by one step would fail here.
  for (const std::string_view c :
       {"\u2010", "\u2028", "\u202F", "\u2065", "\u2070", "\u00AE", "\uFEFE", "\U000E0080"}) {
    EXPECT_EQ(rejection(storage::validate_relative_path("a" + std::string(c) + "b")), "<accepted>") << c;
  }
  // Joiners are part of what the name shows: a family emoji, a Persian word,
  // a subdivision flag.
  for (const std::string_view name :
       {"\U0001F468\u200D\U0001F469\u200D\U0001F467.jpg", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt",
        "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.png"}) {
    // U+200D, U+200C and the tag characters that end in U+E007F are invisible as well, so a
    // blanket ban on format characters would break these names.
    EXPECT_EQ(rejection(storage::validate_file_name(name)), "<accepted>") << name;
  }
}

// A whole name has its bound as well, however it is cut into components;
// a reason quotes a long name cut, with its length, never whole.
TEST(RelativePath, RefusesNamesPastTheirLengthAndQuotesLongNamesCut) {
  std::string at_bound;
  // 31 components of 127 bytes plus a slash make 3968 bytes, and the last 128 bring the total to
  // 4096. Every component stays well under its own limit, so only the rule for the whole name is
  // in play.
  for (int i = 0; i < 31; ++i) at_bound += std::string(127, 'a') + "/";
  at_bound += std::string(128, 'b');
  ASSERT_EQ(at_bound.size(), MAX_NAME_PATH_BYTES);
  EXPECT_EQ(rejection(storage::validate_relative_path(at_bound)), "<accepted>");
  // One byte more gives 4097. The last component is then 129 bytes, still short enough, so the
  // total is the only thing wrong.
  const std::string past = at_bound + "c";
  EXPECT_EQ(rejection(storage::validate_relative_path(past)), "rejected relative path: longer than 4096 bytes: \"" +
                                                                  past.substr(0, MAX_QUOTED_NAME_BYTES) +
                                                                  "\"... (4097 bytes)");

  // 8U << 20 is 8,388,608 bytes in a single component, the size that the quoted reason must
  // report.
  const std::string huge(8U << 20, 'x');
  std::string dotted;  // 3,002 bytes, refused for its ".."
  for (int i = 0; i < 1000; ++i) dotted += "ab/";
  dotted += "..";
  for (const std::string& reason :
       {rejection(storage::validate_relative_path(huge)), rejection(storage::validate_file_name(huge)),
        rejection(storage::validate_relative_path(dotted)), rejection(storage::validate_file_name(dotted))}) {
    // The spare 100 bytes cover the fixed wording around the quote, so this fails if a reason
    // grows with its input. The failure output is cut as well, or a regression would print
    // megabytes.
    EXPECT_LT(reason.size(), MAX_QUOTED_NAME_BYTES + 100) << reason.substr(0, 200);
    EXPECT_TRUE(reason.ends_with("... (8388608 bytes)") || reason.ends_with("... (3002 bytes)")) << reason;
  }
}

// A component must fit a file system's 255-byte name; the count is in
// bytes, whatever the characters.
TEST(RelativePath, RefusesComponentsTooLongToStore) {
  const std::string longest(storage::MAX_NAME_COMPONENT_BYTES, 'a');
  // The limit applies to each component by itself, so two of the longest joined by a slash still
  // pass.
  EXPECT_EQ(rejection(storage::validate_relative_path(longest + "/" + longest)), "<accepted>");
  std::string accents;  // 128 characters, 256 bytes
  for (int i = 0; i < 128; ++i) accents += "\u00E9";
  // Far over the limit, over by a single byte, and 128 two-byte characters, which would slip
  // through if characters were counted instead of bytes.
  for (const std::string& name : {std::string(300, 'a'), longest + "b", accents}) {
    const std::string reason = rejection(storage::validate_relative_path("ok/" + name));
    EXPECT_TRUE(reason.starts_with("rejected relative path: component too long in")) << name.size();
    EXPECT_TRUE(rejection(storage::validate_file_name(name)).starts_with("rejected file name: component too long in"));
  }
}

// The rules shared with relative paths answer first, so "/etc/passwd" is reported as absolute and
// not as several components. After that a slash anywhere is enough to refuse: "a/" and "./a" hold
// one real component each and still fail. A backslash counts as an ordinary character.
TEST(FileName, IsExactlyOneComponent) {
  for (const std::string_view name : {"a.txt", ".bashrc", "report (1).pdf", "a\\b"}) {
    EXPECT_EQ(rejection(storage::validate_file_name(name)), "<accepted>") << name;
  }
  struct Case {
    std::string_view name;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "rejected file name: empty"},
      {"..", "rejected file name: contains '..' in \"..\""},
      {"/etc/passwd", "rejected file name: absolute path \"/etc/passwd\""},
      {"lpt1", "rejected file name: Windows-reserved name in \"lpt1\""},
      {"a/b", "rejected file name: more than one component in \"a/b\""},
      {"a/", "rejected file name: more than one component in \"a/\""},
      {"./a", "rejected file name: more than one component in \"./a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(storage::validate_file_name(c.name)), c.reason) << c.name;
}

TEST(NameRules, FollowTheVolumeOfTheDirectory) {
  // FAT (vfat, msdos), exFAT, NTFS and SMB shares refuse a backslash in a
  // name; ext4, tmpfs, btrfs and overlayfs do not.
  for (const std::uint64_t magic : {0x4d44ULL, 0x2011BAB0ULL, 0x5346544eULL, 0x517BULL, 0xFF534D42ULL, 0xFE534D42ULL}) {
    EXPECT_EQ(storage::name_rules_for_fs_type(magic), storage::NameRules::Windows) << std::hex << magic;
  }
  for (const std::uint64_t magic : {0xEF53ULL, 0x01021994ULL, 0x9123683EULL, 0x794c7630ULL}) {
    EXPECT_EQ(storage::name_rules_for_fs_type(magic), storage::NameRules::Posix) << std::hex << magic;
  }
  test::TempDir dir;
  // The volume under the temporary directory differs between machines, so its answer is taken as
  // the reference instead of assuming either set of rules.
  const auto on_disk = storage::name_rules_of(dir.path());
  // A path whose last parts don't exist yet gets the answer of the directory above it, so the
  // rules can be asked for before anything is created.
  EXPECT_EQ(storage::name_rules_of(dir / "not" / "made" / "yet"), on_disk);

  // A local variable called storage does not hide the namespace in storage::NameRules below,
  // because lookup of a name before :: ignores variables.
  auto storage = StorageManager::init(StorageConfig{dir / "data", dir / "recv"});
  ASSERT_TRUE(storage);
  EXPECT_EQ((*storage)->name_rules_at(dir / "recv"), on_disk);
  (*storage)->set_name_rules_probe([](const fs::path&) { return storage::NameRules::Windows; });
  // The probe set above replaces the real lookup, which lets Windows rules be tried on any volume.
  // Setting an empty probe brings the real lookup back.
  EXPECT_EQ((*storage)->name_rules_at(dir / "recv"), storage::NameRules::Windows);
  (*storage)->set_name_rules_probe({});
  EXPECT_EQ((*storage)->name_rules_at(dir / "recv"), on_disk);
}

TEST(ManifestPath, SitsBesideThePartialFile) {
  struct Case {
    std::string partial;
    std::string manifest;
  };
  // The suffix goes onto the last real component, so a trailing slash or "/." is dropped first.
  // Where no such component exists, as in "/" or "a/..", a fixed file name is placed inside that
  // directory instead.
  const Case cases[] = {
      {"/r/x.bin.downloading", "/r/x.bin.downloading.manifest"},
      {"a/b.txt.downloading", "a/b.txt.downloading.manifest"},
      {"b.downloading", "b.downloading.manifest"},
      {"a/b/", "a/b.manifest"},
      {"a/b/.", "a/b.manifest"},
      {"/", "/file.downloading.manifest"},
      {"a/..", "a/../file.downloading.manifest"},
      {"d/\xFF.downloading", "d/\xFF.downloading.manifest"},  // a name that is not UTF-8 keeps its own manifest
  };
  // The native strings are compared because path equality works element by element and would let a
  // doubled separator pass.
  for (const auto& c : cases) EXPECT_EQ(StorageManager::manifest_path_for(c.partial).native(), c.manifest) << c.partial;
}

// A partial file and its manifest fit one directory entry whatever the
// saved name's length; a shortened name is cut on a character boundary and
// is the same for the same saved name, different for another.
TEST(PartialName, AlwaysFitsTheVolumesNameLimit) {
  EXPECT_EQ(storage::partial_name_for("a.bin"), "a.bin.downloading");
  // ".downloading" takes 12 bytes and ".manifest" 9, together 21, so this is the longest saved
  // name that is kept whole. One byte more starts the shortening tested below.
  const std::string fits(storage::NAME_MAX_BYTES - 21, 'x');
  EXPECT_EQ(storage::partial_name_for(fits), fits + ".downloading");
  std::string accented;  // 2-byte characters, 254 bytes
  while (accented.size() < 254) accented += "\xC3\xA9";
  // The names cover the first length that is shortened, a longer plain name, one made wholly of
  // two-byte characters, and one with a single two-byte character after 200 plain bytes.
  for (const std::string& saved : {std::string(fits.size() + 1, 'x'), std::string(255, 'y'), accented,
                                   std::string(200, 'z') + "\xC3\xA9" + std::string(53, 'z')}) {
    const std::string partial = storage::partial_name_for(saved);
    EXPECT_LE(partial.size() + std::string_view(".manifest").size(), storage::NAME_MAX_BYTES) << saved;
    EXPECT_TRUE(partial.ends_with(".downloading")) << partial;
    // Lossy conversion leaves valid UTF-8 unchanged, so equality shows that the cut did not split
    // a two-byte character.
    EXPECT_EQ(utf8::lossy(partial), partial);
    // The first '~' must stand exactly 29 bytes from the end: itself, 16 characters of tag and the
    // 12 of ".downloading". Only the length of the sample tag matters here, not its digits.
    EXPECT_EQ(partial.find('~'), partial.size() - std::string_view("~0123456789abcdef.downloading").size()) << partial;
    EXPECT_EQ(storage::partial_name_for(saved), partial);
  }
  // These names differ only in their last byte, which the cut removes, so the tag after '~' has to
  // depend on the whole saved name.
  EXPECT_NE(storage::partial_name_for(std::string(254, 'q') + "a"),
            storage::partial_name_for(std::string(254, 'q') + "b"));
}

TEST(DefaultReceiveDir, PrefersDownloadsThenHomeThenTheCurrentFolder) {
  using storage::UserFolders;
  // The initialiser gives downloads first and home second. Whichever folder is chosen, the result
  // is a subfolder of it.
  EXPECT_EQ(StorageConfig::default_receive_dir(UserFolders{"/home/u/Downloads", "/home/u"}),
            fs::path("/home/u/Downloads/Varrowick"));
  EXPECT_EQ(StorageConfig::default_receive_dir(UserFolders{std::nullopt, "/home/u"}), fs::path("/home/u/Varrowick"));
  EXPECT_EQ(StorageConfig::default_receive_dir(UserFolders{}), fs::current_path() / "Varrowick");
}

TEST(DefaultReceiveDir, ReadsTheXdgDownloadFolder) {
  const test::TempDir dir;
  const fs::path file = dir / "user-dirs.dirs";
  struct Case {
    std::string_view contents;
    std::optional<fs::path> expected;
  };
  // $HOME is replaced by the second argument and an absolute path is taken as it stands. The third
  // case adds leading blanks, escaped quotes that must be undone, and a carriage return before the
  // newline. A commented-out entry or another key yields nothing.
  const Case cases[] = {
      {"# written by "
       "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       fs::path("/home/u/Téléchargements")},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", fs::path("/data/dl")},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\r\n", fs::path("/home/u/My \"Files\"")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", fs::path("/home/u")},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},  // relative: not allowed by the format
      {"#XDG_DOWNLOAD_DIR=\"/x\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(file, c.contents);
    EXPECT_EQ(storage::xdg_download_dir(file, "/home/u"), c.expected) << c.contents;
  }
  // A missing file gives the same empty result as a file without the entry, not an error.
  EXPECT_EQ(storage::xdg_download_dir(dir / "missing", "/home/u"), std::nullopt);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string at once, because the pointer from getenv may stop being
  // valid after the next setenv. A null value means that the variable is to be unset for the
  // scope.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() { set(old_); }
  // A copy would restore the old value a second time, possibly in the middle of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultReceiveDir, UserFoldersComeFromTheEnvironment) {
  const test::TempDir dir;
  const ScopedEnv home("HOME", dir.path().string());
  {
    // This scope must close before XDG_CONFIG_HOME is set again below. With the variable unset and
    // no user-dirs.dirs written yet, the downloads folder is derived from HOME, and it is reported
    // although the test never creates it.
    const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    const auto folders = storage::user_folders();
    EXPECT_EQ(folders.home, dir.path());
    EXPECT_EQ(folders.downloads, dir / "Downloads");
    EXPECT_EQ(StorageConfig::default_receive_dir(), dir / "Downloads" / "Varrowick");
  }
  fs::create_directories(dir / "cfg");
  write_text(dir / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  // The lookup now finds the file written above, and its $HOME resolves to the temporary
  // directory.
  const ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
  EXPECT_EQ(storage::user_folders().downloads, dir / "Incoming");
}

class StorageManagerTest : public ::testing::Test {
 protected:
  // Returns null after recording the failure, so callers need their own ASSERT before they use the
  // pointer.
  std::shared_ptr<StorageManager> make(const fs::path& receive_dir) {
    auto storage = StorageManager::init(StorageConfig{dir_ / "data", receive_dir}, folders_);
    EXPECT_TRUE(storage) << (storage ? "" : storage.error().display());
    return storage ? *storage : nullptr;
  }

  // Must stay declared before folders_, whose initialiser reads it; members are initialised in
  // declaration order.
  test::TempDir dir_;
  storage::UserFolders folders_{dir_ / "dl", dir_.path()};
};

TEST_F(StorageManagerTest, InitCreatesTheReceiveDirectory) {
  const auto storage = make(dir_ / "a" / "b" / "in");
  ASSERT_TRUE(storage);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "in"));
  EXPECT_EQ(storage->receive_dir(), dir_ / "a" / "b" / "in");
  EXPECT_EQ(storage->data_dir(), dir_ / "data");
}

TEST_F(StorageManagerTest, InitFallsBackToTheDefaultForAnEmptyOrRelativeDirectory) {
  // "~/Downloads" counts as relative because only a shell expands the tilde.
  for (const fs::path& stored : {fs::path(), fs::path("relative/dir"), fs::path("~/Downloads")}) {
    const auto storage = make(stored);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->receive_dir(), dir_ / "dl" / "Varrowick") << stored;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "dl" / "Varrowick"));
  // The relative path must not have been created under the current directory before the fallback
  // was taken.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(StorageManagerTest, InitFailsWhenTheDirectoryCannotBeMade) {
  // Nothing can be created beneath a regular file, whatever rights the test runs with, so the
  // failure doesn't depend on permissions.
  write_text(dir_ / "file", "x");
  const auto storage = StorageManager::init(StorageConfig{dir_.path(), dir_ / "file" / "in"}, folders_);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), ErrorKind::Io);
}

TEST_F(StorageManagerTest, SetReceiveDirSwitchesOnlyWhenTheNewOneCanBeMade) {
  const auto storage = make(dir_ / "first");
  ASSERT_TRUE(storage);
  write_text(dir_ / "first" / "kept.txt", "x");

  ASSERT_TRUE(storage->set_receive_dir(dir_ / "second" / "deep"));
  EXPECT_EQ(storage->receive_dir(), dir_ / "second" / "deep");
  EXPECT_TRUE(fs::is_directory(dir_ / "second" / "deep"));
  // Switching leaves files already received where they are.
  EXPECT_TRUE(fs::exists(dir_ / "first" / "kept.txt"));

  write_text(dir_ / "file", "x");
  // Beneath a file, a file itself, empty and relative. Unlike init, set_receive_dir does not fall
  // back to the default for the last two: it fails, and the directory in force stays as it was.
  for (const fs::path& bad : {dir_ / "file" / "in", dir_ / "file", fs::path(), fs::path("relative")}) {
    const auto changed = storage->set_receive_dir(bad);
    ASSERT_FALSE(changed) << bad;
    EXPECT_EQ(changed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(storage->receive_dir(), dir_ / "second" / "deep");
  }
}

}  // namespace
}  // namespace varrowick
