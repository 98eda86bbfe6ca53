#pragma once
// Message statuses, failure codes and the stored payload of a transfer's
// message row.
//
// A transfer's outcome reaches the user as the status of its message row
// plus two keys of the row's JSON payload: "finished_at_ms" (stamped by the
// first terminal status, removed by a non-terminal one) and "error_reason"
// {"code", "message"} (a generic code never replaces a more specific one).
// The writers themselves are `TransferRegistry::update_status_and_emit`,
// `update_status_with_error_and_emit` and `write_terminal_status`
// (service/transfers/status.cpp); they take the database and the event sender rather
// than the service, so background tasks can call them with those two. A
// write that no event may follow goes through the registry's stored-only
// forms (`store_status_without_event` and the others beside it).
//
// Payload updates are read-modify-write. Every such update of one message in
// this process holds that message's payload lock (`lock_message_payload`,
// used by `modify_message_payload` and by the status writers), so
// concurrent writers cannot lose each other's keys. A payload that cannot be
// decrypted reads as the corrupted marker; it is never written back, so the
// stored bytes stay for whoever can still read them.
//
// Everything here is synchronous; the database calls block, so code on the
// runtime's I/O threads calls it through `async::run_blocking`. The
// classifiers are pure and callable from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/message_status.hpp"

namespace varrowick {

// What a status writer writes: the status of one message row, announced
// for its session. The texts are only read during the call.
struct StatusWrite {
  std::string_view message_id = {};
  std::string_view session_id = {};
  MessageStatus status = MessageStatus::Failed;
};

// Payload key of the acceptance record of an incoming offer.
inline constexpr std::string_view RECV_ACCEPTED_KEY = "receiver_accepted";

// The "error_reason" an error writer stores with the status.
struct ErrorNote {
  std::string_view code = {};
  // The reason shown to the user; the code itself when none is given.
  std::optional<std::string_view> reason = std::nullopt;

  [[nodiscard]] std::string_view shown_reason() const noexcept { return reason.value_or(code); }
};

}  // namespace varrowick

namespace varrowick::api {

// An upper-case code with the reason shown to the user.
struct ErrorReason {
  std::string code;
  std::string message;

  friend bool operator==(const ErrorReason&, const ErrorReason&) = default;
};

// The code and the user-facing reason of a failure.
[[nodiscard]] ErrorReason extract_error_reason(const VarrowickError& error);

// The extra fields of the "file_error" that tells the receiver the sender
// cancelled: {"reason": "sender_cancelled", "code": "OFFER_CANCELLED"}.
[[nodiscard]] json::Value offer_cancelled_payload();

// The code of a local I/O condition: "SOURCE_FILE_CHANGED",
// "RECV_WATCHDOG_INTERRUPTED", the code of an I/O error ("INSUFFICIENT_DISK_SPACE",
// "PERMISSION_DENIED", "INSUFFICIENT_FD", "READ_ONLY_FS"), else "FILE_WRITE_FAILED".
[[nodiscard]] std::string_view error_io_code(const VarrowickError& error);

// Local conditions that retrying cannot cure: a folder child failing with
// one is not tried again and stops its siblings.
[[nodiscard]] bool is_fatal_local_io_code(std::string_view code);
// False for the codes that a retry would only repeat; true otherwise (the
// empty text included).
[[nodiscard]] bool is_transient_io_code(std::string_view code);

// "SESSION_DROPPED", "FOLDER_CHILD_FAILED", "DEVICE_UNREACHABLE": codes that
// say only that something went away, never stored over a specific code.
[[nodiscard]] bool is_generic_error_code(std::string_view code);

// The creation time of a new message row: local time, RFC 3339, with the
// local offset and 0, 3, 6 or 9 fraction digits.
[[nodiscard]] std::string now_iso();

// Holds one message's payload lock until destroyed. Locks of different
// messages are independent; taking the same message's lock twice on one
// thread deadlocks.
class MessagePayloadGuard {
 public:
  MessagePayloadGuard(MessagePayloadGuard&&) noexcept = default;
  MessagePayloadGuard& operator=(MessagePayloadGuard&&) = delete;
  MessagePayloadGuard(const MessagePayloadGuard&) = delete;
  MessagePayloadGuard& operator=(const MessagePayloadGuard&) = delete;
  ~MessagePayloadGuard();

  struct Entry;  // one message's lock with its count of holders and waiters

 private:
  friend MessagePayloadGuard lock_message_payload(std::string_view message_id);
  explicit MessagePayloadGuard(std::string message_id, std::shared_ptr<Entry> entry);

  std::string message_id_;
  std::shared_ptr<Entry> entry_;
};

// Blocks until this process holds the payload lock of `message_id`.
[[nodiscard]] MessagePayloadGuard lock_message_payload(std::string_view message_id);

// Read-modify-write of one message's payload under its lock: the stored
// object (an empty one when the text is not a JSON object) is handed to
// `change`, then written back. True when written; false when there is no
// such message or its payload cannot be decrypted (nothing is written). A
// failed read or write is returned.
[[nodiscard]] Result<bool> modify_message_payload(const Database& db, std::string_view message_id,
                                                  const std::function<void(nlohmann::json&)>& change);

}  // namespace varrowick::api
