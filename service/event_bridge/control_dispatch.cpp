// The local reactions to the peers' system messages. Each runs on the
// bridge's task; what may take long (acknowledgements, reverse dials,
// task-state settling) is started as a task of its own.
//
// A peer steers only its own transfers: the actions that act on a task
// (accept, reject, cancel, error, folder completion, and the cancel behind a
// recall) first check that the task belongs to the session the message came
// on, or to another session with the same peer device.
#include <algorithm>

#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "service/event_bridge/bridge.hpp"
#include "service/event_bridge/control.hpp"
#include "service/event_bridge/incoming.hpp"
#include "service/receive/refusal.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"

namespace varrowick {

namespace asio = boost::asio;

// --- dispatch ----------------------------------------------------------------------------------------

namespace event_bridge {

namespace {

auto control_dispatch_logger() { return event_bridge::bridge_log(); }

FileResponsePayload file_response(const std::string& task_id, const std::string& session_id) {
  FileResponsePayload response;
  response.task_id = task_id;
  response.session_id = session_id;
  return response;
}

// The session's file rows (among its newest 200 messages) whose payload
// names the task.
std::vector<MessageRecord> file_rows_naming(const Database& db, std::string_view session_id, std::string_view task_id) {
  std::vector<MessageRecord> rows;
  auto page = db.list_messages(session_id, 200, 0);
  if (!page) return rows;
  for (MessageRecord& row : *page) {
    if (row.msg_type == "file" && row.payload_json.find(task_id) != std::string::npos) rows.push_back(std::move(row));
  }
  return rows;
}

// The ids of the task's file rows (see `file_rows_naming`) that `keep` picks.
template <typename Keep>
std::vector<std::string> file_row_ids_naming(const Database& db, std::string_view session_id, std::string_view task_id,
                                             Keep keep) {
  std::vector<std::string> ids;
  for (const MessageRecord& row : file_rows_naming(db, session_id, task_id)) {
    if (keep(row)) ids.push_back(row.id);
  }
  return ids;
}

// Keeps what a routine running off the bridge's task announces.
struct CollectingSink final : EventSinkDyn {
  std::vector<MessageUpdatedPayload> updates;
  void emit_message_updated(MessageUpdatedPayload payload) override { updates.push_back(std::move(payload)); }
};

asio::awaitable<void> send_manifest_ack(std::shared_ptr<BridgeHost> host, std::string session_id, std::string task_id) {
  auto sent = co_await host->send_manifest_applied(session_id, task_id);
  if (!sent) {
    control_dispatch_logger()->warn("send_manifest_applied(task={}) failed: {}", log::escape(task_id),
                                    sent.error().display());
  }
}

}  // namespace

asio::awaitable<void> Bridge::on_control(const std::string& session_id, const json::Value& payload) {
  auto message = read_control_message(payload);
  if (!message) co_return;
  // An action this side does not know is left alone, as a newer peer's.
  const std::optional<ControlAction> action = control_action_from_wire(message->action);
  if (!action) co_return;
  const std::string& task_id = message->task_id;

  switch (*action) {
    case ControlAction::FileAccept:
      co_await on_file_accept(session_id, task_id);
      break;
    case ControlAction::FileReject: {
      control_dispatch_logger()->info("File rejected: task_id={}", log::escape(task_id));
      const bool own = co_await task_is_with_peer_of(session_id, task_id, wire_name(*action));
      if (!own) co_return;
      co_await host_->handle_file_rejected(task_id);
      auto response = file_response(task_id, session_id);
      response.accepted = false;
      emit(UiEvent::FileResponse{std::move(response)});
      break;
    }
    case ControlAction::FileCancel:
      co_await on_file_cancel(session_id, task_id);
      break;
    case ControlAction::FileError:
      co_await on_file_error(session_id, task_id, payload);
      break;
    case ControlAction::FolderComplete: {
      control_dispatch_logger()->info("Folder complete ACK from peer: task_id={}", log::escape(task_id));
      const bool own = co_await task_is_with_peer_of(session_id, task_id, wire_name(*action));
      if (!own) co_return;
      co_await host_->folder_completed(task_id);
      break;
    }
    case ControlAction::FolderManifest:
      co_await on_folder_manifest(session_id, task_id, payload);
      break;
    case ControlAction::RecallMessage:
      co_await on_recall(session_id, task_id);
      break;
    case ControlAction::PeerShutdown:
      co_await on_peer_shutdown(session_id, task_id);
      break;
    case ControlAction::PoolSlotRequest: {
      // Slot indexes are one byte and a pool never grows past its maximum:
      // a peer cannot make this side dial more.
      auto read_config = [this] { return host_->pool_config(); };
      const worker_pool::PoolConfig config = co_await blocking(read_config);
      const std::uint32_t slots = requested_slot_count(payload, config.pool_max());
      control_dispatch_logger()->info("Peer requested reverse pool slots: local={} remote={} slots={}",
                                      log::escape(session_id), log::escape(task_id), slots);
      auto host = host_;
      auto task = [host, session_id, task_id, slots]() {
        return host->handle_peer_pool_slot_request(session_id, task_id, slots);
      };
      start_task(std::move(task));
      break;
    }
    case ControlAction::TaskStateAnnounce: {
      auto host = host_;
      auto task = [host, session_id, payload]() { return host->handle_task_state_announce(session_id, payload); };
      start_task(std::move(task));
      break;
    }
  }
}

asio::awaitable<void> Bridge::on_file_accept(const std::string& session_id, const std::string& task_id) {
  control_dispatch_logger()->info("File accepted: task_id={}", log::escape(task_id));
  const bool own = co_await task_is_with_peer_of(session_id, task_id, wire_name(ControlAction::FileAccept));
  if (!own) co_return;
  auto outcome = co_await host_->handle_file_accepted(task_id);
  if (!outcome) {
    control_dispatch_logger()->error("Failed to start file transfer: {}", outcome.error().display());
    co_await blocking([&] {
      for (const MessageRecord& row : file_rows_naming(*db_, session_id, task_id)) {
        (void)TransferRegistry::store_status_without_event(*db_, row.id, MessageStatus::Failed);
      }
    });
    auto response = file_response(task_id, session_id);
    response.failed = true;
    response.code = "FILE_WRITE_FAILED";
    emit(UiEvent::FileResponse{std::move(response)});
    co_return;
  }
  switch (*outcome) {
    case FileAcceptOutcome::Started: {
      auto response = file_response(task_id, session_id);
      response.accepted = true;
      emit(UiEvent::FileResponse{std::move(response)});
      break;
    }
    case FileAcceptOutcome::Queued:
      control_dispatch_logger()->info("File accept deferred (cap reached) for task_id={}", log::escape(task_id));
      break;
    case FileAcceptOutcome::Skipped: {
      // A repeated acceptance of a send that already runs (or is paused)
      // must not cancel it.
      if (co_await host_->send_under_way(task_id)) {
        control_dispatch_logger()->info("duplicate file_accept for task_id={} ignored: the send is already under way",
                                        log::escape(task_id));
        break;
      }
      std::string cancel = wire_text(ControlAction::FileCancel);
      (void)co_await host_->send_system_message(session_id, std::move(cancel), task_id, nullptr);
      break;
    }
  }
}

asio::awaitable<void> Bridge::on_file_cancel(const std::string& session_id, const std::string& task_id) {
  control_dispatch_logger()->info("File cancelled by peer: task_id={}", log::escape(task_id));
  const bool own = co_await task_is_with_peer_of(session_id, task_id, wire_name(ControlAction::FileCancel));
  if (!own) co_return;
  // Rows that had already ended keep their status; looked at before the
  // cancel below changes any row.
  std::vector<std::string> ended = co_await blocking([&] {
    return file_row_ids_naming(*db_, session_id, task_id,
                               [](const MessageRecord& row) { return is_final(row.status); });
  });
  co_await host_->folder_cancelled_by_peer(task_id);
  const MessageStatus status = MessageStatus::CancelledByPeer;
  co_await host_->handle_peer_cancel_with_status(task_id, status);
  co_await mark_task_rows(session_id, task_id, status, "REMOTE_CANCELLED", std::move(ended));
  auto response = file_response(task_id, session_id);
  response.cancelled = true;
  announce_after_rows(std::move(response));
}

asio::awaitable<void> Bridge::on_file_error(const std::string& session_id, const std::string& task_id,
                                            const json::Value& payload) {
  const std::string code = file_error_code(payload);
  const bool offer_cancelled = code == "OFFER_CANCELLED";
  const MessageStatus status = file_error_status(code);
  control_dispatch_logger()->info("File error from peer: task_id={}, code={}, status={}", log::escape(task_id),
                                  log::escape(code), wire_name(status));
  const bool own = co_await task_is_with_peer_of(session_id, task_id, wire_name(ControlAction::FileError));
  if (!own) co_return;
  std::string_view reason = code;
  if (offer_cancelled) reason = "REMOTE_CANCELLED";
  // A send the peer failed or interrupted carries the peer's cause before
  // it is ended: the send's own end (its watchdog, a folder's fan-out)
  // writes the same status keeping the cause beside it, and only then lets
  // the task go, so its card goes straight to the peer's word, whichever of
  // that word and its refused slots this side heard first. Every row takes
  // the peer's word again afterwards, over an end that came another way
  // meanwhile.
  if (status == MessageStatus::Failed || status == MessageStatus::Interrupted) {
    co_await mark_task_rows(session_id, task_id, status, reason, {}, TaskRows::Sends);
  }
  // "SENDER_FAILED" names no cause, and a sender of an older build says it
  // in answer to this side's own "file_error" too: a receive this side has
  // failed already keeps its own cause.
  std::vector<std::string> kept;
  if (code == "SENDER_FAILED") {
    kept = co_await blocking([&] {
      return file_row_ids_naming(*db_, session_id, task_id, [](const MessageRecord& row) {
        return row.direction == "incoming" && row.status == wire_text(MessageStatus::Failed);
      });
    });
  }
  co_await host_->handle_peer_cancel_with_status(task_id, status);
  co_await mark_task_rows(session_id, task_id, status, reason, std::move(kept));
  auto response = file_response(task_id, session_id);
  response.code = code;
  (offer_cancelled ? response.cancelled : response.failed) = true;
  announce_after_rows(std::move(response));
}

void Bridge::announce_after_rows(FileResponsePayload response) const { host_->announce(AppEvent{std::move(response)}); }

asio::awaitable<void> Bridge::mark_task_rows(const std::string& session_id, const std::string& task_id,
                                             MessageStatus status, std::string_view code, std::vector<std::string> kept,
                                             TaskRows rows) {
  // Each row is announced on the service's channel under its payload lock,
  // as the service's own status writers do: what the service wrote on the
  // row before (an interruption of the same receive a moment earlier) is
  // shown first, and the peer's word last.
  co_await blocking([&] {
    for (const MessageRecord& row : file_rows_naming(*db_, session_id, task_id)) {
      if (std::find(kept.begin(), kept.end(), row.id) != kept.end()) continue;
      if (rows == TaskRows::Sends && row.direction != "outgoing") continue;
      const auto guard = api::lock_message_payload(row.id);
      const std::vector<std::string> ids{row.id};
      auto fresh = db_->get_messages_by_ids(ids);
      const MessageRecord& current = fresh && !fresh->empty() ? fresh->front() : row;
      // A receive whose file is in place stays completed: the peer's word
      // crossed its finish, and no word of the peer's undoes the file.
      if (current.direction == "incoming" && current.status == wire_text(MessageStatus::Completed)) continue;
      std::string text = current.payload_json;
      auto parsed = json::parse_strict(text);
      // A row that already says this (a send the peer's word reached before
      // it was ended) is neither written nor announced again.
      if (current.status == wire_text(status) && parsed && parsed->is_object()) {
        const auto reason = parsed->find("error_reason");
        if (reason != parsed->end() && reason->is_object() && reason->contains("code") &&
            (*reason)["code"] == std::string(code)) {
          continue;
        }
      }
      // A payload that is no object, or that cannot be decrypted, keeps its
      // stored bytes; only the status changes.
      if (parsed && parsed->is_object() && !parsed->contains("__corrupted__")) {
        (*parsed)["error_reason"] = {{"code", std::string(code)}, {"message", std::string(code)}};
        text = json::dump(*parsed);
        (void)TransferRegistry::store_status_and_payload_without_event(*db_, row.id, status, text);
      } else {
        (void)TransferRegistry::store_status_without_event(*db_, row.id, status);
      }
      host_->announce(AppEvent{AppEvent::MessageUpdated{
          .message_id = row.id, .session_id = session_id, .status = wire_text(status), .payload = text}});
    }
  });
}

asio::awaitable<void> Bridge::on_folder_manifest(const std::string& session_id, const std::string& task_id,
                                                 const json::Value& payload) {
  // No offer carries such a task id (the intake drops one that does), so no
  // manifest of it is held or stored.
  if (task_id.size() > MAX_TASK_ID_BYTES) {
    dropped_lines(session_id)
        .warn("folder_manifest on session {} dropped: its task id is {} bytes, more than {}", log::escape(session_id),
              task_id.size(), MAX_TASK_ID_BYTES);
    co_return;
  }
  // A manifest past its bounds, or with a name the name rules refuse, ends
  // its folder offer: refused at once, the peer told. When the offer has not
  // arrived yet, the refusal waits for it in the manifest's place.
  if (auto refused = co_await blocking([&] { return api::manifest_refusal(payload); })) {
    const bool offered = co_await blocking([&] {
      auto row = db_->find_incoming_file_by_task_id(session_id, task_id);
      return row && *row;
    });
    if (!offered) (void)stash_pending_manifest(task_id, session_id, api::refused_manifest_marker(*refused));
    co_await host_->refuse_offer(session_id, task_id, std::move(*refused), true);
    co_return;
  }
  const bool applied = co_await apply_manifest_and_ack(session_id, task_id, payload);
  if (applied) co_return;
  control_dispatch_logger()->info("folder_manifest for task={} arrived before offer; stashing for replay (session={})",
                                  log::escape(task_id), log::escape(session_id));
  (void)stash_pending_manifest(task_id, session_id, payload);
}

asio::awaitable<bool> Bridge::apply_manifest_and_ack(const std::string& session_id, const std::string& task_id,
                                                     const json::Value& manifest) {
  // The routine announces through the sink it is given; it runs on the
  // blocking pool, so its announcements are collected and emitted here.
  CollectingSink collected;
  const ManifestApplied applied =
      co_await blocking([&] { return apply_folder_manifest(*db_, collected, session_id, task_id, manifest); });
  for (MessageUpdatedPayload& update : collected.updates) emit(UiEvent::MessageUpdated{std::move(update)});
  // Folders of other conversations whose manifests made room for this one,
  // and this one when its own conversation holds its fill, can no longer
  // be received: both cards fail now rather than at an acceptance.
  for (const db::HeldManifestKey& gone : applied.displaced) {
    co_await host_->refuse_offer(gone.session_id, gone.task_id, api::held_manifests_full_refusal(true), true);
  }
  if (applied.kind == ManifestApplied::Kind::NoRoom) {
    co_await host_->refuse_offer(session_id, task_id, api::held_manifests_full_refusal(false), true);
    co_return true;
  }
  if (applied.kind == ManifestApplied::Kind::Applied) {
    // An acceptance that came before the manifest goes on now.
    host_->manifest_stored(task_id);
    auto host = host_;
    auto task = [host, session_id, task_id]() { return send_manifest_ack(host, session_id, task_id); };
    start_task(std::move(task));
  }
  co_return applied.kind == ManifestApplied::Kind::Applied;
}

asio::awaitable<void> Bridge::on_recall(const std::string& session_id, const std::string& message_id) {
  auto found = co_await blocking([&] {
    const std::vector<std::string> ids{message_id};
    return db_->get_messages_by_ids(ids);
  });
  if (!found || found->empty()) co_return;
  const MessageRecord message = found->front();
  // Only a message this device received from the peer of this session.
  if (message.direction != "incoming") co_return;
  auto peer = co_await peer_of_session(session_id);
  auto owner = co_await blocking([&] { return db_->get_session(message.session_id); });
  if (!peer || peer->empty() || !owner || !*owner || (*owner)->peer_device_id != *peer) co_return;

  if (message.msg_type == "file" || message.msg_type == "image" || message.msg_type == "screenshot") {
    auto payload = json::parse_strict(message.payload_json);
    if (payload && payload->is_object()) {
      auto task = payload->find("task_id");
      if (task != payload->end() && task->is_string()) {
        std::string task_id = task->get<std::string>();
        const bool own = co_await task_is_with_peer_of(session_id, task_id, wire_name(ControlAction::RecallMessage));
        if (own) {
          co_await host_->handle_peer_cancel_with_status(std::move(task_id), MessageStatus::Cancelled);
        }
      }
    }
  }
  json::Value recalled = {{"original_type", message.msg_type}, {"recalled", true}};
  const std::string text = json::dump(recalled);
  co_await blocking([&] {
    {
      const auto guard = api::lock_message_payload(message.id);
      (void)TransferRegistry::store_status_and_payload_without_event(*db_, message.id, MessageStatus::Recalled, text);
    }
    (void)db_->refresh_session_preview(message.session_id);
  });
  emit(UiEvent::MessageUpdated{{.message_id = message.id,
                                .session_id = message.session_id,
                                .status = wire_text(MessageStatus::Recalled),
                                .payload = text}});
}

asio::awaitable<void> Bridge::on_peer_shutdown(const std::string& session_id, const std::string& device_id) {
  control_dispatch_logger()->info("[peer_shutdown] device={} session={}", log::escape(device_id),
                                  log::escape(session_id));
  // Only the peer itself may take its device out of discovery.
  auto peer = co_await peer_of_session(session_id);
  if (peer && !peer->empty() && *peer == device_id) {
    co_await host_->forget_device(device_id);
    co_await host_->mark_session_inactive(device_id);
  }
  auto expired =
      co_await blocking([&] { return TransferRegistry::expire_session_offers_without_event(*db_, session_id); });
  if (!expired)
    control_dispatch_logger()->warn("[peer_shutdown] expire_session_offers failed: {}", expired.error().display());
  co_await host_->cancel_session_transfers(session_id, false);
  emit(UiEvent::SessionDisconnected{{session_id}});
}

}  // namespace event_bridge
}  // namespace varrowick
