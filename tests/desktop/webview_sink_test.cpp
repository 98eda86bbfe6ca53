// The desktop event sink: one post per UI event, named as the page expects,
// with the payload's JSON text, in the order of the emits.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/events/webview_sink.hpp"

namespace varrowick::desktop {
namespace {

// Keeps its own copies of both strings, so they can be compared after the poster has returned.
struct Posted {
  std::string name;
  std::string payload;
};

// Builds one event of each kind listed, sends them all through one sink and compares what was
// posted with the table, row by row.
TEST(WebviewSink, EveryVariantBecomesOneNamedEventInOrder) {
  TransferProgress progress;
  progress.task_id = "task_1";
  progress.completed_chunks = 2;
  DeviceDiscoveredPayload discovered;
  discovered.id = "device_a";
  NewSessionPayload session;
  session.session_id = "sess_1";
  IncomingMessagePayload incoming;
  incoming.session_id = "sess_1";
  incoming.payload = "{}";
  FileResponsePayload response;
  response.task_id = "task_1";
  response.accepted = true;
  MessageUpdatedPayload updated;
  updated.message_id = "msg_1";
  updated.payload = "{}";
  // Pairs each event with the name the page listens for. The row order matters: it is the order of
  // the emits, and the checks at the end pick row 5, the transfer progress, by its index.
  const std::vector<std::pair<UiEvent, std::string>> table = {
      {UiEvent{UiEvent::DeviceDiscovered{discovered}}, "device-discovered"},
      {UiEvent{UiEvent::DeviceLost{{"device_a"}}}, "device-lost"},
      {UiEvent{UiEvent::NewSession{session}}, "new-session"},
      {UiEvent{UiEvent::IncomingMessage{incoming}}, "incoming-message"},
      {UiEvent{UiEvent::SessionDisconnected{{"sess_1"}}}, "session-disconnected"},
      {UiEvent{UiEvent::TransferProgress{progress}}, "transfer-progress"},
      {UiEvent{UiEvent::FileResponse{response}}, "file-response"},
      {UiEvent{UiEvent::MessageUpdated{updated}}, "message-updated"},
      {UiEvent{UiEvent::SlotReconnecting{{.session_id = "sess_1", .slot_index = 1, .attempt = 2}}},
       "slot-reconnecting"},
      {UiEvent{UiEvent::SlotReconnected{{.session_id = "sess_1", .slot_index = 1}}}, "slot-reconnected"},
      {UiEvent{UiEvent::SlotReconnectFailed{{.session_id = "sess_1", .slot_index = 1}}}, "slot-reconnect-failed"},
      {UiEvent{UiEvent::TaskQueued{{.task_id = "task_1", .position = 3}}}, "task-queued"},
      {UiEvent{UiEvent::TaskDequeued{{"task_1"}}}, "task-dequeued"},
      {UiEvent{UiEvent::TransferStalled{{.task_id = "task_1", .stalled_seconds = 30}}}, "transfer-stalled"},
      {UiEvent{UiEvent::UnreadChanged{{.device_id = "device_a", .count = 4}}}, "unread-changed"},
  };

  std::vector<Posted> posted;
  // Captures posted by reference, so the vector is declared before the sink and outlives it.
  WebviewSink sink([&](std::string name, std::string payload) { posted.push_back({name, payload}); });
  for (const auto& [event, name] : table) sink.emit(event);

  // Checked straight after the loop without waiting, so the sink has to call the poster within
  // emit. It is an ASSERT because the loop below indexes posted by the table's size.
  ASSERT_EQ(posted.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(posted[i].name, table[i].second) << "tag " << i;
    // Compares with the event's own JSON, which proves that the sink passes it on unchanged but
    // says nothing about its keys.
    EXPECT_EQ(posted[i].payload, table[i].first.payload_json()) << "tag " << i;
  }
  // Pins the spelling of the keys for one event: task_id must appear as taskId, and
  // completed_chunks as completedChunks.
  EXPECT_NE(posted[5].payload.find("\"taskId\":\"task_1\""), std::string::npos) << posted[5].payload;
  EXPECT_NE(posted[5].payload.find("\"completedChunks\":2"), std::string::npos) << posted[5].payload;
}

TEST(WebviewSink, APosterThatFailsDropsTheEventAndTheNextOneStillGoes) {
  int calls = 0;
  // Counts before it throws, so the failed post is included in the total.
  WebviewSink sink([&](std::string name, std::string) {
    ++calls;
    if (name == "device-lost") throw std::runtime_error("page gone");
  });
  EXPECT_NO_THROW(sink.emit(UiEvent{UiEvent::DeviceLost{{"device_a"}}}));
  sink.emit(UiEvent{UiEvent::TaskDequeued{{"task_1"}}});
  // Two calls mean that the failed event was tried once, with no retry, and that the next one
  // still reached the poster.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace varrowick::desktop
