/*
 * Checks how errors become codes and texts for the user, how the local time is written, and how
 * the state of a transfer is stored on its message row. The error tests are tables run through
 * lookup functions. StatusWriterTest inserts a row, runs a status writer on it, then compares the
 * row read back from the database with the MessageUpdated event taken from the subscription. The
 * writers change the row's JSON payload, so stamps, earlier error reasons, payloads that cannot be
 * decrypted and concurrent edits are covered too. The last test asks the registry which contexts
 * are paused.
 */
#include "service/transfers/status.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include "core/db/payload_crypto.hpp"
#include "core/time.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

using Json = nlohmann::json;

// The text uses only part of what an error carries: ChunkVerifyFailed{"t1", 7} gives a reason with
// the chunk number but no task id, and SourceFileChanged gives its detail without the path. Kinds
// with no code of their own, such as Protocol and PauseTimeout, share FILE_WRITE_FAILED, so there
// the reason alone tells them apart.
TEST(ErrorReasonTest, EveryKindMapsToItsCodeAndReason) {
  struct Case {
    VarrowickError error;
    std::string code;
    std::string reason;
  };
  // The reasons are the user-facing Chinese texts, spelt here as their UTF-8
  // bytes.
  const std::vector<Case> cases = {
      {error::DeviceUnreachable{"10.0.0.2:42425"}, "DEVICE_UNREACHABLE",
       "\xe8\xae\xbe\xe5\xa4\x87\xe4\xb8\x8d\xe5\x8f\xaf\xe8\xbe\xbe\xef\xbc\x9a"
       "10.0.0.2:42425"},
      {error::TlsHandshakeFailed{"bad cert"}, "TLS_HANDSHAKE_FAILED",
       "TLS \xe6\x8f\xa1\xe6\x89\x8b\xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x9a"
       "bad cert"},
      {error::ChunkVerifyFailed{"t1", 7}, "CHUNK_VERIFY_FAILED",
       "Chunk 7 \xe6\xa0\xa1\xe9\xaa\x8c\xe5\xa4\xb1\xe8\xb4\xa5"},
      {error::RecvWatchdogInterrupted{"t1", 9}, "RECV_WATCHDOG_INTERRUPTED",
       "\xe6\x8e\xa5\xe6\x94\xb6\xe7\xab\xaf\xe7\x9c\x8b\xe9\x97\xa8\xe7\x8b\x97\xe8\xb6\x85\xe6\x97\xb6\xef\xbc\x88"
       "chunk 9\xef\xbc\x89"},
      {error::NetworkUnstableTimeout{"t1"}, "NETWORK_UNSTABLE_TIMEOUT",
       "\xe7\xbd\x91\xe7\xbb\x9c\xe4\xb8\x8d\xe7\xa8\xb3\xe5\xae\x9a\xe8\xb6\x85\xe6\x97\xb6\xef\xbc\x88"
       "task t1\xef\xbc\x89"},
      {error::InsufficientDiskSpace{10485760, 4096}, "INSUFFICIENT_DISK_SPACE",
       "\xe7\xa3\x81\xe7\x9b\x98\xe7\xa9\xba\xe9\x97\xb4\xe4\xb8\x8d\xe8\xb6\xb3\xef\xbc\x8c\xe9\x9c\x80\xe8\xa6\x81"
       " 10485760 \xe5\xad\x97\xe8\x8a\x82\xef\xbc\x8c\xe5\x8f\xaf\xe7\x94\xa8 4096 \xe5\xad\x97\xe8\x8a\x82"},
      {error::FrameIoTimeout{"t1", "chunk_meta"}, "FRAME_IO_TIMEOUT",
       "\xe7\xad\x89\xe5\xbe\x85 chunk_meta \xe5\x93\x8d\xe5\xba\x94\xe8\xb6\x85\xe6\x97\xb6"},
      {error::ChunkAckTimeout{"t1", 3}, "CHUNK_ACK_TIMEOUT", "Chunk 3 ack \xe8\xb6\x85\xe6\x97\xb6"},
      {error::SourceFileChanged{"/home/u/a.bin", "size 5 != 6"}, "SOURCE_FILE_CHANGED",
       "\xe6\xba\x90\xe6\x96\x87\xe4\xbb\xb6\xe5\xb7\xb2\xe8\xa2\xab\xe4\xbf\xae\xe6\x94\xb9\xef\xbc\x9a"
       "size 5 != 6"},
      {error::PoolPingProtocol{"tag 9"}, "POOL_PING_PROTOCOL",
       "Pool ping \xe5\x8d\x8f\xe8\xae\xae\xe9\x94\x99\xe8\xaf\xaf\xef\xbc\x9a"
       "tag 9"},
      {error::SessionNotReady{}, "SESSION_NOT_READY", "Session not ready"},
      {error::Cancelled{}, "CANCELLED", "Operation cancelled"},
      {error::FolderManifestNotReady{"t1"}, "MANIFEST_NOT_READY", "Folder manifest not ready for task t1"},
      {error::PoolPingTimeout{}, "POOL_PING_TIMEOUT", "Pool slot ping timed out"},
      {VarrowickError::io_from_errno(ENOSPC), "INSUFFICIENT_DISK_SPACE",
       VarrowickError::io_from_errno(ENOSPC).display()},
      {VarrowickError::io_from_errno(ENOENT), "FILE_WRITE_FAILED", VarrowickError::io_from_errno(ENOENT).display()},
      {error::FileWriteFailed{"disk"}, "FILE_WRITE_FAILED", "File write failed: disk"},
      {error::Protocol{"x"}, "FILE_WRITE_FAILED", "Protocol error: x"},
      {error::PauseTimeout{}, "FILE_WRITE_FAILED", "Transfer paused beyond timeout window (24h)"},
  };
  for (const auto& c : cases) {
    const auto got = api::extract_error_reason(c.error);
    // All cases share these two checks, so the error's debug text is what names the failing row of
    // the table.
    EXPECT_EQ(got.code, c.code) << c.error.debug();
    EXPECT_EQ(got.message, c.reason) << c.error.debug();
  }
}

