// The clipboard and screenshot commands through the command table, over a
// recording clipboard (what goes onto the clipboard, and when nothing does)
// and a private session bus with or without a fake desktop portal.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>

#include "tests/desktop/support/clipboard_fixture.hpp"
#include "tests/desktop/support/fake_login1.hpp"
#include "tests/desktop/support/fake_portal.hpp"
#include "tests/support/log_capture.hpp"

namespace varrowick::desktop {
namespace {

namespace fs = std::filesystem;

using varrowick::test::read_file;
using varrowick::test::write_file;

// A 3 x 2 picture with 16-bit samples and partial alpha that 8 bits cannot
// hold.
QImage deep_picture() {
  QImage image(3, 2, QImage::Format_RGBA64);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Red runs 0x1234, 0x2468, 0x369c across the columns, and alpha 0x8001 to 0x8003 differs
      // only in its low byte. Passing through 8 bits would turn 0x1234 into 0x1212 and make the
      // comparison fail.
      image.setPixelColor(
          x, y, QColor::fromRgba64(QRgba64::fromRgba64(0x1234 * (x + 1), 0x0101 * (y + 7), 0xfedc, 0x8001 + x)));
    }
  }
  return image;
}

// The reason stands last, so a test can pass just the start of a reason and still match a longer
// log line.
std::string bitmap_warning(const fs::path& path, std::string_view reason) {
  return "Mac PNG encode failed; will write file URL only diag_tag=CLIPBOARD_BITMAP_ENCODE_FAIL saved_path=" +
         path.string() + " error=" + std::string(reason);
}

class ClipboardCommandsTest : public test::ClipboardFixture {
 protected:
  // recording is a member of this class, so it is already built when this body runs, but it is
  // destroyed before the base fixture that keeps its address.
  ClipboardCommandsTest() { clipboard = &recording; }

  // What the screenshot commands left in their folder.
  [[nodiscard]] std::vector<std::string> left_behind() const {
    // Directory order is unspecified. That does not matter while the callers compare with an empty
    // list; a comparison with several names would have to sort them first.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(screenshots.path())) names.push_back(entry.path().filename());
    return names;
  }

  platform::RecordingClipboard recording;
};

TEST_F(ClipboardCommandsTest, CopyPutsTheFileUrlAndForAPictureItsPng) {
  // The upper-case extension has to count as a picture too.
  const fs::path photo = files / "photo.JPG";
  QImage(40, 30, QImage::Format_RGB32).save(QString::fromStdString(photo.string()), "jpeg");
  const fs::path deep = files / "deep.png";
  ASSERT_TRUE(deep_picture().save(QString::fromStdString(deep.string()), "png"));
  // A folder with a picture's name: it must go onto the clipboard as a URL only, without an
  // attempt to read it as an image.
  const fs::path folder = files / "pics.png";
  fs::create_directory(folder);
  const fs::path pdf = files / "paper.pdf";
  write_file(pdf, "%PDF-1.4");

  struct Case {
    fs::path path;
    bool is_folder;
    bool png;
  };
  for (const Case& c :
       {Case{photo, false, true}, Case{deep, false, true}, Case{folder, true, false}, Case{pdf, false, false}}) {
    const auto [ok, value] =
        call("copy_path_to_clipboard", {{"savedPath", c.path.string()}, {"isFolder", c.is_folder}});
    ASSERT_TRUE(ok) << value;
    EXPECT_TRUE(value.is_null());
    ASSERT_TRUE(recording.file_url);
    EXPECT_EQ(recording.file_url->toString().toStdString(), "file://" + c.path.string());
    // The folder and the PDF come after two pictures, so this also shows that no PNG is left over
    // from an earlier copy.
    EXPECT_EQ(recording.png.has_value(), c.png) << c.path;
  }
  // The last picture with a bitmap kept its depth and its alpha.
  call("copy_path_to_clipboard", {{"savedPath", deep.string()}, {"isFolder", false}});
  ASSERT_TRUE(recording.png);
  const QImage back = QImage::fromData(*recording.png, "png");
  ASSERT_FALSE(back.isNull());
  // 64 bits are four channels of 16, so the picture was not reduced to 8 bits per channel on its
  // way.
  EXPECT_EQ(back.depth(), 64);
  const QImage expected = deep_picture();
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(back.pixelColor(x, y).rgba64(), expected.pixelColor(x, y).rgba64()) << x << y;
  }

  // A missing path leaves the clipboard as it was.
  const std::size_t before = recording.set_file_calls;
  const std::string missing = (files / "gone.png").string();
  const auto [ok, value] = call("copy_path_to_clipboard", {{"savedPath", missing}, {"isFolder", false}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "path does not exist: " + missing);
  // The URL of the earlier copy is still recorded, so only the unchanged call count shows that
  // nothing was written this time.
  EXPECT_EQ(recording.set_file_calls, before);
}

