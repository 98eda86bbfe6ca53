// Thumbnails: the bound, the format taken from the extension alone, the
// decoding limit, alpha dropped, and the external thumbnailer entries (one
// that writes a picture, one that hangs and is killed).

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QImage>

#include "core/base64.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/thumbnails.hpp"
#include "service/library/thumbnail_cache.hpp"
#include "tests/desktop/scoped_env.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop {
namespace {

namespace fs = std::filesystem;

// The JPEG a data URL carries, decoded; a null image when it is none.
QImage jpeg_of(const std::optional<std::string>& data_url) {
  if (!data_url || !data_url->starts_with(api::JPEG_DATA_URL_PREFIX)) return {};
  const auto bytes = base64::decode(data_url->substr(api::JPEG_DATA_URL_PREFIX.size()));
  if (!bytes) return {};
  QImage image;
  image.loadFromData(QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())),
                     "JPEG");
  return image;
}

void write_image(const fs::path& path, int width, int height, const char* format,
                 QColor colour = QColor(40, 120, 200)) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), format)) << path;
}

void write_text(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

class ThumbnailTest : public ::testing::Test {
 protected:
  ThumbnailTest() { test::qt_app(); }
  varrowick::test::TempDir dir;
};

TEST_F(ThumbnailTest, FitsTheBoundKeepingTheAspectRatio) {
  struct Case {
    int width, height;
    std::uint32_t bound;
    int want_width, want_height;
    const char* file;
    const char* format;
  };
  for (const Case& c :
       {Case{4000, 3000, 600, 600, 450, "photo.jpg", "JPEG"}, Case{100, 50, 320, 320, 160, "small.PNG", "PNG"},
        Case{1, 10000, 600, 1, 600, "strip.png", "PNG"}, Case{1, 1, 64, 64, 64, "dot.bmp", "BMP"},
        Case{300, 200, 0, 1, 1, "zero.jpeg", "JPEG"}}) {
    const fs::path path = dir / c.file;
    write_image(path, c.width, c.height, c.format);
    const QImage thumb = jpeg_of(generate_thumbnail_base64(path, c.bound));
    ASSERT_FALSE(thumb.isNull()) << c.file;
    EXPECT_EQ(thumb.width(), c.want_width) << c.file;
    EXPECT_EQ(thumb.height(), c.want_height) << c.file;
  }
}

// The frame header of a JPEG: its marker (0xC0 for baseline) and each
// component's sampling byte (0x11: full resolution).
struct JpegFrame {
  int marker = 0;
  std::vector<int> sampling;
};
JpegFrame frame_of(const std::string& data_url) {
  const auto bytes = base64::decode(std::string_view(data_url).substr(api::JPEG_DATA_URL_PREFIX.size()));
  JpegFrame frame;
  if (!bytes) return frame;
  const auto& b = *bytes;
  for (std::size_t i = 2; i + 4 < b.size();) {
    if (b[i] != 0xff) break;
    const int marker = b[i + 1];
    const std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    if (marker >= 0xc0 && marker <= 0xc3 && i + 10 < b.size()) {
      frame.marker = marker;
      for (int c = 0; c < b[i + 9] && i + 12 + 3 * c < b.size(); ++c) frame.sampling.push_back(b[i + 11 + 3 * c]);
      return frame;
    }
    i += 2 + length;
  }
  return frame;
}

TEST_F(ThumbnailTest, BaselineJpegOfGreyAndColour) {
  write_image(dir / "colour.png", 64, 64, "PNG");
  QImage grey(64, 64, QImage::Format_Grayscale8);
  grey.fill(QColor(90, 90, 90));
  ASSERT_TRUE(grey.save(QString::fromStdString((dir / "grey.png").string()), "PNG"));
  const JpegFrame colour = frame_of(generate_thumbnail_base64(dir / "colour.png", 32).value_or(""));
  EXPECT_EQ(colour.marker, 0xc0);
  EXPECT_EQ(colour.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  const JpegFrame one = frame_of(generate_thumbnail_base64(dir / "grey.png", 32).value_or(""));
  EXPECT_EQ(one.marker, 0xc0);
  EXPECT_EQ(one.sampling, std::vector<int>{0x11});
}

TEST_F(ThumbnailTest, FormatComesFromTheExtensionAlone) {
  write_image(dir / "real.png", 20, 20, "PNG");
  fs::copy_file(dir / "real.png", dir / "png_inside.jpg");
  write_image(dir / "real.jpg", 20, 20, "JPEG");
  fs::copy_file(dir / "real.jpg", dir / "jpeg_inside.png");
  EXPECT_FALSE(jpeg_of(generate_thumbnail_base64(dir / "real.png", 10)).isNull());
  EXPECT_FALSE(jpeg_of(generate_thumbnail_base64(dir / "real.jpg", 10)).isNull());
  EXPECT_EQ(generate_thumbnail_base64(dir / "png_inside.jpg", 10), std::nullopt);
  EXPECT_EQ(generate_thumbnail_base64(dir / "jpeg_inside.png", 10), std::nullopt);
  // In neither list: no thumbnail at all.
  write_image(dir / "scan.tiff", 20, 20, "PNG");
  EXPECT_EQ(generate_thumbnail_base64(dir / "scan.tiff", 10), std::nullopt);
}

TEST_F(ThumbnailTest, RefusesAPictureAboveTheDecodingLimit) {
  // A BMP header of 16384 x 16384 at 32 bits (1 GiB of pixels), no pixels.
  std::string header(54, '\0');
  const auto put = [&header](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) header[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  header[0] = 'B';
  header[1] = 'M';
  put(2, 54, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, 16384, 4);
  put(22, 16384, 4);
  put(26, 1, 2);
  put(28, 32, 2);
  write_text(dir / "huge.bmp", header);
  EXPECT_EQ(encode_image_thumbnail(dir / "huge.bmp", 600), std::nullopt);
}

TEST_F(ThumbnailTest, AlphaIsDroppedNotBlended) {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(QColor(255, 0, 0, 0));  // red under full transparency
  ASSERT_TRUE(image.save(QString::fromStdString((dir / "clear.png").string()), "PNG"));
  const QImage thumb = jpeg_of(generate_thumbnail_base64(dir / "clear.png", 8));
  ASSERT_FALSE(thumb.isNull());
  const QColor pixel = thumb.pixelColor(4, 4);
  EXPECT_GT(pixel.red(), 200);
  EXPECT_LT(pixel.green(), 60);
  EXPECT_LT(pixel.blue(), 60);
}

TEST_F(ThumbnailTest, OffersGetThumbnailsThroughTheDesktopHook) {
  write_image(dir / "offer.png", 1200, 600, "PNG");
  const auto hooks = desktop_command_hooks();
  ASSERT_TRUE(hooks.thumbnail);
  const QImage thumb = jpeg_of(hooks.thumbnail(dir / "offer.png", 600));
  EXPECT_EQ(thumb.size(), QSize(600, 300));
}

// A private data folder with one thumbnailer entry for PDF files and a
// private temporary folder, so that the scratch folders can be counted.
class ExternalThumbnailTest : public ThumbnailTest {
 protected:
  ExternalThumbnailTest() {
    fs::create_directories(dir / "data" / "thumbnailers");
    fs::create_directories(dir / "tmp");
    write_text(dir / "doc.pdf", "%PDF-1.4\n%fake\n");
  }
  void add_entry(const std::string& script) {
    write_text(dir / "thumb.sh", "#!/bin/sh\n" + script, true);
    write_text(dir / "data" / "thumbnailers" / "fake.thumbnailer",
               "[Thumbnailer Entry]\nTryExec=" + (dir / "thumb.sh").string() + "\nExec=" + (dir / "thumb.sh").string() +
                   " -s %s \"%i\" %o %u\nMimeType=application/pdf;\n");
  }
  [[nodiscard]] bool scratch_left() const { return !fs::is_empty(dir / "tmp"); }

  varrowick::test::ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").c_str()};
  // The system's folders stay for the MIME database; the private entry
  // comes first.
  varrowick::test::ScopedEnv data_dirs{"XDG_DATA_DIRS", "/usr/share"};
  varrowick::test::ScopedEnv tmp{"TMPDIR", (dir / "tmp").c_str()};
};

TEST_F(ExternalThumbnailTest, EntryThatWritesAPicture) {
  write_image(dir / "page.png", 400, 200, "PNG");
  add_entry("echo \"$@\" > " + (dir / "args").string() + "\ncp " + (dir / "page.png").string() + " \"$4\"\n");
  const QImage thumb = jpeg_of(generate_thumbnail_base64(dir / "doc.pdf", 100));
  ASSERT_FALSE(thumb.isNull());
  EXPECT_EQ(thumb.size(), QSize(100, 50));
  std::ifstream args(dir / "args");
  std::string line;
  std::getline(args, line);
  const std::string out_dir = (dir / "tmp").string() + "/.tmp";
  EXPECT_TRUE(line.starts_with("-s 100 " + (dir / "doc.pdf").string() + " " + out_dir)) << line;
  EXPECT_TRUE(line.ends_with("/thumbnail.png file://" + (dir / "doc.pdf").string())) << line;
  EXPECT_FALSE(scratch_left());
}

TEST_F(ExternalThumbnailTest, NoEntryFailedProgramOrNothingWritten) {
  EXPECT_EQ(generate_thumbnail_base64(dir / "doc.pdf", 100), std::nullopt);  // no entry yet
  add_entry("exit 3\n");
  EXPECT_EQ(generate_thumbnail_base64(dir / "doc.pdf", 100), std::nullopt);
  add_entry("exit 0\n");
  EXPECT_EQ(generate_thumbnail_base64(dir / "doc.pdf", 100), std::nullopt);
  EXPECT_FALSE(scratch_left());
}

TEST_F(ExternalThumbnailTest, HangingEntryIsKilledAfterFiveSeconds) {
  add_entry("sleep 60 &\necho $! > " + (dir / "child").string() + "\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(generate_thumbnail_base64(dir / "doc.pdf", 100), std::nullopt);
  // Given up after its five seconds, not at the hanging program's end a
  // minute later (the upper bound only has to stay below that).
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_LT(took, std::chrono::seconds(50));
  EXPECT_FALSE(scratch_left());
  // What the program started went with it.
  pid_t child = 0;
  std::ifstream(dir / "child") >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(varrowick::test::eventually("the hanging program's child gone", [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  }));
}

}  // namespace
}  // namespace varrowick::desktop
