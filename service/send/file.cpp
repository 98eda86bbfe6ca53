// The start of an accepted send: admission, Pending -> Active, `Sending`,
// then the single-file send task and its watchdog (service/send/watchdog.cpp).
// Folder sends are handed to the fan-out (service/send/folder/fanout.cpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/blocking.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "service/app/api_log.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/send.hpp"
#include "service/send/sender.hpp"
#include "service/send/tasks.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

// The byte count an earlier attempt delivered, from the message payload:
// only a non-negative integer counts.
std::uint64_t stored_bytes_succeeded(const Database& db, const std::string& message_id) {
  const std::vector<std::string> ids{message_id};
  auto records = db.get_messages_by_ids(ids);
  if (!records || records->empty()) return 0;
  const auto payload = json::Value::parse(records->back().payload_json, nullptr, false);
  if (!payload.is_object()) return 0;
  const auto found = payload.find("bytes_succeeded");
  if (found == payload.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The source identity the engine checks against: the intent's, with the
// current size when the intent recorded none; none without an intent.
std::optional<parallel_transfer::SourceVerification> expected_source(const Database& db, const std::string& message_id,
                                                                     std::uint64_t current_size) {
  auto intent = db.find_sender_intent(message_id);
  if (!intent || !*intent) return std::nullopt;
  const SenderIntent& found = **intent;
  return parallel_transfer::SourceVerification{found.source_mtime_ms,
                                               found.source_size_bytes != 0 ? found.source_size_bytes : current_size};
}

}  // namespace

asio::awaitable<void> pause_for_unstable_link(std::weak_ptr<Control> control, std::string session_id) {
  if (const std::shared_ptr<Control> alive = control.lock()) {
    co_await alive->mark_paused_network_unstable(std::move(session_id));
  }
}

bool lost_the_link(const VarrowickError& error) {
  const ErrorKind kind = error.kind();
  return kind == ErrorKind::FrameIoTimeout || kind == ErrorKind::ChunkAckTimeout || kind == ErrorKind::PoolPingTimeout;
}

std::chrono::milliseconds SendStallLimits::tick() const {
  const std::uint64_t quarter = soft_ms / 4;
  return std::chrono::milliseconds(quarter >= 101 ? quarter : 100);
}

TransferProgress initial_file_progress(std::string task_id, std::uint64_t file_size, std::uint64_t chunk_size,
                                       std::uint64_t delivered_bytes) {
  TransferProgress progress;
  progress.task_id = std::move(task_id);
  const std::uint64_t chunk = chunk_size == 0 ? 1 : chunk_size;
  progress.total_chunks = std::max<std::uint64_t>(1, file_size / chunk + (file_size % chunk != 0 ? 1 : 0));
  progress.bytes_sent = std::min(delivered_bytes, file_size);
  progress.total_bytes = file_size;
  if (file_size != 0) {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(progress.bytes_sent) * static_cast<Wide>(progress.total_chunks);
    progress.completed_chunks = static_cast<std::uint64_t>(product / file_size);
  }
  return progress;
}

void Sender::install_send_dispatch() {
  // Weak: the registry outlives no sender it would have to keep.
  registry_->set_sender_admit([weak = weak_from_this()](std::string task_id) -> asio::awaitable<Result<void>> {
    const std::shared_ptr<Sender> self = weak.lock();
    if (!self) co_return fail(error::Cancelled{});
    Result<FileAcceptOutcome> outcome = co_await self->handle_file_accepted(std::move(task_id));
    if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
    co_return Result<void>{};
  });
}

asio::awaitable<Result<FileAcceptOutcome>> Sender::handle_file_accepted(std::string task_id) {
  const std::shared_ptr<Transfer> context = co_await registry_->find_transfer(task_id);
  if (!context) {
    send_logger()->warn("No transfer ctx for task_id={}", log::escape(task_id));
    co_return FileAcceptOutcome::Skipped;
  }

  QueuedTask request{QueuedTask::SenderAdmit{task_id}};
  auto start = [context]() -> asio::awaitable<bool> {
    co_return context->try_transition(State::pending(), State::active()).has_value();
  };
  const Admission admission = co_await registry_->admit_or_enqueue(std::move(request), start);
  if (admission.outcome == Admission::Outcome::Queued) co_return FileAcceptOutcome::Queued;
  if (admission.outcome == Admission::Outcome::Refused) {
    send_logger()->info("task {} not in Pending state at accept-time; skipping send", log::escape(task_id));
    co_return FileAcceptOutcome::Skipped;
  }
  if (context->kind.send() == nullptr) {
    send_logger()->warn("ctx for task_id={} is not Send; skipping", log::escape(task_id));
    co_return FileAcceptOutcome::Skipped;
  }

  // A cancel or a dropped session may end the send before this write: the
  // live writer leaves the row to that ending.
  auto mark_sending = [this, &context] {
    TransferRegistry::write_live_status(*parts_.db, parts_.events, *context, MessageStatus::Sending);
  };
  co_await async::run_blocking(parts_.executors.blocking, mark_sending);

  Result<FileAcceptOutcome> started = co_await dispatch_accepted(context);
  if (!started) {
    // The peer waits for data and the context counts against the limit:
    // end it rather than leave it Active with nothing behind it.
    VarrowickError error = started.error();
    send_logger()->warn("accepted send could not start task_id={}: {}", log::escape(task_id), error.display());
    co_await registry_->fail_accepted_dispatch(task_id, std::move(error));
  }
  co_return started;
}

asio::awaitable<Result<FileAcceptOutcome>> Sender::dispatch_accepted(std::shared_ptr<Transfer> context) {
  if (context->kind.send()->folder) co_return co_await folder_sender_->start_folder_send(std::move(context));
  co_return co_await start_single_file_send(std::move(context));
}

asio::awaitable<Result<FileAcceptOutcome>> Sender::start_single_file_send(std::shared_ptr<Transfer> context) {
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(context->session_id);
  if (!session) co_return fail(error::SessionNotReady{});
  DeviceInfo peer = session->peer();

  const std::filesystem::path source = context->kind.send()->source_path;
  std::error_code size_error;
  const std::uint64_t file_size = std::filesystem::file_size(source, size_error);
  if (size_error) {
    const std::string text = VarrowickError::io(size_error).display();
    co_return fail(error::FileWriteFailed{text});
  }

  const std::shared_ptr<Database> db = parts_.db;
  const std::string message_id = context->message_id;
  auto read_resume_facts = [&] {
    return std::make_pair(expected_source(*db, message_id, file_size), stored_bytes_succeeded(*db, message_id));
  };
  auto [verification, delivered] = co_await async::run_blocking(parts_.executors.blocking, read_resume_facts);
  auto chunk_size_of = [this] { return parts_.tuning.parallel_chunk_size(); };
  const std::uint32_t chunk_size = co_await async::run_blocking(parts_.executors.blocking, chunk_size_of);
  auto pool_config_of = [this] { return parts_.tuning.pool_config(); };
  const worker_pool::PoolConfig config = co_await async::run_blocking(parts_.executors.blocking, pool_config_of);

  const TransferProgress initial = initial_file_progress(context->task_id, file_size, chunk_size, delivered);
  auto [progress_tx, progress_rx] = async::watch_channel(initial);
  AppEvent started_event{AppEvent::TransferProgress{initial}};
  parts_.broadcast(std::move(started_event));

  const parallel_transfer::PoolSendTiming timing = timings_.pool;
  SingleFileSend send{
      .context = context,
      .peer = std::move(peer),
      .file = parallel_transfer::PoolFile{context->task_id, source, file_size, chunk_size, verification},
      .config = config,
      .manager = parts_.sessions,
      .db = parts_.db,
      .events = parts_.events,
      .blocking = parts_.executors.blocking,
      .engine_tasks = engine_tasks_,
      .timing = timing,
      .link_lost = [control = std::weak_ptr<Control>(control_)](
                       std::string session_id) { return pause_for_unstable_link(control, std::move(session_id)); },
  };
  SingleFileWatchdog watchdog{
      .context = context,
      .progress = std::move(progress_rx),
      .limits = send_stall_limits(),
      .transfers = registry_->live_transfers(),
      .db = parts_.db,
      .events = parts_.events,
      .blocking = parts_.executors.blocking,
      .registry = registry_,
  };

  send_tasks_->spawn(run_single_file_send(std::move(send), std::move(progress_tx)));
  send_tasks_->spawn(run_single_file_watchdog(std::move(watchdog)));
  send_logger()->info("Transfer started for task_id={}", log::escape(context->task_id));
  co_return FileAcceptOutcome::Started;
}

// --- the send task ------------------------------------------------------------------------

namespace {

// The engine's slot dial. The engine may outlive the session manager's
// owner only briefly; a manager already gone dials nothing.
asio::awaitable<Result<TlsStream>> dial_slot(std::weak_ptr<SessionManager> manager, std::string session_id,
                                             DeviceInfo peer, std::uint8_t slot,
                                             std::optional<std::uint8_t> reconnect_for) {
  const std::shared_ptr<SessionManager> alive = manager.lock();
  if (!alive) co_return fail(error::SessionNotReady{});
  co_return co_await alive->dial_pool_slot_inner(std::move(session_id), std::move(peer), slot, reconnect_for);
}

// While the context is paused; true when it came back Active (not ended).
asio::awaitable<bool> wait_out_pause(const Transfer& context) { co_return co_await wait_while_paused(context); }

}  // namespace

// Slots that all broke at once may be the link going away, which their
// redials report as mass redial and which then pauses the context. The
// readers are taken before the first look, so no change is missed.
asio::awaitable<void> wait_out_redials(const Transfer& context, worker_pool::WorkerPool& pool) {
  async::WatchReceiver<std::uint64_t> redials = pool.slot_changes();
  async::WatchReceiver<std::uint64_t> states = context.state.changes();
  for (;;) {
    if (context.cancel.is_cancelled() || context.state.load().kind != State::Kind::Active) co_return;
    if (co_await pool.reconnecting_slot_count() == 0) co_return;
    auto woken = co_await async::with_cancel(context.cancel, async::changed_either(redials, states));
    if (!woken || !*woken) co_return;
  }
}

asio::awaitable<void> run_single_file_send(SingleFileSend send, async::WatchSender<TransferProgress> progress) {
  const std::shared_ptr<Transfer> context = send.context;
  const std::string task_id = context->task_id;
  const std::weak_ptr<SessionManager> manager = send.manager;
  // The slots stop between chunks while the context is paused, keeping
  // their connections for the resume.
  const std::function<bool()> hold = [context] { return context->state.load().is_paused(); };

  // One engine call per stretch between pauses: a paused context's stopped
  // (or broken) slots are no failure, and after the resume the next call
  // sends what the receiver's manifest still lacks. The progress channel
  // stays open across the calls, so the watchdog sees one send.
  Result<void> sent;
  bool just_resumed = false;
  bool stale_slot_retried = false;
  for (;;) {
    worker_pool::SharedPool pool = co_await send.manager->ensure_pool(context->session_id, send.peer, send.config);
    parallel_transfer::SlotDialFn dial = [manager, session_id = context->session_id, peer = send.peer](
                                             std::uint8_t slot, std::optional<std::uint8_t> reconnect_for) {
      return dial_slot(manager, session_id, peer, slot, reconnect_for);
    };
    parallel_transfer::PoolSendEnv env{send.manager,      pool,          send.peer,   std::move(dial),
                                       send.engine_tasks, send.blocking, send.timing, hold};
    // The state changes only by a pause, a resume or the end: when it moved
    // during the call, the call may have stopped for a pause that was over
    // again by the time it returned.
    const async::WatchReceiver<std::uint64_t> state_changes = context->state.changes();
    const std::uint64_t state_before = state_changes.borrow();
    sent = co_await parallel_transfer::send_file_via_pool(std::move(env), send.file, context->cancel, progress);
    if (sent || context->cancel.is_cancelled()) break;
    if (state_changes.borrow() != state_before) just_resumed = true;
    co_await wait_out_redials(*context, *pool);
    if (!context->state.load().is_paused()) {
      // A connection that died unnoticed while its slot was idle fails the
      // slot's ping before any chunk: one held across a pause (the first
      // call after the resume), or one the peer closed when it stopped an
      // earlier transfer mid-frame. The redials replaced it.
      const ErrorKind kind = sent.error().kind();
      const bool stale_slot =
          !stale_slot_retried && (kind == ErrorKind::PoolPingProtocol || kind == ErrorKind::PoolPingTimeout);
      const bool again = std::exchange(just_resumed, false) || stale_slot;
      if (!again && send.link_lost && lost_the_link(sent.error()) &&
          context->state.load().kind == State::Kind::Active) {
        send_logger()->info(
            "send lost its link task_id={} ({}); pausing the session's transfers for an unstable network",
            log::escape(task_id), sent.error().display());
        co_await send.link_lost(context->session_id);
      }
      if (!context->state.load().is_paused()) {
        if (!again || context->state.load().kind != State::Kind::Active) break;
        stale_slot_retried = stale_slot_retried || stale_slot;
        send_logger()->info("send failed on a dead idle slot task_id={} ({}); trying once more on the redialled slots",
                            log::escape(task_id), sent.error().display());
        continue;
      }
    }
    send_logger()->info("send stopped while paused task_id={} state={} ({}); waiting for the resume",
                        log::escape(task_id), context->state.load().debug_text(), sent.error().display());
    if (!co_await wait_out_pause(*context)) {
      send_logger()->info("send ended while paused task_id={} state={}", log::escape(task_id),
                          context->state.load().debug_text());
      co_return;
    }
    // The resume is seen at once; slots still being redialled are waited
    // for first, so the next call finds them back.
    co_await wait_out_redials(*context, *pool);
    send_logger()->info("send resumed task_id={}; sending what the receiver still lacks", log::escape(task_id));
    just_resumed = true;
  }
  if (sent) co_return;
  const VarrowickError& error = sent.error();
  send_logger()->error("Parallel send error: {}", error.display());

  if (context->cancel.is_cancelled()) co_return;
  if (const State state = context->state.load(); state.is_paused()) {
    send_logger()->info(
        "ctx_is_paused_or_skip: task_id={} paused ({}), leaving its status (caller=send_loop_error_path)",
        log::escape(task_id), state.debug_text());
    co_return;
  }

  MessageStatus status = MessageStatus::Failed;
  api::ErrorReason reason;
  bool tell_peer = true;
  if (error.kind() == ErrorKind::TaskNotFound) {
    // The receiver refused the file at its slot: it holds no receive of it
    // (any more), or could not set one up, in which case its "file_error"
    // names the cause and takes this row too. It has nothing to cancel.
    send_logger()->info("send-loop error: the receiver refused the file task_id={} error={}", log::escape(task_id),
                        error.display());
    reason = {"FILE_WRITE_FAILED", error.display()};
    tell_peer = false;
  } else if (error.is_stream_dead()) {
    send_logger()->info(
        "send-loop error: stream-dead I/O — writing interrupted, no file_cancel envelope (slot reconnect in flight) "
        "task_id={} error={}",
        log::escape(task_id), error.display());
    status = MessageStatus::Interrupted;
    reason = {"DEVICE_UNREACHABLE", "DEVICE_UNREACHABLE"};
  } else if (error.kind() == ErrorKind::RecvWatchdogInterrupted) {
    send_logger()->info(
        "send-loop error: receiver watchdog interrupted — writing interrupted, no file_cancel envelope (peer already "
        "gave up) task_id={} error={}",
        log::escape(task_id), error.display());
    status = MessageStatus::Interrupted;
    reason = {"RECV_WATCHDOG_INTERRUPTED", "RECV_WATCHDOG_INTERRUPTED"};
  } else {
    status = MessageStatus::Failed;
    reason = api::extract_error_reason(error);
  }
  // A row that has ended meanwhile is left to what ended it, as a fired
  // token is above: the peer's "file_error" writes its cause there before
  // the token fires, and the watchdog may have settled the row since.
  auto write_status = [&] {
    return TransferRegistry::update_status_with_error_and_emit_if(
        *send.db, *send.events,
        {.message_id = context->message_id, .session_id = context->session_id, .status = status},
        {.code = reason.code, .reason = reason.message}, [](std::string_view now) { return !is_final(now); });
  };
  if (!co_await async::run_blocking(send.blocking, write_status)) {
    send_logger()->info("send-loop error: the row of task_id={} has ended meanwhile; leaving it", log::escape(task_id));
    co_return;
  }
  AppEvent response{AppEvent::FileResponse{.task_id = task_id,
                                           .session_id = context->session_id,
                                           .accepted = std::nullopt,
                                           .cancelled = false,
                                           .failed = true,
                                           .code = reason.code}};
  send.events->send(std::move(response));
  if (status != MessageStatus::Failed || !tell_peer) co_return;

  if (reason.code == "SOURCE_FILE_CHANGED") {
    json::Value extra = json::Value::object();
    extra["reason"] = "source_file_changed";
    extra["code"] = "SOURCE_FILE_CHANGED";
    (void)co_await send.manager->send_system_message(context->session_id, wire_text(ControlAction::FileError), task_id,
                                                     std::move(extra));
  } else {
    (void)co_await send.manager->send_system_message(context->session_id, wire_text(ControlAction::FileCancel),
                                                     task_id);
  }
}

}  // namespace varrowick
