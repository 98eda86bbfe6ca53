// Retry of a failed or interrupted send: the stored sender intent is offered
// again under its task id, with a new envelope id and "auto_accept", so a
// receiver that accepted it before resumes from what it already holds.
//
// One retry of a task at a time: the in-flight check reserves the task id
// (`retries_in_flight_`) until the new context is in the live map, so two
// concurrent retries cannot both write an offer. A context the new one
// replaces (paused, or over but not yet removed) is ended first, its token
// fired and its pause row dropped; its tasks see that the live map no
// longer holds their context and leave the row, the intent and the map to
// the new offer. All of that happens before the offer is written, since the
// peer may answer it at once; an offer that cannot be written undoes it.

#include <sys/stat.h>
#include <functional>

#include <utility>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/session/session.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "service/app/api_log.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/send/folder/folder.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/sender.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

constexpr std::string_view RETRY_STATE = "Pending(retry)";

bool source_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Releases a task id's reservation when the retry ends, however it ends.
class RetryReservation {
 public:
  RetryReservation(std::mutex& mutex, std::unordered_set<std::string>& reserved, std::string task_id)
      : mutex_(mutex), reserved_(reserved), task_id_(std::move(task_id)) {}
  RetryReservation(const RetryReservation&) = delete;
  RetryReservation& operator=(const RetryReservation&) = delete;
  ~RetryReservation() {
    std::lock_guard lock(mutex_);
    reserved_.erase(task_id_);
  }

 private:
  std::mutex& mutex_;
  std::unordered_set<std::string>& reserved_;
  std::string task_id_;
};

std::vector<FolderFileEntry> folder_entries(const IntentMeta& meta) {
  std::vector<FolderFileEntry> entries;
  if (!meta.folder_files) return entries;
  entries.reserve(meta.folder_files->size());
  for (const FolderChildIntent& child : *meta.folder_files) {
    entries.push_back(FolderFileEntry{child.task_id, child.relative_path, child.size, child.mtime_ms});
  }
  return entries;
}

json::Value retried_offer_payload(const SenderIntent& intent) {
  json::Value payload;
  if (intent.is_folder) {
    const FolderOfferFacts facts{
        intent.file_name,
        intent.task_id,
        intent.source_path,
        intent.file_size,
        intent.meta.folder_files ? intent.meta.folder_files->size() : 0,
        intent.meta.folder_empty_dirs ? intent.meta.folder_empty_dirs->size() : 0,
    };
    payload = folder_offer_payload(FolderPayloadForm::Wire, facts);
  } else {
    payload = json::Value::object();
    payload["file_name"] = intent.file_name;
    payload["file_size"] = intent.file_size;
    payload["task_id"] = intent.task_id;
  }
  payload["auto_accept"] = true;
  return payload;
}

std::shared_ptr<Transfer> retried_context(const SenderIntent& intent, const std::string& message_id,
                                          const std::string& session_id) {
  std::optional<SendFolderMeta> folder;
  if (intent.is_folder) {
    SendFolderMeta meta;
    meta.folder_name = intent.file_name;
    for (const FolderFileEntry& entry : folder_entries(intent.meta)) {
      meta.children.push_back(SendChildEntry{entry.task_id, entry.relative_path, entry.size, entry.mtime_ms});
    }
    const std::size_t empty_dirs = intent.meta.folder_empty_dirs ? intent.meta.folder_empty_dirs->size() : 0;
    meta.live = SendFolderLive::create(static_cast<std::uint32_t>(empty_dirs));
    folder = std::move(meta);
  }
  return Transfer::new_send(intent.task_id, message_id, session_id, intent.source_path, intent.file_name,
                            intent.file_size, std::move(folder));
}

bool is_paused_network_unstable(const State& state) { return state.kind == State::Kind::PausedNetworkUnstable; }

}  // namespace

asio::awaitable<void> Sender::end_retried_context(std::shared_ptr<Transfer> context) {
  (void)end_transfer(*context, TerminalReason::Failed, "retry_send offer not delivered");
  (void)co_await registry_->remove_transfer_if(context);
}

