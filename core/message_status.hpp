#pragma once
// The status of a message row and its name on the wire. Statuses travel as
// text everywhere (the database's status column, payloads, events to the
// page), never as numbers; the code names them through the enum and the
// table in message_status.cpp is the one place that spells them, together
// with the sets of statuses the service reasons about.
//
// A stored or received text compares with a status byte for byte against its
// wire name (`row.status == MessageStatus::Completed`); a text that names no
// status equals none of them and belongs to no set.
//
// Pure functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varrowick {

enum class MessageStatus : std::uint8_t {
  PendingAccept,
  Sending,
  Sent,  // an outgoing text message, once written to the session
  Received,
  Transferring,
  PausedLocal,
  PausedPeer,
  PausedNetworkUnstable,
  Completed,
  Failed,
  Cancelled,
  CancelledByPeer,
  Rejected,
  Interrupted,
  Expired,
  Recalled,
  // Tested for but never written by this side: "accepted" is an in-flight
  // status of older rows, "delivered" an older text message's status.
  Accepted,
  Delivered,
};

// "pending_accept", "sending", ... as stored and sent.
[[nodiscard]] std::string_view wire_name(MessageStatus status) noexcept;
// The same text, owned, for records and events.
[[nodiscard]] std::string wire_text(MessageStatus status);
// The status a text names; none for any other text.
[[nodiscard]] std::optional<MessageStatus> message_status_from_wire(std::string_view text) noexcept;

[[nodiscard]] inline bool operator==(std::string_view text, MessageStatus status) noexcept {
  return text == wire_name(status);
}

// Each set below takes a status or a stored text (an unknown text is in none).

// How a transfer ended for good ("completed", "failed", both cancels,
// "rejected", "expired", "recalled"): nothing that comes later (an
// interruption, a late cancel) writes over it. "interrupted" is not one: a
// retry may still resume it.
[[nodiscard]] bool is_final(MessageStatus status) noexcept;
[[nodiscard]] bool is_final(std::string_view text) noexcept;

// The plain status writer stamps "finished_at_ms" for these ("sent",
// "delivered", "completed", "failed", "interrupted", both cancels) and
// removes "finished_at_ms" and "error_reason" for every other status.
[[nodiscard]] bool stamps_finished_at(MessageStatus status) noexcept;
[[nodiscard]] bool stamps_finished_at(std::string_view text) noexcept;

// The ways a running transfer ends: "completed" or one that ends it
// unsuccessfully. These are the endings announced to a peer.
[[nodiscard]] bool ends_transfer(MessageStatus status) noexcept;
[[nodiscard]] bool ends_transfer(std::string_view text) noexcept;

// A transfer that ended without success ("failed", "interrupted", both
// cancels): its row carries an "error_reason" when a code is known.
[[nodiscard]] bool ends_unsuccessfully(MessageStatus status) noexcept;
[[nodiscard]] bool ends_unsuccessfully(std::string_view text) noexcept;

// An offer under which no chunk is taken any more (the final statuses but
// "recalled"). Every other status of an accepted offer ("received" after an
// automatic accept, "sending", "interrupted", the paused ones) may still
// receive or resume.
[[nodiscard]] bool refuses_chunks(MessageStatus status) noexcept;
[[nodiscard]] bool refuses_chunks(std::string_view text) noexcept;

// An offer after which a queued receive is dropped unanswered: one that
// refuses chunks, or "interrupted".
[[nodiscard]] bool ends_queued_receive(MessageStatus status) noexcept;
[[nodiscard]] bool ends_queued_receive(std::string_view text) noexcept;

// A row under which no retry resumes its task ("completed", both cancels,
// "rejected", "recalled"); a failed or expired one may still be retried.
[[nodiscard]] bool rules_out_retry(MessageStatus status) noexcept;
[[nodiscard]] bool rules_out_retry(std::string_view text) noexcept;

// An offer row this device has not answered ("received", "pending_accept";
// "received" also stays on a row accepted automatically until its transfer
// begins).
[[nodiscard]] bool waits_for_answer(MessageStatus status) noexcept;
[[nodiscard]] bool waits_for_answer(std::string_view text) noexcept;

// An incoming offer row that a re-offer of its task may reset to
// "received" (the same card, not a second one): the offer was never
// answered, its transfer ended without the file ("expired",
// "interrupted", "failed", both cancels, "rejected"), or its transfer is
// one the sender has given up by offering it again ("sending",
// "transferring", "paused_network_unstable": the receive ends for the
// new offer first). A completed row (it names the saved file) is never
// reused, nor one paused by either side: that pause stands.
[[nodiscard]] bool reset_by_re_offer(MessageStatus status) noexcept;
[[nodiscard]] bool reset_by_re_offer(std::string_view text) noexcept;

// An accepted offer whose transfer broke off ("interrupted", "failed",
// "expired", "cancelled_by_peer") or was still under way when the sender
// offered it again ("sending", "transferring", "paused_network_unstable"):
// only such a row is resumed by a re-offer without asking the user again.
// A local cancel or a refusal stands.
[[nodiscard]] bool resumes_without_asking(MessageStatus status) noexcept;
[[nodiscard]] bool resumes_without_asking(std::string_view text) noexcept;

// A local status that a peer's announcement of the task's end leaves
// alone: one that ends the transfer, "rejected", "recalled", or a pause
// asked for by either side.
[[nodiscard]] bool outlasts_peer_announcement(MessageStatus status) noexcept;
[[nodiscard]] bool outlasts_peer_announcement(std::string_view text) noexcept;

// A send that ended this way ("completed", both cancels) has its stored
// intent deleted: no retry resumes it.
[[nodiscard]] bool drops_send_intent(MessageStatus status) noexcept;
[[nodiscard]] bool drops_send_intent(std::string_view text) noexcept;

// A pause the user or the peer asked for ("paused_local", "paused_peer"),
// not one for an unstable network: the transfer resumes when they say so.
[[nodiscard]] bool paused_by_a_side(MessageStatus status) noexcept;
[[nodiscard]] bool paused_by_a_side(std::string_view text) noexcept;

}  // namespace varrowick
