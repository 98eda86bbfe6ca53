#pragma once
// A recording event sink and a fixture that runs the real event bridge over
// a real service, with events injected where their producers put them: the
// session manager's events on its roads, the service's on its channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task_group.hpp"
#include "service/app/app_service.hpp"
#include "service/app/bridge_host.hpp"
#include "service/transfers/status.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::test {

// Records every event but the fixture's sync markers (ids starting
// "sync-"), which it keeps apart. A stalled sink models a window that takes
// nothing: `emit` blocks until `resume`.
class RecordingSink : public EventSink {
 public:
  struct Recorded {
    std::string name;
    nlohmann::json payload;
  };

  void emit(UiEvent event) override {
    Recorded recorded{std::string(event.name()), nlohmann::json::parse(event.payload_json())};
    std::unique_lock lock(mutex_);
    if (stalled_) ++stalled_calls_;
    resumed_.wait(lock, [&] { return !stalled_; });
    for (const char* key : {"session_id", "task_id"}) {
      const auto id = recorded.payload.find(key);
      if (id != recorded.payload.end() && id->is_string() && id->get<std::string>().starts_with("sync-")) {
        markers_.push_back(id->get<std::string>());
        return;
      }
    }
    events_.push_back(std::move(recorded));
  }

  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void resume() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    resumed_.notify_all();
  }
  // Calls of `emit` that found the sink stalled.
  [[nodiscard]] std::size_t stalled_calls() const {
    std::lock_guard lock(mutex_);
    return stalled_calls_;
  }
  [[nodiscard]] std::size_t marker_count(const std::string& marker) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(markers_.begin(), markers_.end(), marker));
  }

  [[nodiscard]] std::vector<Recorded> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  [[nodiscard]] std::vector<nlohmann::json> payloads(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(const std::string& name) const { return payloads(name).size(); }
  // Waits (bounded) until `name` was emitted at least `n` times.
  [[nodiscard]] bool wait_for_count(const std::string& name, std::size_t n = 1) const {
    return EVENTUALLY(count(name) >= n);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable resumed_;
  bool stalled_ = false;
  std::size_t stalled_calls_ = 0;
  std::vector<Recorded> events_;
  std::vector<std::string> markers_;
};

// Runs one bridge for `service` with its own recording sink.
class RunningBridge {
 public:
  RunningBridge(async::Runtime& runtime, std::shared_ptr<AppService> service)
      : runtime_(runtime), service_(std::move(service)), tasks_(runtime.executor(), "test-bridge") {
    const std::size_t before = service_->event_sender().receiver_count();
    auto service_copy = service_;
    auto sink = sink_;
    tasks_.spawn([service_copy, sink]() { return event_bridge::run_event_bridge(service_copy, sink); });
    // The bridge sees only events sent after it subscribed.
    EXPECT_TRUE(EVENTUALLY(service_->event_sender().receiver_count() > before));
  }
  ~RunningBridge() {
    sink_->resume();
    (void)run_coro(runtime_, tasks_.close());
  }

  [[nodiscard]] RecordingSink& sink() { return *sink_; }

  // Raises a session event as the session manager does (on its broadcast
  // and its dispatch road).
  void deliver(SessionEvent event) { service_->session_manager()->emit_event(std::move(event)); }

  // Marker events through both of the bridge's inputs, which it turns into
  // "session-disconnected" (the road) and "task-dequeued" (the service's
  // channel): once both have been shown, every event sent before them was
  // handled. The channel's marker follows the road's, since handling a
  // session event may announce on the channel.
  void sync() {
    const std::string marker = "sync-" + std::to_string(++syncs_);
    deliver(SessionEvent{SessionEvent::Disconnected{marker}});
    EXPECT_TRUE(EVENTUALLY(sink_->marker_count(marker) == 1));
    service_->broadcast_app_event(AppEvent{AppEvent::TaskDequeued{marker}});
    // Shown once per input.
    EXPECT_TRUE(EVENTUALLY(sink_->marker_count(marker) == 2));
  }

 private:
  async::Runtime& runtime_;
  std::shared_ptr<AppService> service_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  async::TaskGroup tasks_;
  int syncs_ = 0;
};

inline std::string new_message_id() { return "msg_" + Uuid::new_v4().to_string(); }
inline std::string new_task_id() { return "task_" + Uuid::new_v4().to_string(); }

inline SessionEvent message_event(std::string session_id, MessageType type, nlohmann::json payload,
                                  std::string message_id = new_message_id()) {
  MessageEnvelope envelope;
  envelope.message_id = std::move(message_id);
  envelope.session_id = session_id;
  envelope.type = type;
  envelope.created_at = "2026-01-01T00:00:00Z";
  envelope.payload = std::move(payload);
  return SessionEvent{SessionEvent::MessageReceived{std::move(session_id), envelope}};
}

inline SessionEvent control_event(std::string session_id, nlohmann::json payload) {
  return message_event(std::move(session_id), MessageType::System, std::move(payload));
}

}  // namespace varrowick::test
