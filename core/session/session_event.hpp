#pragma once
// SessionEvent: what the session layer reports to the application service.
// The session manager raises each event on two roads, in the order raised:
//   broadcast  to every subscriber (capacity `SESSION_EVENT_CAPACITY`; a
//              reader that falls further behind gets one Lagged notice with
//              the number of events it lost and goes on);
//   dispatch   once a dispatcher opened it (`SessionManager::open_dispatch`),
//              a bounded queue to that one reader, which stores and acts on
//              what peers send. It loses nothing: a receive loop that finds
//              `SESSION_DISPATCH_CAPACITY` events queued waits for room
//              before it reads the next frame, so a peer that writes faster
//              than the dispatcher works is slowed through TCP. Events of one
//              session keep their order (Connected first, its frames' events
//              as read, Disconnected last).
//
// Raised by:
//   Connected            registration, once the session is in the map and
//                        before its receive loop reads a frame
//   MessageReceived      the receive loop, one per message envelope
//   Disconnected         the disconnect handling, once per ended session that
//                        was still registered, and registration when it
//                        displaces another device's session under the same id
//   PoolSlotConnected,
//   PoolSlotReattached   the listener, for parked worker-slot connections
//   SlotReconnecting,
//   SlotReconnected,
//   SlotReconnectFailed  the transfer engine's slot redial, via emit_event
//   ManifestApplied,
//   PauseReceived,
//   ResumeReceived       the receive loop, for the peer's control frames
//
// Events carry the id of the session whose stream they came from, never an
// id the peer wrote into a payload. Plain values; copy freely.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/envelope.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"

namespace varrowick {

inline constexpr std::size_t SESSION_EVENT_CAPACITY = 4096;
// Bound of the dispatch queue (events waiting for the dispatcher, from every
// session together).
inline constexpr std::size_t SESSION_DISPATCH_CAPACITY = 256;

struct SessionEvent {
  struct Connected {
    std::string session_id;
    DeviceInfo peer = {};
    // The peer's per-start instance id from its handshake; nil when it sent
    // none.
    Uuid peer_instance_id;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct MessageReceived {
    std::string session_id;
    MessageEnvelope envelope;
    friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
  };
  struct Disconnected {
    std::string session_id;
    // Set when the session ended without either side meaning to end it:
    // the peer stayed silent past the heartbeat's dead time-out, a write
    // could not get through, or the stream failed or closed without the
    // peer's "peer_shutdown" (its heartbeat gave up on this side, or it
    // crashed). Its transfers may go on once the peer can be reached again.
    bool link_lost = false;
    // The peer as the session knew it (empty id for a displaced session).
    DeviceInfo peer = {};
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct PoolSlotConnected {
    std::string session_id;
    std::string device_id;
    std::uint64_t stream_id = 0;  // key of the parked stream (take_worker_stream)
    std::uint8_t slot_index = 0;
    friend bool operator==(const PoolSlotConnected&, const PoolSlotConnected&) = default;
  };
  struct PoolSlotReattached {
    std::string session_id;
    std::string device_id;
    std::uint64_t stream_id = 0;
    std::uint64_t sender_generation = 0;
    std::uint8_t slot_index = 0;  // the slot the connection replaces
    friend bool operator==(const PoolSlotReattached&, const PoolSlotReattached&) = default;
  };
  struct SlotReconnecting {
    std::string session_id;
    std::uint8_t slot_index = 0;
    std::uint8_t attempt = 0;
    friend bool operator==(const SlotReconnecting&, const SlotReconnecting&) = default;
  };
  struct SlotReconnected {
    std::string session_id;
    std::uint8_t slot_index = 0;
    friend bool operator==(const SlotReconnected&, const SlotReconnected&) = default;
  };
  struct SlotReconnectFailed {
    std::string session_id;
    std::uint8_t slot_index = 0;
    friend bool operator==(const SlotReconnectFailed&, const SlotReconnectFailed&) = default;
  };
  struct ManifestApplied {
    std::string session_id;
    std::string task_id;
    friend bool operator==(const ManifestApplied&, const ManifestApplied&) = default;
  };
  struct PauseReceived {
    std::string session_id;
    std::vector<std::string> task_ids;
    PauseReason reason = PauseReason::ScreenLocked;
    friend bool operator==(const PauseReceived&, const PauseReceived&) = default;
  };
  struct ResumeReceived {
    std::string session_id;
    std::vector<std::string> task_ids;
    friend bool operator==(const ResumeReceived&, const ResumeReceived&) = default;
  };

  // Alternatives in their fixed order (the variant index is the event's
  // number).
  using Variant =
      std::variant<Connected, MessageReceived, Disconnected, PoolSlotConnected, PoolSlotReattached, SlotReconnecting,
                   SlotReconnected, SlotReconnectFailed, ManifestApplied, PauseReceived, ResumeReceived>;
  Variant event;

  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&event);
  }

  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

}  // namespace varrowick
