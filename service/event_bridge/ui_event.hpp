#pragma once
// What the service tells the user interface: fifteen named events, each with
// a payload record serialised as one JSON object (keys in the order of the
// record's fields, absent optional fields left out, never null). Where the
// page is told what one of the service's own events says, the payload is
// that event's record (service/app/app_event.hpp). The event bridge is the
// only emitter; the desktop layer implements `EventSink` once and hands
// every event to the web view under its name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/transfer/progress.hpp"
#include "core/types.hpp"
#include "service/app/app_event.hpp"

namespace varrowick {

struct DeviceDiscoveredPayload {
  std::string id;
  std::string name;
  Platform platform = Platform::Linux;
  std::string ip;
  std::uint16_t port = 0;
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;

  [[nodiscard]] static DeviceDiscoveredPayload from_device(const DeviceInfo& device);
};

struct DeviceLostPayload {
  std::string device_id;
};

struct NewSessionPayload {
  std::string session_id;
  std::string device_id;
  std::string device_name;
  std::string device_ip;
  std::uint16_t device_port = 0;
  Platform device_platform = Platform::Linux;
  std::optional<std::string> device_nickname;
  std::optional<std::string> device_avatar;

  [[nodiscard]] static NewSessionPayload from_peer(std::string session_id, const DeviceInfo& peer);
};

struct IncomingMessagePayload {
  std::string session_id;
  std::string device_id;  // empty when the bridge could not resolve it
  std::string message_id;
  std::string msg_type;
  std::string payload;  // JSON text, read a second time by the front end
  std::string created_at;
};

struct SessionDisconnectedPayload {
  std::string session_id;
};

// The payloads the service's own events carry to the page unchanged: one
// record each, written by the service and serialised here.
using FileResponsePayload = AppEvent::FileResponse;
using MessageUpdatedPayload = AppEvent::MessageUpdated;
using SlotReconnectingPayload = AppEvent::SlotReconnecting;
using SlotReconnectedPayload = AppEvent::SlotReconnected;
// Same fields and form as a reconnect; only the event name differs.
using SlotReconnectFailedPayload = AppEvent::SlotReconnectFailed;
using TaskQueuedPayload = AppEvent::TaskQueued;
using TaskDequeuedPayload = AppEvent::TaskDequeued;
using TransferStalledPayload = AppEvent::TransferStalled;
using UnreadChangedPayload = AppEvent::UnreadChanged;

struct UiEvent {
  struct DeviceDiscovered {
    DeviceDiscoveredPayload payload;
  };
  struct DeviceLost {
    DeviceLostPayload payload;
  };
  struct NewSession {
    NewSessionPayload payload;
  };
  struct IncomingMessage {
    IncomingMessagePayload payload;
  };
  struct SessionDisconnected {
    SessionDisconnectedPayload payload;
  };
  struct TransferProgress {
    varrowick::TransferProgress payload;
  };  // camelCase keys, its own form
  struct FileResponse {
    FileResponsePayload payload;
  };
  struct MessageUpdated {
    MessageUpdatedPayload payload;
  };
  struct SlotReconnecting {
    SlotReconnectingPayload payload;
  };
  struct SlotReconnected {
    SlotReconnectedPayload payload;
  };
  struct SlotReconnectFailed {
    SlotReconnectFailedPayload payload;
  };
  struct TaskQueued {
    TaskQueuedPayload payload;
  };
  struct TaskDequeued {
    TaskDequeuedPayload payload;
  };
  struct TransferStalled {
    TransferStalledPayload payload;
  };
  struct UnreadChanged {
    UnreadChangedPayload payload;
  };

  // Alternatives in their fixed order: the index is the event's tag.
  using Variant = std::variant<DeviceDiscovered, DeviceLost, NewSession, IncomingMessage, SessionDisconnected,
                               TransferProgress, FileResponse, MessageUpdated, SlotReconnecting, SlotReconnected,
                               SlotReconnectFailed, TaskQueued, TaskDequeued, TransferStalled, UnreadChanged>;
  Variant event;

  [[nodiscard]] std::size_t tag() const noexcept { return event.index(); }
  // "device-discovered", "transfer-progress", ...
  [[nodiscard]] std::string_view name() const noexcept;
  // The payload as compact JSON text.
  [[nodiscard]] std::string payload_json() const;
};

// The one operation every sink has for message updates, usable where the
// caller holds the sink as this interface only (the folder-manifest routine).
class EventSinkDyn {
 public:
  virtual ~EventSinkDyn() = default;
  virtual void emit_message_updated(MessageUpdatedPayload payload) = 0;
};

// Implemented by the desktop layer (and by tests). `emit` is called from the
// bridge's task, one event at a time, possibly on different runtime threads
// over time: implementations must be safe to share between threads.
class EventSink : public EventSinkDyn {
 public:
  virtual void emit(UiEvent event) = 0;
  void emit_message_updated(MessageUpdatedPayload payload) final {
    emit(UiEvent{UiEvent::MessageUpdated{std::move(payload)}});
  }
};

}  // namespace varrowick
