#pragma once
// The service's own event, broadcast to the event bridge (and to tests).
// Every producer in the service sends on one channel; a reader that falls
// behind loses the oldest events and is told how many. It carries
// notifications: what must be acted on reaches the bridge on the session
// manager's dispatch road, and the `Session` events here are copies of that
// road's (forwarded for subscribers).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/discovery/discovery.hpp"
#include "core/session/session_event.hpp"
#include "core/transfer/progress.hpp"
#include "core/uuid.hpp"

namespace varrowick {

inline constexpr std::size_t APP_EVENT_CAPACITY = 4096;

struct AppEvent {
  struct Discovery {
    DiscoveryEvent event;
  };
  struct Session {
    SessionEvent event;
  };
  struct TransferProgress {
    varrowick::TransferProgress progress;
  };
  struct FileResponse {
    std::string task_id;
    std::string session_id;
    std::optional<bool> accepted;
    std::optional<bool> cancelled;
    std::optional<bool> failed;
    std::optional<std::string> code;
  };
  struct MessageUpdated {
    std::string message_id;
    std::string session_id;
    std::string status;
    std::string payload;  // JSON text; may be empty
  };
  // The transfer engine's slot redials, as the session manager reports them.
  using SlotReconnecting = SessionEvent::SlotReconnecting;
  using SlotReconnected = SessionEvent::SlotReconnected;
  using SlotReconnectFailed = SessionEvent::SlotReconnectFailed;
  struct TaskQueued {
    std::string task_id;
    std::uint32_t position = 0;  // queue length after the push
  };
  struct TaskDequeued {
    std::string task_id;
  };
  struct TransferStalled {
    std::string task_id;
    std::uint64_t stalled_seconds = 0;
  };
  struct PeerRestartDetected {
    std::string device_id;
    std::string session_id;
    Uuid new_instance_id;
    std::uint64_t new_generation = 0;
    std::optional<Uuid> previous_instance_id;
  };
  // A peer device's unread count as it stands, raised by the library: once
  // incoming messages were stored, and 0 when the device is marked read.
  struct UnreadChanged {
    std::string device_id;
    std::uint32_t count = 0;
    friend bool operator==(const UnreadChanged&, const UnreadChanged&) = default;
  };

  // Alternatives in their fixed order: the index is the event's number.
  using Variant = std::variant<Discovery, Session, TransferProgress, FileResponse, MessageUpdated, SlotReconnecting,
                               SlotReconnected, SlotReconnectFailed, TaskQueued, TaskDequeued, TransferStalled,
                               PeerRestartDetected, UnreadChanged>;
  Variant event;
};

}  // namespace varrowick
