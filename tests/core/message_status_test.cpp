/*
 * Checks the message statuses against one table, kWire, which pairs each status with its wire
 * text. Names are converted both ways, and every set is then asked about every status in the
 * table, by enum value and by text. Two tests read the page's TypeScript source and compare its
 * lists with the names from here. The loops run over kWire and not over the enum, so a new status
 * has to be entered there to be tested.
 */
#include "core/message_status.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varrowick {
namespace {

using enum MessageStatus;

// Every status with the text stored in databases and sent to peers and the
// page; a changed text would strand every row written before.
const std::vector<std::pair<MessageStatus, std::string_view>> kWire = {
    {PendingAccept, "pending_accept"},
    {Sending, "sending"},
    {Sent, "sent"},
    {Received, "received"},
    {Transferring, "transferring"},
    {PausedLocal, "paused_local"},
    {PausedPeer, "paused_peer"},
    {PausedNetworkUnstable, "paused_network_unstable"},
    {Completed, "completed"},
    {Failed, "failed"},
    {Cancelled, "cancelled"},
    {CancelledByPeer, "cancelled_by_peer"},
    {Rejected, "rejected"},
    {Interrupted, "interrupted"},
    {Expired, "expired"},
    {Recalled, "recalled"},
    {Accepted, "accepted"},
    {Delivered, "delivered"},
};

TEST(MessageStatus, WireNamesBothWays) {
  for (const auto& [status, wire] : kWire) {
    EXPECT_EQ(wire_name(status), wire);
    EXPECT_EQ(wire_text(status), std::string(wire));
    EXPECT_EQ(message_status_from_wire(wire), status) << wire;
    // A text can be compared with a status directly, without converting it first.
    EXPECT_TRUE(std::string(wire) == status) << wire;
  }
  EXPECT_FALSE(std::string_view("completed") == Failed);
  EXPECT_TRUE(std::string_view("completed") != Failed);
}

// The quoted names of a literal list in the page's status table
// (desktop/web/src/lib/messageStatus.ts), the list that follows `head`.
std::set<std::string> page_list(const std::string& head) {
  // Read when the test runs, not when it is built, so the source tree must still be where
  // VARROWICK_SOURCE_DIR points.
  std::ifstream file(std::string(VARROWICK_SOURCE_DIR) + "/desktop/web/src/lib/messageStatus.ts");
  EXPECT_TRUE(file) << "the page's status table is missing";
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  const std::size_t begin = source.find(head);
  EXPECT_NE(begin, std::string::npos) << head;
  // EXPECT_NE records the failure but goes on, and ASSERT_NE cannot be used in a function that
  // returns a value. The return keeps npos out of the arithmetic below.
  if (begin == std::string::npos) return {};
  // The first bracket after the head ends the list, so a "]" in a comment within the list would
  // cut it short.
  const std::size_t end = source.find(']', begin + head.size());
  EXPECT_NE(end, std::string::npos) << head;
  if (end == std::string::npos) return {};
  const std::string list = source.substr(begin + head.size(), end - begin - head.size());
  // A set, so the order of the names on the page makes no difference.
  std::set<std::string> names;
  // Matches single quotes, lower-case letters and underscores; a name written in double quotes
  // would be passed over.
  const std::regex quoted("'([a-z_]+)'");
  for (std::sregex_iterator it(list.begin(), list.end(), quoted), none; it != none; ++it) names.insert((*it)[1]);
  return names;
}

// The page keeps its own list of the statuses it may be shown: it must be
// this one, so that a status added here is one the page knows.
TEST(MessageStatus, ThePageListsTheSameStatuses) {
  std::set<std::string> ours;
  for (const auto& [status, wire] : kWire) ours.insert(std::string(wire_name(status)));
  EXPECT_EQ(page_list("export const MESSAGE_STATUSES = ["), ours);
}

// The page ends a transfer's live entry on the statuses nothing writes over,
// and on "interrupted", which only a retry resumes.
TEST(MessageStatus, ThePageEndsATransferOnTheFinalStatusesAndInterrupted) {
  std::set<std::string> ending;
  for (const auto& [status, wire] : kWire) {
    // is_final does not include Interrupted, so it is added by name: seven final statuses and this
    // one make eight.
    if (is_final(status) || status == Interrupted) ending.insert(std::string(wire_name(status)));
  }
  EXPECT_EQ(page_list("const terminal: Group = ["), ending);
}

TEST(MessageStatus, OtherTextsNameNoStatusAndBelongToNoSet) {
  // Near misses in case, in spaces before or after, and in length: the match must be exact, with
  // no trimming and no prefixes.
  for (const std::string_view text : {"", "Completed", "completed ", " failed", "done", "cancelled_by"}) {
    EXPECT_EQ(message_status_from_wire(text), std::nullopt) << text;
    for (const auto& [status, wire] : kWire) EXPECT_FALSE(text == status) << text;
    // An unknown text is in no set and causes no error. A new set belongs in this chain as well as
    // in the table of SetMembership.
    EXPECT_FALSE(is_final(text) || stamps_finished_at(text) || ends_transfer(text) || ends_unsuccessfully(text) ||
                 refuses_chunks(text) || ends_queued_receive(text) || rules_out_retry(text) || waits_for_answer(text) ||
                 reset_by_re_offer(text) || resumes_without_asking(text) || outlasts_peer_announcement(text) ||
                 drops_send_intent(text) || paused_by_a_side(text))
        << text;
  }
}

struct SetCase {
  const char* name;
  // Each set is a pair of overloads, and the pointer type picks one, which is why the table gives
  // every function name twice. As noexcept is part of the type, an overload that might throw would
  // not compile here.
  bool (*of_status)(MessageStatus) noexcept;
  bool (*of_text)(std::string_view) noexcept;
  std::vector<MessageStatus> members;
};

// Each set's members, exactly; the rest of the statuses are outside it.
TEST(MessageStatus, SetMembership) {
  const std::vector<SetCase> cases = {
      {"is_final", is_final, is_final, {Completed, Failed, Cancelled, CancelledByPeer, Rejected, Expired, Recalled}},
      {"stamps_finished_at",
       stamps_finished_at,
       stamps_finished_at,
       {Sent, Delivered, Completed, Failed, Cancelled, CancelledByPeer, Interrupted}},
      {"ends_transfer", ends_transfer, ends_transfer, {Completed, Failed, Interrupted, Cancelled, CancelledByPeer}},
      {"ends_unsuccessfully",
       ends_unsuccessfully,
       ends_unsuccessfully,
       {Failed, Interrupted, Cancelled, CancelledByPeer}},
      {"refuses_chunks",
       refuses_chunks,
       refuses_chunks,
       {Rejected, Completed, Cancelled, CancelledByPeer, Expired, Failed}},
      {"ends_queued_receive",
       ends_queued_receive,
       ends_queued_receive,
       {Failed, Expired, Rejected, Completed, Cancelled, Interrupted, CancelledByPeer}},
      {"rules_out_retry",
       rules_out_retry,
       rules_out_retry,
       {Completed, Cancelled, CancelledByPeer, Rejected, Recalled}},
      {"waits_for_answer", waits_for_answer, waits_for_answer, {Received, PendingAccept}},
      {"reset_by_re_offer",
       reset_by_re_offer,
       reset_by_re_offer,
       {Received, PendingAccept, Expired, Interrupted, Failed, Cancelled, CancelledByPeer, Rejected, Sending,
        Transferring, PausedNetworkUnstable}},
      {"resumes_without_asking",
       resumes_without_asking,
       resumes_without_asking,
       {Interrupted, Failed, Expired, CancelledByPeer, Sending, Transferring, PausedNetworkUnstable}},
      {"outlasts_peer_announcement",
       outlasts_peer_announcement,
       outlasts_peer_announcement,
       {Completed, Failed, Interrupted, Cancelled, CancelledByPeer, Rejected, Recalled, PausedLocal, PausedPeer}},
      {"drops_send_intent", drops_send_intent, drops_send_intent, {Completed, Cancelled, CancelledByPeer}},
      {"paused_by_a_side", paused_by_a_side, paused_by_a_side, {PausedLocal, PausedPeer}},
  };
  for (const SetCase& c : cases) {
    for (const auto& [status, wire] : kWire) {
      // For waits_for_answer this is true for Received and PendingAccept and false for the other
      // 16 statuses, and both overloads must agree with it.
      const bool member = std::find(c.members.begin(), c.members.end(), status) != c.members.end();
      EXPECT_EQ(c.of_status(status), member) << c.name << " " << wire;
      EXPECT_EQ(c.of_text(wire), member) << c.name << " " << wire;
    }
  }
}

}  // namespace
}  // namespace varrowick