asio::awaitable<Result<void>> Sender::retry_send(std::string session_id, std::string message_id) {
  send_logger()->info(
      "retry_send entered — about to look up intent + check ctx liveness diag_tag=RETRY_SEND_ENTRY session_id={} "
      "message_id={}",
      log::escape(session_id), log::escape(message_id));
  const std::shared_ptr<Database> db = parts_.db;
  auto find_intent = [&] { return db->find_sender_intent(message_id); };
  Result<std::optional<SenderIntent>> found = co_await async::run_blocking(parts_.executors.blocking, find_intent);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  if (!*found) co_return fail(error::TaskNotFound{message_id});
  const SenderIntent intent = std::move(**found);
  const std::string& task_id = intent.task_id;

  // The check, then the reservation: insertions into the live map under
  // this task id are made only by a retry that holds the reservation, so a
  // context that is not in flight at the check cannot become one before it.
  std::optional<State> in_flight;
  if (const std::shared_ptr<Transfer> live = co_await registry_->find_transfer(task_id)) {
    const State state = live->state.load();
    if (state.kind == State::Kind::Pending || state.kind == State::Kind::Active) in_flight = state;
  }
  if (!in_flight) {
    std::lock_guard lock(retry_mutex_);
    if (!retries_in_flight_.insert(task_id).second) in_flight = State::pending();  // its context is on the way
  }
  if (in_flight) {
    const std::string from = in_flight->debug_text();
    send_logger()->info("retry_send: already in flight — refusing duplicate task_id={} message_id={} state={}",
                        log::escape(task_id), log::escape(message_id), from);
    co_return fail(error::InvalidStateTransition{from, std::string(RETRY_STATE)});
  }
  const RetryReservation reservation(retry_mutex_, retries_in_flight_, task_id);

  auto check_source = [&] { return source_exists(intent.source_path); };
  if (!co_await async::run_blocking(parts_.executors.blocking, check_source)) {
    co_return fail(error::FileWriteFailed{"Source path no longer exists: " + intent.source_path});
  }
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  if (!session) co_return fail(error::SessionNotReady{});

  std::optional<json::Value> manifest;
  if (intent.is_folder) {
    manifest = folder_manifest_json(folder_entries(intent.meta),
                                    intent.meta.folder_empty_dirs.value_or(std::vector<std::string>{}));
  }
  // The row's status as it stands, to put back if the offer cannot be
  // written.
  auto read_status = [&]() -> std::optional<MessageStatus> {
    const std::vector<std::string> ids{message_id};
    auto rows = db->get_messages_by_ids(ids);
    if (!rows || rows->empty()) return std::nullopt;
    return message_status_from_wire(rows->back().status);
  };
  const std::optional<MessageStatus> status_before =
      co_await async::run_blocking(parts_.executors.blocking, read_status);

  // The peer may answer the retried offer the moment it arrives (it carries
  // "auto_accept"): the intent, the new context and the row's
  // `PendingAccept` are all in place before the envelope goes out.
  SenderIntent rewritten = intent;
  rewritten.message_id = message_id;
  rewritten.session_id = session_id;
  rewritten.status = wire_text(MessageStatus::PendingAccept);
  auto store_intent = [&] {
    if (auto stored = db->upsert_transfer_intent(rewritten); !stored) {
      send_logger()->warn("retry_send: sender intent not rewritten for task={}: {}", log::escape(task_id),
                          stored.error().display());
    }
  };
  co_await async::run_blocking(parts_.executors.blocking, store_intent);

  // The context the new one replaces is ended before the new one goes in:
  // never two live contexts of one task, never one dropped while running.
  const std::shared_ptr<Transfer> context = retried_context(intent, message_id, session_id);
  State replaced_state;
  std::function<void(Transfer&)> retire = [&replaced_state](Transfer& previous) {
    replaced_state = previous.state.load();
    // A context that was over already: its tasks stop the sooner.
    (void)end_transfer(previous, TerminalReason::CancelledByLocal, "retry_send replacing the task's previous context",
                       {.even_paused = true, .fire_anyway = true});
  };
  const std::shared_ptr<Transfer> replaced = co_await registry_->insert_transfer(context, std::move(retire));
  const bool replaced_paused = replaced && replaced_state.is_paused();
  if (replaced_paused) {
    const std::string paused_message = replaced->message_id;
    auto drop_pause_row = [&] { (void)db->delete_pause_metadata(paused_message); };
    co_await async::run_blocking(parts_.executors.blocking, drop_pause_row);
    // The session's probe only waits for contexts paused by an unstable
    // link; once none is left it has nothing to resume.
    if (is_paused_network_unstable(replaced_state)) {
      const auto waiting =
          co_await control_->collect_session_transfers(replaced->session_id, is_paused_network_unstable);
      if (waiting.empty()) co_await control_->cancel_network_unstable_probe(replaced->session_id);
    }
  }

  auto mark_pending = [&] {
    return TransferRegistry::store_status_without_event(*db, message_id, MessageStatus::PendingAccept);
  };
  Result<void> written = co_await async::run_blocking(parts_.executors.blocking, mark_pending);
  const std::string envelope_id = "msg_" + Uuid::new_v4().to_string();
  if (written) {
    // Announced before the offer goes out: the answer's own updates
    // (`Sending` and on) must come after it.
    auto read_back = [&]() -> std::string {
      const std::vector<std::string> ids{message_id};
      auto rows = db->get_messages_by_ids(ids);
      if (!rows || rows->empty()) return {};
      return rows->back().payload_json;
    };
    std::string row_payload = co_await async::run_blocking(parts_.executors.blocking, read_back);
    AppEvent updated{AppEvent::MessageUpdated{message_id, session_id, wire_text(MessageStatus::PendingAccept),
                                              std::move(row_payload)}};
    parts_.broadcast(std::move(updated));
    // A MANIFEST_APPLIED left over from an earlier round must not stand in
    // for the receiver's answer to this manifest.
    if (manifest) folder_sender_->shared_manifest_applied()->forget(task_id);
    json::Value payload = retried_offer_payload(intent);
    MessageEnvelope envelope{envelope_id, session_id, MessageType::File, api::now_iso(), std::move(payload)};
    written = co_await session->send_message(std::move(envelope));
  }
  if (!written) {
    // Nothing went out: the intent and the row read as before. A paused
    // context that was ended for this offer is gone, and its row says so.
    co_await end_retried_context(context);
    auto restore = [&] {
      (void)db->upsert_transfer_intent(intent);
      if (replaced_paused) {
        const api::ErrorReason reason = api::extract_error_reason(written.error());
        TransferRegistry::update_status_with_error_and_emit(
            *db, parts_.events,
            {.message_id = message_id, .session_id = session_id, .status = MessageStatus::Interrupted},
            {.code = reason.code, .reason = reason.message});
      } else if (status_before) {
        TransferRegistry::update_status_and_emit(
            *db, parts_.events, {.message_id = message_id, .session_id = session_id, .status = *status_before});
      }
    };
    co_await async::run_blocking(parts_.executors.blocking, restore);
    co_return tl::unexpected(std::move(written.error()));
  }

  if (manifest) {
    (*manifest)["message_id"] = envelope_id;
    Result<void> sent = co_await send_folder_manifest_with_retry(parts_.sessions, session_id, task_id, intent.file_name,
                                                                 std::move(*manifest));
    if (!sent) {
      send_logger()->error("Retry: folder_manifest system send failed after retries for task={}: {}",
                           log::escape(task_id), sent.error().display());
      json::Value extra = {{"reason", "manifest_send_failed"}, {"code", "MANIFEST_SEND_FAILED"}};
      Result<void> told = co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileError),
                                                                        task_id, std::move(extra));
      if (!told) {
        send_logger()->warn("Retry: also failed to notify peer of manifest failure for task={}: {}",
                            log::escape(task_id), told.error().display());
      }
      co_await end_retried_context(context);
      auto write_failed = [&] {
        TransferRegistry::update_status_and_emit(
            *db, parts_.events, {.message_id = message_id, .session_id = session_id, .status = MessageStatus::Failed});
      };
      co_await async::run_blocking(parts_.executors.blocking, write_failed);
      co_return tl::unexpected(std::move(sent.error()));
    }
  }

  send_logger()->info("Retry offer sent: task={} message_id={} file={}", log::escape(task_id), log::escape(message_id),
                      utf8::debug_quoted(intent.file_name));
  co_return Result<void>{};
}

Result<Sender::RetrySourceInfo> Sender::check_retry_source(std::string_view message_id) const {
  Result<std::optional<SenderIntent>> found = parts_.db->find_sender_intent(message_id);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return fail(error::TaskNotFound{std::string(message_id)});
  const SenderIntent& intent = **found;
  return RetrySourceInfo{intent.source_path, intent.file_name, source_exists(intent.source_path)};
}

}  // namespace varrowick
