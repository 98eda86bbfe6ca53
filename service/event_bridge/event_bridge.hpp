#pragma once
// The event bridge: the one dispatcher of what peers send (it reads the
// session manager's lossless dispatch road) and the one reader of the
// service's event stream for the user interface. It keeps the device and
// session rows and discovery's tables in step with the sessions, starts the
// service's reactions to what peers ask for, stores incoming messages and
// hands every user-interface event to the sink, from a queue of its own
// that drops the oldest when the sink falls behind (service/event_bridge/
// bridge.hpp: the loops and the bound).
//
// It reaches the rest of the service only through its host
// (service/event_bridge/host.hpp). The desktop shell (and the headless node)
// start it once, as a task of the service's io executor, right after the
// service was created and before it is started, through the composition's
// `run_event_bridge` (service/app/bridge_host.hpp).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "service/event_bridge/host.hpp"
#include "service/event_bridge/ui_event.hpp"

namespace varrowick::event_bridge {

// Opens the dispatch road and subscribes to the service's event channel at
// the call (so call it before the service starts to miss nothing) and
// returns the loops, which run until the channel closes (the service is
// gone). One bridge per service: a second one takes the road over.
[[nodiscard]] boost::asio::awaitable<void> run_event_bridge(BridgeParts parts, std::shared_ptr<BridgeHost> host,
                                                            std::shared_ptr<EventSink> sink);

}  // namespace varrowick::event_bridge
