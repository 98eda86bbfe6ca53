// Cancels of live transfers: by the peer, by the user, and for a session
// that has gone away.
//
// Each cancel ends the context through `end_transfer`: Terminal by
// compare-and-swap first, and only then its token fires, so the tasks that
// wake on the token find the reason already there. When another path ended the context first (a
// finished receive renaming its file, a failure), the cancel leaves
// everything to that path: it deletes no file and writes no status over it.
// Only an interruption, which keeps a receive's partial data for a resume
// that a cancelled task will never get, loses that data to the cancel;
// the interruption's own status write gives way to the cancel's. The peer's
// own interruption (its stall watchdog gave up) is no cancel: it ends a
// receive to be resumed, as this side's stall does, and keeps its data.
// Removals from the live map take out exactly the context the cancel worked
// on, never one registered anew under the same task id.

#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/manifest.hpp"
#include "core/session/control_action.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

auto cancel_logger() { return log::get("varrowick_service::transfers"); }

// Stored offers examined when the peer cancels a task that has no context.
constexpr std::uint32_t PEER_CANCEL_SEARCH_ROWS = 8;

// True when the row is a file offer of exactly this task that still waits
// for an answer. The search that found it matches text anywhere in the
// payload, so the task id is compared as the payload's own field.
bool is_unanswered_offer_of(const MessageRecord& row, const std::string& task_id) {
  if (row.msg_type != "file" || !waits_for_answer(row.status)) return false;
  const auto payload = nlohmann::json::parse(row.payload_json, nullptr, false);
  if (!payload.is_object()) return false;
  const auto task = payload.find("task_id");
  return task != payload.end() && task->is_string() && task->get_ref<const std::string&>() == task_id;
}

// True when the row is this device's accepted receive of exactly this
// single file, not ended for good: without a live context it is either
// about to begin (its first slot is being set up) or broken off and kept
// for a resume, and a cancel by the peer ends it either way.
bool is_open_receive_of(const MessageRecord& row, const std::string& task_id) {
  if (row.msg_type != "file" || row.direction != "incoming" || is_final(row.status)) return false;
  const auto payload = nlohmann::json::parse(row.payload_json, nullptr, false);
  if (!payload.is_object()) return false;
  const auto task = payload.find("task_id");
  if (task == payload.end() || !task->is_string() || task->get_ref<const std::string&>() != task_id) return false;
  if (const auto folder = payload.find("is_folder"); folder != payload.end() && *folder == true) return false;
  const auto accepted = payload.find(std::string(RECV_ACCEPTED_KEY));
  return accepted != payload.end() && *accepted == true;
}

// Removes the partial data of a task whose context is gone (a live one's
// goes with `RecvFile::remove_partial_data`; failures are ignored, the
// start-up clean-up takes what is left): the manifest in `dir` that
// names the task, and the partial file beside it.
void remove_partial_data_of(const fs::path& dir, const std::string& task_id) {
  constexpr std::string_view manifest_suffix = ".downloading.manifest";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= manifest_suffix.size() || !name.ends_with(manifest_suffix)) continue;
    auto header = ChunkManifest::read_header(it->path());
    if (!header || header->task_id != task_id) continue;
    std::error_code removed;
    fs::remove(dir / name.substr(0, name.size() - std::string_view(".manifest").size()), removed);
    (void)ChunkManifest::remove(it->path());
  }
}

