// This device as the front end shows it, and the settings table.

#include <utility>

#include "core/async/blocking.hpp"
#include "service/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

// Keys whose change goes into the discovery announcement at once.
bool is_announced_avatar_key(std::string_view key) {
  return key == "avatar_type" || key == "avatar_value" || key == "avatar_thumbnail";
}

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
  auto value =
      co_await async::run_blocking(service->executors().blocking, [&] { return service->get_setting(*key); });
  if (!value) co_return tl::unexpected(value.error().display());
  co_return CommandValue(value->value_or(std::string()));
}

asio::awaitable<CommandResult> set_setting_value(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "set_setting_value");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto key = args->text("key");
  if (!key) co_return tl::unexpected(std::move(key).error());
  auto value = args->text("value");
  if (!value) co_return tl::unexpected(std::move(value).error());
  auto stored =
      co_await async::run_blocking(service->executors().blocking, [&] { return service->set_setting(*key, *value); });
  if (!stored) co_return tl::unexpected(stored.error().display());
  if (is_announced_avatar_key(*key)) co_await service->sync_profile_to_discovery();
  co_return CommandValue();
}

}  // namespace

void register_profile_commands(CommandRegistry& registry) {
  registry.add("get_device_info", get_device_info);
  registry.add("get_setting_value", get_setting_value);
  registry.add("set_setting_value", set_setting_value);
}

}  // namespace varrowick::commands
