// Receive worker slots: installing an incoming slot stream in the session's
// pool, and the per-slot loop that serves the files the sender opens on it.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "core/async/blocking.hpp"
#include "core/envelope.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/parallel_transfer/recv_idle.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "core/session/control_action.hpp"
#include "core/time.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using worker_pool::SlotHandle;
using worker_pool::SlotState;

auto slots_logger() { return log::get("varrowick_service::api"); }

// Idle or Busy -> Dead with the stream dropped; `always` for the session
// shutdown notice, which ends the slot whatever its state.
boost::asio::awaitable<void> mark_slot_dead(const SlotHandle& slot, bool always = false) {
  auto lock = co_await slot->mutex.lock();
  if (always || slot->slot.state == SlotState::Idle || slot->slot.state == SlotState::Busy) {
    slot->slot.state = SlotState::Dead;
    slot->slot.stream.reset();
  }
}

}  // namespace

boost::asio::awaitable<void> Receiver::install_recv_pool_slot(std::string session_id, std::string peer_device_id,
                                                              std::uint8_t slot_index, TlsStream stream) {
  std::uint64_t generation = 0;
  if (const auto session = co_await parts_.sessions->get_session(session_id)) {
    generation = (co_await parts_.sessions->lookup_pool_generation(session->peer().id)).value_or(0);
  }
  const worker_pool::SharedRegistry registry = parts_.sessions->pools();
  worker_pool::SharedPool pool = co_await worker_pool::find_pool(registry, session_id);
  if (!pool) {
    const worker_pool::PoolConfig config =
        co_await async::run_blocking(parts_.executors.blocking, [this] { return parts_.tuning.pool_config(); });
    auto candidate =
        std::make_shared<worker_pool::WorkerPool>(session_id, worker_pool::DIRECTION_INCOMING, config, generation);
    pool = co_await worker_pool::register_pool(registry, candidate);
    if (pool == candidate) {
      slots_logger()->info("Created receiver-side WorkerPool for session {} generation={} with base={} cap={}",
                           log::escape(session_id), generation, config.pool_base_workers, config.pool_max());
    }
  }
  worker_pool::PoolSlot fresh;
  fresh.connected_at_ms = transfer_ctx::now_unix_ms();
  fresh.stream.emplace(std::move(stream));
  fresh.generation = pool->generation();
  fresh.state = SlotState::Idle;
  fresh.slot_index = slot_index;
  SlotHandle slot = co_await pool->add_slot(std::move(fresh));
  std::optional<TlsStream> taken;
  {
    auto lock = co_await slot->mutex.lock();
    taken = std::move(slot->slot.stream);
    slot->slot.stream.reset();
  }
  if (!taken) {
    slots_logger()->warn("install_recv_pool_slot: slot writer absent (session={} slot={})", log::escape(session_id),
                         slot_index);
    co_return;
  }
  spawn_recv_slot_loop(std::move(pool), std::move(slot), std::move(session_id), std::move(peer_device_id), slot_index,
                       std::move(*taken), false);
}

void Receiver::spawn_recv_slot_loop(worker_pool::SharedPool pool, SlotHandle slot, std::string session_id,
                                    std::string peer_device_id, std::uint8_t slot_index, TlsStream stream,
                                    bool reattached) {
  auto self = shared_from_this();
  auto task = [self, pool, slot, session_id, peer_device_id, slot_index, reattached,
               owned = std::make_shared<TlsStream>(std::move(stream))]() -> boost::asio::awaitable<void> {
    Result<void> ended =
        co_await self->pool_recv_slot_loop(pool, slot, session_id, peer_device_id, slot_index, std::move(*owned));
    if (!ended) {
      slots_logger()->warn("{}pool_recv_slot_loop ended with error on session={} slot={}: {}",
                           reattached ? "reattach " : "", log::escape(session_id), slot_index, ended.error().display());
    }
  };
  recv_tasks_.spawn(std::move(task));
}

boost::asio::awaitable<void> Receiver::close_receiving() {
  co_await recv_tasks_.close();
  co_await recv_watch_tasks_.close();
}

