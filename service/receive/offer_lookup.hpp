#pragma once
// Offer look-up and trust: the accepted offer a slot's BeginFile may fill.
// A task is a single file this device accepted, or a child of a folder it
// accepted and still receives (its entry in the folder's manifest). Either
// is served only to a slot authenticated as the device whose conversation
// holds the offer (`Receiver::conversation_is_with`); anything else is
// refused as an unknown task before a byte is written.
//
// `Receiver::find_accepted_offer` (service/receive/offer_lookup.cpp) runs on
// the io executor under the task's set-up gate; it reads the database on
// the blocking pool, and a child of a folder whose index is cached
// (service/receive/folder_tables.hpp) needs no database read at all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service/receive/folder_tables.hpp"

namespace varrowick {

// The offer a task's slots may fill.
struct FoundOffer {
  std::string file_name;
  std::uint64_t size = 0;
  std::string message_id;
  std::string session_id;
  std::optional<std::string> parent_task_id;
  std::optional<std::filesystem::path> folder_root;  // a folder child: the folder's root on disk
  std::shared_ptr<FolderSetupCache> folder_setup;    // a folder child: what its siblings learnt
  // A folder child: its folder holds its outcome already; the folder went
  // on in the root an earlier acceptance made; the live map holds an ended
  // receive of it (see `api::RecvSetupPlan::Start`).
  bool child_settled = false;
  bool root_resumed = false;
  bool ended_context = false;
};

}  // namespace varrowick
