// The page's log lines and the custom avatar file, through the command
// table: JSON in, JSON out.

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "desktop/commands/avatar_commands.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/log_commands.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::desktop {
namespace {

namespace fs = std::filesystem;

// Sends commands through a real Dispatcher over a service from the fixture's base class, with
// avatars kept in a temporary directory.
class PageCommandsTest : public varrowick::test::ServiceFixture {
 protected:
  // The commands are added in the body because by then every member exists, including `app_data`,
  // which is declared after the dispatcher.
  PageCommandsTest() : service(make_service()), dispatcher(service, registry, gate) {
    add_log_commands(dispatcher);
    add_avatar_commands(dispatcher, app_data.path());
  }

  // The answer of one call: ok and its JSON.
  std::pair<bool, json::Value> call(std::string_view name, const json::Value& args) {
    std::mutex mutex;
    std::optional<std::pair<bool, json::Value>> answer;
    // The answer may come from another thread, so it is stored under the mutex and polled for
    // under the same mutex. If none comes in time, the test is marked as failed and the call
    // returns false with a null value.
    dispatcher.dispatch(name, args.dump(), [&](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      answer.emplace(ok, json::Value::parse(text));
    });
    EXPECT_TRUE(varrowick::test::eventually("the command's answer", [&] {
      std::lock_guard lock(mutex);
      return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    return answer.value_or(std::pair{false, json::Value()});
  }

  // The dispatcher is built from the service, the registry and the gate, so these three must be
  // declared before it.
  std::shared_ptr<AppService> service;
  commands::CommandRegistry registry;
  PluginGate gate;
  Dispatcher dispatcher;
  varrowick::test::TempDir app_data;
};

TEST_F(PageCommandsTest, LogLinesCarryTagAndPayloadWithNothingForged) {
  const varrowick::test::LogCapture capture;
  struct Case {
    std::string command;
    json::Value args;
    std::string target;
    std::string line;
  };
  const std::vector<Case> cases{
      {"log_diag", {{"tag", "new-session"}, {"payload", "abc"}}, "frontend", "[new-session] abc"},
      {"log_diag", {{"tag", ""}, {"payload", "x"}}, "frontend", "[] x"},
      {"log_diag",
       {{"tag", "a]\n[b"}, {"payload", "ok\r\n2026-01-01 INFO forged\x1b[2J\x7f"}},
       "frontend",
       "[a]\\n[b] ok\\r\\n2026-01-01 INFO forged\\u{1b}[2J\\u{7f}"},
      {"ui_log", {{"tag", "t"}, {"payload", 5}}, "varrowick_desktop_lib::commands", "[ui:t] 5"},
      {"ui_log", {{"tag", "t"}, {"payload", "s"}}, "varrowick_desktop_lib::commands", "[ui:t] \"s\""},
      {"ui_log",
       {{"tag", "t"}, {"payload", {{"a", {1, 2}}}}},
       "varrowick_desktop_lib::commands",
       "[ui:t] {\"a\":[1,2]}"},
      {"ui_log",
       {{"tag", "t\n"}, {"payload", "l1\nl2\u0085\x7f"}},
       "varrowick_desktop_lib::commands",
       "[ui:t\\n] \"l1\\nl2\\u{85}\\u{7f}\""},
  };
  for (const auto& c : cases) {
    const auto [ok, value] = call(c.command, c.args);
    EXPECT_TRUE(ok) << c.line;
    EXPECT_TRUE(value.is_null()) << c.line;
  }
  const auto lines = capture.lines();
  for (const auto& c : cases) {
    // Other code may log during the capture, so each expected line is searched for by logger and
    // exact text instead of by its place.
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const varrowick::test::LogCapture::Line& line) {
      return line.logger == c.target && line.text == c.line;
    });
    EXPECT_TRUE(found) << c.line;
  }
  for (const auto& line : lines) EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;

  // A missing payload fails for both commands. A number fails for log_diag only, since ui_log took
  // 5 above.
  EXPECT_EQ(call("log_diag", {{"tag", "t"}}).first, false);
  EXPECT_EQ(call("log_diag", {{"tag", "t"}, {"payload", 5}}).first, false);
  EXPECT_EQ(call("ui_log", {{"tag", "t"}}).first, false);
}

TEST_F(PageCommandsTest, StrictBase64Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Padding must be complete, and the bits it leaves unused must be zero. "QQ==" is 010000 010000:
  // eight bits give 'A' and the other four are 0. "QR==" ends in 0001, so it would be a second
  // spelling of 'A' and is refused; "QUJ=" fails in the same way with 01. Blanks, newlines, the
  // URL-safe '-' and a data URL prefix are refused too.
  const std::vector<Case> cases{
      {"", true},       {"QQ==", true},    {"QUI=", true},  {"QUJD", true},  {"QQ", false},
      {"QR==", false},  {"QUJ=", false},   {"QQ=", false},  {"Q===", false}, {"QQ==QUJD", false},
      {"QU JD", false}, {"QUJD\n", false}, {"QU-D", false}, {"=QQQ", false}, {"data:image/png;base64,QUJD", false},
  };
  for (const auto& c : cases) {
    const auto decoded = base64::decode_canonical(c.text);
    EXPECT_EQ(decoded.has_value(), c.ok) << '"' << c.text << '"';
    // The error may be read only when decoding failed, so a case wrongly accepted is reported
    // above without touching it.
    if (!c.ok && !decoded) {
      EXPECT_FALSE(base64::describe(decoded.error()).empty());
    }
  }
  EXPECT_EQ(base64::decode_canonical("QUI=").value(), (std::vector<std::uint8_t>{'A', 'B'}));
}

TEST_F(PageCommandsTest, AvatarSavedAndLoadedBackInCanonicalForm) {
  const std::string picture = base64::encode(std::string_view("\x89PNG\r\n\x1a\nbytes", 13));
  const auto [saved, name] = call("save_custom_avatar", {{"base64Data", picture}});
  ASSERT_TRUE(saved) << name;
  EXPECT_EQ(name, "custom_avatar.png");
  // 13 is the size of the decoded bytes; the base64 text of the same picture has 20 characters.
  EXPECT_EQ(fs::file_size(app_data.path() / "avatars" / "custom_avatar.png"), 13U);
  const auto [loaded, data] = call("load_custom_avatar", {{"filename", "custom_avatar.png"}});
  ASSERT_TRUE(loaded) << data;
  EXPECT_EQ(data, picture);

  // The empty text is an empty picture.
  EXPECT_EQ(call("save_custom_avatar", {{"base64Data", ""}}).second, "custom_avatar.png");
  // Saving under the same name replaced the 13 bytes of the earlier picture.
  EXPECT_EQ(fs::file_size(app_data.path() / "avatars" / "custom_avatar.png"), 0U);
}

TEST_F(PageCommandsTest, AvatarRefusals) {
  // "QUJD" is "ABC", which is no picture: the command checks the encoding, not the content. It is
  // also the earlier picture that must survive the refused saves below.
  ASSERT_TRUE(call("save_custom_avatar", {{"base64Data", "QUJD"}}).first);
  for (const std::string bad : {"data:image/png;base64,QUJD", "QUJ=", "QUI"}) {
    const auto [ok, text] = call("save_custom_avatar", {{"base64Data", bad}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(text.get<std::string>().starts_with("Invalid base64: ")) << text;
  }
  // A refused save leaves the earlier picture.
  EXPECT_EQ(call("load_custom_avatar", {{"filename", "custom_avatar.png"}}).second, "QUJD");

  // Names that are not one plain file name are refused without reading,
  // even where the file they name exists.
  const fs::path outside = app_data.path() / "secret.png";
  { std::ofstream(outside) << "x"; }
  // Seen from the avatars folder, "../secret.png" is the file just written, so its refusal comes
  // from the name and not from a missing file.
  for (const std::string bad : {"", ".", "..", "../secret.png", "/etc/passwd", "sub/custom_avatar.png"}) {
    const auto [ok, text] = call("load_custom_avatar", {{"filename", bad}});
    EXPECT_FALSE(ok) << bad;
    EXPECT_TRUE(text.get<std::string>().starts_with("Avatar not found: ")) << text;
  }
  const auto [ok, text] = call("load_custom_avatar", {{"filename", "missing.png"}});
  EXPECT_FALSE(ok);
  // A plain name passes the name check and reaches the disk, so the message ends with the system's
  // own text for a missing file.
  EXPECT_EQ(text, "Avatar not found: No such file or directory");
  EXPECT_FALSE(call("save_custom_avatar", json::Value::object()).first);
}

}  // namespace
}  // namespace varrowick::desktop
