#include "service/event_bridge/event_bridge.hpp"

#include "core/log.hpp"
#include "service/app_service.hpp"

namespace varrowick::event_bridge {

boost::asio::awaitable<void> run_event_bridge(std::shared_ptr<AppService> service, std::shared_ptr<EventSink> sink) {
  // Not built yet: the loop only drains the stream so the channel never lags.
  auto events = service->subscribe();
  (void)sink;
  for (;;) {
    auto next = co_await events.recv();
    if (!next.has_value() && next.error().kind == async::BroadcastRecvError::Kind::Closed) break;
  }
  log::get("varrowick_service::event_bridge")->info("event bridge channel closed; exiting");
}

}  // namespace varrowick::event_bridge
