/*
 * Routes each call of the page by its name to the plug-in gate, a desktop command or a registry
 * command. An application call goes through name lookup, then argument parsing, then, for desktop
 * commands, the parameter check; the first failure is answered at once and no body runs.
 * Synchronous bodies run in place, while the others become tasks of one task group, which close()
 * shuts down. Both kinds answer through a OnceResponder, so that a body that throws still produces
 * an answer.
 */
#include "desktop/commands/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/utf8.hpp"
#include "desktop/commands/once_responder.hpp"
#include "service/app/app_service.hpp"

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// Fetched on first use instead of during static initialisation, then kept for the life of the
// process.
const std::shared_ptr<spdlog::logger>& dispatcher_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

// The argument object of a call: null for an empty text, the parsed value
// otherwise, or the text of why it is not one.
tl::expected<json::Value, std::string> parse_arguments(std::string_view name, std::string_view args_json) {
  // Text made up only of JSON white space, such as a space and a line break, counts as no
  // arguments; handed to the parser it would be invalid JSON.
  const auto first = args_json.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return json::Value();
  auto parsed = json::parse_strict(args_json);
  if (!parsed) {
    return tl::unexpected(
        fmt::format("command \"{}\": the arguments are not valid JSON ({})", name, parsed.error().display()));
  }
  return std::move(*parsed);
}

// Reads the parameter with the same Args readers the bodies use and keeps only the error, so check
// and body agree on what is acceptable. A new Kind needs its own case here, otherwise it falls
// through to the final return and passes unchecked.
std::optional<std::string> check_one(const commands::Args& args, const Param& param) {
  switch (param.kind) {
    case Param::Kind::Text:
      if (auto v = args.text(param.key); !v) return std::move(v).error();
      break;
    case Param::Kind::OptionalText:
      if (auto v = args.optional_text(param.key); !v) return std::move(v).error();
      break;
    case Param::Kind::Boolean:
      if (auto v = args.boolean(param.key); !v) return std::move(v).error();
      break;
    case Param::Kind::U32:
      if (auto v = args.u32(param.key); !v) return std::move(v).error();
      break;
    case Param::Kind::OptionalU16:
      if (auto v = args.optional_u16(param.key); !v) return std::move(v).error();
      break;
    case Param::Kind::OptionalU32:
      if (auto v = args.optional_u32(param.key); !v) return std::move(v).error();
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return fmt::format("unknown command {}", utf8::debug_quoted(name));
}

std::optional<std::string> check_params(const json::Value& args, std::string_view command,
                                        const std::vector<Param>& params) {
  // Done even when the parameter list is empty, so a desktop command that declares nothing still
  // refuses arguments that Args::of rejects.
  auto reader = commands::Args::of(args, command);
  if (!reader) return std::move(reader).error();
  for (const Param& param : params) {
    if (auto failed = check_one(*reader, param)) return failed;
  }
  return std::nullopt;
}

Dispatcher::Dispatcher(std::shared_ptr<AppService> service, const commands::CommandRegistry& registry,
                       PluginGate& plugins)
    : service_(std::move(service)),
      registry_(registry),
      plugins_(plugins),
      tasks_(service_->executors().io, "desktop-commands") {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::add_sync(std::string name, SyncBody body) { add_sync(std::move(name), {}, std::move(body)); }

void Dispatcher::add_sync(std::string name, std::vector<Param> params, SyncBody body) {
  // Exactly one of the two functions is filled in, and dispatch() tells the kinds apart by testing
  // it. Adding a name a second time replaces the earlier entry, including its kind.
  desktop_.insert_or_assign(std::move(name), Entry{std::move(params), std::move(body), {}});
}

void Dispatcher::add_async(std::string name, commands::CommandFn body) {
  add_async(std::move(name), {}, std::move(body));
}

void Dispatcher::add_async(std::string name, std::vector<Param> params, commands::CommandFn body) {
  desktop_.insert_or_assign(std::move(name), Entry{std::move(params), {}, std::move(body)});
}

bool Dispatcher::knows(std::string_view name) const {
  return desktop_.find(name) != desktop_.end() || registry_.find(name) != nullptr;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out = registry_.names();
  for (const auto& entry : desktop_) out.push_back(entry.first);
  return out;
}

asio::awaitable<void> Dispatcher::close() { co_await tasks_.close(); }

void Dispatcher::dispatch(std::string_view name, std::string_view args_json, Responder respond) {
  // Tested before the table, so an entry added under a name with this prefix could not be reached
  // through dispatch().
  if (name.starts_with(PLUGIN_PREFIX)) {
    auto args = parse_arguments(name, args_json);
    if (!args) return answer_error(respond, args.error());
    plugins_.call(name, *args, std::move(respond));
    return;
  }

  const auto desktop = desktop_.find(name);
  // A desktop entry takes precedence over a registry command of the same name; the registry is
  // asked only when the desktop table has none.
  const commands::CommandFn* registry_command = desktop == desktop_.end() ? registry_.find(name) : nullptr;
  if (desktop == desktop_.end() && registry_command == nullptr) {
    return answer_error(respond, unknown_command_text(name));
  }
  auto args = parse_arguments(name, args_json);
  if (!args) return answer_error(respond, args.error());
  if (desktop != desktop_.end()) {
    if (auto refused = check_params(*args, name, desktop->second.params)) return answer_error(respond, *refused);
  }

  if (desktop != desktop_.end() && desktop->second.sync) {
    // Takes over the responder before the body runs, so the catch below still has something to
    // answer with.
    OnceResponder once(std::move(respond), std::string(name));
    try {
      once.send(desktop->second.sync(*args));
    } catch (const std::exception& e) {
      dispatcher_logger()->error("command {} threw: {}", log::escape(name), e.what());
      once.fail_unexpectedly();
    }
    return;
  }
  // The task can outlive this call, so it gets its own copy of the name, which is only a view
  // here, and of the desktop function.
  spawn(std::string(name), registry_command, desktop != desktop_.end() ? desktop->second.run : commands::CommandFn(),
        std::move(*args), std::move(respond));
}

void Dispatcher::spawn(std::string name, const commands::CommandFn* registry_command,
                       commands::CommandFn desktop_command, json::Value args, Responder respond) {
  // Copies the name, which the capture below then moves away, so this must come first. The task
  // shares ownership, so the responder lives until the task is finished or destroyed.
  auto once = std::make_shared<OnceResponder>(std::move(respond), name);
  // A registry command goes through the registry's own invoke (which keeps
  // its exception guard and its texts); a desktop one gets the same guard
  // here.
  tasks_.spawn([this, name = std::move(name), registry_command, desktop_command = std::move(desktop_command),
                args = std::move(args), once]() mutable -> asio::awaitable<void> {
    if (registry_command != nullptr) {
      auto result = co_await registry_.invoke(service_, name, std::move(args));
      once->send(result);
      co_return;
    }
    std::string failure;
    // system_error derives from std::exception, so its handler has to come first; in the other
    // order a cancellation would be logged and answered as an unexpected failure.
    try {
      auto result = co_await desktop_command(service_, std::move(args));
      once->send(result);
      co_return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // cancelled: answered when the task lets go of it
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    dispatcher_logger()->error("command {} threw: {}", log::escape(name), failure);
    once->fail_unexpectedly();
  });
}

}  // namespace varrowick::desktop
