// The watchdog of one accepted single-file send: progress forwarding,
// stall detection and the settlement of the send's end.
//
// Time during which the context is paused does not count as a stall, and
// a resume counts as progress: a paused send is never cancelled by its own
// watchdog.

#include <chrono>

#include <fmt/format.h>

#include "core/async/cancellation.hpp"
#include "core/async/timeout.hpp"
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

asio::awaitable<void> run_single_file_watchdog(SingleFileWatchdog watchdog) {
  const std::shared_ptr<Transfer> context = watchdog.context;
  const std::string& task_id = context->task_id;
  const async::CancellationToken token = context->cancel;
  auto& progress = *watchdog.progress;
  const std::uint64_t soft_ms = watchdog.limits.soft_ms;
  const std::uint64_t hard_ms = watchdog.limits.hard_ms;
  const auto tick = watchdog.limits.tick();

  auto last_event = Clock::now() - std::chrono::seconds(1);
  auto last_advance = Clock::now();
  std::uint64_t last_bytes = progress.borrow().bytes_sent;
  bool warned = false;
  bool hard_stall = false;
  bool was_paused = false;

  auto note_bytes = [&](const TransferProgress& value) {
    if (value.bytes_sent <= last_bytes) return false;
    last_bytes = value.bytes_sent;
    last_advance = Clock::now();
    warned = false;
    return true;
  };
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

    auto changed = async::with_cancel(token, progress.changed());
    auto waited = co_await async::with_timeout(std::move(changed), tick);
    if (token.is_cancelled()) continue;

    if (!waited) {  // the tick
      const TransferProgress value = progress.borrow();
      if (note_bytes(value)) continue;
      if (context->state.load().is_paused()) {
        send_logger()->debug("stall watchdog: task_id={} paused, not counting towards a stall", log::escape(task_id));
        was_paused = true;
        last_advance = Clock::now();
        continue;
      }
      if (was_paused) {  // resumed: counts as progress
        was_paused = false;
        last_advance = Clock::now();
        warned = false;
        continue;
      }
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_advance).count());
      if (elapsed >= hard_ms) {
        send_logger()->warn("Single-file transfer {} stalled {}ms; auto-cancelling (interrupted)", log::escape(task_id),
                            elapsed);
        hard_stall = true;
        // A stalled send counts as a lost link (`Interrupted`); the token
        // fires even when another path ended the context first.
        (void)end_transfer(*context, TerminalReason::SessionDropped, "single-file send stall watchdog",
                           EndOptions{.fire_anyway = true});
      } else if (!warned && elapsed >= soft_ms) {
        warned = true;
        AppEvent stalled{AppEvent::TransferStalled{task_id, elapsed / 1000}};
        watchdog.events->send(std::move(stalled));
      }
      continue;
    }

    if (!*waited) continue;  // the wait was stopped without the token: look again
    if (**waited) {          // progress changed
      const TransferProgress value = progress.borrow();
      note_bytes(value);
      const bool complete = is_complete(value);
      const auto now = Clock::now();
      if (complete || now - last_event >= PROGRESS_THROTTLE) {
        last_event = now;
        AppEvent event{AppEvent::TransferProgress{value}};
        watchdog.events->send(std::move(event));
      }
      if (complete) {
        outcome = Outcome{MessageStatus::Completed, std::nullopt};
        break;
      }
      continue;
    }

    // The channel closed: the engine call returned.
    const TransferProgress value = progress.borrow();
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