// A category of its own whose codes stand for "no space left" without being
// an OS error number.
class StorageFullCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "test.storage"; }
  std::string message(int) const override { return "volume full"; }
  // Value 1 compares equal to std::errc::no_space_on_device although it is not the number of
  // ENOSPC. Other values stay in this category and so match no standard condition. A lookup that
  // looked at the bare number would get value 1 wrong.
  std::error_condition default_error_condition(int value) const noexcept override {
    if (value == 1) return std::errc::no_space_on_device;
    return {value, *this};
  }
};

// error_io_code is narrower than extract_error_reason: InsufficientDiskSpace and SessionNotReady
// have codes of their own in the test above but come out as FILE_WRITE_FAILED here. The second
// half sorts the codes themselves into fatal and transient.
TEST(ErrorReasonTest, IoCodesAndTheirClasses) {
  // A std::error_code holds just a pointer to its category, so this object has to outlive the
  // errors built from it.
  static const StorageFullCategory storage_full;
  struct Case {
    VarrowickError error;
    std::string_view code;
  };
  // The bare numbers are Linux errno values: 28 is ENOSPC, 13 EACCES, 24 EMFILE, 30 EROFS and 2
  // ENOENT. 30 also comes in through std::generic_category and 24 through Boost's system category,
  // and both must end in the same code as the plain errno.
  const std::vector<Case> cases = {
      {VarrowickError::io_from_errno(28), "INSUFFICIENT_DISK_SPACE"},
      {VarrowickError::io_from_errno(EDQUOT), "INSUFFICIENT_DISK_SPACE"},  // out of quota: out of space for this user
      {VarrowickError::io_from_errno(13), "PERMISSION_DENIED"},
      {VarrowickError::io_from_errno(24), "INSUFFICIENT_FD"},
      {VarrowickError::io_from_errno(30), "READ_ONLY_FS"},
      {VarrowickError::io_from_errno(2), "FILE_WRITE_FAILED"},
      {VarrowickError::io(std::error_code(30, std::generic_category())), "READ_ONLY_FS"},
      {VarrowickError::io(boost::system::error_code(24, boost::system::system_category())), "INSUFFICIENT_FD"},
      {VarrowickError::io(std::error_code(1, storage_full)), "INSUFFICIENT_DISK_SPACE"},
      {VarrowickError::io(std::error_code(2, storage_full)), "FILE_WRITE_FAILED"},
      {VarrowickError::io(error::make_unexpected_eof()), "FILE_WRITE_FAILED"},
      {error::SourceFileChanged{"p", "r"}, "SOURCE_FILE_CHANGED"},
      {error::RecvWatchdogInterrupted{"t", 1}, "RECV_WATCHDOG_INTERRUPTED"},
      {error::InsufficientDiskSpace{1, 0}, "FILE_WRITE_FAILED"},
      {error::SessionNotReady{}, "FILE_WRITE_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::error_io_code(c.error), c.code) << c.error.debug();

  // A code that is fatal on this machine must not count as transient as well, so both predicates
  // are asked about the same four codes.
  for (std::string_view code : {"READ_ONLY_FS", "INSUFFICIENT_FD", "PERMISSION_DENIED", "INSUFFICIENT_DISK_SPACE"}) {
    EXPECT_TRUE(api::is_fatal_local_io_code(code)) << code;
    EXPECT_FALSE(api::is_transient_io_code(code)) << code;
  }
  // The match is exact and case-sensitive: "read_only_fs" is not the fatal "READ_ONLY_FS", and an
  // empty code is not fatal.
  for (std::string_view code : {"FILE_WRITE_FAILED", "SOURCE_FILE_CHANGED", "", "read_only_fs"}) {
    EXPECT_FALSE(api::is_fatal_local_io_code(code)) << code;
  }
  // Not being fatal does not make a code transient. SOURCE_FILE_CHANGED is false for both
  // predicates, so callers cannot derive one answer by negating the other.
  for (std::string_view code :
       {"REJECTED", "PEER_CANCELLED", "SOURCE_FILE_CHANGED", "NETWORK_UNSTABLE_TIMEOUT", "RECV_WATCHDOG_INTERRUPTED"}) {
    EXPECT_FALSE(api::is_transient_io_code(code)) << code;
  }
  // Transient is the default: a code that is empty or not on the list of exceptions counts as
  // transient, and so does "rejected", because only the upper-case spelling is an exception.
  for (std::string_view code : {"FILE_WRITE_FAILED", "", "CHUNK_ACK_TIMEOUT", "rejected"}) {
    EXPECT_TRUE(api::is_transient_io_code(code)) << code;
  }
}

// The zone is pinned to a fixed offset, now_iso is called between two clock readings, and its text
// is then parsed back into a point in time that must fall between them.
TEST(NowIsoTest, LocalTimeWithOffsetAndMinimalFraction) {
  const char* old_tz = std::getenv("TZ");
  // setenv may invalidate the pointer getenv returned, so the value is copied first. Afterwards
  // old_tz serves just to tell an unset variable from a set one.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  ::setenv("TZ", "XXX-8", 1);  // eight hours east of UTC, no zone data needed
  ::tzset();
  const auto before = std::chrono::system_clock::now();
  const std::string text = api::now_iso();
  const auto after = std::chrono::system_clock::now();
  // The zone is put back before the first assertion, because a failing ASSERT returns from the
  // test at once and would leave later tests in the same process eight hours off. A variable that
  // was unset is removed again, since an empty TZ is not the same as none.
  if (old_tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // Group 7 is the whole optional fraction with its dot, and group 8 is its digits alone, which
  // may number three, six or nine. The offset is spelt out, so a text in UTC or with a "Z" does
  // not match.
  static const std::regex shape(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.(\d{3}|\d{6}|\d{9}))?\+08:00$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  if (m[7].matched) {
    // The fewest digit groups that hold the time: the last group is never "000".
    const std::string fraction = m[8].str();
    // For example ".120" is accepted, while ".120000" ends in "000" and fails, as does ".000": a
    // time on a whole second has to drop the fraction.
    EXPECT_NE(fraction.substr(fraction.size() - 3), "000") << text;
  }

  // std::tm counts years from 1900 and months from 0, hence the two subtractions below.
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, but they are eight hours ahead of it, so eight hours come off:
  // 08:00:00+08:00 becomes 00:00:00 UTC.
  const auto whole = std::chrono::system_clock::from_time_t(::timegm(&tm)) - std::chrono::hours(8);
  // The parsed time has lost its fraction, so the lower bound is cut to whole seconds too. With
  // before at 10.7 s and a text made at 10.8 s, whole is 10 s, and comparing it with the uncut
  // 10.7 would fail. The upper bound needs no cut, as dropping a fraction moves a time only
  // earlier.
  EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), whole) << text;
  EXPECT_LE(whole, after) << text;
}

// Each test gets a service with its own subscription. The helpers either prepare and read rows, or
// wrap one of the three status writers so that the cases can name statuses by their stored text.
class StatusWriterTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    // Subscribing happens before a test body writes anything, so the updates its writers send can
    // be read by take_update.
    events_.emplace(service_->subscribe());
  }

  // A failing ASSERT leaves this helper but not the calling test, which then goes on and fails at
  // its own checks.
  void insert(const std::string& id, const std::string& payload) {
    ASSERT_TRUE(service_->db()->insert_message(
        MessageRecord{id, "sess_1", "file", payload, "sending", "2025-01-01T00:00:00+00:00", "outgoing"}));
  }
  // A failed lookup gives an empty record, so a comparison in the test fails instead of reading
  // past an empty result. The payload comes back decrypted, or as db::kCorruptedMarker when that
  // is not possible.
  MessageRecord row(const std::string& id) const {
    auto rows = service_->db()->get_messages_by_ids({id});
    if (!rows || rows->empty()) return {};
    return rows->back();
  }
  // The stored column as it is on disk (still encrypted).
  std::string raw_payload(const std::string& id) const {
    auto conn = service_->db()->conn();
    if (!conn) return {};
    auto text = (*conn)->query_optional(
        "SELECT payload_json FROM messages WHERE id = ?1", [](db::Row& r) { return r.text(0); }, id);
    // There are two layers to unwrap: whether the query worked, and whether it found a value. If
    // either is missing, the result is an empty string.
    return text && *text ? **text : std::string();
  }
  // The one MessageUpdated sent since the last call.
  AppEvent::MessageUpdated take_update() {
    // Drains the whole subscription, dropping other kinds of event, and fails unless exactly one
    // update was there. Two writes therefore need two calls, one after each write. It polls
    // without waiting and so relies on the writers sending their event before they return.
    std::vector<AppEvent::MessageUpdated> updates;
    while (auto got = events_->try_recv()) {
      if (auto* u = std::get_if<AppEvent::MessageUpdated>(&got->event)) updates.push_back(*u);
    }
    EXPECT_EQ(updates.size(), 1u);
    return updates.empty() ? AppEvent::MessageUpdated{} : updates.back();
  }
  // `text` as JSON with a "finished_at_ms" taken out after checking that it
  // was stamped between `from` and now.
  static Json without_stamp(const std::string& text, std::uint64_t from) {
    Json value = Json::parse(text);
    EXPECT_TRUE(value.contains("finished_at_ms")) << text;
    // The EXPECT above does not stop the test. Without this check, operator[] would insert a null
    // for the missing key and get would throw, hiding the clearer failure.
    if (value.contains("finished_at_ms")) {
      const auto stamp = value["finished_at_ms"].get<std::uint64_t>();
      EXPECT_GE(stamp, from);
      EXPECT_LE(stamp, now_ms());
      value.erase("finished_at_ms");
    }
    return value;
  }

  // The cases name statuses by their stored text, as the rows show them.
  static StatusWrite write_of(const std::string& id, std::string_view status) {
    return {.message_id = id, .session_id = "sess_1", .status = message_status_from_wire(status).value()};
  }
  void plain(const std::string& id, std::string_view status) {
    TransferRegistry::update_status_and_emit(*service_->db(), service_->event_sender(), write_of(id, status));
  }
  void with_error(const std::string& id, std::string_view status, std::string_view code, std::string_view reason) {
    TransferRegistry::update_status_with_error_and_emit(*service_->db(), service_->event_sender(), write_of(id, status),
                                                        {.code = code, .reason = reason});
  }
  // Unlike with_error, this one takes no reason text, and the code may be absent, in which case
  // the writer picks one from the status.
  void terminal(const std::string& id, std::string_view status, std::optional<std::string_view> code) {
    TransferRegistry::write_terminal_status(*service_->db(), service_->event_sender(), write_of(id, status), code);
  }

  std::shared_ptr<AppService> service_;
  // Optional because the receiver can be made only once SetUp has a service to subscribe to.
  std::optional<async::BroadcastReceiver<AppEvent>> events_;
};

