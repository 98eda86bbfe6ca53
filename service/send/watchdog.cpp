// The watchdog of one accepted single-file send: progress forwarding,
// stall detection and the settlement of the send's end.
//
// Only time in which the context runs counts towards a stall, and only an
// acknowledged byte ends one (`SendStallCheck`): a resume goes on counting
// from where the pause stopped. The watchdog looks at every tick, every
// progress change and every change of the context's state, so a pause
// stops the count when it begins. A send paused by a side (the user, the
// peer) is never ended by its watchdog while it waits; one paused for an
// unstable network is, once its running time has reached the hard limit.

#include <chrono>

#include <fmt/format.h>

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/async/timeout.hpp"
#include "core/async/watch.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "service/app/api_log.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/sender.hpp"
#include "service/send/tasks.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds PROGRESS_THROTTLE{50};
constexpr std::chrono::milliseconds END_GRACE{1500};

bool is_complete(const TransferProgress& progress) {
  return progress.total_chunks > 0 && progress.completed_chunks >= progress.total_chunks;
}

struct Outcome {
  MessageStatus status = MessageStatus::Failed;
  std::optional<std::string> code;
};

// The status for a context's state, with the terminal reason the outcome
// asks for when the context is still running.
MessageStatus settle_state(Transfer& context, const Outcome& outcome) {
  const State state = context.state.load();
  switch (state.kind) {
    case State::Kind::Terminal:
      return terminal_status(state.terminal);
    case State::Kind::PausedLocal:
    case State::Kind::PausedPeer:
      send_logger()->info(
          "resolve_terminal_status: ctx already paused — returning paused status, not overwriting task_id={} "
          "state={}",
          log::escape(context.task_id), state.debug_text());
      return state.kind == State::Kind::PausedLocal ? MessageStatus::PausedLocal : MessageStatus::PausedPeer;
    case State::Kind::Pending:
    case State::Kind::Active:
    case State::Kind::PausedNetworkUnstable:
      break;
  }
  TerminalReason reason = TerminalReason::Failed;
  MessageStatus status = MessageStatus::Failed;
  if (outcome.status == MessageStatus::Completed) {
    reason = TerminalReason::Completed;
    status = MessageStatus::Completed;
  } else if (outcome.status == MessageStatus::Cancelled) {
    reason = TerminalReason::CancelledByLocal;
    status = MessageStatus::Cancelled;
  } else if (outcome.status == MessageStatus::Interrupted) {
    reason = TerminalReason::SessionDropped;
    status = MessageStatus::Interrupted;
  }
  (void)end_transfer(context, reason, "single-file send settled", {.keep_token = true});
  return status;
}

// What the live map holds under the watchdog's task id.
enum class LiveEntry { Own, None, Replaced };

asio::awaitable<LiveEntry> live_entry(const SingleFileWatchdog& watchdog) {
  const std::shared_ptr<Transfer> found = co_await watchdog.transfers.find(watchdog.context->task_id);
  if (!found) co_return LiveEntry::None;
  co_return found == watchdog.context ? LiveEntry::Own : LiveEntry::Replaced;
}

// None when a retry has replaced the context: the row, the intent and the
// map entry belong to the new offer then.
asio::awaitable<std::optional<MessageStatus>> resolve_terminal_status(const SingleFileWatchdog& watchdog,
                                                                      const Outcome& outcome) {
  const Transfer& context = *watchdog.context;
  const LiveEntry entry = co_await live_entry(watchdog);
  if (entry == LiveEntry::Replaced) {
    send_logger()->info("Transfer ended for task_id={}: context replaced by a retry, leaving its row alone",
                        log::escape(context.task_id));
    co_return std::nullopt;
  }
  const std::shared_ptr<Transfer> live = entry == LiveEntry::Own ? watchdog.context : nullptr;
  MessageStatus status = MessageStatus::Failed;
  if (live) {
    status = settle_state(*live, outcome);
  } else if (outcome.status == MessageStatus::Completed || outcome.status == MessageStatus::Cancelled ||
             outcome.status == MessageStatus::Interrupted) {
    status = outcome.status;
  }
  auto write = [&] {
    const std::optional<std::string_view> code =
        outcome.code ? std::optional<std::string_view>(*outcome.code) : std::nullopt;
    TransferRegistry::write_terminal_status(
        *watchdog.db, *watchdog.events,
        {.message_id = context.message_id, .session_id = context.session_id, .status = status}, code);
  };
  co_await async::run_blocking(watchdog.blocking, write);
  send_logger()->info("Transfer ended for task_id={} status={}", log::escape(context.task_id), wire_name(status));
  co_return status;
}

