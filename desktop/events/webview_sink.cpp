#include "desktop/events/webview_sink.hpp"

#include <exception>
#include <utility>

#include "service/app/bridge_host.hpp"

namespace varrowick::desktop {

void WebviewSink::emit(UiEvent event) {
  try {
    post_(std::string(event.name()), event.payload_json());
  } catch (const std::exception&) {
    // Dropped on purpose: a failed emit leaves no trace and stops nothing.
  }
}

boost::asio::awaitable<void> start_event_forwarding(std::shared_ptr<AppService> service, EventPoster post) {
  auto sink = std::make_shared<WebviewSink>(std::move(post));
  co_await event_bridge::run_event_bridge(std::move(service), std::move(sink));
}

}  // namespace varrowick::desktop