// A terminal status adds "finished_at_ms" and leaves the other keys alone, and the event must
// carry the same text as the row. Going back to a non-terminal status removes the stamp again.
TEST_F(StatusWriterTest, PlainWriterStampsTerminalAndClearsNonTerminal) {
  const std::uint64_t from = now_ms();
  insert("m1", R"({"a":1})");
  plain("m1", "completed");
  auto update = take_update();
  EXPECT_EQ(update.status, "completed");
  EXPECT_EQ(update.message_id, "m1");
  EXPECT_EQ(update.session_id, "sess_1");
  EXPECT_EQ(update.payload, row("m1").payload_json);
  EXPECT_EQ(without_stamp(row("m1").payload_json, from), Json::parse(R"({"a":1})"));
  const std::string first = row("m1").payload_json;

  plain("m1", "interrupted");  // a later terminal status keeps the first stamp
  EXPECT_EQ(take_update().payload, first);
  EXPECT_EQ(row("m1").payload_json, first);
  EXPECT_EQ(row("m1").status, "interrupted");

  struct Case {
    std::string payload;
    std::string status;
    std::string stored;  // afterwards
    bool payload_rewritten;
  };
  // In the first case "transferring" strips both the reason and the stamp, leaving {"x":1}.
  // "rejected" and "expired" also lose the stamp, so they do not count as endings that carry one.
  // "completed" drops the reason but keeps the stamp of 5 it found.
  const std::vector<Case> cases = {
      {R"({"error_reason":{"code":"X","message":"X"},"finished_at_ms":5,"x":1})", "transferring", R"({"x":1})", true},
      {R"({"x":1})", "transferring", R"({"x":1})", false},
      {R"({"finished_at_ms":5})", "rejected", R"({})", true},
      {R"({"finished_at_ms":5})", "expired", R"({})", true},
      // A transfer that came through after an interruption keeps no cause of it.
      {R"({"error_reason":{"code":"SESSION_DROPPED","message":"x"},"finished_at_ms":5,"x":1})", "completed",
       R"({"finished_at_ms":5,"x":1})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "mc" + std::to_string(n++);
    insert(id, c.payload);
    plain(id, c.status);
    update = take_update();
    EXPECT_EQ(Json::parse(row(id).payload_json), Json::parse(c.stored)) << c.payload;
    EXPECT_EQ(row(id).status, c.status);
    // Without a change the event carries the payload exactly as stored.
    EXPECT_EQ(update.payload, c.payload_rewritten ? row(id).payload_json : c.payload);
  }

  // A payload that parses but is not an object cannot hold the stamp, so [1,2] is replaced by an
  // object with "finished_at_ms" alone.
  insert("arr", "[1,2]");
  plain("arr", "failed");
  EXPECT_EQ(without_stamp(take_update().payload, from), Json::object());
  EXPECT_EQ(without_stamp(row("arr").payload_json, from), Json::object());

  // An update is sent even when no row has the id. For a terminal status its payload is an object
  // holding just the stamp, and for a non-terminal one it is an empty string.
  plain("missing", "completed");
  EXPECT_EQ(without_stamp(take_update().payload, from), Json::object());
  plain("missing", "sending");
  EXPECT_EQ(take_update().payload, "");
}

// SESSION_DROPPED and FOLDER_CHILD_FAILED say little about the cause, so they must not replace a
// stored SOURCE_FILE_CHANGED. A specific code replaces whatever is there, as STALL_TIMEOUT does,
// and a generic one is stored when there is nothing to lose.
TEST_F(StatusWriterTest, GenericCodeNeverReplacesSpecificOne) {
  struct Case {
    std::string existing;  // stored code, empty for none
    std::string code;
    std::string kept;  // the code stored afterwards
  };
  const std::vector<Case> cases = {
      {"SOURCE_FILE_CHANGED", "SESSION_DROPPED", "SOURCE_FILE_CHANGED"},
      {"SOURCE_FILE_CHANGED", "FOLDER_CHILD_FAILED", "SOURCE_FILE_CHANGED"},
      {"SESSION_DROPPED", "DEVICE_UNREACHABLE", "DEVICE_UNREACHABLE"},
      {"SOURCE_FILE_CHANGED", "STALL_TIMEOUT", "STALL_TIMEOUT"},
      {"", "SESSION_DROPPED", "SESSION_DROPPED"},
  };
  const std::uint64_t from = now_ms();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "me" + std::to_string(n++);
    Json payload = {{"keep", true}};
    if (!c.existing.empty()) payload["error_reason"] = {{"code", c.existing}, {"message", "old"}};
    insert(id, payload.dump());
    with_error(id, "interrupted", c.code, "new reason");
    const auto update = take_update();
    EXPECT_EQ(update.payload, row(id).payload_json);
    EXPECT_EQ(row(id).status, "interrupted");
    const Json stored = without_stamp(row(id).payload_json, from);
    EXPECT_EQ(stored["error_reason"]["code"], c.kept) << c.existing << " + " << c.code;
    // Code and message move together: if the old code stays, so does its "old" text. A new code
    // next to the old text would describe the wrong failure.
    EXPECT_EQ(stored["error_reason"]["message"], c.kept == c.existing ? "old" : "new reason");
    EXPECT_EQ(stored["keep"], true);
  }
}

