// Follow-ups of peer sessions: the handshake's bookkeeping and the clean-up
// after a peer restart, task-state announcements in both directions, and
// pause and resume from the peer.
//
// Everything the peer names is matched only within the peer's own
// conversations: a task id from one peer never reaches another peer's
// transfers or rows.
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/session/session.hpp"
#include "service/control/control.hpp"
#include "service/control/recovery.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {
auto logger() { return log::get("varrowick_service::control"); }

// Messages looked at for an announcement, and how far back.
constexpr std::uint32_t ANNOUNCE_SCAN_MESSAGES = 200;
// 24 hours in milliseconds. It is measured against a row's creation time, not its end: a transfer
// created 25 hours ago that ended a minute ago is left out of the announcement.
constexpr std::int64_t ANNOUNCE_WINDOW_MS = 86'400'000;
// Rows of one task examined when the peer declares it ended.
constexpr std::uint32_t ANNOUNCED_TASK_ROWS = 5;

bool is_announced_type(std::string_view type) { return type == "file" || type == "image" || type == "screenshot"; }

// Succeeds only when the number fills the whole field: for "1:" with a count of 2, from_chars
// stops after one character and the end check refuses it. The length test comes first, so a short
// text is refused before its bytes are read. `out` may already be written when the result is
// false.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + count, out);
  return ec == std::errc() && end == first + count;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month arithmetic. Worked example: 2026-01-02 becomes year 2025, era 5,
  // year 25 of the era.
  y -= m <= 2 ? 1 : 0;
  // C++ division rounds towards zero, so negative years are shifted by 399 first to round down:
  // year -1 falls in era -1 as year 399, which keeps `yoe` within 0 to 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day of a year that starts on 1 March. The 153 is the length of each five-month run from March,
  // and the integer division spreads its 30- and 31-day months. For 2 January the month index is
  // 10: 1532 / 5 = 306, plus 1 gives 307.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // The example ends as 5 * 146097 + 9438 - 719468 = 20455.
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// Unix milliseconds of an RFC 3339 time ("2026-01-02T03:04:05.678+01:00",
// "...Z"); none for any other text.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest accepted form: 19 for date and time plus "Z". The length
  // test has to stay ahead of the indexing that follows it. Lower-case "t" and a space are
  // accepted as separators too.
  if (!read_digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the sum below turns 23:59:60 into 00:00:00 of the
  // next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits_from = at;
    // The first three fraction digits weigh 100, 10 and 1; after that the scale is 0, so further
    // digits are consumed but add nothing. ".5" gives 500 and ".678912" gives 678, cut off rather
    // than rounded.
    std::int64_t scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A dot must be followed by at least one digit.
    if (at == digits_from) return std::nullopt;
  }
  // The fraction may have used up the text. A time without a zone is refused, because it names no
  // definite instant.
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int off_h = 0, off_m = 0;
    // The colon's position is checked against the length before it is read, since the text may
    // stop right after the offset's hours.
    if (!read_digits(text, at + 1, 2, off_h) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !read_digits(text, at + 4, 2, off_m) || off_h > 23 || off_m > 59) {
      return std::nullopt;
    }
    // Both parts take the sign: "-05:30" is -(5 * 60 + 30) = -330 minutes. The step of 6 below
    // passes the sign, two digits, the colon and two digits.
    offset_minutes = (text[at] == '+' ? 1 : -1) * (off_h * 60 + off_m);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  // Local time is ahead of UTC by the offset, so the offset is subtracted.
  // "2026-01-02T03:04:05.678+01:00" is 02:04:05 UTC on day 20455: 1767319445 seconds, returned as
  // 1767319445678.
  const std::int64_t seconds =
      days_from_civil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace

// Asks the live session first, because the stored row can still hold a "manual_" placeholder until
// the handshake follow-up replaces it. A failed read and a missing row both give an empty string,
// so callers can't tell them apart and must treat empty as "peer unknown".
boost::asio::awaitable<std::string> Control::session_peer_device(std::string session_id) const {
  if (const std::shared_ptr<Session> live = co_await parts_.sessions->get_session(session_id)) {
    co_return live->peer().id;
  }
  auto stored =
      co_await async::run_blocking(parts_.executors.blocking, [&] { return parts_.db->get_session(session_id); });
  if (stored && *stored) co_return (*stored)->peer_device_id;
  co_return std::string();
}