// Keeps or drops the context and the intent by the status written.
asio::awaitable<void> clean_up(const SingleFileWatchdog& watchdog, MessageStatus status) {
  const Transfer& context = *watchdog.context;
  if (drops_send_intent(status)) {
    auto drop_intent = [&] { (void)watchdog.db->delete_transfer_intent(context.task_id); };
    co_await async::run_blocking(watchdog.blocking, drop_intent);
  }
  (void)co_await watchdog.transfers.remove_if_same(watchdog.context);
  // A second acceptance queued while this send ran must not start it again.
  if (const std::shared_ptr<TransferRegistry> registry = watchdog.registry.lock()) {
    (void)co_await registry->remove_queued_task(context.task_id);
  }
}

}  // namespace

void persist_bytes_succeeded(const Database& db, std::string_view message_id, std::uint64_t bytes) {
  // A payload that cannot be decrypted is left alone (the helper does not
  // write it back), so its stored bytes stay for whoever can read them.
  auto written = api::modify_message_payload(db, message_id,
                                             [bytes](nlohmann::json& payload) { payload["bytes_succeeded"] = bytes; });
  if (!written) {
    send_logger()->warn("persist_single_file_bytes_succeeded: db write failed for {}: {}", log::escape(message_id),
                        written.error().display());
  }
}

void Sender::persist_single_file_bytes_succeeded(std::string_view message_id, std::uint64_t bytes) const {
  persist_bytes_succeeded(*parts_.db, message_id, bytes);
}

SendStallCheck::SendStallCheck(const SendStallLimits& limits, Clock::time_point start)
    : soft_(limits.soft_ms), hard_(limits.hard_ms), last_look_(start) {}

void SendStallCheck::advanced(Clock::time_point now) {
  last_look_ = now;
  stalled_ = std::chrono::milliseconds(0);
  warned_ = false;
}

SendStallCheck::Verdict SendStallCheck::look(Clock::time_point now, bool running) {
  if (running_ && now > last_look_) {
    stalled_ += std::chrono::duration_cast<std::chrono::milliseconds>(now - last_look_);
  }
  last_look_ = now;
  running_ = running;
  if (stalled_ >= hard_) return Verdict::GiveUp;
  if (warned_ || stalled_ < soft_) return Verdict::None;
  warned_ = true;
  return Verdict::Warn;
}

