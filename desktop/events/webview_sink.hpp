#pragma once
// The desktop's event sink: every UI event of the event bridge becomes one
// (name, payload JSON text) pair handed to the shell's poster, which makes
// one queued call per event to the GUI thread; the bridge object
// then carries it to the page. One poster call per event, in the order the
// bridge emits them. An event the poster cannot take is dropped without a
// log line and the bridge goes on.
//
// `emit` runs on the bridge's task (runtime threads, one event at a time);
// the poster must be callable from any thread.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/event_bridge/ui_event.hpp"

namespace varrowick {
class AppService;
}

namespace varrowick::desktop {

using EventPoster = std::function<void(std::string name, std::string payload_json)>;

class WebviewSink final : public EventSink {
 public:
  explicit WebviewSink(EventPoster post) : post_(std::move(post)) {}
  void emit(UiEvent event) override;

 private:
  EventPoster post_;
};

// Runs the event bridge with a WebviewSink over `post` until the service's
// event channel closes.
[[nodiscard]] boost::asio::awaitable<void> start_event_forwarding(std::shared_ptr<AppService> service,
                                                                  EventPoster post);

}  // namespace varrowick::desktop