// Returns a copy taken under the read lock, so the caller sees one consistent record that later
// handshakes don't change. No value means that the map has no record for this device.
boost::asio::awaitable<std::optional<Control::PeerConnState>> Control::peer_conn_state(std::string device_id) const {
  auto read = co_await peer_conn_states_->lock.read();
  const auto found = peer_conn_states_->by_device.find(device_id);
  if (found == peer_conn_states_->by_device.end()) co_return std::nullopt;
  co_return found->second;
}

// Compares the peer's instance id with the one remembered for the device and then takes one of two
// paths: waiting work goes on, or the restart clean-up runs. With ids A, A, B in turn, only the
// third handshake counts as a restart and raises the generation by one.
boost::asio::awaitable<void> Control::on_peer_handshake_completed(std::string device_id, std::string session_id,
                                                                  Uuid peer_instance_id) {
  const bool has_instance = !peer_instance_id.is_nil();
  std::optional<Uuid> previous;
  bool restarted = false;
  std::uint64_t generation = 0;
  {
    // The comparison and the update share one write lock, so two handshakes of the same device
    // can't both compare against the same old id. The block ends before the database and session
    // calls, which therefore run without this lock.
    auto write = co_await peer_conn_states_->lock.write();
    auto [it, inserted] = peer_conn_states_->by_device.try_emplace(device_id);
    PeerConnState& record = it->second;
    // Must be read before the new id is stored below, or a restart could never be seen.
    previous = record.remote_instance_id;
    restarted = previous && has_instance && *previous != peer_instance_id;
    // A nil id leaves the remembered one in place, so a handshake without an id is no restart and
    // a later one is still compared with the last real id.
    if (has_instance) record.remote_instance_id = peer_instance_id;
    record.session_id = session_id;
    record.last_handshake_at = std::chrono::steady_clock::now();
    if (restarted) ++record.generation;
    generation = record.generation;
  }
  if (has_instance) co_await parts_.sessions->set_remote_instance_id(device_id, peer_instance_id);

  co_await async::run_blocking(parts_.executors.blocking, [&] {
    auto row = parts_.db->get_session(session_id);
    if (!row || !*row) return;
    const std::string& stored = (*row)->peer_device_id;
    // Only a placeholder id is replaced; a row that already names another real device keeps it.
    // Failures here are logged and don't stop the rest of the handshake's follow-up.
    if (!stored.starts_with("manual_") || stored == device_id) return;
    auto changed = parts_.db->update_session_peer_device_id(session_id, device_id);
    if (!changed) {
      logger()->warn(
          "update_session_peer_device_id failed; chat lookup will stay broken until next handshake "
          "retries this branch session_id={} error={}",
          log::escape(session_id), changed.error().display());
    } else if (*changed > 0) {
      logger()->info(
          "upgraded manual_<ip> session.peer_device_id to real device_id from handshake session_id={} "
          "from={} to={}",
          log::escape(session_id), log::escape(stored), log::escape(device_id));
    } else {
      logger()->warn(
          "update_session_peer_device_id matched zero rows — session vanished between get and update "
          "session_id={}",
          log::escape(session_id));
    }
  });

  co_await parts_.sessions->set_pool_generation(device_id, generation);
  if (const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id)) {
    remember_peer(session_id, session->peer());
  }
  // A first contact with the device also goes this way, since there is no earlier id to differ
  // from.
  if (!restarted) {
    // The same instance of the peer is back: what waited for it goes on.
    co_await on_session_back(session_id);
    co_return;
  }

  logger()->warn("PeerConnState: restart detected for device={} session={} prev=Some({}) new={} generation={}",
                 log::escape(device_id), log::escape(session_id), previous->to_string(), peer_instance_id.to_string(),
                 generation);
  // The event goes out before the clean-up, so subscribers can get it while the old transfers and
  // rows are still unsettled.
  parts_.broadcast(
      AppEvent{AppEvent::PeerRestartDetected{device_id, session_id, peer_instance_id, generation, previous}});
  co_await on_peer_restart_detected(device_id, session_id);
}

