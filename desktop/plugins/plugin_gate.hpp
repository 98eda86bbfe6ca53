#pragma once
// The plug-in gate: the fixed allow-list of the shell's plug-in operations
// that the page may call ("plugin:<plug-in>|<command>"). The allow-list is
// exactly the set of registered operations: a name that was never added, in
// any letter case or spelling, is refused with "Command <name> not allowed by
// ACL" (the name as called) and nothing runs. The application's own commands
// never pass through here (the dispatcher sends only "plugin:" names).
//
// Operations are added once while the shell is assembled and only looked up
// afterwards. `call` runs on the GUI thread; an operation answers through its
// responder exactly once, at once or later from any thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "desktop/commands/responder.hpp"

namespace varrowick::desktop {

using PluginFn = std::function<void(const json::Value& args, Responder respond)>;

// The refusal text of a name that is not on the allow-list.
[[nodiscard]] std::string not_allowed_text(std::string_view full_name);

class PluginGate {
 public:
  // e.g. "plugin:window|start_dragging"; a second add of a name replaces it.
  void add(std::string full_name, PluginFn op);
  // Unregistered names answer "Command <name> not allowed by ACL". An
  // operation that throws (a bug) answers with an error instead.
  void call(std::string_view full_name, const json::Value& args, Responder respond) const;

  [[nodiscard]] bool allows(std::string_view full_name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::map<std::string, PluginFn, std::less<>> ops_;
};

}  // namespace varrowick::desktop
