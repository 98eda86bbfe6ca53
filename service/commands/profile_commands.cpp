// This device as the front end shows it (name, nickname, addresses, the
// pairing link), the receive folder, and the settings table.

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/discovery/netif.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

constexpr std::string_view APP_VERSION = "0.7.3";

// The keys the window's pages write through `set_setting_value`.
constexpr std::array<std::string_view, 9> PAGE_SETTING_KEYS{
    "nickname",  "avatar",     "avatar_type", "avatar_value", "avatar_thumbnail",
    "auto_save", "animations", "theme",       "language"};

// An exact linear search over nine keys. "theme" passes, while "Theme" and "receive_dir" do not.
bool is_page_setting_key(std::string_view key) {
  return std::find(PAGE_SETTING_KEYS.begin(), PAGE_SETTING_KEYS.end(), key) != PAGE_SETTING_KEYS.end();
}

// Keys whose change goes into the discovery announcement at once.
bool is_announced_avatar_key(std::string_view key) {
  // Plain "avatar" is not among these, so a write to that key is stored without a sync.
  return key == "avatar_type" || key == "avatar_value" || key == "avatar_thumbnail";
}

// Goes through from_device, so the answer carries no "remark" key and its three flags are false.
asio::awaitable<CommandResult> get_device_info(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_device_info");
  if (!args) co_return tl::unexpected(std::move(args).error());
  co_return DeviceInfoResponse::from_device(service->device_info()).to_json();
}

asio::awaitable<CommandResult> get_setting_value(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_setting_value");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto key = args->text("key");
  if (!key) co_return tl::unexpected(std::move(key).error());
  // The database read runs on the blocking executor so that it does not hold up the coroutine's
  // own thread. The lambda may capture by reference because the frame that owns key waits here for
  // the result.
  auto value =
      co_await async::run_blocking(service->executors().blocking, [&] { return service->db()->get_setting(*key); });
  // There are two layers to unpack: the outer result fails when the read fails, and the inner
  // optional is empty when the key has no stored value.
  if (!value) co_return tl::unexpected(value.error().display());
  // A missing key answers with the empty text, so the front end cannot tell "never set" from "set
  // to nothing".
  co_return CommandValue(value->value_or(std::string()));
}

// The settable argument comes from registration, not from the caller's JSON, so the front end
// cannot widen its own reach.
asio::awaitable<CommandResult> set_setting_value(std::shared_ptr<AppService> service, json::Value arguments,
                                                 SettingKeys settable) {
  auto args = Args::of(arguments, "set_setting_value");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto key = args->text("key");
  if (!key) co_return tl::unexpected(std::move(key).error());
  auto value = args->text("value");
  if (!value) co_return tl::unexpected(std::move(value).error());
  // Only the Page mode applies the key list. There "language" is written, "receive_dir" is refused
  // with a pointer to its own command, and another unlisted key gets the general refusal. This
  // comes before the store, so a refused key changes nothing.
  if (settable == SettingKeys::Page && !is_page_setting_key(*key)) {
    if (*key == "receive_dir") {
      co_return tl::unexpected(std::string("set_setting_value: \"receive_dir\" is set with set_receive_dir"));
    }
    co_return tl::unexpected(fmt::format("set_setting_value: the setting \"{}\" cannot be written here", *key));
  }
  // Goes through the service's set_setting, whereas the getter above reads the database directly.
  auto stored =
      co_await async::run_blocking(service->executors().blocking, [&] { return service->set_setting(*key, *value); });
  if (!stored) co_return tl::unexpected(stored.error().display());
  // Runs only after a successful store, so a failed write never triggers a sync. A key such as
  // "theme" skips it.
  if (is_announced_avatar_key(*key)) co_await service->sync_profile_to_discovery();
  co_return CommandValue();
}

asio::awaitable<CommandResult> get_nickname(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_nickname");
  if (!args) co_return tl::unexpected(std::move(args).error());
  // The same two-layer read as get_setting_value with the key fixed: a failed read is an error, an
  // unset nickname the empty text.
  auto value = co_await async::run_blocking(service->executors().blocking,
                                            [&] { return service->db()->get_setting("nickname"); });
  if (!value) co_return tl::unexpected(value.error().display());
  co_return CommandValue(value->value_or(std::string()));
}

