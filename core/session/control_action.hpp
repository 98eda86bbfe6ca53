#pragma once
// The actions of the peers' system messages (the "action" text of a system
// envelope's payload) and their names on the wire. Every sender names its
// action through the enum and the event bridge's dispatcher switches over
// it, so an action added here is either handled or the build says where not.
// Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varrowick {

enum class ControlAction : std::uint8_t {
  FileAccept,
  FileReject,
  FileCancel,
  FileError,
  FolderComplete,
  FolderManifest,
  RecallMessage,
  PeerShutdown,
  PoolSlotRequest,
  TaskStateAnnounce,
};

// "file_accept", "file_reject", ... as the peers write them.
[[nodiscard]] std::string_view wire_name(ControlAction action) noexcept;
// The same text, owned, for the session layer's senders.
[[nodiscard]] std::string wire_text(ControlAction action);
// The action a wire name stands for; none for a name this side does not know.
[[nodiscard]] std::optional<ControlAction> control_action_from_wire(std::string_view name) noexcept;

}  // namespace varrowick
