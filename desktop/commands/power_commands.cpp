#include "desktop/commands/power_commands.hpp"

#include <string>
#include <utility>

#include "core/async/blocking.hpp"
#include "service/app/app_service.hpp"

namespace varrowick::desktop {

namespace asio = boost::asio;

commands::CommandValue power_status_record(const PowerKeeper::Status& status) {
  commands::CommandValue record = commands::CommandValue::object();
  record["active_count"] = status.active_count;
  record["is_held"] = status.is_held;
  return record;
}

void add_power_commands(Dispatcher& dispatcher, std::shared_ptr<PowerKeeper> keeper) {
  dispatcher.add_async(
      "power_keep_awake", {Param{"reason", Param::Kind::Text}},
      [keeper](std::shared_ptr<AppService> service, json::Value args) -> asio::awaitable<commands::CommandResult> {
        std::string reason = args.value("reason", std::string());
        if (reason.empty()) reason = DEFAULT_KEEP_AWAKE_REASON;
        const std::uint64_t count = co_await async::run_blocking(
            service->executors().blocking, [&keeper, &reason] { return keeper->keep_awake(reason); });
        co_return commands::CommandValue(count);
      });
  dispatcher.add_async(
      "power_release",
      [keeper](std::shared_ptr<AppService> service, json::Value) -> asio::awaitable<commands::CommandResult> {
        const std::uint64_t count =
            co_await async::run_blocking(service->executors().blocking, [&keeper] { return keeper->release(); });
        co_return commands::CommandValue(count);
      });
  dispatcher.add_async(
      "power_status",
      [keeper](std::shared_ptr<AppService> service, json::Value) -> asio::awaitable<commands::CommandResult> {
        const PowerKeeper::Status status =
            co_await async::run_blocking(service->executors().blocking, [&keeper] { return keeper->status(); });
        co_return power_status_record(status);
      });
}

}  // namespace varrowick::desktop