// Without a code from the caller, cancelled, cancelled_by_peer and interrupted each get their own
// default. "failed" has no default, and "completed" takes no reason even when a code is passed.
TEST_F(StatusWriterTest, TerminalWriterFillsDefaultCodes) {
  struct Case {
    std::string status;
    std::optional<std::string_view> code;
    std::optional<std::string> stored_code;  // none: no "error_reason" added
  };
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, "USER_CANCELLED"},        {"cancelled_by_peer", std::nullopt, "REMOTE_CANCELLED"},
      {"interrupted", std::nullopt, "SESSION_DROPPED"},     {"interrupted", "STALL_TIMEOUT", "STALL_TIMEOUT"},
      {"failed", "CHUNK_ACK_TIMEOUT", "CHUNK_ACK_TIMEOUT"}, {"failed", std::nullopt, std::nullopt},
      {"completed", "STALL_TIMEOUT", std::nullopt},  // a code is ignored here
  };
  const std::uint64_t from = now_ms();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "mt" + std::to_string(n++);
    insert(id, "{}");
    terminal(id, c.status, c.code);
    (void)take_update();
    EXPECT_EQ(row(id).status, c.status);
    const Json stored = without_stamp(row(id).payload_json, from);
    if (c.stored_code) {
      // The terminal writer is given no reason text, so the code fills the message as well.
      EXPECT_EQ(stored["error_reason"], Json({{"code", *c.stored_code}, {"message", *c.stored_code}})) << c.status;
    } else {
      EXPECT_FALSE(stored.contains("error_reason")) << c.status;
    }
  }
  // "failed" without a code leaves an earlier reason where it is.
  insert("mf", R"({"error_reason":{"code":"SOURCE_FILE_CHANGED","message":"m"}})");
  terminal("mf", "failed", std::nullopt);
  (void)take_update();
  EXPECT_EQ(without_stamp(row("mf").payload_json, from)["error_reason"]["code"], "SOURCE_FILE_CHANGED");
}

