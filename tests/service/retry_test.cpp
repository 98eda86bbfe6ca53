// Retrying a send between two real services over loopback: what is refused
// and leaves everything as it was, what the retried offers look like on the
// wire, what happens to the row and to a context that was still there, and
// the source check.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/service_pair.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using test::run_coro;

// Runs real sends and retries between two services and compares three records of each retry: the
// sender's message row, the status updates the sender broadcasts, and the envelopes that reach the
// receiver. A coroutine on the receiver's session events appends each received envelope to wire_,
// which the test thread reads under the same mutex. A test usually offers a file or folder, ends
// its context, sets the row to an ended status and then calls retry. Updates are consumed as they
// are read, so a test drains the earlier ones before the retry it wants to observe.
class RetryTest : public test::ServicePairTest {
 protected:
  void SetUp() override {
    ServicePairTest::SetUp();
    // Subscribed here, before the pump is spawned, so that no envelope can slip by between the end
    // of SetUp and the pump's first turn. The shared pointer lets the coroutine's closure hold the
    // receiver.
    auto received = std::make_shared<async::BroadcastReceiver<SessionEvent>>(receiver_->session_manager()->subscribe());
    pump_.spawn([this, received]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto event = co_await received->recv();
        // A receive that yields no event is skipped and does not end the pump; later envelopes are
        // still recorded.
        if (!event) continue;
        if (auto* message = std::get_if<SessionEvent::MessageReceived>(&event->event)) {
          std::lock_guard lock(wire_mutex_);
          wire_.push_back(message->envelope);
        }
      }
    });
    app_events_.emplace(sender_->subscribe());
  }

  // Creates the parent directories and fills the file with `size` bytes of 'x'. The stream is a
  // temporary, so the file is flushed and closed before the path is returned. Writing the same
  // name again replaces the content.
  fs::path write_file(const std::string& relative, std::size_t size) {
    const fs::path path = dir / "src" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  // A file offer whose context is gone and whose row reads "failed", as a
  // send ends when it broke off.
  std::pair<std::string, std::string> failed_file_send(const fs::path& path) {
    auto offered = run_coro(runtime, sender_->sender().send_file_offer(sender_session_, path, std::nullopt));
    EXPECT_TRUE(offered && *offered);
    // The pair is (message id, task id). A failed offer is recorded by the expectation above and
    // carries on with empty ids, since a helper that returns a value cannot use ASSERT.
    const auto ids = offered && *offered ? **offered : std::pair<std::string, std::string>{};
    end_context(ids.second);
    EXPECT_TRUE(sender_->db()->update_message_status(ids.first, "failed"));
    return ids;
  }

  // Brings the context to a terminal state first and then takes it out of the registry, so that a
  // later retry finds no transfer in flight. Callers set the row's status themselves afterwards.
  // Without a context it does nothing.
  void end_context(const std::string& task_id) {
    auto ctx = context(task_id);
    if (!ctx) return;
    (void)ctx->enter_terminal_override_paused(TerminalReason::Failed);
    (void)run_coro(runtime, [&]() -> boost::asio::awaitable<void> {
      std::vector<std::string> gone{task_id};
      co_await sender_->registry().remove_transfers(std::move(gone));
    }());
  }

  // Null stands both for a task the registry does not hold and for a lookup that gave no result in
  // time.
  std::shared_ptr<Transfer> context(const std::string& task_id) {
    return run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr);
  }

  // An empty `session` means the fixture's live session. A call that gives no result becomes a
  // Protocol error, which matches none of the refusals the tests expect and so cannot pass for
  // one.
  Result<void> retry(const std::string& message_id, std::string session = {}) {
    if (session.empty()) session = sender_session_;
    return run_coro(runtime, sender_->sender().retry_send(session, message_id))
        .value_or(fail(error::Protocol{"timed out"}));
  }

  // Empty when the query fails or does not find exactly one row.
  std::string sender_status(const std::string& message_id) {
    auto rows = sender_->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  }

  // Envelopes the receiver got, waiting until at least `count` are there.
  std::vector<MessageEnvelope> wire(std::size_t count) {
    (void)test::eventually("the envelopes on the wire", [&] {
      std::lock_guard lock(wire_mutex_);
      return wire_.size() >= count;
    });
    // The lock is taken again because the predicate released its own, and the copy must be made
    // while the pump cannot append. After a time-out this returns what has arrived, and it may
    // also hold more than `count`, so callers check the size themselves.
    std::lock_guard lock(wire_mutex_);
    return wire_;
  }

  // The envelopes the receiver got before a text sent now. The session
  // writes its envelopes in order, so whatever a call that has returned
  // wrote is among them.
  std::vector<MessageEnvelope> wire_before_a_text() {
    auto sent = run_coro(runtime, sender_->sender().send_text(sender_session_, "after", std::nullopt));
    EXPECT_TRUE(sent && *sent);
    const std::string text_id = sent && *sent ? **sent : "";
    const auto is_text = [&](const MessageEnvelope& envelope) { return envelope.message_id == text_id; };
    (void)test::eventually("the text on the wire", [&] {
      std::lock_guard lock(wire_mutex_);
      return std::any_of(wire_.begin(), wire_.end(), is_text);
    });
    std::lock_guard lock(wire_mutex_);
    // The text itself is left out: with an offer and then the text recorded, the result has one
    // element. If the text never came, the search ends at end() and everything recorded is
    // returned.
    return {wire_.begin(), std::find_if(wire_.begin(), wire_.end(), is_text)};
  }

  // The status updates of `message_id` broadcast so far.
  std::vector<std::string> updates_of(const std::string& message_id) {
    std::vector<std::string> out;
    // Takes what is queued without waiting and drops the updates of other messages too. A second
    // call therefore shows only what was broadcast since the first, and an update must already be
    // out when the call under test returns.
    while (auto next = app_events_->try_recv()) {
      if (auto* updated = std::get_if<AppEvent::MessageUpdated>(&next->event)) {
        if (updated->message_id == message_id) out.push_back(updated->status);
      }
    }
    return out;
  }

  std::optional<async::BroadcastReceiver<AppEvent>> app_events_;
  std::mutex wire_mutex_;
  std::vector<MessageEnvelope> wire_;  // guarded by wire_mutex_
};

