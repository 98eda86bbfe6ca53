// Intake of a peer's chat messages and offers (every type but "system"):
// stored as incoming rows, previewed, counted as unread and shown. A file
// offer also gets its thumbnail cached, reuses the card of a task already
// shown, picks up a folder manifest that overtook it and, for a transfer
// this device had accepted before, may resume at once.
//
// A message whose row cannot be stored (the volume is full, the history
// file was lost) is never shown as though it had been: an offer is refused
// with a code, so that the peer's card fails as this one does and the peer
// may offer it again; any other message, for which the protocol has no
// answer, is kept in memory, shown with the not-saved mark and stored by
// the keep loop as soon as a store succeeds (the page then gets the row as
// "message-updated" without the mark).
#include <chrono>
#include <utility>

#include <sqlite3.h>

#include "core/async/timeout.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "service/event_bridge/bridge.hpp"
#include "service/event_bridge/incoming.hpp"
#include "service/receive/refusal.hpp"
#include "service/transfers/status.hpp"

namespace varrowick::event_bridge {

namespace asio = boost::asio;

namespace {

auto intake_logger() { return bridge_log(); }

using SteadyClock = std::chrono::steady_clock;

std::int64_t ms_since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

asio::awaitable<void> auto_accept(std::shared_ptr<BridgeHost> host, std::string session_id, std::string task_id) {
  auto accepted = co_await host->accept_offer(session_id, task_id);
  if (accepted) {
    intake_logger()->info("auto_accept invoked respond_to_file for task {}", log::escape(task_id));
  } else {
    intake_logger()->warn("auto_accept respond_to_file failed for task {}: {}", log::escape(task_id),
                          accepted.error().display());
  }
}

// What the storing step did.
struct Stored {
  FileRetryOutcome outcome;
  bool duplicate = false;                // the id is taken: the message is not shown again
  std::optional<VarrowickError> failed;  // the row could not be stored
  std::int64_t insert_ms = 0;
};

// Whether a store failed for want of room on the volume.
bool is_disk_full(const VarrowickError& error) {
  const auto* db_error = error.as<error::Database>();
  return db_error != nullptr && (db_error->code & 0xff) == SQLITE_FULL;
}

// What a held message's store came to.
enum class HeldStore : std::uint8_t { Stored, AlreadyStored, Failed };

}  // namespace

asio::awaitable<void> Bridge::on_incoming(const std::string& session_id, MessageEnvelope& envelope) {
  const auto started = SteadyClock::now();
  const std::string& message_id = envelope.message_id;
  if (!is_valid_message_id(message_id)) {
    dropped_lines(session_id)
        .warn("incoming message on session {} dropped: malformed message id", log::escape(session_id));
    co_return;
  }
  const std::string msg_type(to_string(envelope.type));
  const bool is_file = envelope.type == MessageType::File;
  json::Value& payload = envelope.payload;
  strip_receiver_owned_keys(payload);
  if (is_file && payload.is_object()) {
    // No offer row may carry such a task id, and nothing can be answered
    // under it: the offer is dropped, as one with a malformed message id.
    if (const auto task = payload.find("task_id");
        task != payload.end() && task->is_string() && task->get_ref<const std::string&>().size() > MAX_TASK_ID_BYTES) {
      dropped_lines(session_id)
          .warn("incoming offer on session {} dropped: its task id is {} bytes, more than {}", log::escape(session_id),
                task->get_ref<const std::string&>().size(), MAX_TASK_ID_BYTES);
      co_return;
    }
  }
  // An offer that can never be received is stored and shown (a refused
  // name defused), and refused once it is shown: its name, its size, or a
  // task id that another device's conversation holds already, whose slots
  // would never be served here and whose receive would take that
  // conversation's place.
  std::optional<api::OfferRefusal> refused = is_file ? api::offer_name_refusal(payload) : std::nullopt;
  if (is_file && !refused) refused = api::offer_size_refusal(payload);
  if (is_file && !refused && payload.is_object()) {
    if (const auto task = payload.find("task_id"); task != payload.end() && task->is_string()) {
      const std::string id = task->get<std::string>();
      const bool elsewhere = co_await task_of_another_peer(session_id, id);
      if (elsewhere) refused = api::task_conflict_refusal(id);
    }
  }

  // Of an offer, what this device reads of it is stored and shown: its
  // thumbnail goes into the cache, the kept keys into the row.
  const auto prep_started = SteadyClock::now();
  std::optional<std::string> thumbnail_name;
  if (is_file && payload.is_object()) {
    auto thumbnail = payload.find("thumbnail");
    if (thumbnail != payload.end() && thumbnail->is_string()) {
      const std::string data_url = thumbnail->get<std::string>();
      thumbnail_name = co_await blocking([&] { return host_->save_peer_thumbnail(session_id, data_url); });
    }
  }
  if (is_file) {
    keep_offer_keys(payload);
    if (refused) api::defuse_offer_names(payload);
    if (thumbnail_name) payload["pending_thumbnail_path"] = *thumbnail_name;
  }
  std::string payload_text = json::dump(payload);
  if (is_file && !refused && payload_text.size() > OFFER_STORED_MAX_BYTES) {
    refused = api::offer_too_long_refusal(payload_text.size());
    api::defuse_offer_names(payload);
    payload_text = json::dump(payload);
  }
  const std::int64_t prep_ms = ms_since(prep_started);
  const std::string created_at = api::now_iso();

  std::optional<std::string> known_device;
  if (auto it = session_devices_.find(session_id); it != session_devices_.end()) known_device = it->second;

  // A re-offer of a task whose receive is still under way here: the sender
  // gave that attempt up. Its receive ends before the row is refreshed, so
  // that nothing of it writes over the row the new offer takes, and the
  // new offer goes on from what it received.
  if (is_file && !refused && payload.is_object()) {
    if (const auto task = payload.find("task_id"); task != payload.end() && task->is_string()) {
      (void)co_await host_->end_receive_for_re_offer(session_id, task->get<std::string>());
    }
  }

  auto stored = co_await blocking([&] {
    Stored result;
    result.outcome = detect_and_apply_file_retry(*db_, msg_type, session_id, payload, message_id, payload_text);
    if (result.outcome.kind == FileRetryOutcome::Kind::NewMessage) {
      const auto insert_started = SteadyClock::now();
      MessageRecord row{message_id, session_id, msg_type, payload_text, wire_text(MessageStatus::Received),
                        created_at, "incoming"};
      if (auto inserted = db_->insert_message(row); !inserted) {
        const std::vector<std::string> ids{message_id};
        auto existing = db_->get_messages_by_ids(ids);
        if (existing && !existing->empty()) {
          result.duplicate = true;
          return result;
        }
        intake_logger()->error("Failed to store incoming message: {}", inserted.error().display());
        result.failed = inserted.error();
      }
      result.insert_ms = ms_since(insert_started);
    }
    if (known_device) (void)db_->clear_device_hidden_if_set(*known_device);
    const SessionRecord preview{session_id, "", created_at, extract_incoming_preview(msg_type, payload), false};
    (void)db_->upsert_session(preview);
    return result;
  });
  if (stored.duplicate) {
    dropped_lines(session_id)
        .warn("incoming message {} on session {} ignored: its id is already stored", log::escape(message_id),
              log::escape(session_id));
    co_return;
  }
  const std::string& row_id = stored.outcome.message_id;

  std::string display = slim_folder_payload_for_emit(msg_type, payload_text);
  if (is_file) {
    intake_logger()->info(
        "incoming-message ready-to-emit: type=file message_id={} payload_bytes={} emit_bytes={} prep_ms={} "
        "insert_ms={} total={}ms",
        log::escape(message_id), payload_text.size(), display.size(), prep_ms, stored.insert_ms, ms_since(started));
  }

  std::optional<std::string> device = known_device;
  if (!device) device = co_await peer_of_session(session_id);
  if (device && !device->empty()) {
    // The count covers every stored message: in a burst it is shown once
    // the burst is stored (see `dispatch`), not once per message.
    if (more_on_road() && ++unread_deferred_ < UNREAD_DEFER_MAX) {
      unread_owed_.insert(*device);
    } else {
      unread_deferred_ = 0;
      unread_owed_.erase(*device);
      co_await show_unread(*device);
    }
  }

  std::optional<std::string> task_id;
  bool auto_accept_requested = false;
  if (payload.is_object()) {
    if (auto task = payload.find("task_id"); is_file && task != payload.end() && task->is_string()) {
      task_id = task->get<std::string>();
    }
    auto flag = payload.find("auto_accept");
    auto_accept_requested = flag != payload.end() && flag->is_boolean() && flag->get<bool>();
  }

  if (stored.failed) {
    const MessageRecord row{row_id,     session_id, msg_type, payload_text, wire_text(MessageStatus::Received),
                            created_at, "incoming"};
    std::string marked = with_not_saved_mark(display);
    emit(UiEvent::IncomingMessage{
        {session_id, device.value_or(std::string()), row_id, msg_type, std::move(marked), created_at}});
    co_await on_unstored(session_id, row, display, device, task_id, *stored.failed);
    co_return;
  }
  // A store went through: room may be back for the messages held.
  if (!unsaved_.empty()) unsaved_wake_.notify_one();

  emit(UiEvent::IncomingMessage{
      {session_id, device.value_or(std::string()), row_id, msg_type, std::move(display), created_at}});

  if (!task_id) co_return;
  // Refused at once: the peer learns why, and so does the card shown above.
  if (refused) {
    co_await host_->refuse_offer(session_id, *task_id, std::move(*refused), true);
    co_return;
  }
  if (auto held = take_pending_manifest(*task_id, session_id)) {
    // The peer was told when its manifest was refused.
    if (auto refused = api::read_refused_manifest_marker(*held)) {
      co_await host_->refuse_offer(session_id, *task_id, std::move(*refused), false);
      co_return;
    }
    intake_logger()->info("draining pending folder_manifest for task={} (offer arrived after manifest)",
                          log::escape(*task_id));
    (void)co_await apply_manifest_and_ack(session_id, *task_id, *held);
  }
  if (stored.outcome.kind == FileRetryOutcome::Kind::ReusedRow && auto_accept_requested) {
    if (!stored.outcome.accepted_before) {
      intake_logger()->info("auto_accept of task {} not honoured: this device has not accepted it before",
                            log::escape(*task_id));
      co_return;
    }
    auto host = host_;
    auto task = [host, session_id, id = *task_id]() { return auto_accept(host, session_id, id); };
    start_task(std::move(task));
  }
}

asio::awaitable<void> Bridge::on_unstored(const std::string& session_id, const MessageRecord& row,
                                          const std::string& display, const std::optional<std::string>& device,
                                          const std::optional<std::string>& task_id, const VarrowickError& error) {
  const bool full = is_disk_full(error);
  if (row.msg_type == to_string(MessageType::File)) {
    // The peer's answer to an offer that could not be kept: refused, with
    // the cause the peer's card can name. This device's own text of the
    // error (it may name local paths) stays here.
    api::OfferRefusal refusal{full ? "INSUFFICIENT_DISK_SPACE" : "FILE_WRITE_FAILED",
                              full ? "the receiver's disk is full" : "the receiver could not store the offer"};
    auto parsed = json::parse_strict(display);
    json::Value shown = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
    shown[std::string(NOT_SAVED_KEY)] = true;
    shown["error_reason"] = {{"code", refusal.code}, {"message", error.display()}};
    emit(UiEvent::MessageUpdated{{row.id, session_id, wire_text(MessageStatus::Failed), json::dump(shown)}});
    if (task_id) co_await host_->refuse_offer(session_id, *task_id, std::move(refusal), true);
    co_return;
  }
  const std::vector<std::string> given_up = unsaved_.hold({row, display, device});
  intake_logger()->warn("incoming message {} on session {} kept in memory until it can be stored ({} held{})",
                        log::escape(row.id), log::escape(session_id), unsaved_.size(),
                        full ? ", the disk is full" : "");
  for (const std::string& id : given_up) {
    intake_logger()->error("incoming message {} given up: more messages were held than {} or {} bytes", log::escape(id),
                           UnsavedMessages::CAP, UnsavedMessages::BYTES_CAP);
  }
}

asio::awaitable<void> Bridge::keep_unsaved() {
  for (;;) {
    (void)co_await async::with_timeout(unsaved_wake_.notified(), UNSAVED_RETRY_PERIOD);
    co_await store_unsaved();
  }
}

asio::awaitable<void> Bridge::store_unsaved() {
  while (auto held = unsaved_.oldest()) {
    const MessageRecord& row = held->row;
    const HeldStore outcome = co_await blocking([&] {
      if (auto inserted = db_->insert_message(row); !inserted) {
        const std::vector<std::string> ids{row.id};
        auto existing = db_->get_messages_by_ids(ids);
        return existing && !existing->empty() ? HeldStore::AlreadyStored : HeldStore::Failed;
      }
      (void)db_->refresh_session_preview(row.session_id);
      return HeldStore::Stored;
    });
    if (outcome == HeldStore::Failed) co_return;
    unsaved_.release(row.id);
    if (outcome == HeldStore::AlreadyStored) continue;
    intake_logger()->info("incoming message {} on session {} stored after being kept in memory ({} still held)",
                          log::escape(row.id), log::escape(row.session_id), unsaved_.size());
    emit(UiEvent::MessageUpdated{{row.id, row.session_id, row.status, held->display}});
    if (held->device && !held->device->empty()) co_await show_unread(*held->device);
  }
}

asio::awaitable<void> Bridge::show_unread(const std::string& device_id) {
  auto unread = co_await blocking([&] { return host_->announce_unread(device_id); });
  if (!unread) {
    intake_logger()->warn(
        "unread_for_device failed; UI may show stale badge until next list_unread device_id={} error={}",
        log::escape(device_id), unread.error().display());
  }
}

asio::awaitable<void> Bridge::show_owed_unread() {
  unread_deferred_ = 0;
  for (const std::string& device_id : std::exchange(unread_owed_, {})) co_await show_unread(device_id);
}

}  // namespace varrowick::event_bridge
