#pragma once
// Folder offers keep their file lists apart from the message payload: the
// split cuts a folder payload into a slim payload (with a file count) and a
// manifest ({"empty_dirs": [...], "files": [...]}) stored in
// `folder_manifests`, with each child task indexed in `folder_child_index`.
//
// Also the JSON forms of `FolderChildIntent` and `IntentMeta` (records.hpp),
// in which the children of a folder send travel in
// `transfer_intents.meta_json`. Those are fixed records: written with their
// keys in declared order, read strictly (unknown keys skipped, a repeated key
// or a missing required key fails).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/records.hpp"
#include "core/db/sqlite.hpp"
#include "core/error.hpp"

namespace varrowick {

// Compact JSON, keys in declared order, absent parts left out ({} when none).
[[nodiscard]] std::string to_json(const FolderChildIntent& child);
[[nodiscard]] std::string to_json(const IntentMeta& meta);
// Failures are error::Json.
[[nodiscard]] Result<FolderChildIntent> folder_child_intent_from_json(std::string_view text);
[[nodiscard]] Result<IntentMeta> intent_meta_from_json(std::string_view text);

namespace db {

struct FolderSplit {
  std::string slim_payload;
  std::string manifest;
  std::string task_id;
};

// Nothing unless `payload` is a JSON object whose "is_folder" is true and
// whose "task_id" is a string; every other key passes through. Both texts are
// compact JSON with object keys in ascending order.
[[nodiscard]] std::optional<FolderSplit> split_folder_payload_and_manifest(std::string_view payload);

// Indexes every element of `manifest["files"]` whose "task_id" is a string
// under `parent_task_id`, in array order; other elements, or a manifest
// without a "files" array, add nothing. A child already indexed under a
// folder whose manifest belongs to another session than `session_id` keeps
// its parent (peers choose task ids); the result counts those. For the
// writers of folder manifests, inside their own transaction.
[[nodiscard]] Result<std::size_t> index_folder_children(Connection& conn, const nlohmann::json& manifest,
                                                        std::string_view parent_task_id, std::string_view session_id);

}  // namespace db

}  // namespace varrowick
