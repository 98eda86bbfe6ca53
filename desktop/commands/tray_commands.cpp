#include "desktop/commands/tray_commands.hpp"

#include <cstdint>
#include <memory>

#include <QMetaObject>

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;

using BadgeChange = void (tray::UnreadBadge::*)(std::uint32_t);

commands::CommandFn on_gui_thread(tray::UnreadBadge& badge, BadgeChange change) {
  return [target = &badge, change](std::shared_ptr<AppService>,
                                   json::Value args) -> asio::awaitable<commands::CommandResult> {
    const auto count = args.at("count").get<std::uint32_t>();
    // Queued with the badge as the context: it runs on the GUI thread, and
    // not at all once the badge is gone.
    QMetaObject::invokeMethod(
        target, [target, change, count] { (target->*change)(count); }, Qt::QueuedConnection);
    co_return commands::CommandValue();
  };
}

}  // namespace

void add_tray_commands(Dispatcher& dispatcher, tray::UnreadBadge& badge) {
  dispatcher.add_async("update_tray_tooltip", {{"count", Param::Kind::U32}},
                       on_gui_thread(badge, &tray::UnreadBadge::set_tooltip_count));
  dispatcher.add_async("update_badge_count", {{"count", Param::Kind::U32}},
                       on_gui_thread(badge, &tray::UnreadBadge::set_badge_count));
}

}  // namespace varrowick::desktop