boost::asio::awaitable<Result<void>> Receiver::pool_recv_slot_loop(worker_pool::SharedPool pool, SlotHandle slot,
                                                                   std::string session_id, std::string peer_device_id,
                                                                   std::uint8_t slot_index, TlsStream stream) {
  namespace idle = parallel_transfer::recv_idle;
  slots_logger()->info("pool_recv_slot_loop starting: session={} slot={}", log::escape(session_id), slot_index);
  std::vector<std::uint8_t> frame;
  // An input the loop made itself (a look-up's or a drain's outcome); read
  // the next frame when there is none.
  std::optional<idle::Input> next;
  // The watchdog flag of the file this slot served last. The chunks its
  // sender still had on their way come after the file has ended here (and
  // after its context has left the live map), and are refused with the
  // watchdog's reason once it gave the file up: the sender then ends its
  // send as interrupted instead of taking them for bad data.
  std::shared_ptr<std::atomic<bool>> last_file_given_up;
  for (;;) {
    if (!next) {
      if (pool->cancel_token().is_cancelled()) {
        slots_logger()->info("pool_recv_slot_loop: pool cancelled, exiting slot={}", slot_index);
        co_return Result<void>{};
      }
      // Between files only short frames come: BeginFile, POOL_PING, the
      // session's shutdown notice and what is left of a cancelled file.
      auto read = co_await async::with_cancel(pool->cancel_token(),
                                              stream.read_frame(parallel_transfer::RECV_CONTROL_FRAME_CAP));
      if (pool->cancel_token().is_cancelled()) {
        slots_logger()->info("pool_recv_slot_loop: pool.cancel fired during read_frame on slot={}, exiting",
                             slot_index);
        co_await mark_slot_dead(slot);
        co_return Result<void>{};
      }
      if (!read) {
        co_await mark_slot_dead(slot);
        co_return Result<void>{};
      }
      frame = std::move(*read);
      next = idle::FrameRead{frame};
    }
    idle::Decision decision = idle::interpret(*next, RECV_MAX_CHUNK_SIZE);
    next.reset();

    static_assert(std::variant_size_v<idle::Decision> == 7, "every decision is performed below");
    if (auto* serve = std::get_if<idle::ServeFile>(&decision)) {
      const BeginFile& begin = serve->begin;
      slots_logger()->debug("pool_recv_slot_loop got BeginFile: session={} slot={} task={} seq={} worker={}/{}",
                            log::escape(session_id), slot_index, log::escape(begin.task_id), begin.file_seq,
                            begin.worker_id, begin.num_workers);
      {
        auto lock = co_await slot->mutex.lock();
        slot->slot.state = SlotState::Busy;
        slot->slot.inflight = worker_pool::InflightFile{begin.task_id, async::CancellationToken(), begin.file_seq,
                                                        begin.worker_id, begin.num_workers};
      }
      RecvTaskRequest request{
          begin.task_id, std::uint32_t{begin.num_workers}, begin.chunk_size, peer_device_id, begin.worker_id, true};
      last_file_given_up.reset();
      auto task = co_await get_or_init_recv_task_with_workers(std::move(request));
      if (!task) {
        pool->slot_warnings().warn(
            "F4 fast-rejection: task lookup failed; about to write EndFile(ok=false) "
            "diag_tag=RECV_TASK_LOOKUP_FAILED_F4_REJECT task_id={} file_seq={} worker_id={} num_workers={} slot={} "
            "err={}",
            log::escape(begin.task_id), begin.file_seq, begin.worker_id, begin.num_workers, slot_index,
            task.error().display());
        next = idle::TaskMissing{std::move(serve->begin), std::move(task).error()};
        continue;
      }
      const std::shared_ptr<RecvTaskState> state = *task;
      co_await resume_recv_task_paused_for_lost_link(state);
      last_file_given_up = state->watchdog_interrupted;
      parallel_transfer::SlotRecvFile file{begin.task_id,
                                           begin.worker_id,
                                           begin.num_workers,
                                           state->commits,
                                           state->cancel,
                                           state->progress_tx,
                                           state->inflight_bytes,
                                           state->last_byte_advance_ms,
                                           parts_.executors.blocking,
                                           recv_file_op_observer(),
                                           std::exchange(state->share, std::nullopt),
                                           &pool->slot_warnings()};
      auto received = co_await parallel_transfer::recv_one_file_through_slot(stream, std::move(file));
      // Marked dead meanwhile: the session this slot belonged to ended and
      // its pool was given up.
      bool given_up = false;
      {
        auto lock = co_await slot->mutex.lock();
        given_up = slot->slot.state == SlotState::Dead;
        slot->slot.state = SlotState::Idle;
        slot->slot.inflight.reset();
      }
      if (received) {
        // The file is finished beside the loop, which reads the next frame at
        // once: the sender's next file on this slot (a folder's next child)
        // does not wait for this one's sync and rename. Only when the group
        // takes no more tasks (shutdown) is it finished here.
        auto self = shared_from_this();
        auto finish = [self, state]() -> boost::asio::awaitable<void> {
          co_await self->finalize_recv_file_if_complete(state);
        };
        if (!recv_tasks_.spawn(std::move(finish))) co_await finalize_recv_file_if_complete(state);
        continue;
      }
      co_await settle_failed_slot_file(state, received.error(), !given_up);
      co_await mark_slot_dead(slot);
      co_return tl::unexpected(std::move(received).error());
    }
    if (const auto* reply = std::get_if<idle::Reply>(&decision)) {
      auto written = co_await stream.write_frame(reply->frame);
      if (!written) {
        slots_logger()->warn("pool_recv_slot_loop: {} write failed on slot={}: {}",
                             reply->what == idle::Reply::What::PoolPong ? "POOL_PONG" : "cancel-residue NACK",
                             slot_index, written.error().display());
        co_await mark_slot_dead(slot);
        co_return Result<void>{};
      }
      continue;
    }
    if (const auto* read_on = std::get_if<idle::ReadOn>(&decision)) {
      // The peer decides how often: its session's slots share a rate.
      if (read_on->malformed) {
        pool->slot_warnings().warn("pool_recv_slot_loop: POOL_PING decode failed on slot={}: {}", slot_index,
                                   read_on->malformed->display());
      } else {
        pool->slot_warnings().log(spdlog::level::info, "pool_recv_slot_loop: drained cancel-residue EndFile on slot={}",
                                  slot_index);
      }
      continue;
    }
    if (const auto* drain = std::get_if<idle::DrainChunk>(&decision)) {
      // A chunk of a file that already ended here: drain it and refuse it.
      pool->slot_warnings().log(spdlog::level::info, "pool_recv_slot_loop: draining cancel-residue chunk on slot={}",
                                slot_index);
      auto data = co_await stream.read_frame(drain->data_cap);
      if (!data) {
        slots_logger()->debug("pool_recv_slot_loop: stream errored draining cancel-residue chunk on slot={}: {}",
                              slot_index, data.error().display());
        co_await mark_slot_dead(slot);
        co_return Result<void>{};
      }
      next = idle::ResidueDropped{drain->meta, last_file_given_up && last_file_given_up->load()};
      continue;
    }
    if (std::holds_alternative<idle::Close>(decision)) {
      slots_logger()->info("pool_recv_slot_loop: SessionShutdown received on slot={}, exiting", slot_index);
      co_await mark_slot_dead(slot, true);
      co_return Result<void>{};
    }
    if (auto* refused = std::get_if<idle::RefuseFile>(&decision)) {
      if (!refused->end_file.empty()) {
        auto written = co_await stream.write_frame(refused->end_file);
        if (!written) {
          slots_logger()->warn("EndFile(ok=false) write failed; sender will likely time out instead slot={}",
                               slot_index);
        }
      }
      co_await mark_slot_dead(slot);
      co_return tl::unexpected(std::move(refused->error));
    }
    auto& refusal = std::get<idle::Refuse>(decision);
    slots_logger()->warn("pool_recv_slot_loop: refused a frame on slot={}: {}", slot_index, refusal.error.display());
    co_await mark_slot_dead(slot);
    co_return tl::unexpected(std::move(refusal.error));
  }
}

