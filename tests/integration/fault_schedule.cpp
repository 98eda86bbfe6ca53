#include "tests/integration/fault_schedule.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace varrowick::test {

// Named, not unnamed: the integration tests build as unity sources.
namespace fault_schedule_parts {

using std::chrono::milliseconds;

constexpr std::array KINDS{FaultKind::LinkDown,    FaultKind::SilentLoss, FaultKind::Freeze,
                           FaultKind::KillRestart, FaultKind::UserPause,  FaultKind::Sleep};

// lo..hi, both ends included. The modulo's slight bias does not matter; its
// result is the same everywhere, which a library distribution's is not.
std::uint64_t draw(std::mt19937_64& random, std::uint64_t lo, std::uint64_t hi) {
  return lo + random() % (hi - lo + 1);
}

milliseconds draw(std::mt19937_64& random, const Bounds& bounds) {
  return milliseconds(
      draw(random, static_cast<std::uint64_t>(bounds.min.count()), static_cast<std::uint64_t>(bounds.max.count())));
}

bool names_the_link(FaultKind kind) { return kind == FaultKind::LinkDown || kind == FaultKind::SilentLoss; }

}  // namespace fault_schedule_parts

const Bounds& bounds_of(const ScheduleBounds& bounds, FaultKind kind) {
  switch (kind) {
    case FaultKind::LinkDown:
    case FaultKind::SilentLoss:
      return bounds.link;
    case FaultKind::Freeze:
      return bounds.freeze;
    case FaultKind::KillRestart:
      return bounds.dead;
    case FaultKind::UserPause:
      return bounds.pause;
    case FaultKind::Sleep:
      return bounds.sleep;
  }
  return bounds.link;
}

Schedule make_schedule(std::uint64_t seed, const ScheduleBounds& bounds) {
  std::mt19937_64 random(seed);
  Schedule schedule;
  schedule.seed = seed;
  schedule.folder = fault_schedule_parts::draw(random, 0, 1) == 1;
  schedule.a_sends = fault_schedule_parts::draw(random, 0, 1) == 1;
  const std::size_t count = fault_schedule_parts::draw(random, bounds.min_faults, bounds.max_faults);
  for (std::size_t i = 0; i < count; ++i) {
    Fault fault;
    fault.kind =
        fault_schedule_parts::KINDS[fault_schedule_parts::draw(random, 0, fault_schedule_parts::KINDS.size() - 1)];
    fault.side = fault_schedule_parts::draw(random, 0, 1) == 1 ? Side::B : Side::A;
    if (fault_schedule_parts::names_the_link(fault.kind)) fault.side = Side::A;
    fault.after = fault_schedule_parts::draw(random, bounds.after);
    fault.duration = fault_schedule_parts::draw(random, bounds_of(bounds, fault.kind));
    schedule.faults.push_back(fault);
  }
  return schedule;
}

std::string_view kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::LinkDown:
      return "link-down";
    case FaultKind::SilentLoss:
      return "silent-loss";
    case FaultKind::Freeze:
      return "freeze";
    case FaultKind::KillRestart:
      return "kill-restart";
    case FaultKind::UserPause:
      return "user-pause";
    case FaultKind::Sleep:
      return "sleep";
  }
  return "?";
}

std::string describe(const Fault& fault) {
  const char* side = fault_schedule_parts::names_the_link(fault.kind) ? "" : (fault.side == Side::A ? " A" : " B");
  return fmt::format("+{}ms {}{} {}ms", fault.after.count(), kind_name(fault.kind), side, fault.duration.count());
}

std::string describe(const Schedule& schedule) {
  std::string text = fmt::format("seed {}: {} {}", schedule.seed, schedule.folder ? "folder" : "file",
                                 schedule.a_sends ? "A->B" : "B->A");
  for (const Fault& fault : schedule.faults) text += "; " + describe(fault);
  return text;
}

