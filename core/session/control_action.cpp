/*
 * Maps control actions to their wire names and back through one constexpr table: an outgoing
 * action is used as the index into it, an incoming name is searched for row by row. The
 * compile-time order check is what makes the indexing valid.
 */
#include "core/session/control_action.hpp"

#include <array>
#include <utility>

namespace varrowick {

namespace {

// In the enum's order; the names are the protocol's and never change.
constexpr std::array<std::pair<ControlAction, std::string_view>, 10> WIRE_NAMES{{
    {ControlAction::FileAccept, "file_accept"},
    {ControlAction::FileReject, "file_reject"},
    {ControlAction::FileCancel, "file_cancel"},
    {ControlAction::FileError, "file_error"},
    {ControlAction::FolderComplete, "folder_complete"},
    {ControlAction::FolderManifest, "folder_manifest"},
    {ControlAction::RecallMessage, "recall_message"},
    {ControlAction::PeerShutdown, "peer_shutdown"},
    {ControlAction::PoolSlotRequest, "pool_slot_request"},
    {ControlAction::TaskStateAnnounce, "task_state_announce"},
}};

// Compares a row's enum value with its position: row 3 has to hold FileError, whose value is 3.
// Two swapped rows stop the build.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < WIRE_NAMES.size(); ++i) {
    if (static_cast<std::size_t>(WIRE_NAMES[i].first) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order(), "WIRE_NAMES lists every action once, in the enum's order");

}  // namespace

std::string_view wire_name(ControlAction action) noexcept {
  const auto index = static_cast<std::size_t>(action);
  // A value cast from beyond the table gives an empty view.
  return index < WIRE_NAMES.size() ? WIRE_NAMES[index].second : std::string_view{};
}

std::string wire_text(ControlAction action) { return std::string(wire_name(action)); }

std::optional<ControlAction> control_action_from_wire(std::string_view name) noexcept {
  // Compares exact text, so "File_Accept" matches no row.
  for (const auto& [action, wire] : WIRE_NAMES) {
    if (wire == name) return action;
  }
  return std::nullopt;
}

}  // namespace varrowick
