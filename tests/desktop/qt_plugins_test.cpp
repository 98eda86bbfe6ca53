// The Qt-bound plug-in operations as the page calls them: argument objects in,
// JSON texts out, errors as JSON strings.

#include <gtest/gtest.h>

#include <map>

#include <QWidget>

#include "desktop/platform/queued_file_dialogs.hpp"
#include "desktop/plugins/qt_plugins.hpp"
#include "tests/desktop/support/qt_app.hpp"

namespace varrowick::desktop::plugins {
namespace {

class RecordingOpener final : public platform::UrlOpener {
 public:
  // Reports success for whatever it gets, so a refusal seen in a test comes from the operation and
  // not from the opener.
  bool open(const QUrl& url) override {
    opened.push_back(url.toString().toStdString());
    return true;
  }
  std::vector<std::string> opened;
};

class QtPluginsTest : public ::testing::Test {
 protected:
  // Title and size are set to known values because the window queries read them back. The parts
  // are pointers to members, so the fixture keeps ownership and the operations must not be used
  // after it is gone.
  QtPluginsTest() {
    window_.setWindowTitle("Quellet");
    window_.resize(900, 600);
    QtPluginParts parts{&window_, &dialogs_, &clipboard_, &opener_, &images_};
    register_qt_plugins([this](std::string name, PluginOp op) { ops_[name] = std::move(op); }, parts);
  }

  // {ok, json} of one call.
  std::pair<bool, std::string> call(const std::string& name, const json::Value& args = json::Value::object()) {
    // An unknown name gives a failed answer and no exception, so a lost registration shows up as
    // an ordinary mismatch.
    const auto it = ops_.find(name);
    if (it == ops_.end()) return {false, "unregistered"};
    // The callback fills a local by reference, so the operation has to answer before it returns;
    // the check below reports one that doesn't.
    std::optional<std::pair<bool, std::string>> answer;
    it->second(args, [&](bool ok, std::string json) { answer.emplace(ok, std::move(json)); });
    EXPECT_TRUE(answer.has_value()) << name << " answered later or never";
    return answer.value_or(std::pair{false, std::string("none")});
  }

  QApplication& app_ = test::qt_app();  // before any widget
  QWidget window_;
  platform::QueuedFileDialogs dialogs_;
  platform::RecordingClipboard clipboard_;
  RecordingOpener opener_;
  ImageHandles images_;
  // Sorted by name, which is why the expected list in the first test is in alphabetical order.
  // Registering a name twice would keep the later operation.
  std::map<std::string, PluginOp> ops_;
};

TEST_F(QtPluginsTest, RegistersExactlyTheShellsOperations) {
  std::vector<std::string> names;
  for (const auto& [name, op] : ops_) names.push_back(name);
  const std::vector<std::string> expected = {
      "plugin:clipboard-manager|read_image",
      "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|write_text",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:image|rgba",
      "plugin:image|size",
      "plugin:shell|open",
      "plugin:window|inner_size",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximized",
      "plugin:window|is_minimized",
      "plugin:window|is_visible",
      "plugin:window|outer_size",
      "plugin:window|scale_factor",
      "plugin:window|start_dragging",
      "plugin:window|theme",
      "plugin:window|title",
  };
  EXPECT_EQ(names, expected);
}

TEST_F(QtPluginsTest, WindowQueries) {
  EXPECT_EQ(call("plugin:window|title"), std::pair(true, std::string("\"Quellet\"")));
  EXPECT_EQ(call("plugin:window|is_maximized"), std::pair(true, std::string("false")));
  // The window is never shown, so it is not visible.
  EXPECT_EQ(call("plugin:window|is_visible"), std::pair(true, std::string("false")));
  EXPECT_EQ(call("plugin:window|inner_size"), std::pair(true, std::string("{\"height\":600,\"width\":900}")));
  const auto theme = call("plugin:window|theme");
  // The theme follows the desktop the test runs on, so either value is accepted.
  EXPECT_TRUE(theme.second == "\"light\"" || theme.second == "\"dark\"") << theme.second;
}

TEST_F(QtPluginsTest, DialogsAnswerInThePagesShapes) {
  // Queues the answer for the next dialog, in place of a user's choice.
  dialogs_.push("/home/u/a.txt");
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"title", "Pick"}}}}),
            std::pair(true, std::string("\"/home/u/a.txt\"")));
  // With "multiple" the answer is an array of paths, and a single choice is a plain string.
  dialogs_.push(json::Value::array({"/a", "/b"}));
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}),
            std::pair(true, std::string("[\"/a\",\"/b\"]")));
  // A queued null plays a cancelled dialog, which is a success with null and not an error.
  dialogs_.push(nullptr);
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}}}}), std::pair(true, std::string("null")));
  // Nothing queued: cancelled.
  EXPECT_EQ(call("plugin:dialog|save", json::Value::object()), std::pair(true, std::string("null")));
  dialogs_.push("/home/u/out.png");
  EXPECT_EQ(
      call("plugin:dialog|save",
           {{"options", {{"defaultPath", "out.png"}, {"filters", {{{"name", "PNG"}, {"extensions", {"png"}}}}}}}}),
      std::pair(true, std::string("\"/home/u/out.png\"")));
  // Four answers were queued but five dialogs asked for: the first save found the queue empty and
  // is still listed.
  EXPECT_EQ(dialogs_.asked(), (std::vector<std::string>{"open", "open", "open", "save", "save"}));
}