// A recalled message keeps its row against the ending of the transfer its
// recall cancelled, whichever way that transfer ended.
TEST_F(StatusWriterTest, TerminalWriterLeavesARecalledMessageRecalled) {
  const std::string recalled = R"({"original_type":"file","recalled":true})";
  int n = 0;
  for (const std::string status : {"cancelled", "failed", "interrupted", "completed"}) {
    SCOPED_TRACE(status);
    const std::string id = "mr" + std::to_string(n++);
    insert(id, recalled);
    // The status is set without an event, so if the subscription is empty at the end, the terminal
    // writer has stayed silent.
    ASSERT_TRUE(TransferRegistry::store_status_without_event(*service_->db(), id, MessageStatus::Recalled));
    terminal(id, status, std::nullopt);
    EXPECT_EQ(row(id).status, "recalled");
    // Compared as text, which also shows that no "finished_at_ms" was added.
    EXPECT_EQ(row(id).payload_json, recalled);
    EXPECT_FALSE(events_->try_recv()) << "nothing announced";
  }
}

TEST_F(StatusWriterTest, UndecryptablePayloadIsNeverOverwritten) {
  insert("mx", R"({"file_name":"a.bin"})");
  {
    // The handle lives in this block alone, so the test holds no connection of its own while the
    // reads and writers below run. The SQL goes around the encryption and plants a value that
    // cannot be decrypted.
    auto conn = service_->db()->conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE messages SET payload_json = ?1 WHERE id = ?2", std::string("ENC:v1:AAAA"),
                                 std::string("mx")));
  }
  // This is the precondition for the rest: if the planted value were readable, the checks below
  // would prove nothing.
  ASSERT_EQ(row("mx").payload_json, db::kCorruptedMarker);

  plain("mx", "completed");
  EXPECT_EQ(take_update().payload, db::kCorruptedMarker);
  with_error("mx", "failed", "SOURCE_FILE_CHANGED", "r");
  EXPECT_EQ(take_update().payload, db::kCorruptedMarker);
  auto modified = api::modify_message_payload(*service_->db(), "mx", [](Json& p) { p["bytes_succeeded"] = 5; });
  ASSERT_TRUE(modified);
  // The call itself succeeds but reports false, which means that the payload was not changed.
  // Callers have to look at both layers.
  EXPECT_FALSE(*modified);

  // Read raw on purpose, because row() would show the marker whether or not the stored bytes had
  // changed. The status column still moves to "failed": an unreadable payload blocks changes to
  // itself, not to the status.
  EXPECT_EQ(raw_payload("mx"), "ENC:v1:AAAA");
  EXPECT_EQ(row("mx").status, "failed");
}