CardAction card_action(std::string_view status, bool outgoing) {
  struct Rule {
    std::string_view status;
    bool outgoing_only;
    bool incoming_only;
    CardAction action;
  };
  // The page's rule (desktop/web/src/lib/fileMessage.ts), with Resume
  // beside Cancel on a local pause; the Resume of an ended transfer is a
  // retry, which only its sender can make.
  static constexpr std::array<Rule, 4> RULES{{
      {"received", false, true, CardAction::Accept},
      {"paused_local", false, false, CardAction::Resume},
      {"interrupted", true, false, CardAction::Retry},
      {"failed", true, false, CardAction::Retry},
  }};
  for (const Rule& rule : RULES) {
    if (rule.status != status) continue;
    if ((rule.outgoing_only && !outgoing) || (rule.incoming_only && outgoing)) return CardAction::None;
    return rule.action;
  }
  return CardAction::None;
}

namespace fault_schedule_parts {

bool ended_short(std::string_view status) { return status == "interrupted" || status == "failed"; }

bool never_expected(std::string_view status) {
  return status == "cancelled" || status == "cancelled_by_peer" || status == "rejected" || status == "expired" ||
         status == "recalled";
}

// An event is read a moment after the node wrote it: what the harness did
// this long after an announcement may still have caused it.
constexpr milliseconds READ_SLACK{1'000};

bool any_between(const std::vector<milliseconds>& times, milliseconds from, milliseconds to) {
  return std::any_of(times.begin(), times.end(), [&](milliseconds t) { return t >= from && t <= to; });
}

}  // namespace fault_schedule_parts

std::vector<std::string> check_history(const std::vector<StatusSeen>& history, const UserActs& acts,
                                       std::string_view who) {
  std::vector<std::string> found;
  std::optional<StatusSeen> completed;
  std::optional<StatusSeen> ended;  // the last interrupted or failed not yet followed by anything else
  for (const StatusSeen& seen : history) {
    if (fault_schedule_parts::never_expected(seen.status)) {
      found.push_back(
          fmt::format("{}: \"{}\" at {}ms, which no step of the run asked for", who, seen.status, seen.at.count()));
    }
    if (completed && seen.status != "completed") {
      found.push_back(fmt::format("{}: \"{}\" at {}ms after \"completed\" at {}ms", who, seen.status, seen.at.count(),
                                  completed->at.count()));
    }
    if (seen.status == "completed" && !completed) completed = seen;
    if (seen.status == "paused_local" &&
        !fault_schedule_parts::any_between(acts.local_pauses, std::chrono::milliseconds::min(),
                                           seen.at + fault_schedule_parts::READ_SLACK)) {
      found.push_back(
          fmt::format("{}: \"paused_local\" at {}ms with no pause of its own before", who, seen.at.count()));
    }
    if (ended && !fault_schedule_parts::ended_short(seen.status) &&
        !fault_schedule_parts::never_expected(seen.status)) {
      if (!fault_schedule_parts::any_between(acts.retries, ended->at - fault_schedule_parts::READ_SLACK, seen.at)) {
        found.push_back(
            fmt::format("{}: \"{}\" at {}ms then \"{}\" at {}ms with no retry between: the transfer "
                        "went on while its row said it had ended",
                        who, ended->status, ended->at.count(), seen.status, seen.at.count()));
      }
      ended.reset();
    }
    if (fault_schedule_parts::ended_short(seen.status)) ended = seen;
  }
  return found;
}

std::uint64_t WireAllowance::limit() const {
  // Frame headers, TLS records and TCP/IP headers stay well under 8 %; the
  // fixed part covers handshakes, heartbeats and a folder's manifest.
  constexpr std::uint64_t FIXED = 4ULL * 1024 * 1024;
  return payload + payload / 12 + FIXED +
         static_cast<std::uint64_t>(faults) * slots * std::max<std::size_t>(chunks_in_flight, 1) * chunk_bytes;
}

std::optional<std::string> check_wire(const WireAllowance& allowance, std::uint64_t wire) {
  if (wire <= allowance.limit()) return std::nullopt;
  return fmt::format(
      "the sender put {} bytes on the wire for {} bytes of files; at most {} allowed ({} faults, {} slots x {} chunks "
      "of {} bytes in flight at each): acknowledged bytes were sent again",
      wire, allowance.payload, allowance.limit(), allowance.faults, allowance.slots, allowance.chunks_in_flight,
      allowance.chunk_bytes);
}

}  // namespace varrowick::test