// Ends what the old peer process can't continue, in this order: live contexts begun before the new
// session, then the session's worker pool, then stored rows that no live context owns. The rows
// come last so that contexts which survive the first step are respected.
boost::asio::awaitable<void> Control::on_peer_restart_detected(std::string device_id, std::string session_id) {
  logger()->warn("on_peer_restart_detected: device={} session={} — running ephemeral cleanup", log::escape(device_id),
                 log::escape(session_id));
  // The session id outlives the restart, so a retry offered on the new
  // session the moment it came up (before this clean-up got to run) shares
  // it: only what was begun before the new session is ended.
  std::optional<std::chrono::steady_clock::time_point> begun_before;
  if (const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id)) {
    begun_before = session->registered_at();
  }
  co_await registry_->cancel_session_transfers(session_id, begun_before);

  bool dropped = false;
  {
    const worker_pool::SharedRegistry registry = parts_.sessions->pools();
    auto write = co_await registry->lock.write();
    dropped = registry->pools.erase(session_id) > 0;
  }
  if (dropped) {
    logger()->info("Dropped WorkerPool for session={} after peer restart (device={})", log::escape(session_id),
                   log::escape(device_id));
  }

  // The rows are looked up by device, not by session, so unfinished messages from the peer's other
  // sessions are included; each is later written with its own session id. If the lookup fails, the
  // contexts and the pool have already been dealt with and only the rows stay as they are.
  auto active = co_await async::run_blocking(parts_.executors.blocking,
                                             [&] { return parts_.db->list_active_message_ids_for_peer(device_id); });
  if (!active) {
    logger()->warn("on_peer_restart_detected: list_active_message_ids_for_peer failed: {}", active.error().display());
    co_return;
  }
  // A row whose task still has a live context (a retry being offered on the
  // new session, say) belongs to that context, which settles it.
  std::unordered_set<std::string> live_messages;
  // Taken after the row list on purpose: a retry registered between the two steps is then in this
  // set and its row is spared. A context already in a terminal state doesn't protect its row.
  for (const std::shared_ptr<Transfer>& ctx : co_await registry_->live_contexts()) {
    if (!ctx->state.load().is_terminal()) live_messages.insert(ctx->message_id);
  }
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    std::size_t flipped = 0;
    for (const auto& [message_id, row_session] : *active) {
      if (live_messages.contains(message_id)) continue;
      TransferRegistry::update_status_with_error_and_emit(
          *parts_.db, parts_.events,
          {.message_id = message_id, .session_id = row_session, .status = MessageStatus::Interrupted},
          {.code = "PEER_RESTARTED"});
      ++flipped;
    }
    logger()->info("Flipped {} message(s) to interrupted/PEER_RESTARTED for device={}", flipped,
                   log::escape(device_id));
  });
}

// Builds the "tasks" list that `handle_task_state_announce` reads on the other side. Only ended
// file, image and screenshot rows from within the window are named, and the window is applied to
// the rows fetched, so the scan limit can cut the list short first.
boost::asio::awaitable<Result<json::Value>> Control::build_task_state_announce(std::string device_id,
                                                                               std::string /*session_id*/) {
  const std::int64_t cutoff = wall_now_ms() - ANNOUNCE_WINDOW_MS;
  auto rows = co_await async::run_blocking(parts_.executors.blocking, [&] {
    return parts_.db->list_messages_by_device(device_id, ANNOUNCE_SCAN_MESSAGES, 0);
  });
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  json::Value tasks = json::Value::array();
  for (const MessageRecord& row : *rows) {
    const std::optional<std::int64_t> created = parse_rfc3339_ms(row.created_at);
    // A creation time that can't be parsed leaves the row out, since its age is unknown.
    if (!created || *created < cutoff) continue;
    if (!ends_transfer(row.status) || !is_announced_type(row.msg_type)) continue;
    // The last argument turns exceptions off: broken JSON gives a discarded value, which fails the
    // object test, so one bad row doesn't spoil the whole announcement.
    const auto payload = nlohmann::json::parse(row.payload_json, nullptr, false);
    if (!payload.is_object()) continue;
    const auto task = payload.find("task_id");
    if (task == payload.end() || !task->is_string()) continue;
    const auto reason = payload.find("error_reason");
    json::Value entry = json::Value::object();
    entry["error_reason"] = reason != payload.end() ? *reason : json::Value(nullptr);
    entry["status"] = row.status;
    entry["task_id"] = *task;
    tasks.push_back(std::move(entry));
  }
  co_return tasks;
}

