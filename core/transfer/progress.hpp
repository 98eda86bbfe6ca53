#pragma once
// One snapshot of a transfer's progress. Publishers put it on the transfer's
// watch channel (only rising values) and inside application events; it is a
// plain value, copied to every reader. For an incoming file `bytes_sent`
// holds the bytes received so far.
//
// The front end gets it as the payload of "transfer-progress", a compact
// object with camelCase keys in this order:
//   {"taskId":"t1","completedChunks":2,"totalChunks":5,"bytesSent":8,"totalBytes":20}

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace varrowick {

struct TransferProgress {
  std::string task_id;
  std::uint64_t completed_chunks = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t total_bytes = 0;

  // The event payload, keys in the order above.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Its compact text; cannot fail (text that is not UTF-8 becomes U+FFFD).
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

}  // namespace varrowick
