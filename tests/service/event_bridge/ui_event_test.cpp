/*
 * Checks the form in which events reach the user interface: a numeric tag, a name and a JSON
 * payload. One table builds the events as values and compares all three answers exactly. The
 * payload is compared as text, so key order, key spelling and left-out fields matter as much as
 * the values. The second test goes through the sink interface and looks at the event that arrives
 * at emit.
 */
#include "service/event_bridge/ui_event.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varrowick {
namespace {

// Leaves nickname and avatar unset, so the first table row shows those keys left out instead of
// written as null.
DeviceInfo plain_device() {
  DeviceInfo d;
  d.id = "dev1";
  d.name = "Laptop";
  d.platform = Platform::Macos;
  d.ip = "192.168.1.7";
  d.port = 42425;
  d.fingerprint = "ab";
  return d;
}

// Tag and name depend on the kind of event, not on its contents: both FileResponse rows expect 6
// and "file-response". Key style is not uniform either: TransferProgress writes taskId where the
// task events write task_id, so renaming keys across the board would break a row.
TEST(UiEventTest, NamesAndPayloadsHaveTheirFixedForms) {
  DeviceInfo styled = plain_device();
  styled.nickname = "Kes";
  styled.avatar = "builtin:fox";
  struct Case {
    UiEvent event;
    std::size_t tag;
    std::string name;
    std::string json;
  };
  // An unset optional drops its key, but a set false or an empty string is still written: the
  // second FileResponse row has "failed":false and no "accepted". A message payload is itself JSON
  // text and goes out as an escaped string, not as a nested object.
  const std::vector<Case> cases = {
      {{UiEvent::DeviceDiscovered{DeviceDiscoveredPayload::from_device(plain_device())}},
       0,
       "device-discovered",
       R"({"id":"dev1","name":"Laptop","platform":"macos","ip":"192.168.1.7","port":42425,"fingerprint":"ab"})"},
      {{UiEvent::DeviceDiscovered{DeviceDiscoveredPayload::from_device(styled)}},
       0,
       "device-discovered",
       R"({"id":"dev1","name":"Laptop","platform":"macos","ip":"192.168.1.7","port":42425,"fingerprint":"ab",)"
       R"("nickname":"Kes","avatar":"builtin:fox"})"},
      {{UiEvent::DeviceLost{{"dev1"}}}, 1, "device-lost", R"({"device_id":"dev1"})"},
      {{UiEvent::NewSession{NewSessionPayload::from_peer("s1", plain_device())}},
       2,
       "new-session",
       R"({"session_id":"s1","device_id":"dev1","device_name":"Laptop","device_ip":"192.168.1.7",)"
       R"("device_port":42425,"device_platform":"macos"})"},
      {{UiEvent::IncomingMessage{{"s1", "", "msg_1", "text", R"({"text":"hi"})", "2026-01-01T10:00:00+01:00"}}},
       3,
       "incoming-message",
       R"({"session_id":"s1","device_id":"","message_id":"msg_1","msg_type":"text","payload":"{\"text\":\"hi\"}",)"
       R"("created_at":"2026-01-01T10:00:00+01:00"})"},
      {{UiEvent::SessionDisconnected{{"s1"}}}, 4, "session-disconnected", R"({"session_id":"s1"})"},
      {{UiEvent::TransferProgress{{"t1", 1, 4, 10, 40}}},
       5,
       "transfer-progress",
       R"({"taskId":"t1","completedChunks":1,"totalChunks":4,"bytesSent":10,"totalBytes":40})"},
      {{UiEvent::FileResponse{{"t1", "s1", true, std::nullopt, std::nullopt, std::nullopt}}},
       6,
       "file-response",
       R"({"task_id":"t1","session_id":"s1","accepted":true})"},
      {{UiEvent::FileResponse{{"t1", "s1", std::nullopt, true, false, "USER_CANCELLED"}}},
       6,
       "file-response",
       R"({"task_id":"t1","session_id":"s1","cancelled":true,"failed":false,"code":"USER_CANCELLED"})"},
      {{UiEvent::MessageUpdated{{"msg_1", "s1", "recalled", ""}}},
       7,
       "message-updated",
       R"({"message_id":"msg_1","session_id":"s1","status":"recalled","payload":""})"},
      {{UiEvent::SlotReconnecting{{"s1", 3, 2}}},
       8,
       "slot-reconnecting",
       R"({"session_id":"s1","slot_index":3,"attempt":2})"},
      {{UiEvent::SlotReconnected{{"s1", 3}}}, 9, "slot-reconnected", R"({"session_id":"s1","slot_index":3})"},
      {{UiEvent::SlotReconnectFailed{{"s1", 3}}}, 10, "slot-reconnect-failed", R"({"session_id":"s1","slot_index":3})"},
      {{UiEvent::TaskQueued{{"t1", 1}}}, 11, "task-queued", R"({"task_id":"t1","position":1})"},
      {{UiEvent::TaskDequeued{{"t1"}}}, 12, "task-dequeued", R"({"task_id":"t1"})"},
      {{UiEvent::TransferStalled{{"t1", 61}}}, 13, "transfer-stalled", R"({"task_id":"t1","stalled_seconds":61})"},
      {{UiEvent::UnreadChanged{{"dev1", 0}}}, 14, "unread-changed", R"({"device_id":"dev1","count":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.tag(), c.tag) << c.name;
    EXPECT_EQ(c.event.name(), c.name);
    EXPECT_EQ(c.event.payload_json(), c.json) << c.name;
  }
}

TEST(UiEventTest, TheDynamicSinkWrapsMessageUpdatesForEmit) {
  // Overrides only emit, so whatever lands in `seen` after emit_message_updated was wrapped into a
  // UiEvent by the base class.
  struct Recorder : EventSink {
    std::vector<UiEvent> seen;
    void emit(UiEvent event) override { seen.push_back(std::move(event)); }
  } recorder;
  EventSinkDyn& dynamic = recorder;
  dynamic.emit_message_updated({"msg_1", "s1", "completed", "{}"});
  // Must stop the test on failure, since the next lines index seen[0].
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].name(), "message-updated");
  EXPECT_EQ(std::get<UiEvent::MessageUpdated>(recorder.seen[0].event).payload.status, "completed");
}

}  // namespace
}  // namespace varrowick