// Status writers and another read-modify-write writer on one message at
// once: every key the other writer adds survives.
TEST_F(StatusWriterTest, ConcurrentPayloadWritersLoseNoKeys) {
  insert("mk", "{}");
  // The three adders write 40 keys each, 120 in all, while another thread rewrites the same
  // payload. If a writer read the payload, lost its turn and then stored its old copy, the keys
  // added in between would vanish.
  constexpr int kAdders = 3;
  constexpr int kKeysEach = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysEach; ++i) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        auto ok = api::modify_message_payload(*service_->db(), "mk", [&](Json& p) { p[key] = i; });
        EXPECT_TRUE(ok && *ok);
      }
    });
  }
  std::thread statuses([&] {
    // Runs for as long as the adders are busy and for at least 20 rounds, even if they finish
    // first. The two statuses alternate between removing the reason and stamp and adding them, so
    // the payload keeps changing.
    for (int i = 0; !done.load() || i < 20; ++i) {
      if (i % 2 == 0) {
        plain("mk", "transferring");
      } else {
        with_error("mk", "interrupted", "STALL_TIMEOUT", "r");
      }
    }
  });
  // The order matters: the status thread loops until done is set, so joining it before the store
  // would hang, and setting done before the adders finish would end the overlap early.
  for (auto& thread : threads) thread.join();
  done.store(true);
  statuses.join();

  const Json stored = Json::parse(row("mk").payload_json);
  for (int t = 0; t < kAdders; ++t) {
    for (int i = 0; i < kKeysEach; ++i) {
      EXPECT_TRUE(stored.contains("k" + std::to_string(t) + "_" + std::to_string(i))) << t << "/" << i;
    }
  }
}