// An interruption keeps the partial data for a resume; a later cancel by
// the peer means none will come.
bool ended_for_a_resume(const State& state) {
  return state.kind == State::Kind::Terminal &&
         (state.terminal == TerminalReason::SessionDropped || state.terminal == TerminalReason::PauseTimeout ||
          state.terminal == TerminalReason::NetworkUnstableTimeout);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

namespace api {
json::Value offer_cancelled_payload() { return {{"reason", "sender_cancelled"}, {"code", "OFFER_CANCELLED"}}; }
}  // namespace api

boost::asio::awaitable<void> TransferRegistry::tear_down_folder_children(std::vector<std::string> child_task_ids,
                                                                         TerminalReason reason) const {
  if (cancel_follow_ups_.tear_down_folder_children) {
    co_await cancel_follow_ups_.tear_down_folder_children(std::move(child_task_ids), reason);
  }
}

boost::asio::awaitable<bool> TransferRegistry::remove_transfer_if(std::shared_ptr<Transfer> ctx) const {
  co_return co_await transfers_->remove_if_same(std::move(ctx));
}

boost::asio::awaitable<void> TransferRegistry::interrupt_folder_children(const std::vector<std::string>& child_task_ids,
                                                                         std::string_view caller) const {
  for (const std::shared_ptr<Transfer>& child : co_await find_transfers(child_task_ids)) {
    if (child->kind.recv_file() == nullptr) continue;
    (void)end_transfer(*child, TerminalReason::SessionDropped, caller, {.fire_anyway = true});
    (void)co_await remove_transfer_if(child);
  }
}

boost::asio::awaitable<void> TransferRegistry::handle_peer_cancel_with_status(std::string task_id,
                                                                              MessageStatus status) {
  // A paused transfer is no exception: the peer has given its half up, so
  // nothing would ever resume this one, and a pause kept live here would
  // count as in flight until the program restarts.
  // The peer gave the task up for a stall ("file_error" with
  // "STALL_TIMEOUT"): a retry is to resume it, so what a receive holds stays.
  const bool for_a_resume = status == MessageStatus::Interrupted;

  std::shared_ptr<Transfer> ctx;
  // The map's read side is held across the fallback's search and writes, so
  // no context for the task can be registered while its offer rows change.
  // Built in a statement of its own: g++ 12 destroys a closure temporary
  // inside a co_await expression wrongly.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Transfer>)> settle =
      [&](std::shared_ptr<Transfer> found) -> boost::asio::awaitable<void> {
    ctx = std::move(found);
    if (!ctx) {
      // An accepted receive takes the status here too, under the lock: a
      // first slot's set-up that registers the context afterwards finds it
      // and refuses (see get_or_init_recv_task_with_workers). What an
      // interruption kept for a resume goes, unless the peer's word is an
      // interruption too.
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        auto rows = parts_.db->search_messages(task_id, PEER_CANCEL_SEARCH_ROWS);
        if (!rows) return;
        bool receive_ended = false;
        for (const MessageRecord& row : *rows) {
          const bool open_receive = is_open_receive_of(row, task_id);
          if (!open_receive && !is_unanswered_offer_of(row, task_id)) continue;
          update_status_and_emit(*parts_.db, parts_.events,
                                 {.message_id = row.id, .session_id = row.session_id, .status = status});
          receive_ended = receive_ended || open_receive;
        }
        if (receive_ended && !for_a_resume) remove_partial_data_of(parts_.storage->receive_dir(), task_id);
      });
    }
  };
  co_await transfers_->with_found(task_id, std::move(settle));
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
  // A send the peer reports failed ("file_error": its disk refused the
  // data, say) ends Failed: the send's own end (its watchdog, the folder's
  // fan-out) then writes that status beside the peer's code, not a cancel
  // over it. Any transfer the peer reports interrupted (its stall watchdog
  // gave up, "STALL_TIMEOUT") ends interrupted, to be resumed: a send as
  // just said, a receive as its own stall ends it (the bridge writes its
  // rows).
  TerminalReason reason = TerminalReason::CancelledByPeer;
  if (ctx->kind.send() != nullptr && status == MessageStatus::Failed) reason = TerminalReason::Failed;
  if (for_a_resume) reason = TerminalReason::SessionDropped;
  const bool was_paused = ctx->state.load().is_paused();
  if (!end_transfer(*ctx, reason, "handle_peer_cancel_with_status peer sent cancel envelope", {.even_paused = true})) {
    const State ended = ctx->state.load();
    const TransferKind::RecvFile* kept = ctx->kind.recv_file();
    if (kept != nullptr && ended_for_a_resume(ended) && !for_a_resume) {
      // Interrupted a moment before (its slots died as the sender stopped):
      // the row follows the cancel, and the partial data goes.
      cancel_logger()->info("peer cancel of task {}: context already {}; its partial data goes", log::escape(task_id),
                            ended.debug_text());
      co_await async::run_blocking(parts_.executors.blocking, [kept] { kept->remove_partial_data(); });
    } else {
      cancel_logger()->info("peer cancel of task {}: context already {}; left to its owner", log::escape(task_id),
                            ended.debug_text());
    }
    notify_drain();
    co_return;
  }
  // Its pause ended with it.
  if (was_paused) {
    co_await async::run_blocking(parts_.executors.blocking,
                                 [&] { (void)parts_.db->delete_pause_metadata(ctx->message_id); });
  }

  if (for_a_resume) {
    // A file keeps its partial file and manifest; a folder its tree, and
    // its children that began stop where they are, their partial files and
    // manifests kept: a retry finds its root by them and resumes them there.
    if (const TransferKind::RecvFolder* folder = ctx->kind.recv_folder()) {
      co_await interrupt_folder_children(folder->child_task_ids,
                                         "handle_peer_cancel_with_status folder interrupted by the peer");
    }
  } else if (const TransferKind::RecvFile* file = ctx->kind.recv_file()) {
    co_await async::run_blocking(parts_.executors.blocking, [file] { file->remove_partial_data(); });
  } else if (const TransferKind::RecvFolder* folder = ctx->kind.recv_folder()) {
    co_await tear_down_folder_children(folder->child_task_ids, TerminalReason::CancelledByPeer);
    co_await async::run_blocking(parts_.executors.blocking, [folder] { remove_tree(folder->folder_path); });
  }
  if (!running_send) (void)co_await remove_transfer_if(ctx);
  notify_drain();
}

