// The status writers, the failure classifiers and the payload locks.

#include "service/transfers/status.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/db/payload_crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/time.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

// Moves the state machine to its end and then, unless told to hold back, fires the cancel token.
// The result says whether this call ended the transfer, so it stays false when `fire_anyway` fires
// the token on a transfer that had already ended.
bool end_transfer(Transfer& context, TerminalReason reason, std::string_view caller, EndOptions options) {
  const bool ended =
      options.even_paused ? context.enter_terminal_override_paused(reason) : context.enter_terminal(reason);
  if (!ended && !options.fire_anyway) return false;
  // `fire_anyway` outranks `keep_token`: with both set the token fires. With `keep_token` alone, a
  // successful ending returns true here and the token is left for the caller to deal with.
  if (options.keep_token && !options.fire_anyway) return ended;
  log::get("varrowick_service::transfers")
      ->info("cancel fired (caller={}) diag_tag=CANCEL_FIRED reason={} task_id={}", caller, debug_name(reason),
             log::escape(context.task_id));
  // Fired after the state change, so code that wakes on the token after a successful ending finds
  // the terminal state already in place.
  context.cancel.cancel();
  return ended;
}

namespace {

auto status_logger() {
  static const auto instance = log::get("varrowick_service::transfers");
  return instance;
}

// Keys in the payload's JSON object. The writers below add and erase them along with the status,
// so an ended message carries its finish time and a resumed one carries neither.
constexpr std::string_view FINISHED_AT = "finished_at_ms";
constexpr std::string_view ERROR_REASON = "error_reason";

// The code of an I/O error: by OS error number when the error carries one,
// else by its kind.
std::string_view io_error_code(const error::Io& io) {
  const std::error_code& code = io.code;
  // Only these two categories number their errors the way the errno macros do; the same number in
  // another category would mean something else. Inside this branch the switch returns in every
  // case, so EIO, say, becomes FILE_WRITE_FAILED.
  if (code && (code.category() == std::system_category() || code.category() == std::generic_category())) {
    switch (code.value()) {
      case ENOSPC:
      case EDQUOT:
        return "INSUFFICIENT_DISK_SPACE";
      case EACCES:
        return "PERMISSION_DENIED";
      case EMFILE:
        return "INSUFFICIENT_FD";
      case EROFS:
        return "READ_ONLY_FS";
      default:
        return "FILE_WRITE_FAILED";
    }
  }
  // Reached by an error of another category, or by a zero code. Comparing with `std::errc` asks
  // the category for an equivalent, so a library's own "disk full" can still be recognised without
  // knowing its number.
  if (code && code == std::errc::no_space_on_device) return "INSUFFICIENT_DISK_SPACE";
  return "FILE_WRITE_FAILED";
}

// What the writers read before they change a payload.
struct StoredPayload {
  // False when the stored payload must not be rewritten: it could not be
  // read, or it cannot be decrypted.
  bool writable = true;
  std::string text;  // as stored; empty without a row
  json::Value object = json::Value::object();
  std::optional<std::string> status;  // none without a row, or when it could not be read
};

// Called with the message's payload lock held, because the callers write back a changed copy of
// what it returns. Stored text that is not a JSON object leaves `object` empty while `text` still
// holds it as it was.
StoredPayload read_payload(const Database& db, std::string_view message_id) {
  auto records = db.get_messages_by_ids({std::string(message_id)});
  if (!records) {
    status_logger()->warn("status write: reading message {} failed, writing the status only: {}",
                          log::escape(message_id), records.error().display());
    return {.writable = false, .text = {}, .status = std::nullopt};
  }
  // No row is not an error: the defaults say writable, with an empty object and no status, so the
  // writer carries on and its event is still sent.
  if (records->empty()) return {};
  std::string& stored = records->back().payload_json;
  if (stored == db::kCorruptedMarker) {
    return {.writable = false, .text = std::move(stored), .status = std::move(records->back().status)};
  }
  StoredPayload payload;
  payload.status = std::move(records->back().status);
  // Parsed before `stored` is moved into `payload.text` below; the other way round there would be
  // nothing left to parse.
  if (auto parsed = json::parse_strict(stored); parsed && parsed->is_object()) payload.object = std::move(*parsed);
  payload.text = std::move(stored);
  return payload;
}

// The send result is dropped on purpose: the event only reports a write that has already been
// tried, and nothing is undone when it reaches no one.
void emit_updated(const async::BroadcastSender<AppEvent>& events, const StatusWrite& write, std::string payload) {
  (void)events.send(AppEvent{AppEvent::MessageUpdated{.message_id = std::string(write.message_id),
                                                      .session_id = std::string(write.session_id),
                                                      .status = wire_text(write.status),
                                                      .payload = std::move(payload)}});
}

// Checks the shape at each step, since the payload is stored data: `error_reason` must be an
// object and its `code` a string. An empty string is returned as it is, and the caller has to
// treat it as no code.
std::optional<std::string> stored_error_code(const json::Value& payload) {
  const auto reason = payload.find(ERROR_REASON);
  if (reason == payload.end() || !reason->is_object()) return std::nullopt;
  const auto code = reason->find("code");
  if (code == reason->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace

namespace api {

namespace {

// The code and reason of each kind of failure.
struct ReasonOf {
  // The whole error, not just the visited alternative, because `display` needs its text. It is a
  // reference, so a ReasonOf must not outlive the error it was made from; here it lives for one
  // visit.
  const VarrowickError& error;
  ErrorReason display(std::string code) const { return {std::move(code), error.display()}; }

  ErrorReason operator()(const error::DeviceUnreachable& e) const {
    return {"DEVICE_UNREACHABLE", "设备不可达：" + e.message};
  }
  ErrorReason operator()(const error::TlsHandshakeFailed& e) const {
    return {"TLS_HANDSHAKE_FAILED", "TLS 握手失败：" + e.message};
  }
  ErrorReason operator()(const error::ChunkVerifyFailed& e) const {
    return {"CHUNK_VERIFY_FAILED", fmt::format("Chunk {} 校验失败", e.chunk_index)};
  }
  ErrorReason operator()(const error::RecvWatchdogInterrupted& e) const {
    return {"RECV_WATCHDOG_INTERRUPTED", fmt::format("接收端看门狗超时（chunk {}）", e.chunk_index)};
  }
  ErrorReason operator()(const error::NetworkUnstableTimeout& e) const {
    return {"NETWORK_UNSTABLE_TIMEOUT", "网络不稳定超时（task " + e.task_id + "）"};
  }
  ErrorReason operator()(const error::InsufficientDiskSpace& e) const {
    // With 4096 needed and 1024 available, the text reads "磁盘空间不足，需要 4096 字节，可用 1024 字节".
    return {"INSUFFICIENT_DISK_SPACE", fmt::format("磁盘空间不足，需要 {} 字节，可用 {} 字节", e.needed, e.available)};
  }
  ErrorReason operator()(const error::FrameIoTimeout& e) const {
    return {"FRAME_IO_TIMEOUT", fmt::format("等待 {} 响应超时", e.frame_kind)};
  }
  ErrorReason operator()(const error::ChunkAckTimeout& e) const {
    return {"CHUNK_ACK_TIMEOUT", fmt::format("Chunk {} ack 超时", e.chunk_index)};
  }
  ErrorReason operator()(const error::SourceFileChanged& e) const {
    return {"SOURCE_FILE_CHANGED", "源文件已被修改：" + e.reason};
  }
  ErrorReason operator()(const error::PoolPingProtocol& e) const {
    return {"POOL_PING_PROTOCOL", "Pool ping 协议错误：" + e.message};
  }
  ErrorReason operator()(const error::SessionNotReady&) const { return display("SESSION_NOT_READY"); }
  ErrorReason operator()(const error::Cancelled&) const { return display("CANCELLED"); }
  ErrorReason operator()(const error::FolderManifestNotReady&) const { return display("MANIFEST_NOT_READY"); }
  ErrorReason operator()(const error::PoolPingTimeout&) const { return display("POOL_PING_TIMEOUT"); }
  ErrorReason operator()(const error::Io& e) const { return display(std::string(io_error_code(e))); }
  // An exact non-template overload wins over this one, so it catches just the kinds not named
  // above. A new error kind therefore compiles without a word and is reported as FILE_WRITE_FAILED
  // until it gets its own overload.
  ErrorReason operator()(const auto&) const { return display("FILE_WRITE_FAILED"); }
};

}  // namespace

ErrorReason extract_error_reason(const VarrowickError& error) { return std::visit(ReasonOf{error}, error.payload()); }

// Gives a code without a text, and tells fewer kinds apart than `extract_error_reason`: a
// DeviceUnreachable error has its own code there but comes out as FILE_WRITE_FAILED here.
std::string_view error_io_code(const VarrowickError& error) {
  switch (error.kind()) {
    case ErrorKind::SourceFileChanged:
      return "SOURCE_FILE_CHANGED";
    case ErrorKind::RecvWatchdogInterrupted:
      return "RECV_WATCHDOG_INTERRUPTED";
    case ErrorKind::Io:
      return io_error_code(*error.as<error::Io>());
    default:
      return "FILE_WRITE_FAILED";
  }
}

// These are the codes `io_error_code` gives for a recognised OS error, without its catch-all
// FILE_WRITE_FAILED. Each also stands in the permanent list of `is_transient_io_code`, and the two
// need to stay in step.
bool is_fatal_local_io_code(std::string_view code) {
  return code == "READ_ONLY_FS" || code == "INSUFFICIENT_FD" || code == "PERMISSION_DENIED" ||
         code == "INSUFFICIENT_DISK_SPACE";
}

// Works by exclusion: a code missing from the list counts as transient. FILE_WRITE_FAILED and
// CHUNK_ACK_TIMEOUT give true, REJECTED gives false, and a newly introduced permanent code must be
// added here or it will pass as transient.
bool is_transient_io_code(std::string_view code) {
  static constexpr std::string_view permanent[] = {
      "REJECTED",
      "READ_ONLY_FS",
      "PEER_CANCELLED",
      "INSUFFICIENT_FD",
      "PERMISSION_DENIED",
      "SOURCE_FILE_CHANGED",
      "INSUFFICIENT_DISK_SPACE",
      "NETWORK_UNSTABLE_TIMEOUT",
      "RECV_WATCHDOG_INTERRUPTED",
      "FILE_NAME_REFUSED",
      "MANIFEST_TOO_LARGE",
      "FILE_SIZE_INVALID",
      "FOLDER_ENTRY_CONFLICT",
      "TASK_ID_CONFLICT",
      "UNANSWERED_FOLDERS_FULL",
  };
  for (std::string_view p : permanent) {
    if (code == p) return false;
  }
  return true;
}

// Codes that say a transfer stopped but not why. `update_status_with_error_and_emit_if` uses this
// to keep such a code from replacing a more telling one already stored.
bool is_generic_error_code(std::string_view code) {
  return code == "SESSION_DROPPED" || code == "FOLDER_CHILD_FAILED" || code == "DEVICE_UNREACHABLE";
}

std::string now_iso() { return rfc3339_local_now(); }

// --- payload locks ------------------------------------------------------------------

struct MessagePayloadGuard::Entry {
  // Held from `lock_message_payload` until the guard is destroyed. As a `std::mutex` it must be
  // unlocked by the thread that locked it, so a guard must not be carried to another thread.
  std::mutex mutex;
  std::size_t users = 0;  // guards held or waited for; guarded by the registry's mutex
};

namespace {

// Entries exist only while someone holds or waits for them.
struct PayloadLockRegistry {
  // Held just for looking up, counting and erasing entries, never while waiting for an entry's own
  // mutex.
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<MessagePayloadGuard::Entry>> entries;  // guarded by mutex
};

PayloadLockRegistry& payload_locks() {
  static PayloadLockRegistry registry;
  return registry;
}

}  // namespace

// Takes over an entry whose mutex is already locked and whose `users` already counts this guard;
// the destructor gives both back.
MessagePayloadGuard::MessagePayloadGuard(std::string message_id, std::shared_ptr<Entry> entry)
    : message_id_(std::move(message_id)), entry_(std::move(entry)) {}

MessagePayloadGuard::~MessagePayloadGuard() {
  if (!entry_) return;
  // Unlocked before the registry's mutex is taken, so a waiter can go on at once. The entry
  // survives the erase below because `entry_` still shares ownership of it.
  entry_->mutex.unlock();
  auto& registry = payload_locks();
  std::lock_guard lock(registry.mutex);
  // With one guard held and one caller waiting, `users` is 2. The first release makes it 1 and the
  // entry stays for the waiter; the second makes it 0 and the entry goes, which keeps the map from
  // growing with every message ever touched.
  if (--entry_->users == 0) registry.entries.erase(message_id_);
}

// Blocks the calling thread until the message's lock is free. The lock is not recursive: a thread
// that holds the guard for a message must not ask for it again, which is why `write_status_locked`
// leaves the locking to its caller.
MessagePayloadGuard lock_message_payload(std::string_view message_id) {
  auto& registry = payload_locks();
  std::shared_ptr<MessagePayloadGuard::Entry> entry;
  {
    std::lock_guard lock(registry.mutex);
    auto& slot = registry.entries[std::string(message_id)];
    if (!slot) slot = std::make_shared<MessagePayloadGuard::Entry>();
    // Counted before waiting. Otherwise the present holder could release, see zero and erase the
    // entry, and a later caller would create a second mutex for the same message while this one
    // still uses the first.
    ++slot->users;
    entry = slot;
  }
  // Outside the registry's lock, so waiting for one busy message does not hold up the locks of all
  // others.
  entry->mutex.lock();
  return MessagePayloadGuard(std::string(message_id), std::move(entry));
}

// Read, change and write under one lock, so no other holder's edit is lost in between. Returns
// false, without calling `change`, when there is no row or it cannot be decrypted. `change` runs
// with the lock held and must not call a writer that takes it for the same message. The status is
// left alone and no event is sent.
Result<bool> modify_message_payload(const Database& db, std::string_view message_id,
                                    const std::function<void(nlohmann::json&)>& change) {
  const auto guard = lock_message_payload(message_id);
  auto records = db.get_messages_by_ids({std::string(message_id)});
  if (!records) return tl::unexpected(std::move(records.error()));
  if (records->empty() || records->back().payload_json == db::kCorruptedMarker) return false;
  json::Value payload = json::Value::object();
  if (auto parsed = json::parse_strict(records->back().payload_json); parsed && parsed->is_object()) {
    payload = std::move(*parsed);
  }
  change(payload);
  if (auto written = db.update_message_payload(message_id, json::dump(payload)); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return true;
}

}  // namespace api

// --- status writers ---------------------------------------------------------------------

namespace {

// The plain status write, its caller holding the message's payload lock;
// when `replaces` is given, only over a row whose status it accepts.
void write_status_locked(const Database& db, const async::BroadcastSender<AppEvent>& events, StatusWrite write,
                         const std::function<bool(std::string_view)>& replaces = nullptr) {
  const std::string_view message_id = write.message_id;
  const std::string_view status = wire_name(write.status);
  StoredPayload stored = read_payload(db, message_id);
  // A status that could not be read passes this check, so the write goes ahead when there is
  // nothing to compare with.
  if (replaces && stored.status && !replaces(*stored.status)) return;
  std::string event_payload = stored.text;
  bool rewrite = false;
  if (stored.writable) {
    if (stamps_finished_at(write.status)) {
      // The first finish time wins: if 1000 is stored and a second ending arrives at 5000, 1000
      // stays and, with nothing else to change, the payload is not rewritten.
      if (!stored.object.contains(FINISHED_AT)) {
        stored.object[std::string(FINISHED_AT)] = transfer_ctx::now_unix_ms();
        rewrite = true;
      }
      // A transfer that came through carries no cause of an earlier stop.
      if (write.status == MessageStatus::Completed && stored.object.erase(std::string(ERROR_REASON)) > 0) {
        rewrite = true;
      }
    } else {
      // The message is not finished, so traces of an earlier ending go. `erase` returns how many
      // keys it removed; at zero the payload is unchanged and a write of the status is enough.
      const auto removed =
          stored.object.erase(std::string(FINISHED_AT)) + stored.object.erase(std::string(ERROR_REASON));
      rewrite = removed > 0;
    }
  }
  bool status_only = !rewrite;
  if (rewrite) {
    std::string text = json::dump(stored.object);
    if (auto written = db.update_message_payload_and_status(message_id, text, status); written) {
      event_payload = std::move(text);
    } else {
      status_logger()->warn(
          "update_status_and_emit: payload+status write failed for {}: {}; falling back to status-only",
          log::escape(message_id), written.error().display());
      // `event_payload` still holds the stored text at this point, so the event matches the row,
      // whose payload was not replaced.
      status_only = true;
    }
  }
  if (status_only) (void)db.update_message_status(message_id, status);
  // Announced under the lock: the channel carries a message's changes in
  // the order they were written.
  emit_updated(events, write, std::move(event_payload));
}

}  // namespace

// Sets no condition on the present status, so it overwrites whatever is stored, a final status
// included.
void TransferRegistry::update_status_and_emit(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                              StatusWrite write) {
  const auto guard = api::lock_message_payload(write.message_id);
  write_status_locked(db, events, write);
}

void TransferRegistry::write_live_status(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                         const Transfer& context, MessageStatus running_as) {
  const auto guard = api::lock_message_payload(context.message_id);
  // Read under the lock: an ending writes its own status after the state
  // has ended, and takes this lock to do so, so it comes after this write
  // or finds nothing here to undo.
  std::optional<MessageStatus> status = live_state_status(context.state.load());
  if (!status) return;
  // The state itself only says that the transfer runs; `running_as` lets the caller choose the
  // status shown for that. Paused and other live states keep their own.
  if (*status == MessageStatus::Transferring) status = running_as;
  write_status_locked(db, events,
                      {.message_id = context.message_id, .session_id = context.session_id, .status = *status});
}

// The state must already be paused when this is called, since the status is taken from it. Failing
// to store the pause metadata is only logged.
void TransferRegistry::write_network_unstable_pause(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                                    const Transfer& context, std::int64_t now_ms) {
  write_live_status(db, events, context);
  if (auto inserted =
          db.insert_pause_metadata(context.message_id, now_ms, pause_reason_word(PauseReason::NetworkUnstable));
      !inserted) {
    status_logger()->warn(
        "network-unstable pause: insert_pause_metadata failed; state-machine transition stands task_id={} err={}",
        log::escape(context.task_id), inserted.error().display());
  }
}

void TransferRegistry::write_resumed(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                     const Transfer& context) {
  // Deleted before the status is written, so whoever reacts to the event of the resumed status
  // does not normally find the old pause metadata.
  if (auto deleted = db.delete_pause_metadata(context.message_id); !deleted) {
    status_logger()->warn("resume: delete_pause_metadata failed task_id={} err={}", log::escape(context.task_id),
                          deleted.error().display());
  }
  write_live_status(db, events, context);
}

void TransferRegistry::update_status_with_error_and_emit(const Database& db,
                                                         const async::BroadcastSender<AppEvent>& events,
                                                         StatusWrite write, ErrorNote error) {
  (void)update_status_with_error_and_emit_if(db, events, write, error, nullptr);
}

// Returns false only when `replaces` turns the write down; nothing is written or sent then, `then`
// included. True means the write was attempted and announced, not that the database accepted it.
bool TransferRegistry::update_status_with_error_and_emit_if(const Database& db,
                                                            const async::BroadcastSender<AppEvent>& events,
                                                            StatusWrite write, ErrorNote error,
                                                            const std::function<bool(std::string_view)>& replaces,
                                                            std::optional<AppEvent> then) {
  const std::string_view message_id = write.message_id;
  const std::string_view status = wire_name(write.status);
  const std::string_view code = error.code;
  {
    std::string event_payload;
    const auto guard = api::lock_message_payload(message_id);
    StoredPayload stored = read_payload(db, message_id);
    // Stricter than the plain writer: with a condition given, an unknown status (no row, or a
    // failed read) counts as a refusal.
    if (replaces && (!stored.status || !replaces(*stored.status))) return false;
    if (!stored.writable) {
      (void)db.update_message_status(message_id, status);
      event_payload = std::move(stored.text);
    } else {
      const auto existing = stored_error_code(stored.object);
      // With PERMISSION_DENIED stored, an incoming SESSION_DROPPED leaves it in place, while
      // CHUNK_VERIFY_FAILED replaces it. A generic code does replace another generic one.
      const bool keep_existing =
          api::is_generic_error_code(code) && existing && !existing->empty() && !api::is_generic_error_code(*existing);
      if (!keep_existing) {
        json::Value error_reason = json::Value::object();
        error_reason["code"] = std::string(code);
        error_reason["message"] = std::string(error.shown_reason());
        stored.object[std::string(ERROR_REASON)] = std::move(error_reason);
      }
      if (!stored.object.contains(FINISHED_AT)) stored.object[std::string(FINISHED_AT)] = transfer_ctx::now_unix_ms();
      event_payload = json::dump(stored.object);
      if (auto written = db.update_message_payload_and_status(message_id, event_payload, status); !written) {
        status_logger()->warn("update_status_with_error_and_emit: db write failed for {}: {}", log::escape(message_id),
                              written.error().display());
        (void)db.update_message_status(message_id, status);
      }
    }
    // Announced under the lock, `then` right after: the channel carries a
    // message's changes in the order they were written.
    emit_updated(events, write, std::move(event_payload));
    if (then) (void)events.send(std::move(*then));
  }
  return true;
}

void TransferRegistry::write_terminal_status(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                             StatusWrite write, std::optional<std::string_view> code) {
  // A message its sender recalled stays recalled: the recall cancels the
  // transfer first, and the transfer's own ending (its watchdog, a folder's
  // fan-out) may come after the recall's write.
  const auto not_recalled = [](std::string_view now) { return now != wire_name(MessageStatus::Recalled); };
  if (ends_unsuccessfully(write.status)) {
    std::optional<std::string_view> chosen = code;
    // SESSION_DROPPED is a generic code, so an interruption without a code keeps a specific cause
    // stored earlier. The two cancel codes are not generic and replace it. An unsuccessful status
    // without a default here falls through to the plain write.
    if (!chosen) {
      if (write.status == MessageStatus::Cancelled) chosen = "USER_CANCELLED";
      if (write.status == MessageStatus::CancelledByPeer) chosen = "REMOTE_CANCELLED";
      if (write.status == MessageStatus::Interrupted) chosen = "SESSION_DROPPED";
    }
    if (chosen) {
      (void)update_status_with_error_and_emit_if(db, events, write, {.code = *chosen}, not_recalled);
      return;
    }
  }
  const auto guard = api::lock_message_payload(write.message_id);
  write_status_locked(db, events, write, not_recalled);
}

// Takes no payload lock and leaves the payload as it is, so `finished_at_ms` and `error_reason`
// are not brought in line with the new status.
Result<void> TransferRegistry::store_status_without_event(const Database& db, std::string_view message_id,
                                                          MessageStatus status) {
  return db.update_message_status(message_id, wire_name(status));
}

// `earlier` is the status text as it was stored, so it goes back without passing through
// MessageStatus.
Result<void> TransferRegistry::restore_status_without_event(const Database& db, std::string_view message_id,
                                                            std::string_view earlier) {
  return db.update_message_status(message_id, earlier);
}

// Replaces the whole payload without reading the stored one. A caller that built `payload` from
// the stored text needs the message's payload lock around both steps, or a change made in between
// is lost.
Result<void> TransferRegistry::store_status_and_payload_without_event(const Database& db, std::string_view message_id,
                                                                      MessageStatus status, std::string_view payload) {
  return db.update_message_payload_and_status(message_id, payload, wire_name(status));
}

Result<void> TransferRegistry::expire_session_offers_without_event(const Database& db, std::string_view session_id) {
  auto expired = db.expire_pending_files(session_id);
  if (!expired) return tl::unexpected(std::move(expired.error()));
  return {};
}

boost::asio::awaitable<std::shared_ptr<Transfer>> TransferRegistry::find_transfer(std::string task_id) const {
  // The local copy lives in the coroutine's frame and keeps the map alive while this is suspended,
  // even if the registry goes away. `task_id` is taken by value for the same reason.
  const std::shared_ptr<TransferMap> map = transfers_;
  co_return co_await map->find(std::move(task_id));
}

boost::asio::awaitable<std::shared_ptr<Transfer>> TransferRegistry::insert_transfer(
    std::shared_ptr<Transfer> context, std::function<void(Transfer&)> retire) const {
  const std::shared_ptr<TransferMap> map = transfers_;
  co_return co_await map->insert(std::move(context), std::move(retire));
}

boost::asio::awaitable<bool> TransferRegistry::ctx_is_paused_or_skip(std::string task_id, std::string path) const {
  const std::shared_ptr<Transfer> context = co_await find_transfer(task_id);
  if (!context) co_return false;
  // Loaded once, so the check and the log line speak of the same state. The answer is a snapshot:
  // the transfer may be resumed right after it.
  const State state = context->state.load();
  if (!state.is_paused()) co_return false;
  status_logger()->info(
      "ctx_is_paused_or_skip: ctx already paused — caller skipping clobber task_id={} state={} path={}",
      log::escape(task_id), state.debug_text(), path);
  co_return true;
}

}  // namespace varrowick