// An error path asks ctx_is_paused_or_skip before it overwrites a state. The answer is true for a
// paused context, and false for an active one or an id with no context, where the caller carries
// on.
TEST_F(StatusWriterTest, PausedContextsAreLeftAlone) {
  auto paused = Transfer::new_send("task_p", "mp", "sess_1", "/a", "a", 1, std::nullopt);
  // A new context starts as Pending, so it is made Active before it can be paused.
  ASSERT_TRUE(paused->try_transition(State::pending(), State::active()));
  ASSERT_TRUE(paused->state.try_enter_paused_peer(PauseReason::SystemSleep));
  auto active = Transfer::new_send("task_a", "ma", "sess_1", "/a", "a", 1, std::nullopt);
  ASSERT_TRUE(active->try_transition(State::pending(), State::active()));
  test::put_live(*service_, paused);
  test::put_live(*service_, active);
  test::LogCapture logs;
  EXPECT_EQ(test::run_coro(runtime, service_->registry().ctx_is_paused_or_skip("task_p", "send_loop_error_path")),
            true);
  EXPECT_TRUE(logs.contains("ctx_is_paused_or_skip: ctx already paused — caller skipping clobber"));
  EXPECT_TRUE(logs.contains("path=send_loop_error_path"));
  // run_coro's result may be empty, so it is compared with false: an EXPECT_FALSE would also
  // accept a run that gave no answer.
  EXPECT_EQ(test::run_coro(runtime, service_->registry().ctx_is_paused_or_skip("task_a", "x")), false);
  EXPECT_EQ(test::run_coro(runtime, service_->registry().ctx_is_paused_or_skip("task_none", "x")), false);
}

}  // namespace
}  // namespace varrowick
