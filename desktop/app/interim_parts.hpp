#pragma once
// Minimal forms of the window-less parts of the shell that the program is
// assembled from: the command dispatcher with its plug-in gate, the desktop
// event sink, the quit guard and the log set-up. They have the interfaces the
// rest of the shell codes against (desktop/commands/, desktop/plugins/,
// desktop/events/, desktop/lifecycle/, desktop/logging/); the full forms
// replace this file, and only the assembly in app/shell.cpp names it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "service/commands/command.hpp"
#include "service/event_bridge/ui_event.hpp"

namespace varrowick {
class AppService;
}

namespace varrowick::desktop::interim {

// Console and "varrowick.log" in `log_dir`; level from SPDLOG_LEVEL.
void init_logging(const std::filesystem::path& log_dir);

using Responder = std::function<void(bool ok, std::string json)>;
using PluginFn = std::function<void(const json::Value& args, Responder respond)>;

class PluginGate {
 public:
  void add(std::string full_name, PluginFn op);
  void call(std::string_view full_name, const json::Value& args, Responder respond) const;

 private:
  std::map<std::string, PluginFn, std::less<>> ops_;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppService> service, const commands::CommandRegistry& registry, PluginGate& plugins);
  void add_sync(std::string name, std::function<commands::CommandResult(const json::Value& args)> body);
  void add_async(std::string name, commands::CommandFn body);
  void dispatch(std::string_view name, std::string_view args_json, Responder respond);

 private:
  std::shared_ptr<AppService> service_;
  const commands::CommandRegistry& registry_;
  PluginGate& plugins_;
  std::map<std::string, std::function<commands::CommandResult(const json::Value&)>, std::less<>> sync_;
  std::map<std::string, commands::CommandFn, std::less<>> async_;
};

class WebviewSink final : public EventSink {
 public:
  using Poster = std::function<void(std::string name, std::string payload_json)>;
  explicit WebviewSink(Poster post) : post_(std::move(post)) {}
  void emit(UiEvent event) override { post_(std::string(event.name()), event.payload_json()); }

 private:
  Poster post_;
};

struct QuitGuardHooks {
  std::function<std::uint32_t()> count_active_transfers;
  std::function<void()> settle_stale_transfers;
  std::function<void()> announce_shutdown;
  std::function<void(std::uint32_t count)> emit_quit_confirm_needed;
  std::function<void()> exit_event_loop;
};

// GUI thread only.
class QuitGuard {
 public:
  QuitGuard(QuitGuardHooks hooks, std::shared_ptr<std::atomic<bool>> quit_confirmed)
      : hooks_(std::move(hooks)), quit_confirmed_(std::move(quit_confirmed)) {}
  void request_exit();
  // The body of `confirm_quit`: sets the flag; the first call requests the exit.
  void confirm_quit();

 private:
  QuitGuardHooks hooks_;
  std::shared_ptr<std::atomic<bool>> quit_confirmed_;
};

}  // namespace varrowick::desktop::interim
