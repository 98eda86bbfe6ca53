#pragma once
// The event bridge's host over the service's components
// (service/event_bridge/host.hpp): each of its operations is one call on the
// component that owns it (the session manager, discovery, the receiver, the
// senders, the registry, control, the library), on the executor the bridge
// calls it from. The host holds the service, so a task the bridge starts
// keeps what it calls alive, as the service's own tasks do.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "service/event_bridge/host.hpp"
#include "service/event_bridge/ui_event.hpp"

namespace varrowick {

class AppService;

// The host of the bridge of `service`.
[[nodiscard]] std::shared_ptr<event_bridge::BridgeHost> make_bridge_host(std::shared_ptr<AppService> service);

}  // namespace varrowick

namespace varrowick::event_bridge {

// The bridge of `service` (service/event_bridge/event_bridge.hpp) with its
// database and executors: opens the dispatch road and subscribes to the
// service's channel at the call (so call it before `AppService::start` to
// miss nothing) and returns the loops, which run until the channel closes.
[[nodiscard]] boost::asio::awaitable<void> run_event_bridge(std::shared_ptr<AppService> service,
                                                            std::shared_ptr<EventSink> sink);

}  // namespace varrowick::event_bridge
