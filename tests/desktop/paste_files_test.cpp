// Names of pasted data: the clipboard's name made safe, the time-stamped
// picture name, the candidates after a clash, and storing through the fs
// scope without ever replacing an earlier file.

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/plugins/paste_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop::paste {
namespace {

namespace fs = std::filesystem;

// Fills in the calendar fields directly and does not go through mktime, so the names built from it
// are the same in every time zone.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return local;
}

using test::read_file;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Month aside, the day and time parts have one digit, so the expected "20261206" and "090507" also
// prove the padding with zeros.
const std::tm WHEN = at(2026, 12, 6, 9, 5, 7);

TEST(PasteNames, ClipboardNamesAreCutToOneSafeName) {
  std::string e_acute_150;
  for (int i = 0; i < 150; ++i) e_acute_150 += "\xc3\xa9";
  std::string e_acute_98;
  // Each é is two bytes, so 98 of them make 196, which together with ".png" is exactly 200 bytes.
  for (int i = 0; i < 98; ++i) e_acute_98 += "\xc3\xa9";
  struct Case {
    std::string given;
    std::string cleaned;
  };
  // The last part after a slash or backslash is kept, controls are removed, outer blanks trimmed
  // and invalid bytes replaced with U+FFFD. If nothing usable is left, as with "folder/" or "..",
  // the name is "pasted_file". The length cases come to 200 bytes with the extension counted in:
  // 196 letters and ".txt". An extension too long to keep is cut like the rest, 2 + 198.
  const std::vector<Case> cases{
      {"photo.png", "photo.png"},
      {"中文名.jpg", "中文名.jpg"},
      {"../../etc/passwd", "passwd"},
      {"/home/someone/.ssh/authorized_keys", "authorized_keys"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"a\nb\tc\r\x7f.txt", "abc.txt"},
      {std::string("nul\0x.txt", 9), "nulx.txt"},
      {"\xc2\x85line\xc2\x9f.txt", "line.txt"},  // C1 controls
      {"\xc2\xa0kept.txt", "\xc2\xa0kept.txt"},  // U+00A0 is no control
      {"\xff.png", "\xef\xbf\xbd.png"},          // not UTF-8
      {"  spaced.txt  ", "spaced.txt"},
      {"", "pasted_file"},
      {".", "pasted_file"},
      {"..", "pasted_file"},
      {"folder/", "pasted_file"},
      {" \n ", "pasted_file"},
      {std::string(300, 'a') + ".txt", std::string(196, 'a') + ".txt"},
      {e_acute_150 + ".png", e_acute_98 + ".png"},                   // cut on a character boundary
      {"a." + std::string(250, 'x'), "a." + std::string(198, 'x')},  // a long extension is not kept
  };
  for (const auto& c : cases) {
    const std::string cleaned = clean_name(c.given);
    EXPECT_EQ(cleaned, c.cleaned) << '"' << c.given << '"';
    // size() counts bytes, not characters, and the limit is in bytes as well.
    EXPECT_LE(cleaned.size(), PASTE_NAME_MAX_BYTES);
  }
}

TEST(PasteNames, PicturesAreTimeStampedAndClashesGetTheTimeThenACounter) {
  struct Case {
    std::string type;
    std::string name;
  };
  // The extension is the type's second half without its parameters, or "png" when that is empty.
  // Slashes are dropped but dots stay: "../../x" becomes "....x", which after the extension's own
  // dot gives five dots and still one plain file name.
  const std::vector<Case> pictures{
      {"image/png", "paste_20261206_090507.png"},
      {"image/jpeg", "paste_20261206_090507.jpeg"},
      {"image/", "paste_20261206_090507.png"},
      {"", "paste_20261206_090507.png"},
      {"image/svg+xml", "paste_20261206_090507.svg+xml"},
      {"image/png; charset=x", "paste_20261206_090507.png"},
      {"image/../../x", "paste_20261206_090507.....x"},
  };
  for (const auto& c : pictures) EXPECT_EQ(image_name(WHEN, c.type), c.name) << c.type;
  EXPECT_EQ(day_folder(WHEN), "2026-12-06");

  struct Candidate {
    std::string name;
    std::uint32_t attempt;
    std::string expected;
  };
  // Attempt 0 is the name itself, attempt 1 adds the time, and from 2 on the attempt number
  // follows the time. Both go before the last dot, so "archive.tar.gz" keeps just "gz" as its
  // extension.
  const std::vector<Candidate> candidates{
      {"paste_20261206_090507.png", 0, "paste_20261206_090507.png"},
      {"paste_20261206_090507.png", 1, "paste_20261206_090507_090507.png"},
      {"paste_20261206_090507.png", 2, "paste_20261206_090507_090507_2.png"},
      {"paste_20261206_090507.png", 17, "paste_20261206_090507_090507_17.png"},
      {"archive.tar.gz", 1, "archive.tar_090507.gz"},
      {".bashrc", 1, ".bashrc_090507"},  // a leading dot starts no extension
      {"pasted_file", 3, "pasted_file_090507_3"},
  };
  for (const auto& c : candidates) EXPECT_EQ(candidate(c.name, WHEN, c.attempt), c.expected) << c.name << c.attempt;
}

TEST(PasteNames, StoringNeverReplacesAnEarlierFile) {
  const test::TempDir dir;
  const fs::path app_data = dir / "com.varrowick.desktop";
  const FsScope scope(app_data);
  const fs::path folder = app_data / "paste" / "2026-12-06";
  const std::string picture = image_name(WHEN, "image/png");

  std::vector<fs::path> stored;
  // Three stores with the same name and the same second use attempts 0, 1 and 2 in turn, since
  // each earlier file makes its candidate a taken name.
  for (const char* content : {"first", "second", "third"}) {
    auto path = store_paste(scope, picture, WHEN, bytes(content));
    ASSERT_TRUE(path) << path.error();
    stored.push_back(*path);
  }
  EXPECT_EQ(stored,
            (std::vector<fs::path>{folder / "paste_20261206_090507.png", folder / "paste_20261206_090507_090507.png",
                                   folder / "paste_20261206_090507_090507_2.png"}));
  EXPECT_EQ(read_file(stored[0]), "first");
  EXPECT_EQ(read_file(stored[1]), "second");
  EXPECT_EQ(read_file(stored[2]), "third");

  // A name the clipboard brought stays in the day's folder; a symlink
  // planted under the first candidate is a taken name, never followed.
  const fs::path outside = dir / "outside.txt";
  test::write_file(outside, "keep");
  // The symlink can be placed here because the stores above have already made the day's folder.
  fs::create_symlink(outside, folder / "notes.txt");
  auto path = store_paste(scope, "../../../notes.txt", WHEN, bytes("pasted"));
  ASSERT_TRUE(path) << path.error();
  // The cleaned name is "notes.txt", which the symlink occupies, so attempt 1 adds the time. The
  // content check on the outside file shows that nothing was written through the link.
  EXPECT_EQ(*path, folder / "notes_090507.txt");
  EXPECT_EQ(read_file(*path), "pasted");
  EXPECT_EQ(read_file(outside), "keep");

  // The day's folder is made when missing; nothing else is written.
  path = store_paste(scope, "", at(2027, 1, 2, 3, 4, 5), bytes("x"));
  ASSERT_TRUE(path) << path.error();
  // An empty name falls back to "pasted_file", with no time added because the new day's folder
  // holds no clash.
  EXPECT_EQ(*path, app_data / "paste" / "2027-01-02" / "pasted_file");
}

}  // namespace
}  // namespace varrowick::desktop::paste
