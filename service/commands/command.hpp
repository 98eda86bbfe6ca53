#pragma once
// The IPC command layer: named asynchronous operations that a front end (the
// desktop web view, the headless node) calls with one JSON object of
// camelCase arguments and that answer with a JSON value or an error text the
// caller shows as it stands.
//
// Every command reads its arguments through `Args` before its body runs, so a
// missing key or a value of the wrong JSON type fails with a text naming the
// key and the command and nothing else happens; keys no command reads are
// ignored. Results are `CommandValue`s, JSON values that keep object keys in
// the order they were added, so records reach the caller with their fields in
// their declared order. Failures of the service are the display text of their
// `VarrowickError` unless a command has texts of its own.
//
// What the embedding program supplies (`CommandHooks`: platform facilities
// such as thumbnails; an empty hook answers "not available") and how it wants
// the commands to behave (`CommandOptions`) is fixed when the registry is
// built. The registry is built once and only read afterwards: `invoke` may be called
// from any thread or task, concurrently. Command bodies run on the service's
// io executor and hop to its blocking pool for database and file work.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/json.hpp"

namespace varrowick {
class AppService;
}

namespace varrowick::commands {

// JSON with object keys in insertion order.
using CommandValue = nlohmann::ordered_json;
// The answer of a command: its value, or the text the caller shows.
using CommandResult = tl::expected<CommandValue, std::string>;
template <class T>
using ArgResult = tl::expected<T, std::string>;

// Typed access to one command's argument object. Every getter fails with a
// text that names the command and the key; an optional getter takes a
// missing key and JSON null as absent.
class Args {
 public:
  // A JSON object, or null / nothing for a command called without arguments.
  [[nodiscard]] static ArgResult<Args> of(const json::Value& arguments, std::string_view command);

  [[nodiscard]] ArgResult<std::string> text(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] ArgResult<bool> boolean(std::string_view key) const;
  [[nodiscard]] ArgResult<std::uint32_t> u32(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::uint16_t>> optional_u16(std::string_view key) const;
  [[nodiscard]] ArgResult<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  // A JSON array of strings, possibly empty.
  [[nodiscard]] ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
  // Any JSON value but null; the command reads it further itself.
  [[nodiscard]] ArgResult<json::Value> value(std::string_view key) const;
  // Any JSON value; none for a missing key or null.
  [[nodiscard]] std::optional<json::Value> optional_value(std::string_view key) const;

 private:
  Args(const json::Value* object, std::string command) : object_(object), command_(std::move(command)) {}
  [[nodiscard]] const json::Value* find(std::string_view key) const;
  [[nodiscard]] std::string missing(std::string_view key) const;
  [[nodiscard]] std::string wrong_type(std::string_view key, std::string_view expected, const json::Value& got) const;
  [[nodiscard]] ArgResult<std::optional<std::uint64_t>> unsigned_in_range(std::string_view key, std::uint64_t max,
                                                                          std::string_view expected,
                                                                          bool optional) const;

  const json::Value* object_;  // null when called without arguments; borrowed
  std::string command_;
};

// What the embedding program supplies. Empty hooks mean "not available".
struct CommandHooks {
  // A JPEG data URL of the file bounded by `bound` pixels per side, or none.
  // Called on the command's task; the desktop fills it, the node does not.
  std::function<std::optional<std::string>(const std::filesystem::path& path, std::uint32_t bound)> thumbnail;
};

// Which settings keys `set_setting_value` writes.
enum class SettingKeys : std::uint8_t {
  // The keys the window's pages write: "nickname", "avatar", "avatar_type",
  // "avatar_value", "avatar_thumbnail", "auto_save", "animations", "theme"
  // and "language". Any other key is refused with a text naming it (the
  // receive folder has its own checked command, `set_receive_dir`).
  Page,
  // Every key: the headless node, whose tests tune the "transfer." keys.
  Any,
};

// How the embedding program wants the commands to behave. The defaults are
// the window's.
struct CommandOptions {
  SettingKeys settable = SettingKeys::Page;
};

using CommandFn = std::function<boost::asio::awaitable<CommandResult>(std::shared_ptr<AppService>, json::Value)>;

class CommandRegistry {
 public:
  // Registers every command of this layer.
  explicit CommandRegistry(CommandHooks hooks = {}, CommandOptions options = {});

  [[nodiscard]] const CommandFn* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

  // Runs the named command. An unknown name fails with a text naming it. The
  // returned task owns copies of everything it needs except the registry's
  // command table, which must outlive the call.
  [[nodiscard]] boost::asio::awaitable<CommandResult> invoke(std::shared_ptr<AppService> service, std::string name,
                                                             json::Value arguments) const;

  // For the registration functions of the command files.
  void add(std::string name, CommandFn command);

 private:
  std::map<std::string, CommandFn, std::less<>> commands_;
};

// Live transfer contexts that are not over: Pending, Active and the paused
// states count, a received child file of a folder does not (its folder's
// context does). Waits for the read side of the live transfer map. The quit
// guard asks the same question.
[[nodiscard]] boost::asio::awaitable<std::uint32_t> active_transfer_count(const AppService& service);

// Video files by the end of the name, letter case ignored: the thumbnail of
// an offered file is skipped for them.
[[nodiscard]] bool is_video_file(std::string_view file_name);

}  // namespace varrowick::commands