boost::asio::awaitable<void> Receiver::settle_failed_slot_file(std::shared_ptr<RecvTaskState> state,
                                                               VarrowickError error, bool counts) {
  slots_logger()->warn("pool_recv_slot_loop: recv_one_file failed on task {}: {}", log::escape(state->task_id),
                       error.display());
  auto complete =
      co_await async::run_blocking(parts_.executors.blocking, [&] { return state->manifest->is_complete(); });
  if (complete && *complete) {
    slots_logger()->info("pool_recv_slot_loop: recv errored but manifest is complete — finalizing task_id={}",
                         log::escape(state->task_id));
    co_await finalize_recv_file_if_complete(state);
    co_return;
  }
  // A fault of this device's disk ends the receive on its cause at once:
  // the sender's redials would meet it again and again, and a slot-death
  // quorum would name the link instead.
  if (const std::optional<std::string> code = api::local_fault_code(error)) {
    co_await abort_recv_task_fatal_local(state, *code);
  } else if (counts) {
    co_await record_slot_death_check_quorum(state, api::died_silent(error));
  }
}

void Receiver::set_recv_file_op_observer(parallel_transfer::RecvFileOpObserver observer) {
  std::lock_guard lock(recv_mutex_);
  recv_file_op_observer_ = std::move(observer);
}

