// Cancels of live transfers: by the peer, by the user, and for a session
// that has gone away.
//
// Each cancel first moves the context to Terminal by compare-and-swap and
// only then fires its token, so the tasks that wake on the token find the
// reason already there. When another path ended the context first (a
// finished receive renaming its file, an interruption), the cancel leaves
// everything to that path: it deletes no file and writes no status over it.
// Removals from the live map take out exactly the context the cancel worked
// on, never one registered anew under the same task id.

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/manifest.hpp"
#include "core/session/control_action.hpp"
#include "service/app/app_service.hpp"
#include "service/send/send.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

auto logger() { return log::get("varrowick_service::api"); }

// Stored offers examined when the peer cancels a task that has no context.
constexpr std::uint32_t PEER_CANCEL_SEARCH_ROWS = 8;

// True when the row is a file offer of exactly this task that still waits
// for an answer. The search that found it matches text anywhere in the
// payload, so the task id is compared as the payload's own field.
bool is_unanswered_offer_of(const MessageRecord& row, const std::string& task_id) {
  if (row.msg_type != "file" || (row.status != "received" && row.status != "pending_accept")) return false;
  const auto payload = nlohmann::json::parse(row.payload_json, nullptr, false);
  if (!payload.is_object()) return false;
  const auto task = payload.find("task_id");
  return task != payload.end() && task->is_string() && task->get_ref<const std::string&>() == task_id;
}