// Builds the "live_tasks" list that `settle_peer_pauses` reads. Leaving a task out has a meaning:
// the receiver takes it as "no live transfer" and may lift an older pause, so a change to these
// filters changes which transfers resume over there.
boost::asio::awaitable<json::Value> Control::build_live_task_states(std::string device_id) {
  json::Value states = json::Value::array();
  for (const std::shared_ptr<Transfer>& ctx : co_await registry_->live_contexts()) {
    const std::optional<MessageStatus> status = live_state_status(ctx->state.load());
    if (!status) continue;
    if (!co_await receiver_->conversation_is_with(ctx->session_id, device_id)) continue;
    json::Value entry = json::Value::object();
    entry["status"] = std::string(wire_name(*status));
    entry["task_id"] = ctx->task_id;
    states.push_back(std::move(entry));
  }
  co_return states;
}

// Lifts pauses attributed to the peer that the peer no longer reports, for instance when its
// RESUME was lost with the link. A pause goes only if it is older than the current session and the
// peer doesn't report the task as "paused_local" or "paused_network_unstable".
boost::asio::awaitable<void> Control::settle_peer_pauses(std::string session_id, std::string peer_device,
                                                         const json::Value& live_tasks) {
  std::unordered_map<std::string, std::string> peer_status;
  for (const json::Value& element : live_tasks) {
    if (!element.is_object()) continue;
    const auto task = element.find("task_id");
    const auto status = element.find("status");
    if (task == element.end() || !task->is_string() || status == element.end() || !status->is_string()) continue;
    // If a task is listed twice, the last entry counts.
    peer_status.insert_or_assign(task->get<std::string>(), status->get<std::string>());
  }
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  // Without a live session there is no start time to compare the pauses with, so none is lifted.
  if (!session) co_return;
  // When the session came up, on the clock the pauses are stamped with.
  const auto up_for = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            session->registered_at());
  const std::uint64_t now_ms = transfer_ctx::now_unix_ms();
  // With now at 1000000 and the session up for 4000 ms, it began at 996000: a pause stamped 990000
  // may be lifted, one stamped 997000 stays. The test keeps the unsigned subtraction from wrapping
  // if the uptime exceeds the clock value.
  const std::uint64_t session_since_ms =
      now_ms > static_cast<std::uint64_t>(up_for.count()) ? now_ms - static_cast<std::uint64_t>(up_for.count()) : 0;
  for (const std::shared_ptr<Transfer>& ctx : co_await registry_->live_contexts()) {
    const State state = ctx->state.load();
    // Pauses of any other kind are not the peer's to release, so its report doesn't touch them.
    if (state.kind != State::Kind::PausedPeer) continue;
    if (ctx->session_id != session_id && !co_await receiver_->conversation_is_with(ctx->session_id, peer_device)) {
      continue;
    }
    const auto found = peer_status.find(ctx->task_id);
    // No entry stays distinct from any status text, because the verdict treats a missing task as
    // one the peer no longer runs. The view points into `peer_status`, which outlives the loop.
    const std::optional<std::string_view> status =
        found != peer_status.end() ? std::optional<std::string_view>(found->second) : std::nullopt;
    if (recovery::settle_peer_pause(status, state.since_ms < session_since_ms) != recovery::PeerPauseVerdict::Lift) {
      continue;
    }
    // The state may have changed during the awaits above. If this transition fails, the pause row
    // and the status are left to whoever moved the context.
    if (!ctx->state.try_resume_to_active()) continue;
    logger()->info(
        "task_state_announce: the peer holds no pause of task {} any more ({}); resuming diag_tag=PEER_PAUSE_SETTLED "
        "session_id={}",
        log::escape(ctx->task_id), status ? log::escape(*status) : std::string("no live transfer"),
        log::escape(session_id));
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      auto deleted = parts_.db->delete_pause_metadata(ctx->message_id);
      if (!deleted) {
        logger()->warn("settle_peer_pauses: delete_pause_metadata failed task_id={} message_id={} error={}",
                       log::escape(ctx->task_id), log::escape(ctx->message_id), deleted.error().display());
      }
      write_state_status(*ctx);
    });
  }
}

