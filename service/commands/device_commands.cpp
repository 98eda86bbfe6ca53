// Discovery on and off, the devices this device knows, and the user's
// choices per device (remark, pinned, muted, hidden).
//
// A device is known from the discovery table (announcing now) and from the
// devices table (connected or given a choice once); only the stored row
// holds the choices. The setters first make sure a device known only from
// discovery has a row, so that the choice has somewhere to go.

#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/log_text.hpp"
#include "core/utf8.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? utf8::debug_quoted(*text) : std::string("none");
}

// Gives a device known only from discovery a stored row; the outcome is only
// logged, and the caller goes on to its update in every case.
asio::awaitable<void> ensure_device_row(const std::shared_ptr<AppService>& service, const std::string& device_id) {
  const auto& log = command_logger();
  const std::string shown = log::escape(device_id);
  auto row =
      co_await async::run_blocking(service->executors().blocking, [&] { return service->db()->get_device(device_id); });
  if (row && *row) {
    log->info("ensure_device_row[{}]: row exists, name={}, remark={}", shown, log::escape((*row)->name),
              optional_debug((*row)->remark));
    co_return;
  }
  if (row) {
    log->warn("ensure_device_row[{}]: no DB row, looking up in discovery", shown);
  } else {
    log->error("ensure_device_row[{}]: get_device failed: {}", shown, row.error().display());
  }
  const std::vector<DeviceInfo> discovered = co_await service->list_discovered_devices();
  const DeviceInfo* found = nullptr;
  for (const DeviceInfo& device : discovered) {
    if (device.id == device_id) {
      found = &device;
      break;
    }
  }
  if (found == nullptr) {
    log->warn("ensure_device_row[{}]: device not in discovery either — UPDATE will no-op", shown);
    co_return;
  }
  const DeviceUpsert upsert{found->id,       found->name,  std::string(to_string(found->platform)),
                            found->ip,       found->port,  found->fingerprint,
                            found->nickname, found->avatar};
  auto stored =
      co_await async::run_blocking(service->executors().blocking, [&] { return service->db()->upsert_device(upsert); });
  if (stored) {
    log->info("ensure_device_row[{}]: upserted from discovery", shown);
  } else {
    log->error("ensure_device_row[{}]: upsert failed: {}", shown, stored.error().display());
  }
}

asio::awaitable<CommandResult> start_discovery(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "start_discovery");
  if (!args) co_return tl::unexpected(std::move(args).error());
  const DeviceInfo me = service->device_info();
  LocalProfile profile{me.name, me.platform, me.port, me.fingerprint, me.nickname, me.avatar};
  // The embedding program may run discovery its own way (the headless node
  // runs without it); a second start only asks for a burst.
  if (const auto& replaced = service->start_hooks().start_discovery) {
    co_return null_or_error(co_await replaced(std::move(profile)));
  }
  co_return null_or_error(co_await service->discovery().start(std::move(profile)));
}

asio::awaitable<CommandResult> stop_discovery(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "stop_discovery");
  if (!args) co_return tl::unexpected(std::move(args).error());
  service->discovery().stop();
  co_return CommandValue();
}

asio::awaitable<CommandResult> list_discovered_devices(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_discovered_devices");
  if (!args) co_return tl::unexpected(std::move(args).error());
  const std::vector<DeviceInfo> devices = co_await service->list_discovered_devices();
  // What the announcement says, with the user's choices from the stored row.
  auto responses = co_await async::run_blocking(service->executors().blocking, [&] {
    std::vector<DeviceInfoResponse> out;
    out.reserve(devices.size());
    for (const DeviceInfo& device : devices) {
      DeviceInfoResponse response = DeviceInfoResponse::from_device(device);
      auto row = service->db()->get_device(device.id);
      if (row && *row) response.take_choices(**row);
      out.push_back(std::move(response));
    }
    return out;
  });
  CommandValue out = CommandValue::array();
  for (const DeviceInfoResponse& response : responses) out.push_back(response.to_json());
  co_return out;
}

