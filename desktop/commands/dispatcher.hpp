#pragma once
// The one command table of the desktop program: the service's command
// registry plus the desktop's own synchronous and asynchronous commands,
// and the door to the plug-in gate. The shell's bridge hands every call of
// the page to `dispatch`; the page reaches nothing that is not in this table
// or on the gate's allow-list.
//
// Names match byte for byte: another letter case or a trailing space is an
// unknown command. Names beginning with "plugin:" go to the plug-in gate;
// every other name is an application command, which the gate never checks.
//
// Arguments: one JSON object text ("{}", or an empty text, for none). Each
// command reads its parameters under their camelCase keys through
// `commands::Args`, so a missing required key or a value of the wrong JSON
// type fails before the body runs, an optional key accepts a missing key
// or null, and keys nobody reads are ignored. Desktop commands may declare
// their parameters (`Param`); the dispatcher then checks them itself before
// it calls the body, with the same texts.
//
// The shell's own error texts (the registry's argument texts are kept):
//   unknown name:          unknown command "<name>"   (the name escaped and
//                          quoted as in log lines, so a trailing space or a
//                          control character shows)
//   arguments not JSON:    command "<name>": the arguments are not valid JSON (<reason>)
//   arguments not object:  command "<name>": the arguments must be a JSON object (got <type>)
//   missing key:           command "<name>": missing argument "<key>"
//   wrong type:            command "<name>": argument "<key>" must be <what> (got <type>)
//   body threw (a bug):    command "<name>" failed unexpectedly
//   cancelled at shutdown: command "<name>" ended without an answer
//
// Threads: `dispatch` runs on the GUI thread. Synchronous commands run
// inside it, on that thread, and answer before it returns; they must be
// short. Asynchronous commands (the registry's and `add_async`'s) start as
// tasks on the service's io executor and answer when they end, in any
// order. Every call is answered exactly once through its responder.
// Commands are added while the shell is assembled, before the first call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/task_group.hpp"
#include "core/json.hpp"
#include "desktop/commands/responder.hpp"
#include "desktop/plugins/plugin_gate.hpp"
#include "service/commands/command.hpp"

namespace varrowick {
class AppService;
}

namespace varrowick::desktop {

// A parameter the dispatcher checks before a desktop command's body runs.
struct Param {
  enum class Kind : std::uint8_t { Text, OptionalText, Boolean, U32, OptionalU16, OptionalU32 };
  std::string key;  // camelCase
  Kind kind = Kind::Text;
};

using SyncBody = std::function<commands::CommandResult(const json::Value& args)>;

class Dispatcher {
 public:
  // `registry` and `plugins` must outlive the dispatcher.
  Dispatcher(std::shared_ptr<AppService> service, const commands::CommandRegistry& registry, PluginGate& plugins);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Cancels the asynchronous commands still running (each answers) and
  // waits for them; not on one of the runtime's threads.
  ~Dispatcher();

  // Synchronous commands run inside dispatch() on the calling (GUI) thread.
  void add_sync(std::string name, SyncBody body);
  void add_sync(std::string name, std::vector<Param> params, SyncBody body);
  // Desktop asynchronous commands, spawned on the service's io executor like
  // the registry's.
  void add_async(std::string name, commands::CommandFn body);
  void add_async(std::string name, std::vector<Param> params, commands::CommandFn body);

  // Called on the GUI thread for every call of the page.
  void dispatch(std::string_view name, std::string_view args_json, Responder respond);

  // Whether `name` is an application command of the table.
  [[nodiscard]] bool knows(std::string_view name) const;
  // Every application command name (registry and desktop).
  [[nodiscard]] std::vector<std::string> names() const;

  // Refuses new asynchronous calls, cancels the running ones (each answers)
  // and waits for them. For the shell's shutdown, on the runtime.
  [[nodiscard]] boost::asio::awaitable<void> close();

 private:
  struct Entry {
    std::vector<Param> params;
    SyncBody sync;            // set for a synchronous command
    commands::CommandFn run;  // set for an asynchronous one
  };

  void spawn(std::string name, const commands::CommandFn* registry_command, commands::CommandFn desktop_command,
             json::Value args, Responder respond);

  std::shared_ptr<AppService> service_;
  const commands::CommandRegistry& registry_;
  PluginGate& plugins_;
  std::map<std::string, Entry, std::less<>> desktop_;
  async::TaskGroup tasks_;
};

// The shell's text for a name that is no command.
[[nodiscard]] std::string unknown_command_text(std::string_view name);

// Checks `params` against a parsed argument object with the registry's
// texts; the first failure's text.
[[nodiscard]] std::optional<std::string> check_params(const json::Value& args, std::string_view command,
                                                      const std::vector<Param>& params);

}  // namespace varrowick::desktop