// Handles both halves of the announcement: "tasks" marks local rows as interrupted where the peer
// has ended a transfer that has no live context here, then "live_tasks" settles pauses. Malformed
// entries are skipped one by one, so they don't block the others.
boost::asio::awaitable<void> Control::handle_task_state_announce(std::string session_id, json::Value payload) {
  if (!payload.is_object()) co_return;
  const auto list = payload.find("tasks");
  if (list == payload.end() || !list->is_array()) co_return;
  const std::string peer_device = co_await session_peer_device(session_id);
  // With the peer unknown, no row can be shown to belong to its conversations, so nothing is
  // changed.
  if (peer_device.empty()) co_return;

  for (const json::Value& element : *list) {
    if (!element.is_object()) continue;
    const auto task_field = element.find("task_id");
    if (task_field == element.end() || !task_field->is_string()) continue;
    const std::string task_id = task_field->get<std::string>();

    auto rows = co_await async::run_blocking(parts_.executors.blocking, [&] {
      return parts_.db->find_messages_by_task_id(task_id, std::nullopt, ANNOUNCED_TASK_ROWS);
    });
    if (!rows) {
      logger()->warn("handle_task_state_announce: search failed for {}: {}", log::escape(task_id),
                     rows.error().display());
      continue;
    }
    // The newest row of this task in a conversation with the announcing peer.
    std::optional<MessageRecord> found;
    for (MessageRecord& row : *rows) {
      if (co_await receiver_->conversation_is_with(row.session_id, peer_device)) {
        found = std::move(row);
        break;
      }
    }
    if (!found) continue;
    // Some local statuses stand whatever the peer announces; such a row is left alone.
    if (outlasts_peer_announcement(found->status)) continue;
    if (co_await registry_->ctx_is_paused_or_skip(task_id, "handle_task_state_announce")) continue;
    // The look at the live map and the write happen with the map held, so
    // no context of the task (a retry offered meanwhile, a receive that
    // resumes) can be registered in between; and the row is written only
    // while it still has the status read above, so a row the retry moved on
    // (`PendingAccept`, `Sending`) keeps its status.
    bool flipped = false;
    // Tells apart the two ways `flipped` can stay false: a live context blocked the write, or the
    // row's status had changed. Only the second is logged after the call.
    bool live_context = false;
    // Built in a statement of its own: g++ 12 destroys a closure temporary
    // inside a co_await expression wrongly.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Transfer>)> flip =
        [&](std::shared_ptr<Transfer> live) -> boost::asio::awaitable<void> {
      // An empty pointer means that no context is registered for the task. A context in a terminal
      // state falls through as well, so its row can still be marked.
      if (live) {
        const State state = live->state.load();
        if (!state.is_terminal()) {
          logger()->info("handle_task_state_announce: live non-terminal ctx — skipping flip task_id={} state={}",
                         log::escape(task_id), state.debug_text());
          live_context = true;
          co_return;
        }
      }
      const std::string read_status = found->status;
      flipped = co_await async::run_blocking(parts_.executors.blocking, [&] {
        return TransferRegistry::update_status_with_error_and_emit_if(
            *parts_.db, parts_.events,
            {.message_id = found->id, .session_id = session_id, .status = MessageStatus::Interrupted},
            {.code = "PEER_DECLARED_TERMINAL"}, [&](std::string_view now) { return now == read_status; });
      });
    };
    // The closure refers to locals of this loop pass, so the call has to be awaited here, before
    // they go out of scope.
    co_await registry_->with_transfer_found(task_id, std::move(flip));
    if (live_context) continue;
    if (!flipped) {
      logger()->info("handle_task_state_announce: row {} of task {} changed meanwhile — left as it is",
                     log::escape(found->id), log::escape(task_id));
      continue;
    }
    const auto declared = element.find("status");
    // Used for the log line only: the row becomes Interrupted whatever ending the peer declared.
    const std::string declared_text =
        declared != element.end() && declared->is_string() ? declared->get<std::string>() : "?";
    logger()->info("task_state_announce: flipped local task {} (msg={}) to interrupted (peer declared {})",
                   log::escape(task_id), log::escape(found->id), log::escape(declared_text));
  }
  // A peer that tells where its live transfers stand (an older one does
  // not): the pauses it no longer holds are lifted here.
  if (const auto live = payload.find("live_tasks"); live != payload.end() && live->is_array()) {
    co_await settle_peer_pauses(session_id, peer_device, *live);
  }
}