// Drives one offer through successive obstacles. The cases depend on their order: the context is
// pending, then active, then gone with the row "failed", and last the source file is deleted. Each
// step removes the previous reason for refusal so that the next one is what the retry meets.
TEST_F(RetryTest, RefusedRetriesChangeNothing) {
  const fs::path source = write_file("a.bin", 100);
  auto offered = run_coro(runtime, sender_->sender().send_file_offer(sender_session_, source, std::nullopt));
  ASSERT_TRUE(offered && *offered);
  std::string message_id, task_id;
  std::tie(message_id, task_id) = **offered;
  // Held directly so that the "active" case can change the state of the very context the registry
  // holds.
  const std::shared_ptr<Transfer> pending = context(task_id);
  ASSERT_TRUE(pending);
  const std::size_t offers = wire(1).size();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    std::string session;
    std::string error;
  };
  // The arrange steps capture by reference and run only in the loop below, not while the table is
  // built. An ASSERT inside one of them leaves that lambda only, so the loop still goes on to the
  // retry.
  const std::vector<Case> cases{
      {"no intent", [] {}, "msg_unknown", "", "Task not found: msg_unknown"},
      {"pending", [] {}, message_id, "", "Invalid state transition: Pending -> Pending(retry)"},
      {"active", [&] { ASSERT_TRUE(pending->try_transition(State::pending(), State::active())); }, message_id, "",
       "Invalid state transition: Active -> Pending(retry)"},
      {"session down",
       [&] {
         end_context(task_id);
         ASSERT_TRUE(sender_->db()->update_message_status(message_id, "failed"));
       },
       message_id, "sess_gone", "Session not ready"},
      {"source deleted", [&] { fs::remove(source); }, message_id, "",
       "File write failed: Source path no longer exists: " + source.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Read after arrange, because the "session down" case rewrites the row itself.
    const std::string before = sender_status(message_id);
    Result<void> retried = retry(c.message, c.session);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().display(), c.error);
    EXPECT_EQ(sender_status(message_id), before);
    // Drained in each round, so that an update is charged to the case that caused it. The first
    // round also covers whatever was broadcast since SetUp.
    EXPECT_EQ(updates_of(message_id), std::vector<std::string>{});
  }
  // Absence cannot be waited for, so the text sent now marks the end of what the refused retries
  // could have written.
  EXPECT_EQ(wire_before_a_text().size(), offers) << "a refused retry wrote an offer";
  EXPECT_FALSE(context(task_id));
}

