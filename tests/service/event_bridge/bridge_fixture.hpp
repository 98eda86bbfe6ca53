#pragma once
// A recording event sink and a fixture that runs the real event bridge over
// a real service, with events injected through the service's own channel.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task_group.hpp"
#include "service/app/app_service.hpp"
#include "service/event_bridge/event_bridge.hpp"
#include "service/transfers/status.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick::test {

class RecordingSink : public EventSink {
 public:
  struct Recorded {
    std::string name;
    nlohmann::json payload;
  };

  void emit(UiEvent event) override {
    Recorded recorded{std::string(event.name()), nlohmann::json::parse(event.payload_json())};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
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
    return wait_for([&] { return count(name) >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> events_;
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
    EXPECT_TRUE(wait_for([&] { return service_->event_sender().receiver_count() > before; }));
  }
  ~RunningBridge() { (void)run_coro(runtime_, tasks_.close()); }

  [[nodiscard]] RecordingSink& sink() { return *sink_; }

  // A marker event that the bridge turns into "task-dequeued": once it has
  // been seen, every event sent before it was handled.
  void sync() {
    const std::string marker = "sync-" + std::to_string(++syncs_);
    service_->broadcast_app_event(AppEvent{AppEvent::TaskDequeued{marker}});
    EXPECT_TRUE(wait_for([&] {
      for (const auto& p : sink_->payloads("task-dequeued")) {
        if (p["task_id"] == marker) return true;
      }
      return false;
    }));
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

inline AppEvent message_event(std::string session_id, MessageType type, nlohmann::json payload,
                              std::string message_id = new_message_id()) {
  MessageEnvelope envelope;
  envelope.message_id = std::move(message_id);
  envelope.session_id = session_id;
  envelope.type = type;
  envelope.created_at = "2026-01-01T00:00:00Z";
  envelope.payload = std::move(payload);
  return AppEvent{AppEvent::Session{SessionEvent{SessionEvent::MessageReceived{std::move(session_id), envelope}}}};
}

inline AppEvent control_event(std::string session_id, nlohmann::json payload) {
  return message_event(std::move(session_id), MessageType::System, std::move(payload));
}

}  // namespace varrowick::test
