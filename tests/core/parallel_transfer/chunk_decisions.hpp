#pragma once
// One line per chunk-failure decision, for tests that compare decisions.

#include <chrono>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "core/parallel_transfer/chunk_policy.hpp"

namespace varrowick::test {

// "retry after 2ms", "drain", "delivered" or "give up <why>: <error>".
inline std::string describe(const parallel_transfer::ChunkDecision& d) {
  using parallel_transfer::ChunkVerdict;
  switch (d.verdict) {
    case ChunkVerdict::RetryAfter:
      return fmt::format("retry after {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d.delay).count());
    case ChunkVerdict::DrainAck:
      return "drain";
    case ChunkVerdict::Delivered:
      return "delivered";
    case ChunkVerdict::GiveUp:
      break;
  }
  static constexpr const char* why[] = {"PeerNacked",    "WatchdogNacked", "DrainNacked",  "DrainFailed",
                                        "WriteTimedOut", "StreamTouched",  "RetriesSpent", "SlotDeath"};
  return fmt::format("give up {}: {}", why[static_cast<std::size_t>(d.why)],
                     d.error ? d.error->display() : std::string("<no error>"));
}

}  // namespace varrowick::test
