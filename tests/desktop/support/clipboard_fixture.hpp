#pragma once
// The clipboard and screenshot commands in a dispatcher of their own, over
// a service in a temporary folder, with a clipboard the test picks, the
// GUI-thread hop onto the test's thread and screenshots into a temporary
// folder of the test. `call` turns the event loop while it waits, so that
// the hop's queued work (and, under X11, the clipboard's transfers) run.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/commands/clipboard_commands.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/service/service_fixture.hpp"

namespace varrowick::desktop::test {

class ClipboardFixture : public varrowick::test::ServiceFixture {
 protected:
  // {ok, JSON} of one call.
  std::pair<bool, json::Value> call(std::string_view name, const json::Value& args = json::Value::object()) {
    struct Answer {
      std::mutex mutex;
      std::optional<std::pair<bool, json::Value>> value;
    };
    auto answer = std::make_shared<Answer>();
    dispatcher().dispatch(name, args.dump(), [answer](bool ok, std::string text) {
      std::lock_guard lock(answer->mutex);
      answer->value.emplace(ok, json::Value::parse(text));
    });
    EXPECT_TRUE(spin_until([&] {
      std::lock_guard lock(answer->mutex);
      return answer->value.has_value();
    })) << name
        << " did not answer";
    std::lock_guard lock(answer->mutex);
    return answer->value.value_or(std::pair{false, json::Value("no answer")});
  }

  // The dispatcher with the commands over `clipboard`, made on first use.
  Dispatcher& dispatcher() {
    if (!dispatcher_) {
      dispatcher_ = std::make_unique<Dispatcher>(service, registry_, gate_);
      ClipboardCommandParts parts;
      parts.clipboard = clipboard;
      parts.gui = &hop;
      parts.portal = portal.get();
      if (encode) parts.encode = encode;
      parts.temp_dir = screenshots.path();
      add_clipboard_commands(*dispatcher_, std::move(parts));
    }
    return *dispatcher_;
  }

  QApplication& app = qt_app();
  std::shared_ptr<AppService> service = make_service();
  platform::Clipboard* clipboard = nullptr;  // set by the test before the first call
  platform::GuiThreadHop hop;
  std::unique_ptr<platform::ScreenshotPortal> portal = std::make_unique<platform::ScreenshotPortal>();
  PngEncoder encode;  // empty: the real encoder
  varrowick::test::TempDir files;
  varrowick::test::TempDir screenshots;

 private:
  commands::CommandRegistry registry_;
  PluginGate gate_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace varrowick::desktop::test
