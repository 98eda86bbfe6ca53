// The event bridge built from its parts, with a fake host in place of a
// service: what the bridge asks of the rest of the service for a peer's
// messages is what the host records. The database is a real SQLite file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/task_group.hpp"
#include "core/json.hpp"
#include "service/event_bridge/event_bridge.hpp"
#include "service/receive/refusal.hpp"
#include "service/transfers/registry.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;

// One call the bridge made on its host, in words a case can list.
struct Call {
  std::string what;
  std::string session_id;
  std::string task_id;
  std::string detail;  // a refusal's code, and whether the peer is told
  friend bool operator==(const Call&, const Call&) = default;
};

void PrintTo(const Call& call, std::ostream* out) {
  *out << call.what << "(" << call.session_id << ", " << call.task_id << ", " << call.detail << ")";
}

// Records the calls on the offers and manifests of peers; every other
// operation does nothing and answers as a host with no session, no transfer
// and no peer would.
class RecordingHost final : public event_bridge::BridgeHost {
 public:
  // Raises a session event on the road, as the session manager does.
  void deliver(SessionEvent event) { (void)road_.first.push(std::move(event)); }

  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits (bounded) until `n` calls were made.
  [[nodiscard]] std::vector<Call> wait_for_calls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    (void)called_.wait_for(lock, test::kEventuallyBound, [&] { return calls_.size() >= n; });
    return calls_;
  }

  async::MpscReceiver<SessionEvent> open_dispatch() override { return std::move(road_.second); }
  async::BroadcastReceiver<AppEvent> subscribe() override { return events_.subscribe(); }
  void announce(AppEvent event) override { (void)events_.send(std::move(event)); }

  std::string local_device_id() override { return "device_self"; }
  std::vector<LocalSubnet> local_subnets() override { return {}; }
  asio::awaitable<std::optional<std::string>> find_session_by_peer(std::string, std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<Result<std::string>> connect_to_device(DeviceInfo) override {
    co_return tl::unexpected(VarrowickError::io(std::make_error_code(std::errc::host_unreachable)));
  }
  asio::awaitable<void> peer_session_started(DeviceInfo) override { co_return; }
  asio::awaitable<void> mark_session_inactive(std::string) override { co_return; }
  asio::awaitable<void> forget_device(std::string) override { co_return; }
  asio::awaitable<Result<void>> send_system_message(std::string, std::string, std::string, json::Value) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> send_manifest_applied(std::string session_id, std::string task_id) override {
    record({"send_manifest_applied", std::move(session_id), std::move(task_id), ""});
    co_return Result<void>{};
  }
  asio::awaitable<std::size_t> invalidate_pool_for_session(std::string) override { co_return 0; }

  asio::awaitable<Result<void>> accept_offer(std::string session_id, std::string task_id) override {
    record({"accept_offer", std::move(session_id), std::move(task_id), ""});
    co_return Result<void>{};
  }
  asio::awaitable<void> refuse_offer(std::string session_id, std::string task_id, api::OfferRefusal refusal,
                                     bool tell_peer) override {
    record({"refuse_offer", std::move(session_id), std::move(task_id),
            refusal.code + (tell_peer ? " told" : " not told")});
    co_return;
  }
  void manifest_stored(std::string_view task_id) override { record({"manifest_stored", "", std::string(task_id), ""}); }
  asio::awaitable<void> attach_pool_slot_stream(std::string, std::string, std::uint8_t, std::uint64_t) override {
    co_return;
  }
  asio::awaitable<void> reattach_pool_slot_stream(std::string, std::string, std::uint8_t, std::uint64_t,
                                                  std::uint64_t) override {
    co_return;
  }
  asio::awaitable<void> handle_peer_pool_slot_request(std::string, std::string, std::uint32_t) override { co_return; }
  worker_pool::PoolConfig pool_config() override { return {}; }

  asio::awaitable<Result<FileAcceptOutcome>> handle_file_accepted(std::string) override {
    co_return FileAcceptOutcome::Skipped;
  }
  asio::awaitable<void> handle_file_rejected(std::string) override { co_return; }
  void notify_manifest_applied(std::string_view) override {}
  asio::awaitable<void> folder_completed(std::string) override { co_return; }
  asio::awaitable<void> folder_cancelled_by_peer(std::string) override { co_return; }

  asio::awaitable<std::optional<std::string>> live_transfer_session(std::string) override { co_return std::nullopt; }
  asio::awaitable<bool> send_under_way(std::string) override { co_return false; }
  // Recorded with the status and, when set, what `peer_cancel_detail`
  // reads at that moment.
  std::function<std::string()> peer_cancel_detail;
  asio::awaitable<void> handle_peer_cancel_with_status(std::string task_id, MessageStatus status) override {
    std::string detail = wire_text(status);
    if (peer_cancel_detail) detail += ", row " + peer_cancel_detail();
    record({"handle_peer_cancel_with_status", "", std::move(task_id), std::move(detail)});
    co_return;
  }
  asio::awaitable<bool> end_receive_for_re_offer(std::string, std::string) override { co_return false; }
  asio::awaitable<void> cancel_session_transfers(std::string, bool) override { co_return; }

  asio::awaitable<Result<json::Value>> build_task_state_announce(std::string, std::string) override {
    co_return json::Value::array();
  }
  asio::awaitable<json::Value> build_live_task_states(std::string) override { co_return json::Value::array(); }
  asio::awaitable<void> handle_task_state_announce(std::string, json::Value) override { co_return; }
  asio::awaitable<void> on_peer_handshake_completed(std::string, std::string, Uuid) override { co_return; }
  asio::awaitable<void> handle_inbound_pause(std::string, std::vector<std::string>, PauseReason) override { co_return; }
  asio::awaitable<void> handle_inbound_resume(std::string, std::vector<std::string>) override { co_return; }
  bool record_slot_redial(std::string_view, std::uint8_t) override { return false; }
  asio::awaitable<void> mark_paused_network_unstable(std::string) override { co_return; }
  asio::awaitable<void> session_ended(std::string, DeviceInfo, bool) override { co_return; }
  asio::awaitable<bool> network_unstable_probe_running(std::string) override { co_return false; }

  std::optional<std::string> save_peer_thumbnail(std::string_view, std::string_view) override { return std::nullopt; }
  Result<void> announce_unread(std::string_view) override { return {}; }

 private:
  void record(Call call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    called_.notify_all();
  }

  std::pair<async::MpscSender<SessionEvent>, async::MpscReceiver<SessionEvent>> road_ =
      async::mpsc_channel<SessionEvent>(SESSION_DISPATCH_CAPACITY);
  async::BroadcastSender<AppEvent> events_ = async::broadcast_channel<AppEvent>(APP_EVENT_CAPACITY).first;
  mutable std::mutex mutex_;
  mutable std::condition_variable called_;
  std::vector<Call> calls_;
};

class BridgeOverAFakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_with_key(dir_ / "varrowick.db", std::nullopt);
    ASSERT_TRUE(opened) << opened.error().debug();
    db_ = *opened;
    event_bridge::BridgeParts parts{db_, runtime_.executor(), runtime_.blocking_executor()};
    tasks_.spawn(event_bridge::run_event_bridge(std::move(parts), host_, sink_));
  }
  void TearDown() override { (void)test::run_coro(runtime_, tasks_.close()); }

  // Waits until the bridge has handled every event delivered before: the
  // end of a session it never saw, shown to the page.
  void sync() {
    const std::string marker = "sync-" + std::to_string(++syncs_);
    host_->deliver(SessionEvent{SessionEvent::Disconnected{marker}});
    EXPECT_TRUE(EVENTUALLY(sink_->marker_count(marker) == 1));
  }

  test::TempDir dir_;
  async::Runtime runtime_{{.io_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<Database> db_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  async::TaskGroup tasks_{runtime_.executor(), "test-bridge"};
  int syncs_ = 0;
};

// A folder's manifest and its offer, in either order: a manifest the bridge
// can hold for the unanswered offer is announced to an acceptance that waits
// for it and acknowledged to the peer; one the name rules refuse refuses the
// offer, telling the peer once, when the manifest came.
TEST_F(BridgeOverAFakeHost, AFoldersManifestIsStoredAndAcknowledgedOrItsOfferRefused) {
  struct Case {
    std::string what;
    bool manifest_first;
    std::string path;  // of the folder's one file
    bool refused;
  };
  const std::vector<Case> cases = {
      {"the offer, then its manifest", false, "a/b.txt", false},
      {"the manifest, then its offer", true, "a/b.txt", false},
      {"a manifest the name rules refuse, then its offer", true, "../b.txt", true},
  };
  const std::string session = "sess_1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = host_->calls().size();
    const std::string task = test::new_task_id();
    const std::string offer_id = test::new_message_id();
    const json::Value manifest = {{"action", "folder_manifest"},
                                  {"task_id", task},
                                  {"files", {{{"task_id", task + "_c"}, {"path", c.path}, {"size", 4}}}},
                                  {"empty_dirs", json::Value::array()}};
    const auto offer = test::message_event(
        session, MessageType::File,
        {{"task_id", task}, {"is_folder", true}, {"file_name", "pics"}, {"file_count", 1}, {"file_size", 4}}, offer_id);
    if (!c.manifest_first) host_->deliver(offer);
    host_->deliver(test::control_event(session, manifest));
    if (c.manifest_first) host_->deliver(offer);
    sync();

    std::vector<Call> expected;
    if (c.refused) {
      const std::string code = api::manifest_refusal(manifest).value().code;
      expected = {{"refuse_offer", session, task, code + " told"}, {"refuse_offer", session, task, code + " not told"}};
    } else {
      expected = {{"manifest_stored", "", task, ""}, {"send_manifest_applied", session, task, ""}};
    }
    const std::vector<Call> calls = host_->wait_for_calls(before + expected.size());
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), expected);
    // The folder's file list is readable as its offer's only when it was
    // taken.
    auto stored = db_->get_folder_manifest(task);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored ? (**stored)["files"].size() : 0U, c.refused ? 0U : 1U);
  }
}