TEST_F(QtPluginsTest, BadDialogOptionsAreRefusedBeforeAnyDialog) {
  // One fault per row: options that are no object, a flag that is no boolean, a title that is no
  // string, a filter without extensions, and an extension that is a number.
  const json::Value bad[] = {
      {{"options", "x"}},
      {{"options", {{"multiple", "yes"}}}},
      {{"options", {{"title", 3}}}},
      {{"options", {{"filters", {{{"name", "x"}}}}}}},
      {{"options", {{"filters", {{{"name", "x"}, {"extensions", {1}}}}}}}},
  };
  for (const json::Value& args : bad) {
    const auto answer = call("plugin:dialog|open", args);
    EXPECT_FALSE(answer.first) << args.dump();
    // Errors too are JSON texts, so the answer must open with a quote.
    EXPECT_EQ(answer.second.front(), '"') << answer.second;
  }
  // The options have to be checked in full before the dialog is asked for, or a bad call would
  // already have put one in front of the user.
  EXPECT_TRUE(dialogs_.asked().empty());
}

TEST_F(QtPluginsTest, ClipboardTextAndPictures) {
  EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", "你好"}}), std::pair(true, std::string("null")));
  EXPECT_EQ(call("plugin:clipboard-manager|read_text"), std::pair(true, std::string("\"你好\"")));
  EXPECT_FALSE(call("plugin:clipboard-manager|write_text", {{"text", 5}}).first);
  EXPECT_FALSE(call("plugin:clipboard-manager|read_image").first);  // no picture

  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixelColor(0, 0, QColor(255, 0, 0, 255));
  // Half-transparent blue, so that straight and premultiplied alpha give different bytes.
  image.setPixelColor(1, 0, QColor(0, 0, 255, 128));
  clipboard_.image_value = image;
  const auto handle = call("plugin:clipboard-manager|read_image");
  ASSERT_TRUE(handle.first) << handle.second;
  // The answer of read_image is itself the argument object for the image operations, so it is
  // passed on unchanged.
  const json::Value rid = json::Value::parse(handle.second);
  EXPECT_EQ(call("plugin:image|size", rid), std::pair(true, std::string("{\"height\":1,\"width\":2}")));
  // Four bytes per pixel in the order red, green, blue, alpha. The second pixel has alpha 128,
  // which is 80 in hex, and its blue stays ff; premultiplied it would have dropped to 80.
  const QByteArray rgba = QByteArray::fromHex(
      "ff0000ff"
      "0000ff80");  // straight alpha;
  const auto pixels = call("plugin:image|rgba", rid);
  ASSERT_TRUE(pixels.first);
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(json::Value::parse(pixels.second).get<std::string>())),
            rgba);
  EXPECT_EQ(call("plugin:image|size", {{"rid", 999}}), std::pair(false, std::string("\"image resource not found\"")));
  // The handle must be a number; the text "1" is not converted.
  EXPECT_FALSE(call("plugin:image|rgba", {{"rid", "1"}}).first);
}

TEST_F(QtPluginsTest, ShellOpensWebAddressesOnly) {
  EXPECT_EQ(call("plugin:shell|open", {{"path", "https://example.org/a?b=1"}}), std::pair(true, std::string("null")));
  EXPECT_EQ(call("plugin:shell|open", {{"path", "http://example.org"}}), std::pair(true, std::string("null")));
  // Other schemes, a bare file path and an https address without a host are all refused.
  for (const char* refused : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "smb://host/share",
                              "app://varrowick/index.html", "https://"}) {
    EXPECT_FALSE(call("plugin:shell|open", {{"path", refused}}).first) << refused;
  }
  // The address is taken from "path", so one given under "url" counts as missing.
  EXPECT_FALSE(call("plugin:shell|open", {{"url", "https://example.org"}}).first);
  // The two accepted addresses arrive unchanged, query included, and none of the refused ones
  // reached the opener.
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{"https://example.org/a?b=1", "http://example.org"}));
}

TEST(ImageHandles, KeepsTheNewestFew) {
  ImageHandles handles;
  std::vector<std::uint32_t> rids;
  // Adding two more than KEPT pushes out the two oldest, at positions 0 and 1. A handle that has
  // been dropped is found as a null pointer, so users of find have to check for it.
  for (std::size_t i = 0; i < ImageHandles::KEPT + 2; ++i)
    rids.push_back(handles.add(QImage(1, 1, QImage::Format_RGB32)));
  EXPECT_EQ(handles.find(rids[0]), nullptr);
  EXPECT_EQ(handles.find(rids[1]), nullptr);
  EXPECT_NE(handles.find(rids.back()), nullptr);
}

}  // namespace
}  // namespace varrowick::desktop::plugins