asio::awaitable<CommandResult> set_nickname(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "set_nickname");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto nickname = args->text("nickname");
  if (!nickname) co_return tl::unexpected(std::move(nickname).error());
  // Stored as given; an empty text clears the nickname. Peers learn it from
  // the announcements and the next handshake.
  auto stored = co_await async::run_blocking(service->executors().blocking,
                                             [&] { return service->set_setting("nickname", *nickname); });
  if (!stored) co_return tl::unexpected(stored.error().display());
  // Follows the store so that the sync happens with the new nickname already saved; a failed store
  // has returned by now.
  co_await service->sync_profile_to_discovery();
  co_return CommandValue();
}

asio::awaitable<CommandResult> get_receive_dir(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_receive_dir");
  if (!args) co_return tl::unexpected(std::move(args).error());
  // Answered directly on the coroutine, with no hop to the blocking executor and no error branch.
  co_return CommandValue(service->get_receive_dir());
}

asio::awaitable<CommandResult> set_receive_dir(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "set_receive_dir");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto dir = args->text("dir");
  if (!dir) co_return tl::unexpected(std::move(dir).error());
  // A relative path would depend on the process's working folder, which
  // the next start need not share.
  if (!std::filesystem::path(*dir).is_absolute()) {
    // For example "downloads" is refused here with the text quoted back, before the service is
    // asked to switch folders.
    co_return tl::unexpected(fmt::format("The receive folder must be an absolute path (got \"{}\")", *dir));
  }
  // Created with its parents; the setting is stored after the switch.
  co_return null_or_error(
      co_await async::run_blocking(service->executors().blocking, [&] { return service->set_receive_dir(*dir); }));
}

// The service parameter is unnamed because the answer is a constant; it stays so that the
// signature fits the registry.
asio::awaitable<CommandResult> get_app_version(std::shared_ptr<AppService>, json::Value arguments) {
  auto args = Args::of(arguments, "get_app_version");
  if (!args) co_return tl::unexpected(std::move(args).error());
  co_return CommandValue(APP_VERSION);
}

asio::awaitable<CommandResult> qr_payload_for_self(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "qr_payload_for_self");
  if (!args) co_return tl::unexpected(std::move(args).error());
  // Built on the blocking executor. The result is wrapped as it comes, so this command's only
  // error answer is the one for its arguments.
  co_return CommandValue(
      co_await async::run_blocking(service->executors().blocking, [&] { return service->qr_payload_for_self(); }));
}

asio::awaitable<CommandResult> get_local_ips(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_local_ips");
  if (!args) co_return tl::unexpected(std::move(args).error());
  // The addresses are asked for anew on each call and nothing is kept here, so a changed network
  // shows in the next answer.
  const std::vector<LocalAddress> addresses =
      co_await async::run_blocking(service->executors().blocking, [] { return get_local_ipv4_addresses(); });
  // Created as an array explicitly, so that a machine with no address answers with an empty list
  // and not with null.
  CommandValue out = CommandValue::array();
  for (const LocalAddress& address : addresses) {
    out.push_back(local_ip_response(address.address, address.interface_name));
  }
  co_return out;
}

}  // namespace

// The setting commands share one registry with the rest; only set_setting_value depends on the
// options.
void register_profile_commands(CommandRegistry& registry, const CommandOptions& options) {
  registry.add("get_device_info", get_device_info);
  registry.add("get_nickname", get_nickname);
  registry.add("set_nickname", set_nickname);
  registry.add("get_receive_dir", get_receive_dir);
  registry.add("set_receive_dir", set_receive_dir);
  registry.add("get_app_version", get_app_version);
  registry.add("qr_payload_for_self", qr_payload_for_self);
  registry.add("get_local_ips", get_local_ips);
  registry.add("get_setting_value", get_setting_value);
  // Copied out so that the lambda holds its own value and does not refer to options after this
  // function returns.
  const SettingKeys settable = options.settable;
  // The handler takes a third parameter, so this lambda brings it to the two-argument shape of the
  // others. It is not a coroutine itself: settable is passed by value into the handler's frame,
  // which therefore does not depend on the lambda's capture.
  registry.add("set_setting_value", [settable](std::shared_ptr<AppService> service, json::Value arguments) {
    return set_setting_value(std::move(service), std::move(arguments), settable);
  });
}

}  // namespace varrowick::commands