asio::awaitable<CommandResult> list_recent_devices(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_recent_devices");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto limit = args->u32("limit");
  if (!limit) co_return tl::unexpected(std::move(limit).error());
  auto rows = co_await async::run_blocking(service->executors().blocking,
                                           [&] { return service->db()->list_recent_devices(*limit); });
  if (!rows) co_return tl::unexpected(rows.error().display());
  CommandValue out = CommandValue::array();
  for (const DeviceRecord& row : *rows) out.push_back(DeviceInfoResponse::from_record(row).to_json());
  co_return out;
}

asio::awaitable<CommandResult> get_device_detail(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_device_detail");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto device_id = args->text("deviceId");
  if (!device_id) co_return tl::unexpected(std::move(device_id).error());
  auto row = co_await async::run_blocking(service->executors().blocking,
                                          [&] { return service->db()->get_device(*device_id); });
  if (!row) co_return tl::unexpected(row.error().display());
  if (!*row) co_return CommandValue();
  co_return DeviceInfoResponse::from_record(**row).to_json();
}

asio::awaitable<CommandResult> update_device_remark(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "update_device_remark");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto device_id = args->text("deviceId");
  if (!device_id) co_return tl::unexpected(std::move(device_id).error());
  auto remark = args->optional_text("remark");
  if (!remark) co_return tl::unexpected(std::move(remark).error());
  co_await ensure_device_row(service, *device_id);
  // The database trims the remark and reports whether a row took it.
  auto changed = co_await async::run_blocking(service->executors().blocking,
                                              [&] { return service->db()->update_device_remark(*device_id, *remark); });
  if (!changed) co_return tl::unexpected(changed.error().display());
  if (!*changed) {
    co_return tl::unexpected(fmt::format("device {} not found in DB or discovery — cannot save remark", *device_id));
  }
  co_return CommandValue();
}

// The three flag setters: one behaviour, one column each. A device with no
// row succeeds and nothing is written.
using FlagSetter = Result<void> (Database::*)(std::string_view, bool) const;

asio::awaitable<CommandResult> set_device_flag(std::shared_ptr<AppService> service, json::Value arguments,
                                               std::string_view name, std::string_view key, FlagSetter setter) {
  auto args = Args::of(arguments, name);
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto device_id = args->text("deviceId");
  if (!device_id) co_return tl::unexpected(std::move(device_id).error());
  auto flag = args->boolean(key);
  if (!flag) co_return tl::unexpected(std::move(flag).error());
  co_await ensure_device_row(service, *device_id);
  auto set = co_await async::run_blocking(service->executors().blocking,
                                          [&] { return ((*service->db()).*setter)(*device_id, *flag); });
  co_return null_or_error(set);
}

// `name` and `key` are literals: the task may use them after the call.
CommandFn flag_command(std::string_view name, std::string_view key, FlagSetter setter) {
  return [name, key, setter](std::shared_ptr<AppService> service, json::Value arguments) {
    return set_device_flag(std::move(service), std::move(arguments), name, key, setter);
  };
}

asio::awaitable<CommandResult> delete_device(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "delete_device");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto device_id = args->text("deviceId");
  if (!device_id) co_return tl::unexpected(std::move(device_id).error());
  // Live sessions, running transfers and the discovery entry stay.
  auto deleted = co_await async::run_blocking(service->executors().blocking,
                                              [&] { return service->db()->delete_device(*device_id); });
  co_return null_or_error(deleted);
}

}  // namespace

void register_device_commands(CommandRegistry& registry) {
  registry.add("start_discovery", start_discovery);
  registry.add("stop_discovery", stop_discovery);
  registry.add("list_discovered_devices", list_discovered_devices);
  registry.add("list_recent_devices", list_recent_devices);
  registry.add("get_device_detail", get_device_detail);
  registry.add("update_device_remark", update_device_remark);
  registry.add("set_device_pinned", flag_command("set_device_pinned", "pinned", &Database::set_device_pinned));
  registry.add("set_device_muted", flag_command("set_device_muted", "muted", &Database::set_device_muted));
  registry.add("set_device_hidden", flag_command("set_device_hidden", "hidden", &Database::set_device_hidden));
  registry.add("delete_device", delete_device);
}

}  // namespace varrowick::commands
