// Folder offers as they are stored: the split of a folder payload into its
// slim payload and its file list, and the folder children of a send intent.
#include "core/db/folder_split.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz.hpp"

using namespace varrowick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  if (auto split = db::split_folder_payload_and_manifest(text)) {
    // The split reads leniently (stored payloads predate the strict reader),
    // so its outputs are checked as JSON of any depth.
    const auto slim = json::Value::parse(split->slim_payload, nullptr, /*allow_exceptions=*/false);
    const auto manifest = json::Value::parse(split->manifest, nullptr, /*allow_exceptions=*/false);
    fuzz::require(slim.is_object() && !slim.contains("files") && !slim.contains("empty_dirs"),
                  "the slim payload is an object without the lists");
    fuzz::require(manifest.is_object() && manifest.contains("files") && manifest.contains("empty_dirs"),
                  "the manifest holds both lists");
    fuzz::require(slim.value("task_id", std::string()) == split->task_id, "the slim payload keeps the task id");
  }
  if (auto child = folder_child_intent_from_json(text)) {
    auto again = folder_child_intent_from_json(to_json(*child));
    fuzz::require(again && *again == *child, "a folder child survives writing and reading");
  }
  if (auto meta = intent_meta_from_json(text)) {
    auto again = intent_meta_from_json(to_json(*meta));
    fuzz::require(again && *again == *meta, "intent parts survive writing and reading");
  }
  return 0;
}