TEST_F(ClipboardCommandsTest, WithoutABitmapTheUrlGoesAloneWithOneWarning) {
  const fs::path huge = files / "huge.png";  // 8000 x 7000 = 56,000,000 pixels
  {
    // One byte per pixel keeps this picture at about 56 MB in memory instead of 224 MB at 32 bits,
    // and the block frees it before the commands run.
    QImage grey(8000, 7000, QImage::Format_Grayscale8);
    grey.fill(0);
    ASSERT_TRUE(grey.save(QString::fromStdString(huge.string()), "png"));
  }
  const fs::path broken = files / "x.png";
  write_file(broken, "not a picture at all");
  const fs::path fine = files / "fine.png";
  ASSERT_TRUE(deep_picture().save(QString::fromStdString(fine.string()), "png"));
  // Only the picture that is 3 pixels wide, fine.png, fails here. The other two cases are stopped
  // earlier, by their size and by the decoder, so each case covers a different step.
  encode = [](const QImage& image) -> tl::expected<QByteArray, std::string> {
    if (image.width() == 3) return tl::unexpected(std::string("injected failure"));
    return encode_png(image);
  };

  // The capture has to exist before the first command, or that command's warning would be missed.
  const varrowick::test::LogCapture logs;
  struct Case {
    fs::path path;
    std::string reason;
  };
  for (const Case& c : {Case{huge, "image too large for clipboard bitmap: 8000x7000"}, Case{broken, "open image: "},
                        Case{fine, "PNG encode: injected failure"}}) {
    const auto [ok, value] = call("copy_path_to_clipboard", {{"savedPath", c.path.string()}, {"isFolder", false}});
    // A failed bitmap does not fail the command: it still succeeds with the URL on the clipboard,
    // and the failure goes to the log alone.
    EXPECT_TRUE(ok) << value;
    ASSERT_TRUE(recording.file_url);
    EXPECT_EQ(recording.file_url->toLocalFile().toStdString(), c.path.string());
    EXPECT_FALSE(recording.png) << c.path;
    EXPECT_TRUE(logs.contains(bitmap_warning(c.path, c.reason), spdlog::level::warn)) << c.reason;
  }
  const auto lines = logs.lines();
  // Counts over the whole capture, so three cases have to give exactly three warnings. The loop
  // above would not notice a warning that was logged twice.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) {
                            return line.logger == "varrowick_desktop_lib::commands" &&
                                   line.text.find("diag_tag=CLIPBOARD_BITMAP_ENCODE_FAIL") != std::string::npos;
                          }),
            3);
  // The decoder's own text follows the opening step.
  EXPECT_FALSE(logs.contains(bitmap_warning(broken, "open image: ") + "\n"));
  // The decoder's words belong to the image library, so the test asks only that some text follows
  // the known head.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    const std::string head = bitmap_warning(broken, "open image: ");
    return line.text.starts_with(head) && line.text.size() > head.size();
  }));
}

