#pragma once
// Received folders. Accepting a folder offer creates the folder's root in
// the receive (or save-as) directory and registers one RecvFolder context;
// each child file then arrives as a RecvFile context of its own and settles
// once, finished or failed, into the folder's roll-up
// (`Receiver::settle_recv_folder_child`, service/receive/folder.cpp).
// When the last child has settled the roll-up ends the folder: statistics
// and the final status on the folder's message row, a last progress value,
// "folder_complete" to the sender, and the context dropped when every child
// arrived (kept, Terminal, when some failed, so a retry can find it).
//
// Disk safety: the folder name comes from the peer, so it must be one
// normal path component (`api::is_safe_folder_name`), and the root is made
// with a plain mkdir that never reuses an existing directory
// (`api::create_folder_root`). A RecvFolder context's root is therefore
// always a directory an acceptance of this folder created, directly under
// its base: the only kind of directory the receive side ever deletes
// recursively. A retry of the folder goes on in the root an earlier
// acceptance made, whatever is left in it: every acceptance records its
// root in the history (`Database::record_folder_root`: the path and the
// directory's device and inode), and the retry takes the recorded root
// while it still is that directory (`api::recorded_folder_root_in`). A
// root made before roots were recorded is known by the chunk manifests of
// the folder's children in it (`api::find_folder_root_of`). Its children
// resume there, and those whose file is already in place are taken back
// as received, not sent again; a retry accepted into another base starts a
// new root, and the partial files and manifests of the one it abandons are
// removed.
// The children's declared sizes must fit the folder's (`api::ChildSizeBound`),
// which is what the acceptance checked the free space against.
//
// The records below are the JSON forms of the folder queries; the counts
// live in the contexts (service/transfers/transfer.hpp) and in the "folder_stats"
// object of the folder's message payload.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/records.hpp"
#include "core/error.hpp"
#include "core/storage.hpp"
#include "service/transfers/child_size_bound.hpp"

namespace varrowick {

// The statistics of one folder transfer, one JSON object with its keys in
// a fixed order.
struct FolderTransferStats {
  std::string task_id;
  std::string direction;  // "incoming" or "outgoing"
  std::string status;
  std::uint32_t total_files = 0;
  std::uint32_t total_folders = 0;  // empty directories of the offer
  std::uint32_t succeeded_files = 0;
  std::uint32_t failed_files = 0;
  std::uint32_t succeeded_folders = 0;
  std::uint32_t failed_folders = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_succeeded = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;  // 0 while the folder runs

  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const FolderTransferStats&, const FolderTransferStats&) = default;
};

// One worker of a folder transfer and the child file it carries.
struct WorkerSnapshot {
  std::string task_id;  // the folder task
  std::string child_task_id;
  std::uint32_t worker_id = 0;
  std::string current_file_name;
  std::uint64_t bytes_sent = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_sec = 0;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const WorkerSnapshot&, const WorkerSnapshot&) = default;
};

// The payload key of a folder message's statistics
// (`Receiver::persist_folder_stats`).
inline constexpr std::string_view FOLDER_STATS_KEY = "folder_stats";
inline constexpr std::string_view FOLDER_CHILD_FAILED = "FOLDER_CHILD_FAILED";

class Database;

namespace api {

// Stores the counts as "folder_stats" in the message's payload (other keys
// kept, status untouched, no event); failures are logged. Both sides of a
// folder write their statistics through it. Blocking.
void persist_folder_stats(const Database& db, std::string_view message_id, std::uint32_t succeeded_files,
                          std::uint32_t failed_files, std::uint32_t succeeded_folders, std::uint32_t failed_folders,
                          std::uint64_t bytes_succeeded, std::uint64_t started_at_ms, std::uint64_t finished_at_ms);

// A folder name a peer may give: exactly one path component under the
// name rule of file names (`storage::validate_file_name`) with the rules of
// the volume it lands on.
[[nodiscard]] bool is_safe_folder_name(std::string_view name, storage::NameRules rules = storage::NameRules::Posix);

// Creates a new directory for the folder `name` directly under `base`
// (made first when missing): "name", or when that exists "name (1)",
// "name (2)", ... ; an existing entry is never reused. Returns the name
// taken. Refusals and failures are `error::FileWriteFailed`. Blocking.
[[nodiscard]] Result<std::string> create_folder_root(const std::filesystem::path& base, std::string_view name,
                                                     storage::NameRules rules = storage::NameRules::Posix);

// The root an earlier acceptance of the same folder made under `base`: a
// directory (no link) directly under it named `name` or "name (n)" that
// holds a chunk manifest of one of `child_task_ids`, which only this
// receive side writes. A retry goes on in it. None when there is none.
// Blocking.
[[nodiscard]] std::optional<std::string> find_folder_root_of(const std::filesystem::path& base, std::string_view name,
                                                             const std::vector<std::string>& child_task_ids);

// The name of the root `recorded` stands for, while it still is the
// directory this device's acceptance made directly under `base` for a
// folder named `name`: a directory (no link) named `name` or "name (n)"
// with the recorded device and inode. None otherwise: a directory that
// took its name since is nobody's root. Blocking.
[[nodiscard]] std::optional<std::string> recorded_folder_root_in(const std::filesystem::path& base,
                                                                 std::string_view name,
                                                                 const FolderRootRecord& recorded);
// What to record of the root `root` once an acceptance made it or went on
// in it: its path and identity; none when it cannot be looked at. Blocking.
[[nodiscard]] std::optional<FolderRootRecord> folder_root_record_of(const std::filesystem::path& root);

// The space the regular files under `root` take (links not followed).
// Blocking.
[[nodiscard]] std::uint64_t bytes_under(const std::filesystem::path& root);

// Removes every partial file and chunk manifest under `root` (links are
// not followed); finished files stay. Returns how many went. Blocking.
std::uint64_t remove_partials_under(const std::filesystem::path& root);

}  // namespace api
}  // namespace varrowick