parallel_transfer::RecvFileOpObserver Receiver::recv_file_op_observer() {
  std::lock_guard lock(recv_mutex_);
  return recv_file_op_observer_;
}

namespace api {
std::optional<std::string> local_fault_code(const VarrowickError& error) {
  if (error.kind() == ErrorKind::InsufficientDiskSpace) return "INSUFFICIENT_DISK_SPACE";
  std::string code(error_io_code(error));
  if (is_fatal_local_io_code(code)) return code;
  // Every FileWriteFailed of a receive is its disk's (the partial file, its
  // manifest, a link on the way); an Io error of another errno is the
  // stream's.
  if (error.kind() == ErrorKind::FileWriteFailed) return code;
  return std::nullopt;
}

std::size_t count_slot_death(std::vector<std::chrono::steady_clock::time_point>& at,
                             std::chrono::steady_clock::time_point now) {
  const auto horizon = now - Receiver::SLOT_DEATH_WINDOW;
  std::erase_if(at, [&](auto instant) { return instant < horizon; });
  at.push_back(now);
  return at.size();
}

bool died_silent(const VarrowickError& error) {
  const error::Io* io = error.as<error::Io>();
  if (io == nullptr || !io->code) return false;
  // By the OS error the socket reported, whatever category carried it.
  const std::error_condition condition = io->code.default_error_condition();
  const bool generic = condition.category() == std::generic_category();
  const int value = generic ? condition.value() : io->code.value();
  if (!generic && io->code.category() != std::system_category()) return false;
  switch (value) {
    case ETIMEDOUT:     // keep-alive probes or retransmissions went unanswered
    case ECONNABORTED:  // this device's stack gave the connection up (its network went away)
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

SlotDeathCount count_slot_death(SlotDeaths& deaths, std::chrono::steady_clock::time_point now, bool silent) {
  SlotDeathCount count;
  count.deaths = count_slot_death(deaths.at, now);
  if (silent) {
    const auto horizon = now - Receiver::SLOT_DEATH_WINDOW;
    std::erase_if(deaths.spoken, [&](auto instant) { return instant < horizon; });
  } else {
    (void)count_slot_death(deaths.spoken, now);
  }
  count.all_silent = deaths.spoken.empty();
  return count;
}
}  // namespace api

boost::asio::awaitable<void> Receiver::record_slot_death_check_quorum(std::shared_ptr<RecvTaskState> task,
                                                                      bool silent) {
  const auto now = std::chrono::steady_clock::now();
  api::SlotDeathCount count;
  {
    auto lock = co_await task->slot_deaths->mutex.lock();
    count = api::count_slot_death(*task->slot_deaths, now, silent);
    if (count.deaths < SLOT_DEATH_THRESHOLD) {
      slots_logger()->info(
          "slot died in isolation; sibling slots untouched diag_tag=SLOT_DEATH_QUORUM_PENDING task_id={} "
          "deaths_in_window={} threshold={}",
          log::escape(task->task_id), count.deaths, SLOT_DEATH_THRESHOLD);
    } else {
      slots_logger()->warn(
          "slot-death quorum hit; escalating to {} diag_tag=SLOT_DEATH_QUORUM_HIT "
          "task_id={} deaths_in_window={} window_ms=5000 threshold={}",
          count.all_silent ? "a network-unstable pause" : "mark_recv_task_interrupted", log::escape(task->task_id),
          count.deaths, SLOT_DEATH_THRESHOLD);
    }
  }
  if (count.deaths < SLOT_DEATH_THRESHOLD) co_return;
  // A link that stops carrying takes every slot with it, each in silence
  // (a time-out, or the stack giving the connection up), while the
  // session's own connection may not have noticed yet: its heartbeat
  // allows a longer silence than the slots' keep-alive. The sender meets
  // the same link and pauses for the network, so the file waits with it
  // instead of reading "interrupted" while it is resumed. One slot of the
  // window that the peer ended, reset or garbled shows a link that carries:
  // the slots themselves keep failing, and the receive is interrupted.
  // A folder's child is left to the quorum's interruption: its folder
  // settles it.
  if (count.all_silent && !task->parent_task_id) {
    co_await pause_recv_task_for_lost_link(task);
    co_return;
  }
  co_await mark_recv_task_interrupted_with_code(task, "SESSION_DROPPED");
}

boost::asio::awaitable<void> Receiver::pause_recv_task_for_lost_link(std::shared_ptr<RecvTaskState> task) {
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task->task_id);
  if (!ctx || !is_recv_context_of(*ctx, *task)) co_return;
  // Paused already (the sender's PAUSE came first) or over: left as it is.
  if (!ctx->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable)) co_return;
  slots_logger()->info(
      "Receive slots lost with the link; entered paused_network_unstable "
      "diag_tag=PAUSED_NETWORK_UNSTABLE_SLOTS_LOST task_id={} session_id={}",
      log::escape(task->task_id), log::escape(task->session_id));
  const auto now = static_cast<std::int64_t>(transfer_ctx::now_unix_ms());
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    TransferRegistry::write_network_unstable_pause(*parts_.db, parts_.events, *ctx, now);
  });
  // Marked once the pause row is in: a resume then finds it there to take.
  auto lock = co_await task->slot_deaths->mutex.lock();
  task->slot_deaths->paused_for_link = true;
}

