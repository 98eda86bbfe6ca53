// Local pause and resume of a session's transfers, cancelling a paused
// transfer, and the writable-slot checks a resume waits for.

#include "service/control/pause.hpp"

#include <algorithm>
#include <span>

#include "core/async/async.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/session.hpp"
#include "service/control/control.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"

namespace varrowick {
namespace {

auto logger() { return log::get("varrowick_service::control"); }

bool is_active(const State& state) { return state.kind == State::Kind::Active; }
bool is_paused_local(const State& state) { return state.kind == State::Kind::PausedLocal; }

std::vector<std::string> task_ids_of(const std::vector<std::shared_ptr<Transfer>>& contexts) {
  std::vector<std::string> ids;
  ids.reserve(contexts.size());
  for (const auto& ctx : contexts) ids.push_back(ctx->task_id);
  return ids;
}

// The next session event; a lag notice comes back as no event, the end of
// the channel as `closed`. A plain value, so a time-out around it sees a
// lag or a close as an outcome of its own.
struct NextSessionEvent {
  std::optional<SessionEvent> event;
  bool closed = false;
};
boost::asio::awaitable<NextSessionEvent> next_session_event(async::BroadcastReceiver<SessionEvent>& events) {
  auto received = co_await events.recv();
  NextSessionEvent out;
  if (received) {
    out.event = std::move(*received);
  } else {
    out.closed = received.error().kind == async::BroadcastRecvError::Kind::Closed;
  }
  co_return out;
}

}  // namespace

std::int64_t Control::wall_now_ms() const {
  if (pause_timing_.wall_clock_ms) return pause_timing_.wall_clock_ms();
  return static_cast<std::int64_t>(transfer_ctx::now_unix_ms());
}

void Control::write_state_status(const Transfer& ctx) const {
  TransferRegistry::write_live_status(*parts_.db, parts_.events, ctx);
}

boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> Control::collect_session_transfers(
    std::string session_id, bool (*wanted)(const State&)) const {
  std::vector<std::shared_ptr<Transfer>> out;
  for (const std::shared_ptr<Transfer>& ctx : co_await registry_->live_contexts()) {
    if (ctx->session_id == session_id && wanted(ctx->state.load())) out.push_back(ctx);
  }
  co_return out;
}

boost::asio::awaitable<Control::ControlSend> Control::send_control_frame(std::string session_id,
                                                                         std::vector<std::uint8_t> frame) const {
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  if (!session) co_return ControlSend::NoSession;
  const std::chrono::milliseconds limit = pause_timing().control_write_timeout;
  const std::span<const std::uint8_t> bytes(frame);
  auto written = co_await async::with_timeout(session->send_frame(bytes), limit);
  if (!written || !*written) co_return ControlSend::Failed;
  co_return ControlSend::Sent;
}

boost::asio::awaitable<Result<void>> Control::mark_paused_local(std::string session_id, PauseReason reason) {
  {
    // Paused again before the peer was back: the kept resume no longer stands.
    std::lock_guard lock(recovery_->mutex);
    recovery_->resume_wanted.erase(session_id);
  }
  const std::vector<std::shared_ptr<Transfer>> active = co_await collect_session_transfers(session_id, is_active);
  if (active.empty()) co_return Result<void>{};
  const std::int64_t now = std::max<std::int64_t>(wall_now_ms(), 0);
  const std::string_view reason_text = pause_reason_word(reason);

  std::vector<std::string> paused;
  std::optional<VarrowickError> failure;
  for (const auto& ctx : active) {
    if (!ctx->state.try_enter_paused_local(reason)) continue;
    auto stored = co_await async::run_blocking(parts_.executors.blocking, [&]() -> Result<void> {
      write_state_status(*ctx);
      auto inserted = parts_.db->insert_pause_metadata(ctx->message_id, now, reason_text);
      if (inserted) return inserted;
      // Without its pause row a paused transfer would never be swept or
      // recovered: it runs on instead, and its row says so again.
      if (ctx->state.try_resume_to_active()) write_state_status(*ctx);
      return inserted;
    });
    if (!stored) {
      logger()->warn("mark_paused_local: insert_pause_metadata failed; task {} keeps running: {}",
                     log::escape(ctx->task_id), stored.error().display());
      failure = std::move(stored.error());
      break;
    }
    paused.push_back(ctx->task_id);
  }

  if (!paused.empty()) {
    PausePayload payload{std::move(paused), reason};
    auto frame = envelope::encode_pause(payload);
    if (frame) {
      const ControlSend sent = co_await send_control_frame(session_id, std::move(*frame));
      if (sent == ControlSend::Failed) {
        logger()->warn("PAUSE envelope flush failed/timed out — peer will detect via heartbeat session_id={}",
                       log::escape(session_id));
      }
    }
  }
  if (failure) co_return tl::unexpected(std::move(*failure));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Control::mark_resumed_local(std::string session_id) {
  co_return co_await resume_local(std::move(session_id), true);
}

boost::asio::awaitable<Result<void>> Control::resume_local(std::string session_id, bool wait_for_slots) {
  std::vector<std::shared_ptr<Transfer>> paused = co_await collect_session_transfers(session_id, is_paused_local);
  if (paused.empty()) co_return Result<void>{};
  // Without a session nothing would arrive after the resume: the transfers
  // stay paused, waiting for the peer, which the probe looks for; the next
  // session delivers the resume.
  const auto wait_for_peer = [&]() -> boost::asio::awaitable<Result<void>> {
    {
      std::lock_guard lock(recovery_->mutex);
      recovery_->resume_wanted.insert(session_id);
    }
    logger()->info(
        "mark_resumed_local: no session with the peer — staying paused until it is back diag_tag=RESUME_WAITS_FOR_PEER "
        "session_id={} paused_count={}",
        log::escape(session_id), paused.size());
    co_await bring_back_peer(session_id, true);
    co_return Result<void>{};
  };
  if (!co_await parts_.sessions->get_session(session_id)) co_return co_await wait_for_peer();
  // Only a send writes on this side's worker slots, so only a send waits for
  // one to take a write. A receive goes on as soon as the peer reads the
  // RESUME on the session's own connection: its slots are the sender's to
  // dial, and a side that never sent to this peer has none that could
  // become writable.
  // A session that lost its pool with its old session (the slots went with
  // the link), or a resume delivered on a new session, has no slots to wait
  // for: the send's next engine call dials new ones once it runs again.
  const bool sends = std::ranges::any_of(paused, [](const auto& ctx) { return ctx->kind.send() != nullptr; });
  const bool pooled =
      wait_for_slots && co_await worker_pool::find_pool(parts_.sessions->pools(), session_id) != nullptr;
  const std::chrono::milliseconds wait = pause_timing().writable_slot_wait;
  if (sends && pooled && !co_await wait_for_writable_session(session_id, wait)) {
    logger()->warn(
        "mark_resumed_local: no writable pool slot within 2s — staying paused_local; lifecycle layer "
        "must retry session_id={} paused_count={}",
        log::escape(session_id),
        std::ranges::count_if(paused, [](const auto& ctx) { return ctx->kind.send() != nullptr; }));
    std::erase_if(paused, [](const auto& ctx) { return ctx->kind.send() != nullptr; });
    if (paused.empty()) co_return Result<void>{};
  }

  ResumePayload payload{task_ids_of(paused)};
  if (auto frame = envelope::encode_resume(payload)) {
    const ControlSend sent = co_await send_control_frame(session_id, std::move(*frame));
    if (sent == ControlSend::NoSession) {
      logger()->warn(
          "mark_resumed_local: session not in registry — RESUME envelope skipped, lifecycle layer must "
          "redial session_id={} paused_count={}",
          log::escape(session_id), paused.size());
      co_return co_await wait_for_peer();
    } else if (sent == ControlSend::Failed) {
      logger()->warn(
          "RESUME envelope flush failed/timed out — peer will detect via inbound chunk traffic "
          "session_id={}",
          log::escape(session_id));
    }
  }

  // The RESUME named every collected transfer, so each one resumes here too,
  // even after a failed row delete; the first such failure is returned.
  std::optional<VarrowickError> failure;
  for (const auto& ctx : paused) {
    if (!ctx->state.try_resume_to_active()) continue;
    auto deleted = co_await async::run_blocking(parts_.executors.blocking, [&] {
      auto result = parts_.db->delete_pause_metadata(ctx->message_id);
      write_state_status(*ctx);
      return result;
    });
    if (!deleted) {
      logger()->warn("mark_resumed_local: delete_pause_metadata failed task_id={} message_id={} error={}",
                     log::escape(ctx->task_id), log::escape(ctx->message_id), deleted.error().display());
      if (!failure) failure = std::move(deleted.error());
    }
  }
  if (failure) co_return tl::unexpected(std::move(*failure));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Control::cancel_paused_task(std::string task_id) {
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task_id);
  if (!ctx) {
    error::TaskNotFound missing{task_id};
    co_return fail(std::move(missing));
  }
  const State state = ctx->state.load();
  if (!state.is_paused()) {
    std::string from = state.debug_text();  // "Active", "Pending", "Terminal(Completed)"
    error::InvalidStateTransition refused{std::move(from), "Terminal(CancelledByLocal)"};
    co_return fail(std::move(refused));
  }
  co_await registry_->cancel_transfer(task_id, ctx->session_id);
  co_return Result<void>{};
}

boost::asio::awaitable<bool> Control::has_writable_session(std::string session_id) const {
  const worker_pool::SharedPool pool = co_await worker_pool::find_pool(parts_.sessions->pools(), session_id);
  if (!pool) co_return false;
  co_return co_await pool->has_writable_slot();
}

boost::asio::awaitable<bool> Control::wait_for_writable_session(std::string session_id,
                                                                std::chrono::milliseconds timeout) const {
  // Subscribed first, so a reconnect between the check and the wait is seen.
  async::BroadcastReceiver<SessionEvent> events = parts_.sessions->subscribe();
  const worker_pool::SharedPool pool = co_await worker_pool::find_pool(parts_.sessions->pools(), session_id);
  std::optional<async::WatchReceiver<std::uint64_t>> slot_changes;
  if (pool) slot_changes.emplace(pool->slot_changes());
  if (co_await has_writable_session(session_id)) co_return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) co_return false;
    if (slot_changes) {
      // The pool tells of every slot that comes back Idle, from a redial or
      // from the chunk it was busy with when the pause came: a resume right
      // after a pause finds its slot as soon as it is free.
      auto changed = co_await async::with_timeout(slot_changes->changed(), remaining);
      if (!changed || !*changed) co_return false;
      if (co_await has_writable_session(session_id)) co_return true;
      continue;
    }
    auto received = co_await async::with_timeout(next_session_event(events), remaining);
    if (!received) co_return false;
    if (received->closed) co_return false;
    if (!received->event) {  // fell behind: events were lost, so look again
      if (co_await has_writable_session(session_id)) co_return true;
      continue;
    }
    const SessionEvent* event = &*received->event;
    const auto* reconnected = event->get<SessionEvent::SlotReconnected>();
    if (reconnected != nullptr && reconnected->session_id == session_id && co_await has_writable_session(session_id)) {
      co_return true;
    }
  }
}

}  // namespace varrowick
