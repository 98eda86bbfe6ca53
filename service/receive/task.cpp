// Receive task set-up and registration: the first BeginFile of a task
// finds its accepted offer (service/receive/offer_lookup.cpp), has its files
// set up (the plan of service/receive/setup_plan.hpp, carried out by
// service/receive/setup.cpp) and registers the receive-file context in the
// live map; later BeginFiles get views of it.

#include "service/receive/task.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "core/async/blocking.hpp"
#include "core/async/mutex.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/message_status.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "service/receive/receiver.hpp"
#include "service/receive/setup.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

auto task_logger() { return log::get("varrowick_service::api"); }

}  // namespace

Receiver::TableSizes Receiver::table_sizes() {
  TableSizes sizes;
  {
    std::lock_guard lock(recv_mutex_);
    sizes.slot_deaths = slot_deaths_.size();
  }
  const FolderReceiveTables::Sizes folders = folder_tables_.sizes();
  sizes.folder_indexes = folders.folder_indexes;
  sizes.setup_gates = folders.setup_gates;
  sizes.resumed_roots = folders.resumed_roots;
  return sizes;
}

namespace api {

std::optional<RecvTaskState> recv_task_state_from_transfer(const Transfer& ctx,
                                                           std::shared_ptr<SlotDeaths> slot_deaths) {
  if (ctx.state.load().is_terminal()) return std::nullopt;
  const TransferKind::RecvFile* file = ctx.kind.recv_file();
  if (file == nullptr) return std::nullopt;
  return RecvTaskState{ctx.task_id,
                       file->offered_name,
                       file->saved_name,
                       ctx.message_id,
                       ctx.session_id,
                       file->parent_task_id,
                       file->manifest,
                       file->partial_path,
                       file->final_path,
                       file->manifest_path,
                       ctx.cancel,
                       file->progress_tx,
                       file->inflight_bytes,
                       file->last_byte_advance_at_ms,
                       file->watchdog_interrupted,
                       slot_deaths ? std::move(slot_deaths) : std::make_shared<SlotDeaths>(),
                       file->commits};
}

}  // namespace api

std::shared_ptr<SlotDeaths> Receiver::slot_deaths_for(const std::shared_ptr<Transfer>& ctx) {
  std::lock_guard lock(recv_mutex_);
  // Entries of ended receives go in sweeps, each once the table holds twice
  // what the last one left (64 at least): it follows the receives running
  // now, never every file ever received (an entry's weak context keeps the
  // context's memory).
  if (slot_deaths_.size() >= slot_deaths_sweep_at_) {
    std::erase_if(slot_deaths_, [](const auto& entry) { return entry.second.ctx.expired(); });
    slot_deaths_sweep_at_ = std::max(SLOT_DEATHS_SWEEP_MIN, 2 * slot_deaths_.size());
  }
  SlotDeathEntry& entry = slot_deaths_[ctx->task_id];
  if (!entry.deaths || entry.ctx.lock() != ctx) {
    entry.ctx = ctx;
    entry.deaths = std::make_shared<SlotDeaths>();
  }
  return entry.deaths;
}

void Receiver::set_recv_watch_start(RecvWatchStart start) {
  std::lock_guard lock(recv_mutex_);
  recv_watch_start_ = std::move(start);
}

