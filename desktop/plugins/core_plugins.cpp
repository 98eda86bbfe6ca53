/*
 * Turns JSON calls from the page into calls on the file scope, the autostart object and a small
 * listener table, and turns the results back into answers. Four register functions put closures on
 * the gate, each wrapped by op, which reads the argument object first and then sends whatever the
 * body returns to the responder. A body returns a value or an error text, and it checks its
 * arguments before it acts, so a refused call changes nothing. State shared between operations is
 * held by shared pointer inside their closures and lives as long as they do.
 */
#include "desktop/plugins/core_plugins.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "desktop/plugins/fs_scope.hpp"
#include "service/commands/command.hpp"

namespace varrowick::desktop {

namespace {

namespace fs = std::filesystem;
using commands::Args;
using commands::CommandResult;
using commands::CommandValue;

constexpr std::string_view APP_IDENTIFIER = "com.varrowick.desktop";

// Numbers are shown by value and everything else by type name alone, so a long string or nested
// object from the page does not end up in an error text.
std::string got_text(const json::Value& value) {
  return value.is_number() ? json::dump(value) : std::string(json::type_name(value));
}

std::string wrong_type(std::string_view op, std::string_view key, std::string_view expected, const json::Value& got) {
  return fmt::format("command \"{}\": argument \"{}\" must be {} (got {})", op, key, expected, got_text(got));
}

// Runs `body` with the call's arguments read through Args and answers.
template <class Body>
PluginFn op(std::string name, Body body) {
  // The closure owns its name and body because it runs long after the register function has
  // returned. The body gets the name on each call so that its own error texts can quote it.
  return [name = std::move(name), body = std::move(body)](const json::Value& arguments, Responder respond) {
    auto args = Args::of(arguments, name);
    // Arguments that cannot be read are answered here and the body does not run, so a body can
    // rely on having a usable Args.
    if (!args) return answer_error(respond, args.error());
    answer(respond, body(name, *args));
  };
}

CommandResult void_or_error(const tl::expected<void, std::string>& done) {
  // Success carries no data, so it becomes a default CommandValue, which the page receives as
  // null.
  if (!done) return tl::unexpected(done.error());
  return CommandValue();
}

template <class T>
CommandResult value_or_error(const tl::expected<T, std::string>& done) {
  if (!done) return tl::unexpected(done.error());
  return CommandValue(*done);
}

// The flag `key` of the call's optional "options" object; false when the
// object or the flag is missing or null.
tl::expected<bool, std::string> option_flag(std::string_view name, const Args& args, std::string_view key) {
  // For the key "recursive", {} and {"options": null} give false, {"options": {"recursive": true}}
  // gives true, and {"options": {"recursive": 1}} is an error instead of counting as true. Callers
  // must therefore test the expected before reading the flag in it.
  const auto options = args.optional_value("options");
  if (!options) return false;
  auto read = Args::of(*options, name);
  if (!read) return tl::unexpected(wrong_type(name, "options", "an object or null", *options));
  const auto flag = read->optional_value(key);
  if (!flag) return false;
  if (!flag->is_boolean()) {
    // The key is prefixed so that the text points into the nested object, as in: argument
    // "options.recursive" must be a boolean or null (got 1).
    return tl::unexpected(wrong_type(name, fmt::format("options.{}", key), "a boolean or null", *flag));
  }
  return flag->get<bool>();
}

// Listener ids handed to the page; the GUI thread's only.
struct Listeners {
  // The first listen answers 1 and the next 2. Erasing a listener does not give its id back, so a
  // late unlisten for an old id cannot hit a newer listener.
  std::uint32_t next = 1;
  std::map<std::uint32_t, std::string> events;
};

void register_event_ops(PluginGate& gate) {
  // Both closures hold this pointer, so listen and unlisten work on one table that goes away with
  // the last of them.
  auto listeners = std::make_shared<Listeners>();
  gate.add("plugin:event|listen",
           op("plugin:event|listen", [listeners](std::string_view name, const Args& args) -> CommandResult {
             auto event = args.text("event");
             if (!event) return tl::unexpected(std::move(event).error());
             auto handler = args.optional_value("handler");
             if (!handler || !handler->is_number()) {
               if (!handler) return tl::unexpected(fmt::format("command \"{}\": missing argument \"handler\"", name));
               return tl::unexpected(wrong_type(name, "handler", "a number", *handler));
             }
             // The id is taken only after both arguments have passed, so a refused call uses up no
             // number.
             const std::uint32_t id = listeners->next++;
             listeners->events.emplace(id, std::move(*event));
             return CommandValue(id);
           }));
  gate.add("plugin:event|unlisten",
           op("plugin:event|unlisten", [listeners](std::string_view, const Args& args) -> CommandResult {
             auto event = args.text("event");
             if (!event) return tl::unexpected(std::move(event).error());
             auto id = args.u32("eventId");
             if (!id) return tl::unexpected(std::move(id).error());
             // Erasing an unknown id does nothing, so a second unlisten for the same listener
             // still answers null.
             listeners->events.erase(*id);
             return CommandValue();
           }));
}

void register_path_ops(PluginGate& gate, const PluginPlaces& places) {
  gate.add("plugin:path|resolve_directory",
           op("plugin:path|resolve_directory",
              [app_data = places.app_data](std::string_view name, const Args& args) -> CommandResult {
                auto directory = args.text("directory");
                if (!directory) return tl::unexpected(std::move(directory).error());
                if (*directory != "AppData") {
                  return tl::unexpected(fmt::format(
                      "command \"{}\": the directory \"{}\" is not available (only \"AppData\" is)", name, *directory));
                }
                return CommandValue(app_data.string());
              }));
  gate.add("plugin:path|join", op("plugin:path|join", [](std::string_view name, const Args& args) -> CommandResult {
             auto paths = args.optional_value("paths");
             if (!paths) return tl::unexpected(fmt::format("command \"{}\": missing argument \"paths\"", name));
             // The array test comes first so that only array elements are examined. An empty array
             // passes, because all_of holds for no elements, and joins to an empty text.
             const bool all_text = paths->is_array() && std::all_of(paths->begin(), paths->end(),
                                                                    [](const json::Value& p) { return p.is_string(); });
             if (!all_text) return tl::unexpected(wrong_type(name, "paths", "an array of strings", *paths));
             fs::path joined;
             // The /= operator starts over at an absolute part: "/a" and "b" give "/a/b", but "/a"
             // and "/b" give "/b".
             for (const auto& part : *paths) joined /= part.get<std::string>();
             joined = joined.lexically_normal();
             // Normalising can leave a trailing separator: "/a/b/.." becomes "/a/", which is cut
             // to "/a" here. The root "/" has no relative path and is kept as it is.
             if (!joined.has_filename() && joined.has_relative_path()) joined = joined.parent_path();
             return CommandValue(joined.string());
           }));
}

void register_fs_ops(PluginGate& gate, const PluginPlaces& places) {
  // One immutable scope serves all three operations. It copies the folder, so `places` need not
  // outlive the registration.
  auto scope = std::make_shared<const FsScope>(places.app_data);
  gate.add("plugin:fs|mkdir", op("plugin:fs|mkdir", [scope](std::string_view name, const Args& args) -> CommandResult {
             auto path = args.text("path");
             if (!path) return tl::unexpected(std::move(path).error());
             auto recursive = option_flag(name, args, "recursive");
             if (!recursive) return tl::unexpected(std::move(recursive).error());
             return void_or_error(scope->mkdir(*path, *recursive));
           }));
  gate.add("plugin:fs|exists", op("plugin:fs|exists", [scope](std::string_view, const Args& args) -> CommandResult {
             auto path = args.text("path");
             if (!path) return tl::unexpected(std::move(path).error());
             return value_or_error(scope->exists(*path));
           }));
  gate.add("plugin:fs|write_file",
           op("plugin:fs|write_file", [scope](std::string_view name, const Args& args) -> CommandResult {
             auto path = args.text("path");
             if (!path) return tl::unexpected(std::move(path).error());
             auto data = args.text("data");
             if (!data) return tl::unexpected(std::move(data).error());
             // The whole payload is decoded before the scope is called, so text that is not base64
             // leaves the target file untouched.
             auto bytes = base64::decode(*data);
             if (!bytes)
               return tl::unexpected(fmt::format("command \"{}\": argument \"data\" must be base64 text", name));
             auto create_new = option_flag(name, args, "createNew");
             if (!create_new) return tl::unexpected(std::move(create_new).error());
             return void_or_error(
                 scope->write_file(*path, *bytes, *create_new ? FsScope::Write::CreateNew : FsScope::Write::Replace));
           }));
}

// These closures hold a plain reference and not a shared pointer, so destroying the autostart
// object while the gate can still call them would leave them dangling.
void register_autostart_ops(PluginGate& gate, platform::Autostart& autostart) {
  gate.add("plugin:autostart|enable",
           op("plugin:autostart|enable", [&autostart](std::string_view, const Args&) -> CommandResult {
             return void_or_error(autostart.enable());
           }));
  gate.add("plugin:autostart|disable", op("plugin:autostart|disable", [&autostart](std::string_view, const Args&) {
             return void_or_error(autostart.disable());
           }));
  gate.add("plugin:autostart|is_enabled",
           op("plugin:autostart|is_enabled",
              [&autostart](std::string_view, const Args&) { return value_or_error(autostart.is_enabled()); }));
}

}  // namespace

PluginPlaces PluginPlaces::from_environment() {
  fs::path data;
  // An unset, empty or relative XDG_DATA_HOME falls through to HOME, since an empty path is not
  // absolute either. With HOME=/home/u the result is /home/u/.local/share/com.varrowick.desktop.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    data = fs::path(home != nullptr ? home : ".") / ".local" / "share";
  }
  std::error_code ec;
  // Without HOME the path starts at "." and is made absolute here, against the working directory
  // at the time of the call. If that fails, the path is kept as built and no error is raised.
  const fs::path absolute = fs::absolute(data / APP_IDENTIFIER, ec);
  return PluginPlaces{ec ? data / APP_IDENTIFIER : absolute};
}

void register_core_plugins(PluginGate& gate, const PluginPlaces& places, platform::Autostart& autostart) {
  register_event_ops(gate);
  register_path_ops(gate, places);
  register_fs_ops(gate, places);
  register_autostart_ops(gate, autostart);
}

}  // namespace varrowick::desktop