// Removes a received file's partial data; failures are ignored (the start-up
// clean-up takes what is left).
void remove_partial_data(const TransferKind::RecvFile& file) {
  std::error_code ec;
  fs::remove(file.partial_path, ec);
  (void)ChunkManifest::remove(file.manifest_path);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

namespace api {
json::Value offer_cancelled_payload() { return {{"reason", "sender_cancelled"}, {"code", "OFFER_CANCELLED"}}; }
}  // namespace api

boost::asio::awaitable<bool> TransferRegistry::remove_transfer_if(std::string task_id, std::shared_ptr<Transfer> ctx) {
  auto lock = co_await transfers_->lock.write();
  const auto it = transfers_->by_task.find(task_id);
  if (it == transfers_->by_task.end() || it->second != ctx) co_return false;
  transfers_->by_task.erase(it);
  co_return true;
}

boost::asio::awaitable<void> TransferRegistry::handle_peer_cancel_with_status(std::string task_id, std::string status) {
  if (co_await ctx_is_paused_or_skip(task_id, "handle_peer_cancel_with_status")) co_return;

  std::shared_ptr<Transfer> ctx;
  {
    // Held across the fallback's search and writes, so no context for the
    // task can be registered while its offer rows change.
    auto read = co_await transfers_->lock.read();
    if (auto it = transfers_->by_task.find(task_id); it != transfers_->by_task.end()) ctx = it->second;
    if (!ctx) {
      co_await async::run_blocking(app_.executors().blocking, [&] {
        auto rows = app_.db()->search_messages(task_id, PEER_CANCEL_SEARCH_ROWS);
        if (!rows) return;
        for (const MessageRecord& row : *rows) {
          if (is_unanswered_offer_of(row, task_id)) update_status_and_emit(*app_.db(), app_.event_sender(), row.id, row.session_id, status);
        }
      });
    }
  }
  // An accept still waiting in the admission queue must not answer an offer
  // the peer has withdrawn.
  (void)co_await remove_queued_task(task_id);
  if (!ctx) {
    notify_drain();
    co_return;
  }

  // A send already past Pending stays in the map: its running send ends on
  // the token and removes it.
  const bool running_send = ctx->kind.send() != nullptr && ctx->state.load().kind != State::Kind::Pending;
  if (!ctx->enter_terminal(TerminalReason::CancelledByPeer)) {
    logger()->info("peer cancel of task {}: context already {}; left to its owner", log::escape(task_id),
                   ctx->state.load().debug_text());
    notify_drain();
    co_return;
  }
  logger()->info("cancel fired (caller=handle_peer_cancel_with_status peer sent cancel envelope) "
                 "diag_tag=CANCEL_FIRED reason=peer_cancel_signal task_id={}",
                 log::escape(task_id));
  ctx->cancel.cancel();

  if (const TransferKind::RecvFile* file = ctx->kind.recv_file()) {
    co_await async::run_blocking(app_.executors().blocking, [file] { remove_partial_data(*file); });
  } else if (const TransferKind::RecvFolder* folder = ctx->kind.recv_folder()) {
    co_await app_.receiver().run_folder_teardown_hook(folder->child_task_ids, TerminalReason::CancelledByPeer);
    co_await async::run_blocking(app_.executors().blocking, [folder] { remove_tree(folder->folder_path); });
  }
  if (!running_send) (void)co_await remove_transfer_if(task_id, ctx);
  notify_drain();
}

boost::asio::awaitable<void> TransferRegistry::cancel_transfer(std::string task_id, std::string session_id) {
  // A cancelled task must not be started later by the drain loop.
  (void)co_await remove_queued_task(task_id);
  const std::shared_ptr<Transfer> ctx = co_await find_transfer(task_id);
  if (!ctx || ctx->state.load().is_terminal()) co_return;
  const State before = ctx->state.load();
  const TransferKind::Send* send = ctx->kind.send();
  const bool active_send =
      send != nullptr && (before.kind == State::Kind::Active || before.kind == State::Kind::Terminal);
  if (!ctx->enter_terminal_override_paused(TerminalReason::CancelledByLocal)) {
    logger()->info("cancel of task {}: context ended meanwhile ({}); left to its owner", log::escape(task_id),
                   ctx->state.load().debug_text());
    co_return;
  }
  logger()->info("cancel fired (caller=cancel_transfer user-initiated cancel) diag_tag=CANCEL_FIRED "
                 "reason=user_explicit_cancel task_id={} session_id={}",
                 log::escape(task_id), log::escape(session_id));
  ctx->cancel.cancel();

  const std::string& message_id = ctx->message_id;
  auto write_cancelled = [&] {
    (void)app_.db()->delete_pause_metadata(message_id);
    write_terminal_status(*app_.db(), app_.event_sender(), message_id, session_id, "cancelled", "USER_CANCELLED");
  };
  if (const TransferKind::RecvFile* file = ctx->kind.recv_file()) {
    co_await async::run_blocking(app_.executors().blocking, [&] {
      remove_partial_data(*file);
      write_cancelled();
    });
  } else if (const TransferKind::RecvFolder* folder = ctx->kind.recv_folder()) {
    co_await async::run_blocking(app_.executors().blocking, write_cancelled);
    co_await app_.receiver().run_folder_teardown_hook(folder->child_task_ids, TerminalReason::CancelledByLocal);
    co_await async::run_blocking(app_.executors().blocking, [folder] { remove_tree(folder->folder_path); });
  } else if (!active_send) {
    co_await async::run_blocking(app_.executors().blocking, [&] {
      write_cancelled();
      (void)app_.db()->delete_transfer_intent(task_id);
    });
  } else if (send->folder) {
    // The folder's monitor waits for an outcome; the cancel delivers the
    // one a cancel by the peer delivers too.
    if (send->folder->live) send->folder->live->finished_at_ms.store(transfer_ctx::now_unix_ms());
    co_await async::run_blocking(app_.executors().blocking, [&] {
      write_cancelled();
      (void)app_.db()->delete_transfer_intent(task_id);
    });
    (void)co_await app_.folder_sender().complete_folder_waiter(task_id, FolderSender::FolderCompletionOutcome::CancelledByPeer);
  } else {
    // A running single-file send: its watchdog writes the status and removes
    // the context once the send has stopped.
    co_await async::run_blocking(app_.executors().blocking, [&] { (void)app_.db()->delete_pause_metadata(message_id); });
  }

  if (send != nullptr) {
    json::Value extra = api::offer_cancelled_payload();
    (void)co_await app_.session_manager()->send_system_message(session_id, wire_text(ControlAction::FileError), task_id, std::move(extra));
  } else {
    (void)co_await app_.session_manager()->send_system_message(session_id, wire_text(ControlAction::FileCancel), task_id);
  }
  if (!active_send) (void)co_await remove_transfer_if(task_id, ctx);
  notify_drain();
}

boost::asio::awaitable<void> TransferRegistry::cancel_session_transfers(std::string session_id) {
  struct Collected {
    std::shared_ptr<Transfer> ctx;
    bool was_pending = false;
  };
  std::vector<Collected> collected;
  {
    auto read = co_await transfers_->lock.read();
    for (const auto& [task_id, ctx] : transfers_->by_task) {
      const State state = ctx->state.load();
      if (ctx->session_id != session_id || state.is_terminal()) continue;
      collected.push_back({ctx, state.kind == State::Kind::Pending});
    }
  }
  if (collected.empty()) co_return;

  for (const Collected& entry : collected) {
    const std::shared_ptr<Transfer>& ctx = entry.ctx;
    // A receive paused for an unstable link has lost the link it waited for:
    // it ends here like a running one, its pause row with it (its context
    // leaves the map below, and nothing else would settle it).
    if (ctx->kind.send() == nullptr && ctx->state.load().kind == State::Kind::PausedNetworkUnstable) {
      if (!ctx->enter_terminal_override_paused(TerminalReason::SessionDropped)) continue;
      logger()->info("cancel fired (caller=cancel_session_transfers session disconnect) diag_tag=CANCEL_FIRED "
                     "reason=session_dropped_cancel_all task_id={} session_id={}",
                     log::escape(ctx->task_id), log::escape(session_id));
      ctx->cancel.cancel();
      co_await async::run_blocking(app_.executors().blocking, [&] {
        (void)app_.db()->delete_pause_metadata(ctx->message_id);
        write_terminal_status(*app_.db(), app_.event_sender(), ctx->message_id, ctx->session_id, "interrupted", "SESSION_DROPPED");
      });
      continue;
    }
    if (co_await ctx_is_paused_or_skip(ctx->task_id, "cancel_session_transfers")) continue;
    // A context that paused or ended meanwhile keeps its state and its row.
    if (!ctx->enter_terminal(TerminalReason::SessionDropped)) continue;
    logger()->info("cancel fired (caller=cancel_session_transfers session disconnect) diag_tag=CANCEL_FIRED "
                   "reason=session_dropped_cancel_all task_id={} session_id={}",
                   log::escape(ctx->task_id), log::escape(session_id));
    ctx->cancel.cancel();
    if (ctx->kind.send() == nullptr) {
      co_await async::run_blocking(app_.executors().blocking, [&] {
        write_terminal_status(*app_.db(), app_.event_sender(), ctx->message_id, ctx->session_id, "interrupted", "SESSION_DROPPED");
      });
    }
  }

  {
    auto write = co_await transfers_->lock.write();
    for (const Collected& entry : collected) {
      const State::Kind kind = entry.ctx->state.load().kind;
      if (kind == State::Kind::PausedLocal || kind == State::Kind::PausedPeer) continue;
      if (entry.ctx->kind.send() != nullptr && !entry.was_pending) continue;
      const auto it = transfers_->by_task.find(entry.ctx->task_id);
      if (it != transfers_->by_task.end() && it->second == entry.ctx) transfers_->by_task.erase(it);
    }
  }
  logger()->info("Cancelled {} in-flight transfer(s) on disconnected session {}", collected.size(),
                 log::escape(session_id));
  notify_drain();
}

}  // namespace varrowick