boost::asio::awaitable<bool> TransferRegistry::end_receive_for_re_offer(std::string task_id,
                                                                        std::string session_id) const {
  const std::shared_ptr<Transfer> ctx = co_await find_transfer(task_id);
  if (!ctx || ctx->kind.send() != nullptr || ctx->session_id != session_id) co_return false;
  const State::Kind kind = ctx->state.load().kind;
  if (kind != State::Kind::Active && kind != State::Kind::PausedNetworkUnstable) co_return false;
  if (!end_transfer(*ctx, TerminalReason::SessionDropped, "end_receive_for_re_offer the peer offered the task again",
                    {.even_paused = true})) {
    co_return false;
  }
  cancel_logger()->info("re-offer of task {}: its receive ({}) ends here; the new offer goes on from what it received",
                        log::escape(task_id),
                        kind == State::Kind::Active ? "running" : "paused for an unstable network");
  const std::string message_id = ctx->message_id;
  co_await async::run_blocking(parts_.executors.blocking, [&] { (void)parts_.db->delete_pause_metadata(message_id); });
  if (const TransferKind::RecvFolder* folder = ctx->kind.recv_folder()) {
    co_await interrupt_folder_children(folder->child_task_ids, "end_receive_for_re_offer folder offered again");
  }
  (void)co_await remove_transfer_if(ctx);
  notify_drain();
  co_return true;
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
  if (!end_transfer(*ctx, TerminalReason::CancelledByLocal, "cancel_transfer user-initiated cancel",
                    {.even_paused = true})) {
    cancel_logger()->info("cancel of task {}: context ended meanwhile ({}); left to its owner", log::escape(task_id),
                          ctx->state.load().debug_text());
    co_return;
  }

  const std::string& message_id = ctx->message_id;
  auto write_cancelled = [&] {
    (void)parts_.db->delete_pause_metadata(message_id);
    write_terminal_status(*parts_.db, parts_.events,
                          {.message_id = message_id, .session_id = session_id, .status = MessageStatus::Cancelled},
                          "USER_CANCELLED");
  };
  if (const TransferKind::RecvFile* file = ctx->kind.recv_file()) {
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      file->remove_partial_data();
      write_cancelled();
    });
  } else if (const TransferKind::RecvFolder* folder = ctx->kind.recv_folder()) {
    co_await async::run_blocking(parts_.executors.blocking, write_cancelled);
    co_await tear_down_folder_children(folder->child_task_ids, TerminalReason::CancelledByLocal);
    co_await async::run_blocking(parts_.executors.blocking, [folder] { remove_tree(folder->folder_path); });
  } else if (!active_send) {
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      write_cancelled();
      (void)parts_.db->delete_transfer_intent(task_id);
    });
  } else if (send->folder) {
    // The folder's monitor waits for an outcome; the cancel delivers the
    // one a cancel by the peer delivers too.
    if (send->folder->live) send->folder->live->finished_at_ms.store(transfer_ctx::now_unix_ms());
    co_await async::run_blocking(parts_.executors.blocking, [&] {
      write_cancelled();
      (void)parts_.db->delete_transfer_intent(task_id);
    });
    if (cancel_follow_ups_.folder_send_cancelled) co_await cancel_follow_ups_.folder_send_cancelled(task_id);
  } else {
    // A running single-file send: its watchdog writes the status and removes
    // the context once the send has stopped.
    co_await async::run_blocking(parts_.executors.blocking,
                                 [&] { (void)parts_.db->delete_pause_metadata(message_id); });
  }

  if (send != nullptr) {
    json::Value extra = api::offer_cancelled_payload();
    (void)co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileError), task_id,
                                                        std::move(extra));
  } else {
    (void)co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileCancel), task_id);
  }
  if (!active_send) (void)co_await remove_transfer_if(ctx);
  notify_drain();
}