boost::asio::awaitable<void> Receiver::resume_recv_task_paused_for_lost_link(std::shared_ptr<RecvTaskState> task) {
  {
    auto lock = co_await task->slot_deaths->mutex.lock();
    if (!std::exchange(task->slot_deaths->paused_for_link, false)) co_return;
  }
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task->task_id);
  if (!ctx || !is_recv_context_of(*ctx, *task)) co_return;
  // Only out of that pause: one that a side asked for meanwhile stays.
  const State now = ctx->state.load();
  if (now.kind != State::Kind::PausedNetworkUnstable || !ctx->state.compare_exchange(now, State::active())) co_return;
  slots_logger()->info(
      "Sender writes again; receive resumed from paused_network_unstable "
      "diag_tag=PAUSED_NETWORK_UNSTABLE_SLOTS_BACK task_id={} session_id={}",
      log::escape(task->task_id), log::escape(task->session_id));
  co_await async::run_blocking(parts_.executors.blocking,
                               [&] { TransferRegistry::write_resumed(*parts_.db, parts_.events, *ctx); });
}

boost::asio::awaitable<void> Receiver::mark_recv_task_interrupted_with_code(std::shared_ptr<RecvTaskState> task,
                                                                            std::string code) {
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task->task_id);
  if (!ctx || !is_recv_context_of(*ctx, *task)) co_return;
  // A paused task keeps its state, row, partial file and manifest.
  if (co_await registry_->ctx_is_paused_or_skip(task->task_id, "mark_recv_task_interrupted_with_code")) co_return;
  const std::string caller = "mark_recv_task_interrupted_with_code " + code;
  if (!end_transfer(*ctx, TerminalReason::SessionDropped, caller)) co_return;
  // The partial file and the manifest stay: a retry resumes from them. A
  // row that ended for good meanwhile (the peer's cancel, which also takes
  // that data) keeps its status.
  // The file-response goes out with the row's message-updated, under its
  // payload lock: a peer's cancel that takes the row next is announced after
  // both, so the window shows the cancel last.
  if (!task->parent_task_id) {
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      AppEvent interrupted{AppEvent::FileResponse{.task_id = task->task_id,
                                                  .session_id = task->session_id,
                                                  .accepted = std::nullopt,
                                                  .cancelled = false,
                                                  .failed = true,
                                                  .code = std::string("INTERRUPTED")}};
      (void)TransferRegistry::update_status_with_error_and_emit_if(
          *parts_.db, parts_.events,
          {.message_id = task->message_id, .session_id = task->session_id, .status = MessageStatus::Interrupted},
          {.code = code}, [](std::string_view now) { return !is_final(now); }, std::move(interrupted));
    });
  } else {
    // A child has no row of its own: its folder's roll-up records it.
    co_await notify_recv_folder_child_settled(*task->parent_task_id, task->task_id, 0, false);
  }
  (void)co_await registry_->remove_transfer_if(ctx);
  registry_->notify_drain();
}

