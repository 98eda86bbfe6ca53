/*
 * Turns running counters into one verdict per interval and logs it. The monitor loop sleeps to its
 * next deadline, samples the shared counters and hands them to its own tracker, which compares
 * them with the previous sample; an empty reason selects the info record, any other the warning.
 * The first tick is measured against zero.
 */
#include "core/parallel_transfer/link_health.hpp"

#include <bit>

#include <fmt/format.h>

#include "core/parallel_transfer/transfer_log.hpp"

namespace varrowick::parallel_transfer {

namespace {

using detail::logger;

void log_tick(const LinkHealthWatch& watch, const LinkHealthTick& tick) {
  // No local address is known here; the field stays empty.
  if (tick.reason.empty()) {
    logger()->info(
        "LINK_HEALTH tick={} bytes_5s={} mask=0b{:032b} diag_tag=LINK_HEALTH task_id={} session_id={} tick_id={} "
        "local_ip= peer_addr={} bytes_sent_5s={} slot_alive_mask=0b{:032b}",
        tick.tick, tick.bytes, tick.mask, watch.task_id, watch.session_id, tick.tick, watch.peer_addr, tick.bytes,
        tick.mask);
    return;
  }
  logger()->warn(
      "LINK_HEALTH_DEGRADED reason={} bytes_5s={} mask=0b{:032b} diag_tag=LINK_HEALTH_DEGRADED task_id={} "
      "session_id={} tick_id={} local_ip= peer_addr={} bytes_sent_5s={} slot_alive_mask=0b{:032b} reason={}",
      tick.reason, tick.bytes, tick.mask, watch.task_id, watch.session_id, tick.tick, watch.peer_addr, tick.bytes,
      tick.mask, tick.reason);
}

}  // namespace

LinkHealthTick LinkHealthTracker::evaluate(std::uint64_t total, std::uint64_t mask) {
  LinkHealthTick out;
  out.tick = ++tick_;
  out.mask = static_cast<std::uint32_t>(mask);
  // A total below the previous one counts as no bytes instead of wrapping round to a huge number.
  out.bytes = total >= previous_total_ ? total - previous_total_ : 0;
  // Tested first, so a stall hides a drop in the same tick. Counts are compared, not positions:
  // 0b1111 to 0b0011 is a drop (4 >= 2 + 2), 0b0011 to 0b1100 is not.
  if (out.bytes == 0 && out.mask != 0) {
    out.reason = LINK_STALLED;
  } else if (std::popcount(previous_mask_) >= std::popcount(out.mask) + 2) {
    out.reason = LINK_SLOTS_DROPPED;
  }
  // Stored after a bad tick as well, so a lasting drop is reported once, not at every tick.
  previous_total_ = total;
  previous_mask_ = out.mask;
  return out;
}

boost::asio::awaitable<void> link_health_monitor(LinkHealthWatch watch) {
  LinkHealthTracker tracker;
  // Deadlines on a fixed grid: a late wake-up makes the next wait shorter
  // (or nil), so missed ticks follow one another instead of being skipped.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // With 5 s steps and a wake-up at 12 s for the 5 s deadline, the 10 s tick follows at once and
    // the 15 s one after 3 s.
    next += watch.interval;
    const auto now = std::chrono::steady_clock::now();
    const async::Duration wait = next > now ? next - now : async::Duration::zero();
    auto waited = co_await async::with_cancel(watch.stop, async::sleep_for(wait));
    if (!waited || watch.stop.is_cancelled()) co_return;
    // The byte total keeps growing and is differenced by the tracker; the mask is cleared here, so
    // each tick sees only new marks.
    const std::uint64_t total = watch.counters->link_bytes_sent.load();
    const std::uint64_t mask = watch.counters->slot_alive_mask.exchange(0);
    log_tick(watch, tracker.evaluate(total, mask));
  }
}

}  // namespace varrowick::parallel_transfer