asio::awaitable<void> run_single_file_watchdog(SingleFileWatchdog watchdog) {
  const std::shared_ptr<Transfer> context = watchdog.context;
  const std::string& task_id = context->task_id;
  const async::CancellationToken token = context->cancel;
  auto& progress = *watchdog.progress;
  const std::shared_ptr<async::WatchClock> clock =
      watchdog.limits.clock ? watchdog.limits.clock : async::system_watch_clock();
  const auto tick = watchdog.limits.tick();
  async::WatchReceiver<std::uint64_t> state_changes = context->state.changes();

  auto last_event = clock->now() - std::chrono::seconds(1);
  SendStallCheck stall(watchdog.limits, clock->now());
  TransferProgress shown = progress.borrow();
  std::uint64_t last_bytes = shown.bytes_sent;
  bool hard_stall = false;

  auto persist_partial = [&](std::uint64_t bytes) -> asio::awaitable<void> {
    auto persist = [&] { persist_bytes_succeeded(*watchdog.db, context->message_id, bytes); };
    co_await async::run_blocking(watchdog.blocking, persist);
  };

  Outcome outcome;
  for (;;) {
    if (token.is_cancelled()) {
      outcome = hard_stall ? Outcome{MessageStatus::Interrupted, "STALL_TIMEOUT"}
                           : Outcome{MessageStatus::Cancelled, std::nullopt};
      const TransferProgress value = progress.borrow();
      if (value.bytes_sent > 0 && value.bytes_sent < value.total_bytes) co_await persist_partial(value.bytes_sent);
      break;
    }

    // The progress value or the context's state changed (true), the
    // channel closed (false), or the tick passed (none).
    auto changed = async::with_cancel(token, async::changed_either(progress, state_changes));
    auto waited = co_await async::with_deadline(std::move(changed), clock->sleep(tick));
    if (token.is_cancelled()) continue;
    if (waited && !*waited) continue;  // the wait was stopped without the token: look again

    const auto now = clock->now();
    const TransferProgress value = progress.borrow();
    if (value.bytes_sent > last_bytes) {
      last_bytes = value.bytes_sent;
      stall.advanced(now);
    }
    if (waited && **waited) {
      const bool complete = is_complete(value);
      const bool moved = value.bytes_sent != shown.bytes_sent || value.completed_chunks != shown.completed_chunks ||
                         value.total_chunks != shown.total_chunks;
      if (moved && (complete || now - last_event >= PROGRESS_THROTTLE)) {
        last_event = now;
        shown = value;
        AppEvent event{AppEvent::TransferProgress{value}};
        watchdog.events->send(std::move(event));
      }
      if (complete) {
        outcome = Outcome{MessageStatus::Completed, std::nullopt};
        break;
      }
    } else if (waited) {
      // The channel closed: the engine call returned.
      if (is_complete(value)) {
        outcome = Outcome{MessageStatus::Completed, std::nullopt};
        break;
      }
      auto fired = token.cancelled();
      (void)co_await async::with_timeout(std::move(fired), END_GRACE);
      if (value.bytes_sent != 0) co_await persist_partial(value.bytes_sent);
      outcome = Outcome{MessageStatus::Interrupted, "DEVICE_UNREACHABLE"};
      break;
    }

    const State state = context->state.load();
    if (state.is_paused()) {
      send_logger()->debug("stall watchdog: task_id={} paused, not counting towards a stall", log::escape(task_id));
    }
    switch (stall.look(now, state.kind == State::Kind::Active)) {
      case SendStallCheck::Verdict::None:
        break;
      case SendStallCheck::Verdict::Warn: {
        AppEvent stalled{AppEvent::TransferStalled{task_id, stall.stalled_ms() / 1000}};
        watchdog.events->send(std::move(stalled));
        break;
      }
      case SendStallCheck::Verdict::GiveUp: {
        // Paused by a side: ended at the resume, should no byte come then.
        const bool network_unstable = state.kind == State::Kind::PausedNetworkUnstable;
        if (state.is_paused() && !network_unstable) break;
        send_logger()->warn("Single-file transfer {} stalled {}ms; auto-cancelling (interrupted)", log::escape(task_id),
                            stall.stalled_ms());
        hard_stall = true;
        // A stalled send counts as a lost link (`Interrupted`), also one
        // that waits for an unstable network (its pause ends with it); the
        // token fires even when another path ended the context first.
        (void)end_transfer(*context, TerminalReason::SessionDropped, "single-file send stall watchdog",
                           EndOptions{.even_paused = network_unstable, .fire_anyway = true});
        if (network_unstable) {
          auto drop_pause = [&] { (void)watchdog.db->delete_pause_metadata(context->message_id); };
          co_await async::run_blocking(watchdog.blocking, drop_pause);
        }
        break;
      }
    }
  }

  // The send's end may come while a side has paused it (every chunk
  // acknowledged, or the slots gone): it is settled at the resume, which
  // also tells the receiver to finish the file, so the context stays live
  // for the resume to find. One ended meanwhile (a cancel of the paused
  // send, the pause's time-out) has had its status written by whoever
  // ended it.
  for (;;) {
    const std::optional<MessageStatus> status = co_await resolve_terminal_status(watchdog, outcome);
    if (!status) co_return;
    if (!paused_by_a_side(*status)) {
      co_await clean_up(watchdog, *status);
      co_return;
    }
    if (!co_await wait_while_paused(*context)) {
      const State ended = context->state.load();
      if (ended.is_terminal()) co_await clean_up(watchdog, terminal_status(ended.terminal));
      co_return;
    }
  }
}

}  // namespace varrowick