// A peer's "file_error" that fails a send of this device, heard while the
// send runs or after its refused slot had failed the row on a guess: the
// row carries the peer's cause before the send is ended (the send's own
// end writes "failed" beside it and lets the task go), and keeps it.
TEST_F(BridgeOverAFakeHost, APeersFileErrorPutsItsCauseOnTheSendBeforeEndingIt) {
  struct Case {
    std::string what;
    std::string status;  // of the row when the "file_error" comes
    json::Value error_reason;
  };
  const std::vector<Case> cases = {
      {"while the send runs", "sending", nullptr},
      {"after a refused slot", "failed", {{"code", "FILE_WRITE_FAILED"}, {"message", "Task not found"}}},
  };
  const std::string session = "sess_1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = host_->calls().size();
    const std::string task = test::new_task_id();
    const std::string row_id = test::new_message_id();
    json::Value payload = {{"task_id", task}, {"file_name", "ro.bin"}, {"file_size", 4}};
    if (!c.error_reason.is_null()) payload["error_reason"] = c.error_reason;
    ASSERT_TRUE(db_->insert_message(MessageRecord{row_id, session, "file", json::dump(payload), c.status,
                                                  "2025-01-01T00:00:00+00:00", "outgoing"}));
    auto status_and_cause = [&] {
      auto rows = db_->get_messages_by_ids({row_id});
      if (!rows || rows->size() != 1) return std::string("missing");
      const json::Value stored = json::Value::parse(rows->front().payload_json);
      return rows->front().status + " " + stored.value(json::Value::json_pointer("/error_reason/code"), "none");
    };
    host_->peer_cancel_detail = status_and_cause;
    host_->deliver(
        test::control_event(session, {{"action", "file_error"}, {"task_id", task}, {"code", "READ_ONLY_FS"}}));
    sync();
    host_->peer_cancel_detail = nullptr;

    const std::vector<Call> calls = host_->wait_for_calls(before + 1);
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              (std::vector<Call>{{"handle_peer_cancel_with_status", "", task, "failed, row failed READ_ONLY_FS"}}));
    EXPECT_EQ(status_and_cause(), "failed READ_ONLY_FS");
  }
}

// The receive finishes while the peer's word that ends it is on its way
// (the peer cancelled, or gave it up, just before the last chunk landed):
// the row the finish wrote "completed" keeps it, whatever the word.
TEST_F(BridgeOverAFakeHost, AReceiveFinishedAsThePeersEndingComesStaysCompleted) {
  const std::string session = "sess_1";
  const std::vector<json::Value> words = {
      {{"action", "file_cancel"}},
      {{"action", "file_error"}, {"code", "OFFER_CANCELLED"}},
      {{"action", "file_error"}, {"code", "STALL_TIMEOUT"}},
      {{"action", "file_error"}, {"code", "SENDER_FAILED"}},
  };
  for (json::Value word : words) {
    SCOPED_TRACE(json::dump(word));
    const std::string task = test::new_task_id();
    const std::string row_id = test::new_message_id();
    const json::Value payload = {{"task_id", task}, {"file_name", "late.bin"}, {"file_size", 4}};
    ASSERT_TRUE(db_->insert_message(MessageRecord{row_id, session, "file", json::dump(payload), "transferring",
                                                  "2025-01-01T00:00:00+00:00", "incoming"}));
    // The finish lands while the host ends the receive for the peer.
    host_->peer_cancel_detail = [&] {
      EXPECT_TRUE(TransferRegistry::store_status_without_event(*db_, row_id, MessageStatus::Completed));
      return std::string();
    };
    word["task_id"] = task;
    host_->deliver(test::control_event(session, word));
    sync();
    host_->peer_cancel_detail = nullptr;
    auto rows = db_->get_messages_by_ids({row_id});
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows->front().status, "completed");
    EXPECT_FALSE(json::Value::parse(rows->front().payload_json).contains("error_reason"));
  }
}

}  // namespace
}  // namespace varrowick