TEST(ClipboardBitmap, PixelLimitIsWidthTimesHeightInSixtyFourBits) {
  struct Case {
    // The sides are 64 bits wide because 65,536 x 65,536 is 2^32, which would wrap to 0 in 32 bits
    // and seem to fit.
    std::int64_t width, height;
    bool fits;
  };
  // The limit of 50,000,000 pixels is inclusive: 7071 x 7071 = 49,999,041 fits, and so does
  // 50,000,000 x 1, but one pixel more does not. An empty side never fits, although its product is
  // 0.
  for (const Case& c : {Case{7071, 7071, true}, Case{8000, 7000, false}, Case{50'000'000, 1, true},
                        Case{50'000'001, 1, false}, Case{10'000, 5'000, true}, Case{65'536, 65'536, false},
                        Case{2'147'483'647, 2'147'483'647, false}, Case{0, 5, false}}) {
    EXPECT_EQ(fits_clipboard_bitmap(c.width, c.height), c.fits) << c.width << "x" << c.height;
  }
}

TEST_F(ClipboardCommandsTest, ReadingGivesTheFirstPathOrAllOfThem) {
  // The space and the umlaut have to come back as they are, not percent-encoded as in a URL.
  recording.paths = {"/home/u/a.txt", "/home/u/b c.png", "/home/u/ü.pdf"};
  // The command for a single path answers with an array as well, of one element here and of none
  // when the clipboard holds no files.
  EXPECT_EQ(call("read_clipboard_file_paths"), std::pair(true, json::Value{"/home/u/a.txt"}));
  EXPECT_EQ(call("read_clipboard_files"),
            std::pair(true, json::Value{"/home/u/a.txt", "/home/u/b c.png", "/home/u/ü.pdf"}));
  recording.paths.clear();
  EXPECT_EQ(call("read_clipboard_file_paths"), std::pair(true, json::Value::array()));
  EXPECT_EQ(call("read_clipboard_files"), std::pair(true, json::Value::array()));
}

TEST_F(ClipboardCommandsTest, AClosedHopFailsInsteadOfWaiting) {
  const fs::path file = files / "a.txt";
  write_file(file, "a");
  // Once closed, the hop takes no more work for the GUI thread. Each command has to report that
  // under its own prefix instead of blocking on an answer that cannot come.
  hop.close();
  EXPECT_EQ(call("copy_path_to_clipboard", {{"savedPath", file.string()}, {"isFolder", false}}),
            std::pair(false, json::Value("clipboard task panicked: the window is closing")));
  EXPECT_EQ(call("read_clipboard_file_paths"),
            std::pair(false, json::Value("read clipboard task panicked: the window is closing")));
  EXPECT_EQ(recording.set_file_calls, 0U);
}

// Screenshots over a private bus.
class ScreenshotTest : public ClipboardCommandsTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the tests of this fixture can rely on a
    // running bus.
    if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
    // Replaces the fixture's portal with one on the private bus, so that requests do not go to the
    // desktop session of whoever runs the tests.
    portal = std::make_unique<platform::ScreenshotPortal>(platform::PortalBus{bus.address()});
  }

  test::PrivateBus bus;
};