boost::asio::awaitable<void> Receiver::abort_recv_task_fatal_local(std::shared_ptr<RecvTaskState> task,
                                                                   std::string code) {
  // The local fault (a full volume, no descriptor left, a read-only or
  // refused file system, a disk that fails its writes) is no fault of the
  // data received so far, and a failed write proves nothing about what was
  // synced before it: the partial files and manifests stay, and a retry
  // once the cause is gone resumes them.
  const std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task->task_id);
  bool ended_here = false;
  if (ctx && is_recv_context_of(*ctx, *task)) {
    // Its token fires even when another path ended it first: the task's
    // other slots must stop meeting the fault.
    ended_here =
        end_transfer(*ctx, TerminalReason::Failed, "abort_recv_task_fatal_local self-failure", {.fire_anyway = true});
    (void)co_await registry_->remove_transfer_if(ctx);
  }
  if (!ended_here) {
    // The task's other slots meet the same fault: the first of them
    // records the end and tells the peer, once.
    registry_->notify_drain();
    co_return;
  }
  // Named before the call: g++ 12 mishandles an aggregate temporary inside
  // a co_await expression.
  LocalFault fault{task->task_id, task->message_id, task->session_id, task->parent_task_id, std::move(code)};
  co_await fail_receive_on_local_fault(std::move(fault), true);
}

boost::asio::awaitable<void> Receiver::fail_receive_on_local_fault(LocalFault fault, bool claimed) {
  // The row and the peer to tell: the file's own, or its folder's.
  std::optional<std::pair<std::string, std::string>> row;  // message id, session id
  std::string report_task = fault.task_id;
  const std::string& code = fault.code;
  if (!fault.parent_task_id) {
    row.emplace(fault.message_id, fault.session_id);
  } else if (const std::shared_ptr<Transfer> parent = co_await registry_->find_transfer(*fault.parent_task_id)) {
    if (const TransferKind::RecvFolder* folder = parent->kind.recv_folder()) {
      // The children stop where they are; their files stay for a retry.
      std::vector<std::shared_ptr<Transfer>> children;
      for (const std::string& id : folder->child_task_ids) {
        if (auto child = co_await registry_->find_transfer(id)) children.push_back(std::move(child));
      }
      for (const std::shared_ptr<Transfer>& child : children) {
        (void)end_transfer(*child, TerminalReason::Failed, "abort_recv_task_fatal_local folder-child fault",
                           {.fire_anyway = true});
        (void)co_await registry_->remove_transfer_if(child);
      }
      // Without a context of the file's own, ending the folder is the claim.
      const bool folder_ended_here =
          end_transfer(*parent, TerminalReason::Failed,
                       "abort_recv_task_fatal_local folder-child fatal cascades to parent", {.fire_anyway = true});
      if (claimed || folder_ended_here) {
        row.emplace(parent->message_id, parent->session_id);
        report_task = parent->task_id;
      }
      (void)co_await registry_->remove_transfer_if(parent);
    }
  }
  if (row) {
    const bool written = co_await async::run_blocking(parts_.executors.blocking, [&] {
      const StatusWrite write{.message_id = row->first, .session_id = row->second, .status = MessageStatus::Failed};
      if (claimed) {
        TransferRegistry::update_status_with_error_and_emit(*parts_.db, parts_.events, write, {.code = code});
        return true;
      }
      // Without a context to claim, the row's move to Failed is the claim.
      return TransferRegistry::update_status_with_error_and_emit_if(
          *parts_.db, parts_.events, write, {.code = code}, [](std::string_view now) { return !is_final(now); });
    });
    if (!written) row.reset();
  }
  if (row) {
    slots_logger()->warn("Receive of task {} failed on this device: {}", log::escape(report_task), code);
    json::Value extra = {{"code", code}};
    auto sent = co_await parts_.sessions->send_system_message(row->second, wire_text(ControlAction::FileError),
                                                              report_task, std::move(extra));
    (void)sent;
  }
  registry_->notify_drain();
}

}  // namespace varrowick
