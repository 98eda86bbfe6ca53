#pragma once
// Short clocks for the whole service, about a tenth of the real ones: pause
// probes and sweepers, heartbeats, stall watchdogs, redials and folder
// waits. The headless node takes them with --test-timings, so that a test
// or a fault run sees in seconds what a user's device sees in minutes; the
// ratios between the waits stay those of the real timings (a receiver's
// stall limit above a sender's, a folder's manifest wait above the
// receiver's, a dead heartbeat after several missed ones).

#include <chrono>

#include "service/app/app_service.hpp"

namespace varrowick {

inline ServiceTimings short_service_timings() {
  using namespace std::chrono_literals;
  ServiceTimings timings;
  timings.pause.probe_interval = 1'000ms;
  timings.pause.probe_interval_after_failures = 2'000ms;
  timings.pause.probe_connect_timeout = 1'000ms;
  timings.pause.writable_slot_wait = 500ms;
  timings.pause.network_unstable_sweep_interval = 2'000ms;
  timings.pause.pause_sweep_interval = 5'000ms;
  timings.recv_watch.limits.stall_timeout_ms = 12'000;
  timings.recv_watch.limits.check_period = 500ms;
  timings.send_stall = SendStallLimits{.soft_ms = 6'000, .hard_ms = 12'000};
  timings.pool_send.link_health_interval = 1'000ms;
  timings.pool_send.reverse_slot_wait = 3'000ms;
  timings.pool_send.reconnect.backoff = {50ms, 200ms, 500ms, 1'000ms};
  timings.pool_send.slot.frame_io_timeout = 6'000ms;
  timings.pool_send.slot.ack_drain_timeout = 1'000ms;
  timings.pool_send.slot.pre_send_ping_timeout = 1'000ms;
  timings.pool_send.slot.chunk_retry_backoff = {100ms, 200ms, 400ms};
  timings.folder_send.manifest_wait = 4'000ms;
  timings.folder_send.completion_wait = 12'000ms;
  timings.folder_send.stall_soft_ms = 6'000;
  timings.folder_send.stall_hard_ms = 12'000;
  timings.folder_send.child_retry_base = 100ms;
  timings.folder_manifest_wait = 3'000ms;
  return timings;
}

// `options` with the short timings and short heartbeats.
inline ServiceOptions with_short_timings(ServiceOptions options) {
  using namespace std::chrono_literals;
  options.session.idle = {3'000ms, 6'000ms};
  options.session.active = {500ms, 1'600ms};
  options.timings = short_service_timings();
  return options;
}

}  // namespace varrowick