TEST_F(ScreenshotTest, WithoutAPortalTheErrorNamesItAndNoFileStays) {
  const auto [ok, value] = call("take_screenshot");
  EXPECT_FALSE(ok);
  const std::string text = value.get<std::string>();
  EXPECT_TRUE(
      text.starts_with("Failed to launch screenshot portal: org.freedesktop.portal.Screenshot "
                       "(org.freedesktop.portal.Desktop on the session bus): "))
      << text;
  // ServiceUnknown here; a bus that knows how to start a real portal answers
  // with its own error when that fails.
  EXPECT_NE(text.find("org.freedesktop.DBus.Error."), std::string::npos) << text;
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

TEST_F(ClipboardCommandsTest, ScreenshotWithoutASessionBus) {
  // Nothing listens on this path inside the test's own folder, so connecting fails. The test needs
  // no running bus and therefore uses the plain clipboard fixture, which does not skip.
  portal =
      std::make_unique<platform::ScreenshotPortal>(platform::PortalBus{"unix:path=" + (files / "no-bus").string()});
  const auto [no_bus_ok, no_bus] = call("take_screenshot");
  EXPECT_FALSE(no_bus_ok);
  EXPECT_TRUE(no_bus.get<std::string>().starts_with("Failed to launch screenshot portal: ")) << no_bus;
  EXPECT_NE(no_bus.get<std::string>().find("no session bus: "), std::string::npos) << no_bus;
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

TEST_F(ScreenshotTest, CancelledOrTakenThroughTheFakePortal) {
  test::FakePortal fake(bus.address());
  ASSERT_TRUE(fake.serving());

  // Both nonzero response codes lead to the same message, and neither may leave a file behind.
  for (const unsigned code : {1U, 2U}) {
    fake.answer_with(code, "");
    EXPECT_EQ(call("take_screenshot"), std::pair(false, json::Value("Screenshot cancelled"))) << code;
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
  // An empty picture counts as cancelled too.
  const fs::path empty = files / "empty.png";
  write_file(empty, "");
  // The response code says success here, so only the size of the file can reveal that there is no
  // picture.
  fake.answer_with(0, "file://" + empty.string());
  EXPECT_EQ(call("take_screenshot"), std::pair(false, json::Value("Screenshot cancelled")));
  EXPECT_EQ(left_behind(), std::vector<std::string>{});

  // Taken: the portal's PNG is copied into a new file of ours, which stays;
  // the portal's own file is left alone. Another format becomes PNG.
  const fs::path shot = files / "Screenshot from today.png";
  ASSERT_TRUE(deep_picture().save(QString::fromStdString(shot.string()), "png"));
  const fs::path bmp = files / "shot.bmp";
  ASSERT_TRUE(QImage(5, 4, QImage::Format_RGB32).save(QString::fromStdString(bmp.string()), "bmp"));
  for (const fs::path& picture : {shot, bmp}) {
    // The first name contains spaces, so the path has to survive the way through a URL and back.
    fake.answer_with(0, QUrl::fromLocalFile(QString::fromStdString(picture.string())).toString().toStdString());
    const auto [ok, value] = call("take_screenshot");
    ASSERT_TRUE(ok) << value;
    const fs::path ours = value.get<std::string>();
    EXPECT_EQ(ours.parent_path(), screenshots.path());
    const std::string name = ours.filename();
    // The prefix has 15 characters and the extension 4, which leaves exactly 6 between them.
    EXPECT_TRUE(name.starts_with("vrw_screenshot_") && name.ends_with(".png") && name.size() == 15 + 6 + 4) << name;
    // Readable and writable by the owner alone, since a screenshot may show private things. The
    // mask drops bits outside the usual nine.
    EXPECT_EQ(fs::status(ours).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(picture));
    const std::string bytes = read_file(ours);
    ASSERT_TRUE(bytes.starts_with("\x89PNG")) << picture;
    if (picture == shot) {
      // A picture that is PNG already is copied byte for byte and not encoded again, so its depth
      // and alpha cannot change.
      EXPECT_EQ(bytes, read_file(shot));
    } else {
      // The bitmap was encoded anew, so there are no bytes to compare with and the test checks the
      // decoded size instead.
      EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(bytes)).size(), QSize(5, 4));
    }
    fs::remove(ours);
  }
  const auto calls = fake.calls();
  // Two cancelled answers, one empty picture and two taken ones: each command sent exactly one
  // request.
  ASSERT_EQ(calls.size(), 5U);
  for (const auto& c : calls) {
    EXPECT_TRUE(c.interactive);
    EXPECT_FALSE(c.handle_token.empty());
  }
}

TEST_F(ScreenshotTest, AWaitingRequestEndsWhenAbortedOrWhenThePortalLeaves) {
  auto fake = std::make_unique<test::FakePortal>(bus.address());
  fake->never_answer();
  // Shared with the reply callback, which keeps it alive even if the answer comes after the test
  // has ended. The mutex is there because the callback may run on another thread.
  struct Answer {
    std::mutex mutex;
    std::optional<std::pair<bool, json::Value>> value;
  };
  const auto start = [&] {
    auto answer = std::make_shared<Answer>();
    // Goes to the dispatcher directly, because the call helper returns only with the answer, and
    // here the test has to act while the request is still open.
    dispatcher().dispatch("take_screenshot", "{}", [answer](bool ok, std::string text) {
      std::lock_guard lock(answer->mutex);
      answer->value.emplace(ok, json::Value::parse(text));
    });
    return answer;
  };
  const auto answered = [](const std::shared_ptr<Answer>& answer) {
    std::lock_guard lock(answer->mutex);
    return answer->value.has_value();
  };

  // The portal leaves while the user is choosing.
  auto first = start();
  // The request must have reached the portal first. If the portal left before that, the command
  // would take the path for a missing portal instead.
  ASSERT_TRUE(test::spin_until([&] { return fake->calls().size() == 1; }));
  // Shows that the request is really waiting, so the answer seen later comes from the portal's
  // leaving.
  EXPECT_FALSE(test::spin_until([&] { return answered(first); }, std::chrono::milliseconds(300)));
  // Destroying the fake takes its name off the bus, which is the only sign the waiting request
  // gets.
  fake.reset();
  ASSERT_TRUE(test::spin_until([&] { return answered(first); }));
  // Read without the lock: answered has already seen the value under it, and a call is expected to
  // be answered only once.
  EXPECT_FALSE(first->value->first);
  EXPECT_EQ(first->value->second.get<std::string>(),
            "Failed to launch screenshot portal: org.freedesktop.portal.Screenshot (org.freedesktop.portal.Desktop on "
            "the session bus): the portal left the bus before it answered");
  EXPECT_EQ(left_behind(), std::vector<std::string>{});

  // The shell's shutdown aborts a request that is waiting, and later ones.
  fake = std::make_unique<test::FakePortal>(bus.address());
  fake->never_answer();
  auto second = start();
  ASSERT_TRUE(test::spin_until([&] { return fake->calls().size() == 1; }));
  // The abort lasts: it ends the open request and also makes the call below return at once.
  portal->abort();
  ASSERT_TRUE(test::spin_until([&] { return answered(second); }));
  EXPECT_EQ(*second->value, std::pair(false, json::Value("Screenshot cancelled")));
  EXPECT_EQ(call("take_screenshot"), std::pair(false, json::Value("Screenshot cancelled")));
  // The new fake counts from zero, so 1 means that the call after the abort was never sent to the
  // portal.
  EXPECT_EQ(fake->calls().size(), 1U);
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

TEST(GuiThreadHop, RunsOnTheGuiThreadAndWakesItsWaiterWhenClosed) {
  test::qt_app();
  platform::GuiThreadHop hop;
  std::optional<std::thread::id> ran_on;
  // The outer optional tells whether run has returned at all, the inner one is its result, which
  // is none when the work did not run.
  std::optional<std::optional<int>> answer;
  std::thread caller([&] {
    answer = hop.run([&] {
      ran_on = std::this_thread::get_id();
      return 7;
    });
  });
  // Spinning turns the event loop of this thread, and that is what runs the work. Joining the
  // caller first would deadlock, as each thread would wait for the other.
  ASSERT_TRUE(test::spin_until([&] { return ran_on.has_value(); }));
  caller.join();
  EXPECT_EQ(*ran_on, std::this_thread::get_id());
  EXPECT_EQ(*answer, std::optional<int>(7));

  // Shutdown: the GUI thread no longer turns its loop and closes the hop; the
  // waiting caller gets none and its work never runs, not even later.
  bool late_run = false;
  // Atomic because the waiting thread sets it while this one reads it; the other results are read
  // only after a join.
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    answer = hop.run([&] {
      late_run = true;
      return 8;
    });
    returned = true;
  });
  // Makes sure that the caller is already waiting when the hop closes. Otherwise the close could
  // come first, and the test would cover only a call on a closed hop.
  EXPECT_TRUE(EVENTUALLY(hop.waiting() == 1));
  EXPECT_FALSE(returned.load());
  hop.close();
  waiting.join();
  EXPECT_EQ(*answer, std::nullopt);
  // Turns the loop once more, so that anything still queued for the abandoned call would run now
  // and set late_run.
  QCoreApplication::processEvents();
  EXPECT_FALSE(late_run);
  // A call after the close gets none straight away, even from the GUI thread itself.
  EXPECT_EQ(hop.run([] { return 9; }), std::nullopt);
}

}  // namespace
}  // namespace varrowick::desktop
