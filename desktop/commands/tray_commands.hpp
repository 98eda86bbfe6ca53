#pragma once
// "update_tray_tooltip" and "update_badge_count" (count: unsigned 32-bit):
// the page's unread total for the tray and the launcher (tray/unread_badge).
// The bodies run on the runtime and hand the change to the GUI thread; both
// answer null, with or without a tray.

#include "desktop/commands/dispatcher.hpp"
#include "desktop/tray/unread_badge.hpp"

namespace varrowick::desktop {

// `badge` must outlive the dispatcher.
void add_tray_commands(Dispatcher& dispatcher, tray::UnreadBadge& badge);

}  // namespace varrowick::desktop