// Applies the peer's pause to each named task that has a context here and belongs to the peer.
// Tasks that are unknown, foreign or unable to enter the paused state are skipped without an
// answer, and the rest of the list still goes through.
boost::asio::awaitable<void> Control::handle_inbound_pause(std::string session_id, std::vector<std::string> task_ids,
                                                           PauseReason reason) {
  // Read once, so all tasks paused by this call carry the same time; a clock before 1970 is stored
  // as 0.
  const std::int64_t now = std::max<std::int64_t>(wall_now_ms(), 0);
  const std::string peer_device = co_await session_peer_device(session_id);
  for (const std::string& task_id : task_ids) {
    const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task_id);
    if (!ctx) continue;
    // The same session is enough by itself. Otherwise the context must belong to a conversation
    // with this device, which covers a transfer begun under another session id of the same peer.
    if (ctx->session_id != session_id && !co_await receiver_->conversation_is_with(ctx->session_id, peer_device))
      continue;
    // The state changes before the database does. A failed insert doesn't undo the pause, and the
    // status below is written either way.
    if (!ctx->state.try_enter_paused_peer(reason)) continue;
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      auto inserted = parts_.db->insert_pause_metadata(ctx->message_id, now, pause_reason_word(reason));
      if (!inserted) {
        logger()->warn(
            "handle_inbound_pause: insert_pause_metadata failed; state-machine transition stands "
            "task_id={} message_id={} error={}",
            log::escape(task_id), log::escape(ctx->message_id), inserted.error().display());
      }
      write_state_status(*ctx);
    });
  }
}

// Mirrors `handle_inbound_pause` with the same ownership test, but removes the pause row. If the
// delete fails, the transfer still runs on and its status is still written; only the old pause row
// stays behind.
boost::asio::awaitable<void> Control::handle_inbound_resume(std::string session_id, std::vector<std::string> task_ids) {
  const std::string peer_device = co_await session_peer_device(session_id);
  for (const std::string& task_id : task_ids) {
    const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task_id);
    if (!ctx) continue;
    if (ctx->session_id != session_id && !co_await receiver_->conversation_is_with(ctx->session_id, peer_device))
      continue;
    if (!ctx->state.try_resume_to_active()) continue;
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      auto deleted = parts_.db->delete_pause_metadata(ctx->message_id);
      if (!deleted) {
        logger()->warn("handle_inbound_resume: delete_pause_metadata failed task_id={} message_id={} error={}",
                       log::escape(task_id), log::escape(ctx->message_id), deleted.error().display());
      }
      write_state_status(*ctx);
    });
  }
}

bool Control::record_slot_redial(std::string_view session_id, std::uint8_t slot_index) {
  return mass_redial_.record_redial(session_id, slot_index);
}

}  // namespace varrowick
