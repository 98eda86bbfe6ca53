/*
 * Builds the progress event's JSON object and renders it as text.
 */
#include "core/transfer/progress.hpp"

namespace varrowick {

nlohmann::ordered_json TransferProgress::to_json() const {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so these statements fix the key order.
  out["taskId"] = task_id;
  out["completedChunks"] = completed_chunks;
  out["totalChunks"] = total_chunks;
  out["bytesSent"] = bytes_sent;
  out["totalBytes"] = total_bytes;
  return out;
}

std::string TransferProgress::to_json_text() const {
  // Indent -1 gives one line; the replace handler keeps dump from throwing on ill-formed UTF-8.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varrowick