TEST_F(RetryTest, ARetriedFileIsOfferedAgainWithAutoAccept) {
  const auto [message_id, task_id] = failed_file_send(write_file("report.bin", 3000));
  // Waits until the first offer is recorded, so that index 1 below is the retry's envelope.
  ASSERT_EQ(wire(1).size(), 1u);
  (void)updates_of(message_id);

  ASSERT_TRUE(retry(message_id));
  const std::vector<MessageEnvelope> seen = wire(2);
  ASSERT_EQ(seen.size(), 2u);
  const MessageEnvelope& offer = seen[1];
  EXPECT_EQ(offer.type, MessageType::File);
  EXPECT_TRUE(offer.message_id.starts_with("msg_"));
  // The retry travels under a fresh envelope id while the row, the context and the intent keep the
  // original message id.
  EXPECT_NE(offer.message_id, message_id);
  EXPECT_NE(offer.message_id, seen[0].message_id);
  // The whole payload is compared as text, so an additional or missing field fails as well as a
  // wrong value.
  EXPECT_EQ(json::dump(offer.payload),
            R"({"auto_accept":true,"file_name":"report.bin","file_size":3000,"task_id":")" + task_id + R"("})");

  EXPECT_EQ(sender_status(message_id), "pending_accept");
  EXPECT_EQ(updates_of(message_id), std::vector<std::string>{"pending_accept"});
  const std::shared_ptr<Transfer> ctx = context(task_id);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->state.load(), State::pending());
  EXPECT_EQ(ctx->message_id, message_id);
  auto intent = sender_->db()->find_sender_intent(message_id);
  ASSERT_TRUE(intent && *intent);
  EXPECT_EQ((*intent)->task_id, task_id);
  EXPECT_GT((*intent)->source_mtime_ms, 0u);

  // The new context counts as in flight: a second retry is refused.
  Result<void> again = retry(message_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Invalid state transition: Pending -> Pending(retry)");
}

TEST_F(RetryTest, ARetriedFolderSendsItsManifestUnderTheNewEnvelopeId) {
  write_file("album/a.txt", 10);
  write_file("album/sub/b.txt", 20);
  fs::create_directories(dir / "src" / "album" / "empty");
  auto offered = run_coro(runtime, sender_->folder_sender().send_folder_offer(sender_session_, dir / "src" / "album"));
  ASSERT_TRUE(offered && *offered);
  std::string message_id, task_id;
  std::tie(message_id, task_id) = **offered;
  ASSERT_EQ(wire(2).size(), 2u);  // the offer and its manifest
  // Waited for before the row is set by hand, so that the offer's own status write cannot land on
  // top of "interrupted".
  ASSERT_TRUE(EVENTUALLY(sender_status(message_id) == "pending_accept"));
  end_context(task_id);
  ASSERT_TRUE(sender_->db()->update_message_status(message_id, "interrupted"));
  const json::Value first_manifest = wire(2)[1].payload;
  (void)updates_of(message_id);

  ASSERT_TRUE(retry(message_id));
  const std::vector<MessageEnvelope> seen = wire(4);
  ASSERT_EQ(seen.size(), 4u);
  const MessageEnvelope& offer = seen[2];
  // The size is 10 + 20 = 30 bytes over two files. Only "empty" counts as an empty directory,
  // since "sub" holds b.txt.
  EXPECT_EQ(json::dump(offer.payload),
            R"({"auto_accept":true,"empty_dir_count":1,"file_count":2,"file_name":"album","file_size":30,)"
            R"("folder_name":"album","is_folder":true,"manifest_ready":false,"task_id":")" +
                task_id + R"("})");
  const json::Value& manifest = seen[3].payload;
  EXPECT_EQ(manifest.value("action", ""), "folder_manifest");
  EXPECT_EQ(manifest.value("task_id", ""), task_id);
  // The manifest names the retry's envelope id, not the id of the sender's row.
  EXPECT_EQ(manifest.value("message_id", ""), offer.message_id);
  EXPECT_EQ(manifest.at("files"), first_manifest.at("files"));  // the same child task ids, in order
  EXPECT_EQ(manifest.at("empty_dirs"), json::Value({"empty"}));

  EXPECT_EQ(sender_status(message_id), "pending_accept");
  EXPECT_EQ(updates_of(message_id), std::vector<std::string>{"pending_accept"});
  const std::shared_ptr<Transfer> ctx = context(task_id);
  ASSERT_TRUE(ctx && ctx->kind.send() && ctx->kind.send()->folder);
  const SendFolderMeta& folder = *ctx->kind.send()->folder;
  ASSERT_EQ(folder.children.size(), 2u);
  EXPECT_EQ(folder.children[0].task_id, first_manifest.at("files")[0].value("task_id", ""));
  EXPECT_EQ(folder.live->total_folders, 1u);
}

