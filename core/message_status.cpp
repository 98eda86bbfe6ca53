/*
 * Answers yes-or-no questions about a message status and converts it to and from its wire text,
 * all from one constant table. Each row holds a status, its text and a bit mask of the sets it
 * belongs to; the row's position equals the enum value, so a lookup by status is a plain array
 * index. A question asked with a text first searches the table for the status and then takes the
 * same path, so both forms agree. A compile-time check guards the row order that the indexing
 * relies on.
 */
#include "core/message_status.hpp"

#include <array>
#include <cstddef>

namespace varrowick {

namespace {

// The sets a status belongs to, one bit each (see message_status.hpp).
enum Sets : std::uint16_t {
  // Holds no bit, so a row with only this value, such as "accepted", answers false to every set
  // question.
  NONE = 0,
  FINAL = 1U << 0U,
  STAMPS_FINISHED_AT = 1U << 1U,
  ENDS_TRANSFER = 1U << 2U,
  ENDS_UNSUCCESSFULLY = 1U << 3U,
  REFUSES_CHUNKS = 1U << 4U,
  ENDS_QUEUED_RECEIVE = 1U << 5U,
  RULES_OUT_RETRY = 1U << 6U,
  UNANSWERED = 1U << 7U,
  RESET_BY_RE_OFFER = 1U << 8U,
  RESUMES_WITHOUT_ASKING = 1U << 9U,
  OUTLASTS_PEER_ANNOUNCEMENT = 1U << 10U,
  DROPS_SEND_INTENT = 1U << 11U,
  // Bits 0 to 12 are taken; the 16-bit mask has room for three more sets before its type must
  // grow.
  PAUSED_BY_A_SIDE = 1U << 12U,
};

struct Entry {
  MessageStatus status;
  std::string_view wire;
  std::uint16_t sets;
};

// Joins three bits (2 + 4 + 8 = 14), so a row using it cannot end unsuccessfully without also
// ending the transfer and stamping its finish.
constexpr std::uint16_t UNSUCCESSFUL_END = ENDS_TRANSFER | ENDS_UNSUCCESSFULLY | STAMPS_FINISHED_AT;
constexpr std::uint16_t NO_MORE_CHUNKS = REFUSES_CHUNKS | ENDS_QUEUED_RECEIVE;

// In the enum's order; the names are stored in databases and sent to peers
// and the page, and never change.
constexpr std::array<Entry, 18> STATUSES{{
    {MessageStatus::PendingAccept, "pending_accept", UNANSWERED | RESET_BY_RE_OFFER},
    {MessageStatus::Sending, "sending", RESET_BY_RE_OFFER | RESUMES_WITHOUT_ASKING},
    {MessageStatus::Sent, "sent", STAMPS_FINISHED_AT},
    {MessageStatus::Received, "received", UNANSWERED | RESET_BY_RE_OFFER},
    {MessageStatus::Transferring, "transferring", RESET_BY_RE_OFFER | RESUMES_WITHOUT_ASKING},
    {MessageStatus::PausedLocal, "paused_local", PAUSED_BY_A_SIDE | OUTLASTS_PEER_ANNOUNCEMENT},
    {MessageStatus::PausedPeer, "paused_peer", PAUSED_BY_A_SIDE | OUTLASTS_PEER_ANNOUNCEMENT},
    {MessageStatus::PausedNetworkUnstable, "paused_network_unstable", RESET_BY_RE_OFFER | RESUMES_WITHOUT_ASKING},
    {MessageStatus::Completed, "completed",
     FINAL | STAMPS_FINISHED_AT | ENDS_TRANSFER | NO_MORE_CHUNKS | RULES_OUT_RETRY | OUTLASTS_PEER_ANNOUNCEMENT |
         DROPS_SEND_INTENT},
    {MessageStatus::Failed, "failed",
     FINAL | UNSUCCESSFUL_END | NO_MORE_CHUNKS | RESET_BY_RE_OFFER | RESUMES_WITHOUT_ASKING |
         OUTLASTS_PEER_ANNOUNCEMENT},
    {MessageStatus::Cancelled, "cancelled",
     FINAL | UNSUCCESSFUL_END | NO_MORE_CHUNKS | RULES_OUT_RETRY | RESET_BY_RE_OFFER | OUTLASTS_PEER_ANNOUNCEMENT |
         DROPS_SEND_INTENT},
    {MessageStatus::CancelledByPeer, "cancelled_by_peer",
     FINAL | UNSUCCESSFUL_END | NO_MORE_CHUNKS | RULES_OUT_RETRY | RESET_BY_RE_OFFER | RESUMES_WITHOUT_ASKING |
         OUTLASTS_PEER_ANNOUNCEMENT | DROPS_SEND_INTENT},
    {MessageStatus::Rejected, "rejected",
     FINAL | NO_MORE_CHUNKS | RULES_OUT_RETRY | RESET_BY_RE_OFFER | OUTLASTS_PEER_ANNOUNCEMENT},
    {MessageStatus::Interrupted, "interrupted",
     UNSUCCESSFUL_END | ENDS_QUEUED_RECEIVE | RESET_BY_RE_OFFER | RESUMES_WITHOUT_ASKING | OUTLASTS_PEER_ANNOUNCEMENT},
    {MessageStatus::Expired, "expired", FINAL | NO_MORE_CHUNKS | RESET_BY_RE_OFFER | RESUMES_WITHOUT_ASKING},
    {MessageStatus::Recalled, "recalled", FINAL | RULES_OUT_RETRY | OUTLASTS_PEER_ANNOUNCEMENT},
    {MessageStatus::Accepted, "accepted", NONE},
    {MessageStatus::Delivered, "delivered", STAMPS_FINISHED_AT},
}};

// Compares each row's status with its position. Swapped or repeated rows fail, and so does a row
// left out after the array size was raised: the last entry is then zero-filled and reads as
// PendingAccept, which is 0, not its index.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < STATUSES.size(); ++i) {
    if (static_cast<std::size_t>(STATUSES[i].status) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order(), "STATUSES lists every status once, in the enum's order");

// Takes a single set: joined bits are integers and do not convert to Sets. For Interrupted (index
// 13) the FINAL bit is clear and ENDS_QUEUED_RECEIVE is set, so the first gives false and the
// second true.
bool in(MessageStatus status, Sets set) noexcept {
  const auto index = static_cast<std::size_t>(status);
  // The bound comes first, so a number cast to the enum that has no row belongs to no set instead
  // of reading past the table.
  return index < STATUSES.size() && (STATUSES[index].sets & set) != 0;
}

bool in(std::string_view text, Sets set) noexcept {
  const auto status = message_status_from_wire(text);
  return status && in(*status, set);
}

}  // namespace

// The view points at a string literal and stays valid for the whole run; a value without a row
// gives an empty view.
std::string_view wire_name(MessageStatus status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  return index < STATUSES.size() ? STATUSES[index].wire : std::string_view{};
}

std::string wire_text(MessageStatus status) { return std::string(wire_name(status)); }

// A linear search with an exact, case-sensitive match: "Completed" finds nothing, "completed"
// does.
std::optional<MessageStatus> message_status_from_wire(std::string_view text) noexcept {
  for (const Entry& entry : STATUSES) {
    if (entry.wire == text) return entry.status;
  }
  return std::nullopt;
}

bool is_final(MessageStatus status) noexcept { return in(status, FINAL); }
bool is_final(std::string_view text) noexcept { return in(text, FINAL); }
// Independent of being final: "sent" and "delivered" stamp without being final, while "rejected",
// "expired" and "recalled" are final without stamping.
bool stamps_finished_at(MessageStatus status) noexcept { return in(status, STAMPS_FINISHED_AT); }
bool stamps_finished_at(std::string_view text) noexcept { return in(text, STAMPS_FINISHED_AT); }
bool ends_transfer(MessageStatus status) noexcept { return in(status, ENDS_TRANSFER); }
bool ends_transfer(std::string_view text) noexcept { return in(text, ENDS_TRANSFER); }
bool ends_unsuccessfully(MessageStatus status) noexcept { return in(status, ENDS_UNSUCCESSFULLY); }
bool ends_unsuccessfully(std::string_view text) noexcept { return in(text, ENDS_UNSUCCESSFULLY); }
bool refuses_chunks(MessageStatus status) noexcept { return in(status, REFUSES_CHUNKS); }
bool refuses_chunks(std::string_view text) noexcept { return in(text, REFUSES_CHUNKS); }
// Wider than refuses_chunks by "interrupted" alone, whose row sets this bit directly instead of
// through NO_MORE_CHUNKS.
bool ends_queued_receive(MessageStatus status) noexcept { return in(status, ENDS_QUEUED_RECEIVE); }
bool ends_queued_receive(std::string_view text) noexcept { return in(text, ENDS_QUEUED_RECEIVE); }
bool rules_out_retry(MessageStatus status) noexcept { return in(status, RULES_OUT_RETRY); }
bool rules_out_retry(std::string_view text) noexcept { return in(text, RULES_OUT_RETRY); }
bool waits_for_answer(MessageStatus status) noexcept { return in(status, UNANSWERED); }
bool waits_for_answer(std::string_view text) noexcept { return in(text, UNANSWERED); }
bool reset_by_re_offer(MessageStatus status) noexcept { return in(status, RESET_BY_RE_OFFER); }
bool reset_by_re_offer(std::string_view text) noexcept { return in(text, RESET_BY_RE_OFFER); }
// In the table each status with this bit also has RESET_BY_RE_OFFER; keep that when editing rows,
// since resuming on a re-offer presumes the row may be reset.
bool resumes_without_asking(MessageStatus status) noexcept { return in(status, RESUMES_WITHOUT_ASKING); }
bool resumes_without_asking(std::string_view text) noexcept { return in(text, RESUMES_WITHOUT_ASKING); }
// Does not follow from being final: "expired" lacks this bit, and "interrupted" and the two side
// pauses have it without being final.
bool outlasts_peer_announcement(MessageStatus status) noexcept { return in(status, OUTLASTS_PEER_ANNOUNCEMENT); }
bool outlasts_peer_announcement(std::string_view text) noexcept { return in(text, OUTLASTS_PEER_ANNOUNCEMENT); }
bool drops_send_intent(MessageStatus status) noexcept { return in(status, DROPS_SEND_INTENT); }
bool drops_send_intent(std::string_view text) noexcept { return in(text, DROPS_SEND_INTENT); }
bool paused_by_a_side(MessageStatus status) noexcept { return in(status, PAUSED_BY_A_SIDE); }
bool paused_by_a_side(std::string_view text) noexcept { return in(text, PAUSED_BY_A_SIDE); }

}  // namespace varrowick