boost::asio::awaitable<void> TransferRegistry::cancel_session_transfers(
    std::string session_id, std::optional<std::chrono::steady_clock::time_point> made_before,
    bool network_unstable_waits) {
  struct Collected {
    std::shared_ptr<Transfer> ctx;
    bool was_pending = false;
  };
  std::vector<Collected> collected;
  for (const std::shared_ptr<Transfer>& ctx : co_await transfers_->contexts()) {
    const State state = ctx->state.load();
    if (ctx->session_id != session_id || state.is_terminal()) continue;
    if (made_before && ctx->created_at >= *made_before) continue;
    collected.push_back({ctx, state.kind == State::Kind::Pending});
  }
  if (collected.empty()) co_return;

  for (const Collected& entry : collected) {
    const std::shared_ptr<Transfer>& ctx = entry.ctx;
    // A receive paused for an unstable link has lost the link it waited for:
    // unless a probe is looking for the peer, it ends here like a running
    // one, its pause row with it (its context leaves the map below, and
    // nothing else would settle it).
    if (ctx->kind.send() == nullptr && ctx->state.load().kind == State::Kind::PausedNetworkUnstable &&
        !network_unstable_waits) {
      if (!end_transfer(*ctx, TerminalReason::SessionDropped, "cancel_session_transfers session disconnect",
                        {.even_paused = true})) {
        continue;
      }
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        (void)parts_.db->delete_pause_metadata(ctx->message_id);
        write_terminal_status(
            *parts_.db, parts_.events,
            {.message_id = ctx->message_id, .session_id = ctx->session_id, .status = MessageStatus::Interrupted},
            "SESSION_DROPPED");
      });
      continue;
    }
    if (co_await ctx_is_paused_or_skip(ctx->task_id, "cancel_session_transfers")) continue;
    // A context that paused or ended meanwhile keeps its state and its row.
    if (!end_transfer(*ctx, TerminalReason::SessionDropped, "cancel_session_transfers session disconnect")) continue;
    if (ctx->kind.send() == nullptr) {
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        write_terminal_status(
            *parts_.db, parts_.events,
            {.message_id = ctx->message_id, .session_id = ctx->session_id, .status = MessageStatus::Interrupted},
            "SESSION_DROPPED");
      });
    }
  }

  std::vector<std::shared_ptr<Transfer>> leaving;
  for (const Collected& entry : collected) {
    const State::Kind kind = entry.ctx->state.load().kind;
    if (kind == State::Kind::PausedLocal || kind == State::Kind::PausedPeer) continue;
    if (kind == State::Kind::PausedNetworkUnstable && network_unstable_waits) continue;
    if (entry.ctx->kind.send() != nullptr && !entry.was_pending) continue;
    leaving.push_back(entry.ctx);
  }
  (void)co_await transfers_->remove_each_if_same(std::move(leaving));
  cancel_logger()->info("Cancelled {} in-flight transfer(s) on disconnected session {}", collected.size(),
                        log::escape(session_id));
  notify_drain();
}

boost::asio::awaitable<void> TransferRegistry::end_paused_session_transfers(
    std::string session_id, std::chrono::steady_clock::time_point made_before, std::string code) {
  std::vector<std::shared_ptr<Transfer>> ended;
  for (const std::shared_ptr<Transfer>& ctx : co_await transfers_->contexts()) {
    if (ctx->session_id != session_id || ctx->created_at >= made_before || !ctx->state.load().is_paused()) continue;
    if (!end_transfer(*ctx, TerminalReason::SessionDropped, "end_paused_session_transfers " + code,
                      {.even_paused = true})) {
      continue;
    }
    ended.push_back(ctx);
  }
  if (ended.empty()) co_return;
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    for (const std::shared_ptr<Transfer>& ctx : ended) {
      (void)parts_.db->delete_pause_metadata(ctx->message_id);
      write_terminal_status(
          *parts_.db, parts_.events,
          {.message_id = ctx->message_id, .session_id = ctx->session_id, .status = MessageStatus::Interrupted}, code);
    }
  });
  // A send's own task settles and lets go of its context; a receive has
  // no task left that would.
  std::vector<std::shared_ptr<Transfer>> leaving;
  for (const std::shared_ptr<Transfer>& ctx : ended) {
    if (ctx->kind.send() == nullptr) leaving.push_back(ctx);
  }
  (void)co_await transfers_->remove_each_if_same(std::move(leaving));
  cancel_logger()->info("Ended {} paused transfer(s) of session {} ({})", ended.size(), log::escape(session_id),
                        log::escape(code));
  notify_drain();
}

}  // namespace varrowick
