/*
 * Checks the JSON arguments of commands and runs commands by name. Building the registry lets the
 * registration functions add their bodies to one map; `invoke` then finds a body by name, hands it
 * the service and the arguments, and turns an escaping standard exception into an error text. A
 * body wraps its arguments with `Args::of` and asks a typed getter for each key it needs, passing
 * the error text on when one fails. `Args` borrows the JSON value, so the arguments must stay
 * alive while the getters are in use.
 */
#include "service/commands/command.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "service/commands/register.hpp"

namespace varrowick::commands {

namespace {

// A number is shown with its value because it can be of the right type and still out of range.
// Anything else is named by type alone, which keeps the contents of strings and objects out of
// error texts.
std::string got_text(const json::Value& value) {
  return value.is_number() ? json::dump(value) : std::string(json::type_name(value));
}

}  // namespace

// --- Args ----------------------------------------------------------------------------

ArgResult<Args> Args::of(const json::Value& arguments, std::string_view command) {
  // Without an object every lookup comes back empty: required getters then report a missing
  // argument, and optional ones succeed with nothing.
  if (arguments.is_null()) return Args(nullptr, std::string(command));
  if (!arguments.is_object()) {
    return tl::unexpected(
        fmt::format("command \"{}\": the arguments must be a JSON object (got {})", command, got_text(arguments)));
  }
  // Keeps the address of the caller's value, not a copy; only the command name is copied.
  return Args(&arguments, std::string(command));
}

const json::Value* Args::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  // Null means the key is absent. A key that holds JSON null gives a real pointer to a null value,
  // and the getters rely on that difference. The pointer leads into the borrowed object.
  return it == object_->end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  return fmt::format("command \"{}\": missing argument \"{}\"", command_, key);
}

std::string Args::wrong_type(std::string_view key, std::string_view expected, const json::Value& got) const {
  return fmt::format("command \"{}\": argument \"{}\" must be {} (got {})", command_, key, expected, got_text(got));
}

ArgResult<std::string> Args::text(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return tl::unexpected(missing(key));
  // A JSON null ends up here too, as a wrong type rather than a missing argument.
  if (!value->is_string()) return tl::unexpected(wrong_type(key, "a string", *value));
  return value->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return tl::unexpected(wrong_type(key, "a string or null", *value));
  return std::optional<std::string>(value->get<std::string>());
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return tl::unexpected(missing(key));
  if (!value->is_boolean()) return tl::unexpected(wrong_type(key, "a boolean", *value));
  return value->get<bool>();
}

// Shared by the integer getters. It has three outcomes: an error, an empty optional (only if
// `optional` is set), or a number checked against `max`.
ArgResult<std::optional<std::uint64_t>> Args::unsigned_in_range(std::string_view key, std::uint64_t max,
                                                                std::string_view expected, bool optional) const {
  const json::Value* value = find(key);
  if (value == nullptr || (optional && value->is_null())) {
    if (optional) return std::optional<std::uint64_t>{};
    return tl::unexpected(missing(key));
  }
  if (auto n = json::as_unsigned(*value, max)) return std::optional<std::uint64_t>(*n);
  // Wrong types and numbers beyond `max` share this text; 70000 for a 16-bit key ends in "(got
  // 70000)".
  return tl::unexpected(wrong_type(key, expected, *value));
}

ArgResult<std::uint32_t> Args::u32(std::string_view key) const {
  auto n = unsigned_in_range(key, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer", false);
  if (!n) return tl::unexpected(std::move(n).error());
  // The first dereference opens the expected, the second the optional. The optional is filled
  // because `optional` was false, and the cast loses nothing because `max` was the limit of the
  // type.
  return static_cast<std::uint32_t>(**n);
}

ArgResult<std::optional<std::uint16_t>> Args::optional_u16(std::string_view key) const {
  auto n =
      unsigned_in_range(key, std::numeric_limits<std::uint16_t>::max(), "an unsigned 16-bit integer or null", true);
  if (!n) return tl::unexpected(std::move(n).error());
  // Success with an empty inner optional means the argument is absent, so this test must precede
  // the double dereference.
  if (!n->has_value()) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(**n));
}

ArgResult<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  auto n =
      unsigned_in_range(key, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer or null", true);
  if (!n) return tl::unexpected(std::move(n).error());
  if (!n->has_value()) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**n));
}

ArgResult<std::vector<std::string>> Args::text_list(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return tl::unexpected(missing(key));
  constexpr std::string_view expected = "an array of strings";
  if (!value->is_array()) return tl::unexpected(wrong_type(key, expected, *value));
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const auto& entry : *value) {
    // One bad entry fails the whole list, and the text describes the array, not the entry.
    if (!entry.is_string()) return tl::unexpected(wrong_type(key, expected, *value));
    texts.push_back(entry.get<std::string>());
  }
  return texts;
}

ArgResult<json::Value> Args::value(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return tl::unexpected(missing(key));
  if (value->is_null()) return tl::unexpected(wrong_type(key, "a value other than null", *value));
  // Returns a copy, which stays valid after the borrowed arguments are gone.
  return *value;
}

std::optional<json::Value> Args::optional_value(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

// --- registry ------------------------------------------------------------------------

CommandRegistry::CommandRegistry(CommandHooks hooks, CommandOptions options) {
  // Order matters only if two functions register the same name, since the later one wins.
  register_device_commands(*this);
  register_connect_commands(*this);
  register_message_commands(*this);
  register_transfer_commands(*this, hooks);
  register_profile_commands(*this, options);
  register_pause_commands(*this);
  register_diagnostics_commands(*this);
  register_favorite_commands(*this);
}

const std::shared_ptr<spdlog::logger>& command_logger() {
  // Looked up on the first call and then kept; the language makes this initialisation safe across
  // threads.
  static const auto instance = log::get("varrowick_service::commands");
  return instance;
}

CommandResult null_or_error(const Result<void>& result) {
  if (!result) return tl::unexpected(result.error().display());
  // A default `CommandValue` is JSON null, the answer of a command that has nothing to return.
  return CommandValue();
}

void CommandRegistry::add(std::string name, CommandFn command) {
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const CommandFn* CommandRegistry::find(std::string_view name) const {
  // The map's `std::less<>` lets a `string_view` be compared directly, with no temporary string.
  const auto it = commands_.find(name);
  // Points into the map, so it must not be used after the registry is destroyed.
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  // Names come out sorted, because the map is ordered by key.
  for (const auto& entry : commands_) out.push_back(entry.first);
  return out;
}

boost::asio::awaitable<CommandResult> CommandRegistry::invoke(std::shared_ptr<AppService> service, std::string name,
                                                              json::Value arguments) const {
  const CommandFn* command = find(name);
  if (command == nullptr) co_return tl::unexpected(fmt::format("unknown command \"{}\"", name));
  // No exception leaves the layer: a body that throws (a bug) answers with
  // an error instead of taking the caller's task down.
  try {
    // The await has to be inside the `try`, since an exception from the body surfaces when its
    // task is awaited. `name` is not moved, as both texts below still use it.
    co_return co_await (*command)(std::move(service), std::move(arguments));
  } catch (const std::exception& e) {
    log::get("varrowick_service::commands")->error("command {} threw: {}", name, e.what());
  }
  // Reached only after a caught exception. Its details go to the log, while the caller gets this
  // general text.
  co_return tl::unexpected(fmt::format("command \"{}\" failed unexpectedly", name));
}

}  // namespace varrowick::commands