boost::asio::awaitable<Result<std::shared_ptr<RecvTaskState>>> Receiver::get_or_init_recv_task_with_workers(
    RecvTaskRequest request) {
  const std::string task_id = request.task_id;
  // Set when the map holds an ended context of the task (a receive that just
  // finished or failed): its files may be on disk.
  bool ended_context = false;
  // A live task: only for a slot of the device whose conversation it is.
  auto live_view = [&]() -> boost::asio::awaitable<std::optional<Result<std::shared_ptr<RecvTaskState>>>> {
    std::shared_ptr<Transfer> ctx = co_await registry_->find_transfer(task_id);
    if (!ctx) co_return std::nullopt;
    std::optional<RecvTaskState> view = api::recv_task_state_from_transfer(*ctx, slot_deaths_for(ctx));
    if (!view) {
      ended_context = true;
      co_return std::nullopt;
    }
    if (!co_await conversation_is_with(ctx->session_id, request.peer_device_id)) {
      co_return Result<std::shared_ptr<RecvTaskState>>(fail(error::TaskNotFound{task_id}));
    }
    co_return std::make_shared<RecvTaskState>(std::move(*view));
  };
  if (auto found = co_await live_view()) co_return std::move(*found);

  // One first set-up at a time per task, so two slots of a new task never
  // create its manifest twice; set-ups of different tasks do not wait for
  // each other.
  struct GateRelease {
    Receiver& receiver;
    const std::string& task_id;
    std::shared_ptr<async::AsyncMutex> gate;
    std::optional<async::AsyncMutex::Guard> guard;
    ~GateRelease() {
      guard.reset();
      gate.reset();
      receiver.folder_tables_.forget_setup_gate(task_id);
    }
  } gate{*this, task_id, folder_tables_.setup_gate_for(task_id), std::nullopt};
  gate.guard.emplace(co_await gate.gate->lock());
  if (auto found = co_await live_view()) co_return std::move(*found);

  auto offer = co_await find_accepted_offer(task_id, request.peer_device_id, ended_context);
  if (!offer) co_return tl::unexpected(std::move(offer.error()));

  std::optional<fs::path> save_as;
  if (!offer->parent_task_id) {
    auto lock = co_await save_as_targets_->lock.lock();
    if (auto it = save_as_targets_->by_task.find(task_id); it != save_as_targets_->by_task.end()) {
      save_as = std::move(it->second);
      save_as_targets_->by_task.erase(it);
    }
  }
  // A single file's set-up looks at the other manifests of its directory.
  std::set<fs::path> live_manifests;
  if (!offer->parent_task_id) {
    for (const std::shared_ptr<Transfer>& live : co_await registry_->live_contexts()) {
      if (const TransferKind::RecvFile* file = live->kind.recv_file()) live_manifests.insert(file->manifest_path);
    }
  }
  auto built = co_await async::run_blocking(parts_.executors.blocking, [&] {
    auto made = set_up_recv_task(parts_, task_id, *offer, save_as, request, live_manifests);
    // Files made here exclusively are no other receive's: the asking slot's
    // share is prepared in the same trip (a failure is left to the slot,
    // which prepares it again and reports it).
    const TransferKind::RecvFile* file = made ? made->ctx->kind.recv_file() : nullptr;
    if (file != nullptr && made->made_new && request.workers && request.worker_id < *request.workers) {
      if (auto share = parallel_transfer::prepare_recv_share(*file->commits, *request.workers, request.worker_id)) {
        made->share = std::move(*share);
      }
    }
    return made;
  });
  if (!built) {
    const VarrowickError& error = built.error();
    // A task that is gone or done is only refused; anything else failed on
    // this device and ends the receive on its cause (the files stay).
    const bool refused_only = error.kind() == ErrorKind::TaskNotFound || error.kind() == ErrorKind::Cancelled;
    if (request.end_on_fault && !refused_only) {
      std::string code = api::local_fault_code(error).value_or("FILE_WRITE_FAILED");
      task_logger()->warn("Receive of task {} cannot be set up ({}): {}", log::escape(task_id), code, error.display());
      if (offer->parent_task_id && !api::is_fatal_local_io_code(code)) {
        // Something in the way of this child alone (a link, a file that is
        // not this receive's): the child fails, its siblings go on, and the
        // folder ends once they settle.
        co_await notify_recv_folder_child_settled(*offer->parent_task_id, task_id, 0, false);
      } else {
        LocalFault fault{task_id, offer->message_id, offer->session_id, offer->parent_task_id, std::move(code)};
        co_await fail_receive_on_local_fault(std::move(fault), false);
      }
    }
    co_return tl::unexpected(std::move(built.error()));
  }
  if (!offer->parent_task_id) {
    AppEvent event{AppEvent::TransferProgress{built->initial}};
    parts_.broadcast(std::move(event));
  }
  // A live receive of the task registered meanwhile (not by a set-up:
  // those are gated) is joined instead.
  std::function<bool(const Transfer&)> registered_meanwhile = [](const Transfer& held) {
    return held.kind.recv_file() != nullptr && !held.state.load().is_terminal();
  };
  // The peer may have cancelled since the offer was read above: its cancel,
  // finding no context, stores its status under the map's read side, so it
  // is either seen here, under the write side, or finds this context.
  std::function<boost::asio::awaitable<bool>()> still_offered;
  if (!offer->parent_task_id) {
    still_offered = [this, message_id = offer->message_id]() -> boost::asio::awaitable<bool> {
      co_return !co_await async::run_blocking(parts_.executors.blocking, [&] {
        auto rows = parts_.db->get_messages_by_ids({message_id});
        return rows && !rows->empty() && refuses_chunks(rows->front().status);
      });
    };
  }
  std::shared_ptr<Transfer> ctx =
      co_await registry_->insert_transfer_unless(built->ctx, std::move(registered_meanwhile), std::move(still_offered));
  const bool withdrawn = ctx == nullptr;
  if (withdrawn) {
    task_logger()->info("Refusing slot for task {}: the offer ended while its receive was being set up",
                        log::escape(task_id));
    const TransferKind::RecvFile* file = built->ctx->kind.recv_file();
    co_await async::run_blocking(parts_.executors.blocking, [file] { file->remove_partial_data(); });
    co_return fail(error::TaskNotFound{task_id});
  }
  std::optional<RecvTaskState> view = api::recv_task_state_from_transfer(*ctx, slot_deaths_for(ctx));
  if (!view) co_return fail(error::TaskNotFound{task_id});
  auto shared = std::make_shared<RecvTaskState>(std::move(*view));
  if (ctx == built->ctx) {
    // A file whose row ended (its receive was interrupted, or failed) is
    // moving again: its row says so from the first BeginFile on, not only
    // once the file is done. Other slots may already be filling the file,
    // and may finish it (or a cancel end it) before this write: the live
    // writer takes the state under the payload lock and leaves an ended
    // receive's row to its ending.
    if (!offer->parent_task_id) {
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        auto rows = parts_.db->get_messages_by_ids({offer->message_id});
        if (!rows || rows->empty() || !is_final(rows->front().status)) return;
        TransferRegistry::write_live_status(*parts_.db, parts_.events, *ctx);
      });
    }
    shared->share = std::move(built->share);
    RecvWatchStart start;
    {
      std::lock_guard lock(recv_mutex_);
      start = recv_watch_start_;
    }
    if (start) start(shared_from_this(), shared, std::move(built->progress_rx));
  }
  co_return shared;
}

}  // namespace varrowick