// A paused context is ended (terminal, token fired, pause row and probe
// gone) before the new Pending one takes its place.
TEST_F(RetryTest, APausedContextIsEndedAndReplaced) {
  for (const bool unstable_link : {false, true}) {
    SCOPED_TRACE(unstable_link ? "network unstable" : "paused locally");
    std::string message_id, task_id;
    std::tie(message_id, task_id) = failed_file_send(write_file("p.bin", 500));
    // Built by hand with the ids of the failed send, so that the retry meets a paused context
    // under the same task id. The test keeps its own pointer to inspect the old context after it
    // has been replaced.
    const std::shared_ptr<Transfer> old =
        Transfer::new_send(task_id, message_id, sender_session_, dir / "src" / "p.bin", "p.bin", 500, std::nullopt);
    ASSERT_TRUE(old->try_transition(State::pending(), State::active()));
    ASSERT_TRUE(unstable_link ? old->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable)
                              : old->state.try_enter_paused_local(PauseReason::ScreenLocked));
    ASSERT_TRUE(run_coro(
        runtime, [&]() -> boost::asio::awaitable<void> { (void)co_await sender_->registry().insert_transfer(old); }()));
    ASSERT_TRUE(sender_->db()->insert_pause_metadata(message_id, 1, "screen_locked"));
    if (unstable_link) {
      ASSERT_TRUE(
          run_coro(runtime, sender_->control().spawn_network_unstable_probe(sender_session_, receiver_as_peer())));
      // Confirms that the probe runs beforehand; otherwise finding none after the retry would
      // prove nothing.
      ASSERT_TRUE(
          run_coro(runtime, sender_->control().network_unstable_probe_running(sender_session_)).value_or(false));
    }

    ASSERT_TRUE(retry(message_id));
    EXPECT_EQ(old->state.load(), State::terminal_with(TerminalReason::CancelledByLocal));
    EXPECT_TRUE(old->cancel.is_cancelled());
    const std::shared_ptr<Transfer> now = context(task_id);
    ASSERT_TRUE(now);
    // The task id is the same, so only the object's identity shows that the old context was
    // replaced and not revived.
    EXPECT_NE(now, old);
    EXPECT_EQ(now->state.load(), State::pending());
    auto paused = sender_->db()->list_all_paused_messages();
    ASSERT_TRUE(paused);
    EXPECT_TRUE(paused->empty());
    // The fallback is true here and false in the check before the retry, so a query without an
    // answer fails in both places.
    EXPECT_FALSE(run_coro(runtime, sender_->control().network_unstable_probe_running(sender_session_)).value_or(true));
    EXPECT_EQ(sender_status(message_id), "pending_accept");
  }
}

TEST_F(RetryTest, ConcurrentRetriesOfOneTaskSendOneOffer) {
  std::string message_id, task_id;
  std::tie(message_id, task_id) = failed_file_send(write_file("c.bin", 100));
  const std::size_t before = wire(1).size();
  // Sized up front, so each thread writes its own element and the vector never reallocates under
  // them. The results are read only after every thread has been joined.
  std::vector<Result<void>> results(4, Result<void>{});
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = retry(message_id); });
  for (auto& thread : threads) thread.join();

  std::size_t succeeded = 0;
  for (const auto& result : results) {
    if (result) {
      ++succeeded;
    } else {
      // Of the four calls one may win, and the other three must be refused for the transfer's
      // state; a time-out or any other error kind fails here.
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidStateTransition) << result.error().display();
    }
  }
  EXPECT_EQ(succeeded, 1u);
  // Counts envelopes as well as results: with one offer before, exactly two may precede the marker
  // text.
  EXPECT_EQ(wire_before_a_text().size(), before + 1);
}

TEST_F(RetryTest, TheSourceCheckReportsAMovedSource) {
  const fs::path source = write_file("moved.bin", 10);
  const auto [message_id, task_id] = failed_file_send(source);
  using Info = Sender::RetrySourceInfo;
  EXPECT_EQ(sender_->sender().check_retry_source(message_id), (Info{source.string(), "moved.bin", true}));
  fs::rename(source, dir / "elsewhere.bin");
  // After the move the check still succeeds and reports the recorded path and name; only the last
  // field turns false. An id without an intent, below, is an error instead.
  EXPECT_EQ(sender_->sender().check_retry_source(message_id), (Info{source.string(), "moved.bin", false}));
  auto unknown = sender_->sender().check_retry_source("msg_unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Task not found: msg_unknown");
}

}  // namespace
}  // namespace varrowick
