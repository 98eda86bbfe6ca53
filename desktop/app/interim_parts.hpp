#pragma once
// Minimal forms of the window-less parts of the shell that the program is
// assembled from: the command dispatcher with its plug-in gate and
// confirm_quit, the desktop event sink, the quit guard and the log set-up.
// Each has the interface of the full form (desktop/commands/,
// desktop/plugins/, desktop/events/, desktop/lifecycle/, desktop/logging/);
// the full forms replace this file, and only the assembly (app/shell.cpp)
// names it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/json.hpp"
#include "service/commands/command.hpp"
#include "service/event_bridge/ui_event.hpp"

namespace varrowick {
class AppService;
}

namespace varrowick::desktop::interim {

// Console and "varrowick.log" in `log_dir`; level from SPDLOG_LEVEL.
[[nodiscard]] tl::expected<void, std::string> init_logging(const std::filesystem::path& log_dir);
void flush_logging();

using Responder = std::function<void(bool ok, std::string json)>;
using PluginFn = std::function<void(const json::Value& args, Responder respond)>;

class PluginGate {
 public:
  void add(std::string full_name, PluginFn op);
  void call(std::string_view full_name, const json::Value& args, Responder respond) const;

 private:
  std::map<std::string, PluginFn, std::less<>> ops_;
};

using SyncBody = std::function<commands::CommandResult(const json::Value& args)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppService> service, const commands::CommandRegistry& registry, PluginGate& plugins);
  void add_sync(std::string name, SyncBody body);
  void add_async(std::string name, commands::CommandFn body);
  void dispatch(std::string_view name, std::string_view args_json, Responder respond);
  // For the shutdown, on the runtime: asynchronous commands still running
  // end first.
  [[nodiscard]] boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<AppService> service_;
  const commands::CommandRegistry& registry_;
  PluginGate& plugins_;
  std::map<std::string, SyncBody, std::less<>> sync_;
  std::map<std::string, commands::CommandFn, std::less<>> async_;
};

// `request_exit` must not end the event loop inside the call (queue it), so
// that the answer reaches the page first.
void add_confirm_quit(Dispatcher& dispatcher, std::shared_ptr<std::atomic<bool>> quit_confirmed,
                      std::function<void()> request_exit);

using EventPoster = std::function<void(std::string name, std::string payload_json)>;

// Runs the event bridge with a sink that hands each UI event to `post`.
[[nodiscard]] boost::asio::awaitable<void> start_event_forwarding(std::shared_ptr<AppService> service,
                                                                  EventPoster post);

// GUI thread only.
class QuitGuard {
 public:
  struct Hooks {
    boost::asio::any_io_executor runtime;
    std::function<boost::asio::awaitable<std::uint32_t>()> count_active_transfers;
    std::function<boost::asio::awaitable<void>()> announce_shutdown;
    std::function<tl::expected<void, std::string>()> settle_stale_transfers;
    std::function<void(std::uint32_t count)> emit_quit_confirm_needed;
    std::function<void()> exit_event_loop;
  };

  QuitGuard(std::shared_ptr<std::atomic<bool>> quit_confirmed, Hooks hooks);
  [[nodiscard]] static Hooks service_hooks(std::shared_ptr<AppService> service,
                                           std::function<void(std::uint32_t)> emit_quit_confirm_needed,
                                           std::function<void()> exit_event_loop);
  bool request_exit();
  // Signals and logout: nobody is asked.
  bool confirm_and_exit();

 private:
  std::shared_ptr<std::atomic<bool>> quit_confirmed_;
  Hooks hooks_;
  bool exiting_ = false;
};

}  // namespace varrowick::desktop::interim
