// Cancels and interruptions of live transfers: by the peer, by the user,
// for a dropped session, and by a receive's own watchdog or dying slots.

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/manifest.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1 << 20;

enum class TaskKind { Send, RecvFile, RecvFolder };
// Where make() leaves a context. Pending matters for a send alone, as an offer not yet answered;
// Paused and Terminal are put on top of an active transfer.
enum class Start { Pending, Active, Paused, Terminal };

// What the folder roll-up's hooks were asked to do.
struct HookCalls {
  // The hooks run as coroutines on the runtime while a test reads the lists from its own thread,
  // so both sides take the mutex.
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, TerminalReason>> teardowns;
  std::vector<std::tuple<std::string, std::string, std::uint64_t, bool>> settled;
};

// Builds live contexts of every kind in one service's map, the way the
// receive set-up and the offers leave them.
class ContextBuilder {
 public:
  ContextBuilder(async::Runtime& runtime, std::shared_ptr<AppService> service, std::string session_id,
                 std::string peer_device_id)
      : runtime_(runtime),
        service_(std::move(service)),
        session_(std::move(session_id)),
        peer_(std::move(peer_device_id)) {
    // An empty function replaces what would start the receive's watch, so the receives built here
    // end through the calls a test makes.
    service_->receiver().set_recv_watch_start({});
    Receiver::RecvFolderHooks hooks;
    // The hooks stay in the service and may run after this builder is gone. They therefore share
    // ownership of the lists instead of capturing this.
    auto calls = calls_;
    // Both hooks only record. No child context is ended and no file is removed by them, so
    // whatever a test sees vanish was removed by the service itself.
    hooks.tear_down_children = [calls](Receiver&, std::vector<std::string> ids,
                                       TerminalReason reason) -> asio::awaitable<void> {
      std::lock_guard lock(calls->mutex);
      calls->teardowns.emplace_back(std::move(ids), reason);
      co_return;
    };
    hooks.child_settled = [calls](Receiver&, std::string parent, std::string child, std::uint64_t bytes,
                                  bool ok) -> asio::awaitable<void> {
      std::lock_guard lock(calls->mutex);
      calls->settled.emplace_back(std::move(parent), std::move(child), bytes, ok);
      co_return;
    };
    service_->receiver().set_recv_folder_hooks(std::move(hooks));
  }

  // The message row of a task: "msg_" + task id.
  void store_row(const std::string& task_id, const std::string& status, const std::string& direction,
                 nlohmann::json payload = nlohmann::json::object()) {
    // These three fields are set last and win over the same keys in the caller's payload, which is
    // there to add marks such as is_folder. The task_id in the payload ties the row to its
    // transfer.
    payload["task_id"] = task_id;
    payload["file_name"] = task_id + ".bin";
    payload["file_size"] = 4 * kMiB;
    MessageRecord row{"msg_" + task_id, session_, "file", payload.dump(), status, api::now_iso(), direction};
    ASSERT_TRUE(service_->db()->insert_message(row));
  }

  // Stores the message row first and the context second, because the set-up of a receive reads the
  // row. A returned context is in the registry's map in the wanted state, but nothing runs it: no
  // send coroutine and no slot will settle it behind the test's back. Null means the receive could
  // not be registered.
  std::shared_ptr<Transfer> make(TaskKind kind, Start start, const std::string& task_id) {
    std::shared_ptr<Transfer> ctx;
    switch (kind) {
      case TaskKind::Send: {
        store_row(task_id, start == Start::Pending ? "pending_accept" : "sending", "outgoing");
        // A send also leaves a stored intent. The user's cancel must remove it together with an
        // offer or a paused send, which the cancel matrix checks.
        SenderIntent intent;
        intent.message_id = "msg_" + task_id;
        intent.session_id = session_;
        intent.task_id = task_id;
        intent.source_path = "/tmp/" + task_id;
        intent.file_name = task_id + ".bin";
        EXPECT_TRUE(service_->db()->upsert_transfer_intent(intent));
        ctx = Transfer::new_send(task_id, "msg_" + task_id, session_, intent.source_path, intent.file_name, 4 * kMiB,
                                 std::nullopt);
        insert(ctx);
        // A new send starts out pending, so the paused and terminal ones pass through active as
        // well before the steps at the end.
        if (start != Start::Pending) {
          EXPECT_TRUE(ctx->try_transition(State::pending(), State::active()));
        }
        break;
      }
      case TaskKind::RecvFile: {
        store_row(task_id, "transferring", "incoming", {{std::string(RECV_ACCEPTED_KEY), true}});
        // A single receive is not built by hand. The receiver's own set-up registers it and
        // creates its partial file and manifest, and the context is then looked up in the map.
        auto view = recv_view(task_id);
        if (!view) return nullptr;
        ctx = live(task_id);
        break;
      }
      case TaskKind::RecvFolder: {
        store_row(task_id, "transferring", "incoming", {{"is_folder", true}});
        const fs::path root = service_->storage()->receive_dir() / task_id;
        fs::create_directories(root / "sub");
        // The temporary stream closes at the end of this statement, so the half-received file is
        // on disk before the context exists.
        std::ofstream(root / "sub" / "a.jpg.downloading") << "part";
        // The two child ids are just names at this point. A child gets a context of its own when
        // child_view() registers it.
        ctx = Transfer::new_recv_folder(task_id, "msg_" + task_id, session_, task_id, root, 8 * kMiB,
                                        {task_id + "_c1", task_id + "_c2"}, 1, async::CancellationToken());
        insert(ctx);
        break;
      }
    }
    // The pause is put on the state alone: the message status stays as stored and no pause row is
    // written. Tests that need a pause row insert one or let the receiver do it.
    if (start == Start::Paused) {
      EXPECT_TRUE(ctx->state.try_enter_paused_local(PauseReason::ScreenLocked));
    }
    // The context ends but stays in the map, with its row unchanged and its token not cancelled.
    // That is the short moment between a transfer's end and its removal.
    if (start == Start::Terminal) {
      EXPECT_TRUE(ctx->enter_terminal(TerminalReason::Failed));
    }
    return ctx;
  }

  // A child file of a live receive folder, registered as its first slot would.
  std::shared_ptr<RecvTaskState> child_view(const std::string& folder_task, const std::string& child_task) {
    // A child has no message row, so the stored manifest is what links its task id to the folder
    // and gives its path and size. It has to be stored before the child's set-up runs.
    const nlohmann::json manifest = {
        {"files", {{{"task_id", child_task}, {"path", "sub/" + child_task}, {"size", kMiB}}}},
        {"empty_dirs", nlohmann::json::array()}};
    EXPECT_TRUE(service_->db()->store_folder_manifest(folder_task, session_, manifest.dump()));
    return recv_view(child_task);
  }

  // For a live task this returns a view of the context already registered. Once that context is
  // terminal, the same call registers a new one under the same id, which is how the tests play a
  // retry. The two checks cover the run of the coroutine and the receiver's own result.
  std::shared_ptr<RecvTaskState> recv_view(const std::string& task_id) {
    auto view =
        test::run_coro(runtime_, service_->receiver().get_or_init_recv_task_with_workers({task_id, 1, kMiB, peer_}));
    if (!view || !*view) {
      ADD_FAILURE() << "no receive task " << task_id;
      return nullptr;
    }
    return **view;
  }

  void insert(const std::shared_ptr<Transfer>& ctx) {
    // The closure captures by reference, which holds because it lives to the end of the full
    // expression and run_coro waits within it.
    ASSERT_TRUE(test::run_coro(
        runtime_, [&]() -> asio::awaitable<void> { (void)co_await service_->registry().insert_transfer(ctx); }()));
  }

  std::shared_ptr<Transfer> live(const std::string& task_id) {
    // Null stands for no such context and also for a lookup that did not run.
    return test::run_coro(runtime_, service_->registry().find_transfer(task_id)).value_or(nullptr);
  }

  std::string status_of(const std::string& task_id) {
    auto rows = service_->db()->get_messages_by_ids({"msg_" + task_id});
    // A missing row or a failed query gives an empty status, which differs from any status a test
    // expects by name.
    return rows && rows->size() == 1 ? rows->front().status : "";
  }
  std::string code_of(const std::string& task_id) {
    auto rows = service_->db()->get_messages_by_ids({"msg_" + task_id});
    if (!rows || rows->size() != 1) return "";
    const auto payload = nlohmann::json::parse(rows->front().payload_json);
    // The code sits in the payload, in error_reason.code; a row that ended without one gives an
    // empty string.
    return payload.contains("error_reason") ? payload["error_reason"].value("code", "") : "";
  }

  std::shared_ptr<HookCalls> calls_ = std::make_shared<HookCalls>();

 private:
  async::Runtime& runtime_;
  std::shared_ptr<AppService> service_;
  std::string session_;
  std::string peer_;
};

constexpr const char* kPeer = "dev_peer";
constexpr const char* kSession = "sess_peer";

class CancelTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    // The session has to name the same peer device that recv_view() puts into its requests.
    ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{kSession, kPeer, std::nullopt, std::nullopt, false}));
    contexts_.emplace(runtime, service_, kSession, kPeer);
  }

  std::shared_ptr<AppService> service_;
  // Optional because the builder needs the finished service, which exists only once SetUp has made
  // it.
  std::optional<ContextBuilder> contexts_;
};

TEST_F(CancelTest, PeerCancelWithoutContextSettlesOnlyUnansweredOffersOfThatExactTask) {
  auto store = [&](const std::string& id, const std::string& task, const std::string& status, int second,
                   const std::string& name = "f.bin") {
    nlohmann::json payload = {{"task_id", task}, {"file_name", name}, {"file_size", 1}};
    // The seconds are padded to two digits, so the times sort the same as text and as time.
    const std::string at = fmt::format("2026-01-01T00:00:{:02}.000+00:00", second);
    ASSERT_TRUE(service_->db()->insert_message({id, kSession, "file", payload.dump(), status, at, "incoming"}));
  };
  store("msg_received", "task_x", "received", 1);
  store("msg_offered", "task_x", "pending_accept", 2);
  store("msg_sending", "task_x", "sending", 3);
  // Another task's offer that merely mentions the id in its name.
  store("msg_other", "task_other", "received", 4, "notes on task_x.txt");
  // Nine offers of one task at seconds 10 to 18, msg_y0 being the oldest. The cancel looks at the
  // eight newest, which are msg_y1 to msg_y8.
  for (int i = 0; i < 9; ++i) store(fmt::format("msg_y{}", i), "task_y", "received", 10 + i);

  // Subscribed before the cancels, so that their updates wait in this receiver until they are
  // counted.
  auto events = service_->subscribe();
  ASSERT_TRUE(test::run_coro(
      runtime, service_->registry().handle_peer_cancel_with_status("task_x", MessageStatus::CancelledByPeer)));
  ASSERT_TRUE(test::run_coro(
      runtime, service_->registry().handle_peer_cancel_with_status("task_y", MessageStatus::CancelledByPeer)));
  auto status = [&](const std::string& id) {
    auto rows = service_->db()->get_messages_by_ids({id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  };
  EXPECT_EQ(status("msg_received"), "cancelled_by_peer");
  EXPECT_EQ(status("msg_offered"), "cancelled_by_peer");
  EXPECT_EQ(status("msg_sending"), "sending");
  EXPECT_EQ(status("msg_other"), "received");
  EXPECT_EQ(status("msg_y0"), "received");  // the ninth newest is not examined
  for (int i = 1; i < 9; ++i) EXPECT_EQ(status(fmt::format("msg_y{}", i)), "cancelled_by_peer") << i;
  int updates = 0;
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    // A bool adds 0 or 1, so other kinds of event are drained without being counted.
    updates += std::holds_alternative<AppEvent::MessageUpdated>(event->event);
  }
  // Two rows of task_x and eight of task_y changed, 2 + 8 = 10. The rows left alone are not
  // announced either.
  EXPECT_EQ(updates, 10);
}

TEST_F(CancelTest, PeerCancelEndsLiveContextsPausedOnesToo) {
  struct Case {
    const char* task;
    TaskKind kind;
    Start start;
    bool ended;
    // Receives and unanswered offers have no coroutine that would clean up after them, so the
    // cancel itself takes them out of the map. A send that has started is left there for its own
    // coroutine to remove.
    bool stays_in_map;
  };
  const Case cases[] = {
      {"task_rf", TaskKind::RecvFile, Start::Active, true, false},
      {"task_rp", TaskKind::RecvFile, Start::Paused, true, false},  // nothing would resume it
      {"task_sx", TaskKind::Send, Start::Paused, true, true},       // its paused send removes it
      {"task_rd", TaskKind::RecvFolder, Start::Active, true, false},
      {"task_sp", TaskKind::Send, Start::Pending, true, false},
      {"task_sa", TaskKind::Send, Start::Active, true, true},  // its running send removes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    auto ctx = contexts_->make(c.kind, c.start, c.task);
    ASSERT_TRUE(ctx);
    const State before = ctx->state.load();
    const std::string row_before = contexts_->status_of(c.task);
    // Stays empty for sends, which own nothing on disk here, so the file checks below skip them.
    std::vector<fs::path> data;
    if (const auto* file = ctx->kind.recv_file()) data = {file->partial_path, file->manifest_path};
    if (const auto* folder = ctx->kind.recv_folder()) data = {folder->folder_path};
    // Without this look beforehand, a file that never existed would count as removed by the
    // cancel.
    for (const fs::path& path : data) ASSERT_TRUE(fs::exists(path)) << path;

    ASSERT_TRUE(test::run_coro(
        runtime, service_->registry().handle_peer_cancel_with_status(c.task, MessageStatus::CancelledByPeer)));
    // Compares with the very context made above, so another one registered under the same id would
    // not pass as having stayed.
    EXPECT_EQ(contexts_->live(c.task) == ctx, c.stays_in_map);
    EXPECT_EQ(contexts_->status_of(c.task), row_before);  // the bridge reports a live cancel
    EXPECT_EQ(ctx->cancel.is_cancelled(), c.ended);
    if (c.ended) {
      EXPECT_EQ(ctx->state.load(), State::terminal_with(TerminalReason::CancelledByPeer));
    } else {
      EXPECT_EQ(ctx->state.load(), before);
    }
    for (const fs::path& path : data) EXPECT_EQ(fs::exists(path), !c.ended) << path;
  }
  std::lock_guard lock(contexts_->calls_->mutex);
  // One folder among the six cases means one teardown. It gets the ids of both children, although
  // neither child has a context.
  ASSERT_EQ(contexts_->calls_->teardowns.size(), 1u);
  EXPECT_EQ(contexts_->calls_->teardowns[0].first, (std::vector<std::string>{"task_rd_c1", "task_rd_c2"}));
  EXPECT_EQ(contexts_->calls_->teardowns[0].second, TerminalReason::CancelledByPeer);
}

// The peer's word on a running send ends it as the word says: a cancel as
// cancelled, a failure as failed, an interruption (a stall on the peer's
// side) as interrupted, to be resumed; the send's own end writes its row.
TEST_F(CancelTest, APeersWordEndsARunningSendAsItSays) {
  struct Case {
    const char* task;
    MessageStatus word;
    TerminalReason ended;
  };
  const Case cases[] = {
      {"task_cancelled", MessageStatus::CancelledByPeer, TerminalReason::CancelledByPeer},
      {"task_failed", MessageStatus::Failed, TerminalReason::Failed},
      {"task_stalled", MessageStatus::Interrupted, TerminalReason::SessionDropped},
  };
  // No send coroutine runs behind these contexts, so the row still "sending" and the context still
  // in the map show that the peer's word settles neither. It sets the terminal reason and cancels
  // the token, and the rest is left to the send.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    auto ctx = contexts_->make(TaskKind::Send, Start::Active, c.task);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(test::run_coro(runtime, service_->registry().handle_peer_cancel_with_status(c.task, c.word)));
    EXPECT_TRUE(ctx->cancel.is_cancelled());
    EXPECT_EQ(ctx->state.load(), State::terminal_with(c.ended));
    // The row is unchanged for all three words, a failure included.
    EXPECT_EQ(contexts_->status_of(c.task), "sending");
    EXPECT_EQ(contexts_->live(c.task), ctx);
  }
}

// The peer's word that it gave the transfer up for a stall ("file_error"
// with "STALL_TIMEOUT", read as `Interrupted`) ends a receive to be
// resumed, as this side's own stall does: whatever the receive holds stays,
// live or ended a moment before. The peer's cancel or failure takes it.
TEST_F(CancelTest, APeersInterruptionKeepsWhatAReceiveHoldsAndItsCancelOrFailureDoesNot) {
  struct Case {
    MessageStatus word;
    bool kept;
  };
  const Case cases[] = {
      {MessageStatus::Interrupted, true},
      {MessageStatus::CancelledByPeer, false},
      {MessageStatus::Failed, false},
  };
  auto expect_on_disk = [](const std::vector<fs::path>& paths, bool present) {
    for (const fs::path& path : paths) EXPECT_EQ(fs::exists(path), present) << path;
  };
  auto teardowns = [&] {
    std::lock_guard lock(contexts_->calls_->mutex);
    return contexts_->calls_->teardowns.size();
  };
  for (const Case& c : cases) {
    // The word goes into the task ids because the three passes share one service and one database,
    // and rows of an earlier pass are still there. Ids such as "task_live_cancelled_by_peer" keep
    // them apart.
    const std::string word(wire_name(c.word));
    SCOPED_TRACE(word);
    // A receive has two ends here, not three: the peer's failure ends it as CancelledByPeer too,
    // where a running send would end as Failed. What counts for a receive is whether its data is
    // kept.
    const TerminalReason ended = c.kept ? TerminalReason::SessionDropped : TerminalReason::CancelledByPeer;
    auto peer_says = [&](const std::string& task) {
      ASSERT_TRUE(test::run_coro(runtime, service_->registry().handle_peer_cancel_with_status(task, c.word)));
    };
    // The paths come from the context the test holds, so they can still be read after the registry
    // has let go of it.
    auto data_of = [](const std::shared_ptr<Transfer>& ctx) {
      const auto* file = ctx->kind.recv_file();
      return std::vector<fs::path>{file->partial_path, file->manifest_path};
    };
    {
      SCOPED_TRACE("a live single receive");
      const std::string task = "task_live_" + word;
      auto ctx = contexts_->make(TaskKind::RecvFile, Start::Active, task);
      ASSERT_TRUE(ctx);
      expect_on_disk(data_of(ctx), true);
      peer_says(task);
      EXPECT_FALSE(contexts_->live(task));
      EXPECT_TRUE(ctx->cancel.is_cancelled());
      EXPECT_EQ(ctx->state.load(), State::terminal_with(ended));
      expect_on_disk(data_of(ctx), c.kept);
    }
    {
      SCOPED_TRACE("a single receive interrupted a moment before, its context still in the map");
      const std::string task = "task_dying_" + word;
      auto ctx = contexts_->make(TaskKind::RecvFile, Start::Active, task);
      ASSERT_TRUE(ctx);
      // Ended by hand, so the context is terminal but still mapped. The peer's word can no longer
      // change how it ended, yet it still decides about the files.
      ASSERT_TRUE(ctx->enter_terminal(TerminalReason::SessionDropped));
      peer_says(task);
      expect_on_disk(data_of(ctx), c.kept);
    }
    {
      SCOPED_TRACE("a single receive interrupted before, its context gone");
      const std::string task = "task_gone_" + word;
      auto ctx = contexts_->make(TaskKind::RecvFile, Start::Active, task);
      ASSERT_TRUE(ctx);
      auto view = contexts_->recv_view(task);
      ASSERT_TRUE(view);
      // Writes the row as interrupted and removes the context, while the partial file and the
      // manifest stay for a resume.
      ASSERT_TRUE(
          test::run_coro(runtime, service_->receiver().mark_recv_task_interrupted_with_code(view, "SESSION_DROPPED")));
      ASSERT_FALSE(contexts_->live(task));
      peer_says(task);
      // With no context left, the registry writes the row itself. A cancel or a failure replaces
      // the earlier "interrupted"; for a live transfer the row would be left to others.
      EXPECT_EQ(contexts_->status_of(task), word);
      expect_on_disk(data_of(ctx), c.kept);
    }
    {
      SCOPED_TRACE("a live folder with a finished child and one under way");
      const std::string task = "task_folder_" + word;
      auto folder = contexts_->make(TaskKind::RecvFolder, Start::Active, task);
      ASSERT_TRUE(folder);
      const fs::path root = folder->kind.recv_folder()->folder_path;
      // A finished file has to follow the same rule as the parts: kept on an interruption, gone
      // with the folder otherwise.
      std::ofstream(root / "done.txt") << "finished";
      // Only the first child is registered. The folder must be live before this, as the child is
      // set up as part of it.
      auto child = contexts_->child_view(task, task + "_c1");
      ASSERT_TRUE(child);
      const std::shared_ptr<Transfer> child_ctx = contexts_->live(task + "_c1");
      ASSERT_TRUE(child_ctx);
      const std::vector<fs::path> data{root / "done.txt", child->partial_path, child->manifest_path};
      expect_on_disk(data, true);
      // The recorded calls pile up over the three passes, so the check compares with the count
      // just before the peer's word.
      const std::size_t torn_down = teardowns();
      peer_says(task);
      EXPECT_FALSE(contexts_->live(task));
      EXPECT_EQ(folder->state.load(), State::terminal_with(ended));
      // The teardown hook is a recorder here, so on a cancel or a failure these files vanish
      // through the registry's own removal of the folder's data.
      expect_on_disk(data, c.kept);
      EXPECT_EQ(fs::exists(root), c.kept);
      if (c.kept) {
        // Its child stops where it is, without the teardown that drops data.
        EXPECT_EQ(teardowns(), torn_down);
        EXPECT_FALSE(contexts_->live(task + "_c1"));
        EXPECT_TRUE(child_ctx->cancel.is_cancelled());
        EXPECT_EQ(child_ctx->state.load(), State::terminal_with(TerminalReason::SessionDropped));
      } else {
        // The child's own state is not checked in this branch: ending it is the hook's work, and
        // the hook only notes the request.
        EXPECT_EQ(teardowns(), torn_down + 1);
      }
    }
  }
}

// A single file's slots keep dying: in silence every one (the link went),
// the file pauses for the network with its status and pause row, partial
// data kept; with one ended by the peer among them, it is interrupted.
TEST_F(CancelTest, ASlotDeathQuorumPausesForALostLinkAndInterruptsOtherwise) {
  struct Case {
    const char* task;
    // One death that was not silent is enough to turn the outcome: the link evidently still
    // carried something, so the trouble is not the network.
    bool one_spoken;
    const char* status;
  };
  for (const Case& c : {Case{"task_link", false, "paused_network_unstable"}, Case{"task_slots", true, "interrupted"}}) {
    SCOPED_TRACE(c.task);
    auto ctx = contexts_->make(TaskKind::RecvFile, Start::Active, c.task);
    ASSERT_TRUE(ctx);
    auto view = contexts_->recv_view(c.task);
    ASSERT_TRUE(view);
    for (std::size_t death = 0; death < Receiver::SLOT_DEATH_THRESHOLD; ++death) {
      // For task_slots the second death alone is spoken and the others are silent, so the verdict
      // cannot rest on the last death or on a majority.
      const bool silent = !(c.one_spoken && death == 1);
      ASSERT_TRUE(test::run_coro(runtime, service_->receiver().record_slot_death_check_quorum(view, silent)));
    }
    EXPECT_EQ(contexts_->status_of(c.task), c.status);
    auto pause_rows = service_->db()->list_all_paused_messages();
    ASSERT_TRUE(pause_rows);
    // The pause row is looked up by message id, since the list covers the paused messages of the
    // whole database.
    const bool paused_row = std::any_of(pause_rows->begin(), pause_rows->end(),
                                        [&](const auto& row) { return row.message_id == ctx->message_id; });
    EXPECT_EQ(paused_row, !c.one_spoken);
    if (c.one_spoken) {
      EXPECT_EQ(ctx->state.load(), State::terminal_with(TerminalReason::SessionDropped));
      EXPECT_FALSE(contexts_->live(c.task));
    } else {
      EXPECT_EQ(ctx->state.load().kind, State::Kind::PausedNetworkUnstable);
      // Paused for the link, the context stays mapped with its token uncancelled, since the same
      // context is to go on later. An interruption removes it, and a resume then has to register a
      // new one.
      EXPECT_EQ(contexts_->live(c.task), ctx);
      EXPECT_FALSE(ctx->cancel.is_cancelled());
    }
    const TransferKind::RecvFile* file = ctx->kind.recv_file();
    EXPECT_TRUE(fs::exists(file->partial_path) && fs::exists(file->manifest_path)) << "kept for the resume";
  }

  // The sender's next BeginFile on the link-paused file resumes it, pause
  // row and all; a pause a side asked for meanwhile stays.
  for (const bool side_paused : {false, true}) {
    SCOPED_TRACE(side_paused ? "paused by a side meanwhile" : "still paused for the link");
    const std::string task = side_paused ? "task_link_side" : "task_link_back";
    auto ctx = contexts_->make(TaskKind::RecvFile, Start::Active, task);
    ASSERT_TRUE(ctx);
    auto view = contexts_->recv_view(task);
    ASSERT_TRUE(view);
    // Silent deaths up to the threshold bring the file into the network pause through the
    // receiver, so its pause row and status are the ones a real loss leaves.
    for (std::size_t death = 0; death < Receiver::SLOT_DEATH_THRESHOLD; ++death) {
      ASSERT_TRUE(test::run_coro(runtime, service_->receiver().record_slot_death_check_quorum(view, true)));
    }
    ASSERT_EQ(ctx->state.load().kind, State::Kind::PausedNetworkUnstable);
    if (side_paused) {
      // Swaps the network pause for a local one on the state alone. The pause row of the lost link
      // remains, so the resume has to go by the kind of pause in the state and not by the presence
      // of a row.
      ASSERT_TRUE(ctx->state.try_resume_to_active() && ctx->state.try_enter_paused_local(PauseReason::ScreenLocked));
    }
    ASSERT_TRUE(test::run_coro(runtime, service_->receiver().resume_recv_task_paused_for_lost_link(view)));
    auto pause_rows = service_->db()->list_all_paused_messages();
    ASSERT_TRUE(pause_rows);
    const bool paused_row = std::any_of(pause_rows->begin(), pause_rows->end(),
                                        [&](const auto& row) { return row.message_id == ctx->message_id; });
    if (side_paused) {
      // The local pause wins: neither the state nor the pause row is touched by the sender's
      // return.
      EXPECT_EQ(ctx->state.load().kind, State::Kind::PausedLocal);
      EXPECT_TRUE(paused_row);
    } else {
      // A resume undoes all three traces of the pause: the state, the message status and the pause
      // row.
      EXPECT_EQ(ctx->state.load(), State::active());
      EXPECT_EQ(contexts_->status_of(task), "transferring");
      EXPECT_FALSE(paused_row);
    }
  }
}

TEST_F(CancelTest, InterruptionEndsOnlyTheContextOfItsViewAndNeverAPausedOne) {
  // Subscribed ahead of the three parts, so the check at the end covers them all.
  auto events = service_->subscribe();
  // Paused: nothing changes.
  auto paused = contexts_->make(TaskKind::RecvFile, Start::Paused, "task_p");
  ASSERT_TRUE(paused);
  auto paused_view = contexts_->recv_view("task_p");
  ASSERT_TRUE(paused_view);
  // The call itself succeeds on a paused task; it just leaves state, map and row as they were.
  ASSERT_TRUE(
      test::run_coro(runtime, service_->receiver().mark_recv_task_interrupted_with_code(paused_view, "STALL_TIMEOUT")));
  EXPECT_TRUE(paused->state.load().is_paused());
  EXPECT_EQ(contexts_->live("task_p"), paused);
  EXPECT_EQ(contexts_->status_of("task_p"), "transferring");

  // A view of a context that was replaced meanwhile leaves the new one alone.
  auto old_ctx = contexts_->make(TaskKind::RecvFile, Start::Active, "task_r");
  ASSERT_TRUE(old_ctx);
  auto old_view = contexts_->recv_view("task_r");
  ASSERT_TRUE(old_view);
  // Leaves the old context terminal in the map, which lets the next recv_view() put a new one in
  // its place.
  ASSERT_TRUE(old_ctx->enter_terminal(TerminalReason::Failed));
  auto new_view = contexts_->recv_view("task_r");  // a retry registers the task anew
  ASSERT_TRUE(new_view);
  const std::shared_ptr<Transfer> new_ctx = contexts_->live("task_r");
  ASSERT_TRUE(new_ctx && new_ctx != old_ctx);
  // Both views carry the same task id, so this shows that the interruption compares contexts and
  // not ids. Otherwise a late end of the first attempt would stop the retry.
  ASSERT_TRUE(
      test::run_coro(runtime, service_->receiver().mark_recv_task_interrupted_with_code(old_view, "SESSION_DROPPED")));
  EXPECT_EQ(contexts_->live("task_r"), new_ctx);
  EXPECT_EQ(new_ctx->state.load(), State::active());
  // The row now belongs to the retry, so the old attempt's end must not write "interrupted" into
  // it.
  EXPECT_EQ(contexts_->status_of("task_r"), "transferring");

  // A folder child reports to its folder and writes no row.
  auto folder = contexts_->make(TaskKind::RecvFolder, Start::Active, "task_d");
  ASSERT_TRUE(folder);
  auto child = contexts_->child_view("task_d", "task_d_c1");
  ASSERT_TRUE(child);
  ASSERT_TRUE(
      test::run_coro(runtime, service_->receiver().mark_recv_task_interrupted_with_code(child, "STALL_TIMEOUT")));
  EXPECT_FALSE(contexts_->live("task_d_c1"));
  // The view shares its token with the context, so work that holds just the view also learns of
  // the end.
  EXPECT_TRUE(child->cancel.is_cancelled());
  EXPECT_TRUE(fs::exists(child->manifest_path));
  EXPECT_EQ(contexts_->status_of("task_d"), "transferring");
  {
    // The folder hears of the child once, with 0 bytes and ok false, as nothing of the child was
    // received.
    std::lock_guard lock(contexts_->calls_->mutex);
    ASSERT_EQ(contexts_->calls_->settled.size(), 1u);
    EXPECT_EQ(contexts_->calls_->settled[0],
              std::make_tuple(std::string("task_d"), std::string("task_d_c1"), std::uint64_t{0}, false));
  }
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    // None of the three interruptions is announced as a file response: the first two changed
    // nothing and the child reports to its folder alone.
    EXPECT_FALSE(std::holds_alternative<AppEvent::FileResponse>(event->event));
  }
}

TEST_F(CancelTest, DroppedSessionInterruptsReceivesAndKeepsPausedAndRunningSends) {
  auto receive = contexts_->make(TaskKind::RecvFile, Start::Active, "task_recv");
  auto unstable = contexts_->make(TaskKind::RecvFile, Start::Active, "task_unstable");
  auto paused_send = contexts_->make(TaskKind::Send, Start::Paused, "task_paused");
  auto running_send = contexts_->make(TaskKind::Send, Start::Active, "task_running");
  auto offer = contexts_->make(TaskKind::Send, Start::Pending, "task_offer");
  ASSERT_TRUE(receive && unstable && paused_send && running_send && offer);
  // The network pause is put together by hand, state first and then its pause row, to match what a
  // lost link leaves behind.
  ASSERT_TRUE(unstable->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable));
  ASSERT_TRUE(service_->db()->insert_pause_metadata("msg_task_unstable", 5, "network_unstable"));
  // A send of another session, which must come through untouched. It has no message row, as the
  // test looks at its context alone.
  auto elsewhere = Transfer::new_send("task_elsewhere", "msg_elsewhere", "sess_other", "/x", "x", 1, std::nullopt);
  contexts_->insert(elsewhere);

  // One call deals with all the contexts of the session, and what happens to each depends on its
  // direction and state.
  ASSERT_TRUE(test::run_coro(runtime, service_->registry().cancel_session_transfers(kSession)));
  EXPECT_FALSE(contexts_->live("task_recv"));
  EXPECT_TRUE(receive->cancel.is_cancelled());
  EXPECT_EQ(contexts_->status_of("task_recv"), "interrupted");
  EXPECT_EQ(contexts_->code_of("task_recv"), "SESSION_DROPPED");
  EXPECT_TRUE(fs::exists(receive->kind.recv_file()->manifest_path));  // kept for a retry

  // A receive paused for an unstable link lost that link: it ends as well,
  // its pause row with it.
  EXPECT_FALSE(contexts_->live("task_unstable"));
  EXPECT_EQ(unstable->state.load().terminal, TerminalReason::SessionDropped);
  EXPECT_TRUE(unstable->cancel.is_cancelled());
  EXPECT_EQ(contexts_->status_of("task_unstable"), "interrupted");
  EXPECT_EQ(contexts_->code_of("task_unstable"), "SESSION_DROPPED");
  auto pause_rows = service_->db()->list_all_paused_messages();
  ASSERT_TRUE(pause_rows);
  // The table is empty because task_unstable had the only pause row; task_paused was paused on its
  // state alone.
  EXPECT_TRUE(pause_rows->empty());

  EXPECT_EQ(contexts_->live("task_paused"), paused_send);
  EXPECT_TRUE(paused_send->state.load().is_paused());
  EXPECT_EQ(contexts_->live("task_running"), running_send);  // its send task settles it
  // The running send is already terminal while still in the map, and its row still says "sending".
  // The paused send is not ended at all, so it can go on when the session is back.
  EXPECT_EQ(running_send->state.load(), State::terminal_with(TerminalReason::SessionDropped));
  EXPECT_EQ(contexts_->status_of("task_running"), "sending");
  // An offer has no coroutine of its own to settle it, so it is taken out here.
  EXPECT_FALSE(contexts_->live("task_offer"));
  EXPECT_EQ(contexts_->live("task_elsewhere"), elsewhere);
  EXPECT_EQ(elsewhere->state.load(), State::pending());

  // A session with nothing live: nothing changes and nothing is announced.
  auto events = service_->subscribe();
  ASSERT_TRUE(test::run_coro(runtime, service_->registry().cancel_session_transfers("sess_empty")));
  EXPECT_EQ(contexts_->live("task_paused"), paused_send);
  EXPECT_TRUE(paused_send->state.load().is_paused());
  EXPECT_EQ(contexts_->live("task_elsewhere"), elsewhere);
  EXPECT_EQ(elsewhere->state.load(), State::pending());
  EXPECT_FALSE(events.try_recv());
}

// The sender cancels a large file and stops its slots: on the receiver the
// slots' deaths interrupt the task (keeping its partial data for a resume)
// and the peer's cancel arrives, in either order. Whatever the order, the
// row ends "cancelled_by_peer" and nothing of the file stays.
TEST_F(CancelTest, PeerCancelAndAnInterruptionInEitherOrderLeaveNoPartialData) {
  auto data_of = [](const std::shared_ptr<Transfer>& ctx) {
    const auto* file = ctx->kind.recv_file();
    return std::vector<fs::path>{file->partial_path, file->manifest_path};
  };
  auto cancel = [&](const std::string& task) {
    // As the bridge does for "file_cancel": the service, then the rows.
    ASSERT_TRUE(test::run_coro(
        runtime, service_->registry().handle_peer_cancel_with_status(task, MessageStatus::CancelledByPeer)));
    // The second half of what the bridge does. It is needed for a live cancel, where the registry
    // leaves the row alone, and must do no harm when the registry has already settled it.
    TransferRegistry::write_terminal_status(
        *service_->db(), service_->event_sender(),
        {.message_id = "msg_" + task, .session_id = kSession, .status = MessageStatus::CancelledByPeer},
        "REMOTE_CANCELLED");
  };

  {
    SCOPED_TRACE("the interruption is over (its context gone) when the cancel comes");
    auto ctx = contexts_->make(TaskKind::RecvFile, Start::Active, "task_after");
    ASSERT_TRUE(ctx);
    auto view = contexts_->recv_view("task_after");
    ASSERT_TRUE(view);
    ASSERT_TRUE(
        test::run_coro(runtime, service_->receiver().mark_recv_task_interrupted_with_code(view, "SESSION_DROPPED")));
    // Row and files must be in the interrupted state first, or the cancel would have nothing to
    // take back.
    ASSERT_EQ(contexts_->status_of("task_after"), "interrupted");
    for (const fs::path& path : data_of(ctx)) ASSERT_TRUE(fs::exists(path)) << path;
    cancel("task_after");
    EXPECT_EQ(contexts_->status_of("task_after"), "cancelled_by_peer");
    for (const fs::path& path : data_of(ctx)) EXPECT_FALSE(fs::exists(path)) << path;
  }
  {
    SCOPED_TRACE("the interruption ended the context, the cancel comes before its row write");
    auto ctx = contexts_->make(TaskKind::RecvFile, Start::Active, "task_during");
    ASSERT_TRUE(ctx);
    auto view = contexts_->recv_view("task_during");
    ASSERT_TRUE(view);
    // Holding the row's payload lock stops the interruption between ending its context and writing
    // its row. The optional lets the test release the lock at a chosen moment.
    std::optional<api::MessagePayloadGuard> row_held;
    row_held.emplace(api::lock_message_payload("msg_task_during"));
    // The interruption blocks on that lock, so it needs a thread of its own while the test goes on
    // with the cancel.
    std::thread interruption([&] {
      (void)test::run_coro(runtime, service_->receiver().mark_recv_task_interrupted_with_code(view, "SESSION_DROPPED"));
    });
    // Once the state is terminal, the interruption has ended the context but cannot yet have
    // written the row. The cancel that follows therefore meets exactly this gap.
    ASSERT_TRUE(EVENTUALLY(ctx->state.load().is_terminal()));
    ASSERT_TRUE(test::run_coro(
        runtime, service_->registry().handle_peer_cancel_with_status("task_during", MessageStatus::CancelledByPeer)));
    ASSERT_TRUE(service_->db()->update_message_status("msg_task_during", "cancelled_by_peer"));  // the bridge's write
    // Released before the join, as the thread could otherwise never finish. The interruption now
    // comes to a row that is already cancelled and has to leave it so.
    row_held.reset();
    interruption.join();
    EXPECT_EQ(contexts_->status_of("task_during"), "cancelled_by_peer");
    for (const fs::path& path : data_of(ctx)) EXPECT_FALSE(fs::exists(path)) << path;
  }
}

// The cancel comes while the first slot of the accepted file is being set
// up: after the set-up read the offer, before it registered the context.
TEST_F(CancelTest, PeerCancelDuringTheFirstSlotsSetUpLeavesNoContextAndNoPartialData) {
  // Only the row is stored and no context is made, because the context's registration is the step
  // under test.
  contexts_->store_row("task_setup", "sending", "incoming", {{std::string(RECV_ACCEPTED_KEY), true}});
  // The set-up takes this lock between its look at the offer and the
  // context's registration; held here, the set-up registers only after the
  // cancel is over.
  auto held = service_->receiver().save_as_targets().lock.try_lock();
  // A failed try_lock would leave the set-up free to register before the cancel, so the test stops
  // here in that case.
  ASSERT_TRUE(held);
  Result<std::shared_ptr<RecvTaskState>> set_up = fail(error::Protocol{"not run"});
  std::thread slot([&] {
    auto ran = test::run_coro(runtime,
                              service_->receiver().get_or_init_recv_task_with_workers({"task_setup", 1, kMiB, kPeer}));
    if (ran) set_up = std::move(*ran);
  });
  // The cancel finds no context to end and can only settle the row and the data. The set-up has to
  // notice this by itself after it gets the lock.
  ASSERT_TRUE(test::run_coro(
      runtime, service_->registry().handle_peer_cancel_with_status("task_setup", MessageStatus::CancelledByPeer)));
  // Lets the set-up go on to its registration; the join below would wait forever with the lock
  // still held.
  held.reset();
  slot.join();
  EXPECT_FALSE(set_up);
  EXPECT_FALSE(contexts_->live("task_setup"));
  EXPECT_EQ(contexts_->status_of("task_setup"), "cancelled_by_peer");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(service_->storage()->receive_dir(), ec)) {
    // Matching the start of the name catches the partial file and the manifest alike, whatever
    // their endings.
    EXPECT_FALSE(entry.path().filename().string().starts_with("task_setup")) << entry.path();
  }
}

TEST_F(CancelTest, CancelsTakeTheTasksQueuedRequestsOut) {
  auto queue = [&](const std::string& task_id) {
    QueuedTask request{QueuedTask::ReceiverAdmit{kSession, task_id, std::nullopt}};
    // Enqueuing returns the new length of the queue, as the 1, 2, 3 below show. The fallbacks 0
    // here and 99 for the size are values no check expects, so a run that failed cannot pass.
    return test::run_coro(runtime, service_->registry().enqueue_task(std::move(request))).value_or(0);
  };
  auto queued = [&] { return test::run_coro(runtime, service_->registry().task_queue().size()).value_or(99); };
  ASSERT_EQ(queue("task_mine"), 1u);
  ASSERT_EQ(queue("task_theirs"), 2u);
  ASSERT_EQ(queue("task_kept"), 3u);
  // None of the three tasks has a context or a row, so a cancel has to clear the queue even when
  // it finds nothing else to end.
  ASSERT_TRUE(test::run_coro(runtime, service_->registry().cancel_transfer("task_mine", kSession)));
  ASSERT_TRUE(test::run_coro(
      runtime, service_->registry().handle_peer_cancel_with_status("task_theirs", MessageStatus::CancelledByPeer)));
  // Three requests less one taken out by the user's cancel and one by the peer's.
  EXPECT_EQ(queued(), 1u);
}

// The user's cancel, with a real peer over loopback that reads what this
// side tells it.
class UserCancelTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    local_ = make_service(test::test_config(dir, "Local"));
    peer_ = make_service(test::test_config(peer_dir_, "Peer"));
    ASSERT_TRUE(local_ && peer_);
    // Only the peer is started, since it has to listen; the local side dials it. A run that did
    // not finish counts as a failed start.
    ASSERT_TRUE(test::run_coro(runtime, peer_->start()).value_or(fail(error::Protocol{"start"})));
    // Subscribed before the connection exists, so no message can be missed. The receiver and the
    // list are shared with the coroutine, which goes on after SetUp has returned.
    auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(peer_->session_manager()->subscribe());
    auto heard = heard_;
    pump_.spawn([events, heard]() -> asio::awaitable<void> {
      for (;;) {
        auto event = co_await events->recv();
        // A failed receive is skipped, so the loop has no exit of its own and ends when TearDown
        // closes the group.
        if (!event) continue;
        const auto* message = std::get_if<SessionEvent::MessageReceived>(&event->event);
        if (message == nullptr || message->envelope.type != MessageType::System) continue;
        std::lock_guard lock(heard->mutex);
        heard->payloads.push_back(message->envelope.payload);
      }
    });
    DeviceInfo target;
    target.ip = "127.0.0.1";
    // Read after the start, when the peer is listening.
    target.port = peer_->listening_port();
    target.id = peer_->identity().device_id;
    auto session = test::run_coro(runtime, local_->connect_to_device(target));
    ASSERT_TRUE(session && *session);
    session_ = **session;
    // The builder works on the local service with the real session and the peer's real device id,
    // so that notices about its contexts reach the peer.
    contexts_.emplace(runtime, local_, session_, peer_->identity().device_id);
  }

  void TearDown() override {
    (void)test::run_coro(runtime, pump_.close());
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so either service may be
    // null. The pump is closed first, before the peer whose events it waits for.
    for (auto& service : {local_, peer_}) {
      if (!service) continue;
      (void)test::run_coro(runtime, service->receiver().close_receiving());
      (void)test::run_coro(runtime, service->session_manager()->close());
      (void)test::run_coro(runtime, service->discovery().close());
    }
  }

  struct Heard {
    std::mutex mutex;
    std::vector<json::Value> payloads;
  };
  // The system messages the peer got for a task.
  std::vector<json::Value> heard_for(const std::string& task_id) {
    // Copies the matches under the lock, so the caller can look at them while more messages come
    // in.
    std::lock_guard lock(heard_->mutex);
    std::vector<json::Value> found;
    for (const auto& payload : heard_->payloads) {
      // A payload without a task_id reads as an empty id and is passed over.
      if (payload.value("task_id", "") == task_id) found.push_back(payload);
    }
    return found;
  }

  test::TempDir peer_dir_;
  async::TaskGroup pump_{runtime.executor(), "pump"};
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::shared_ptr<AppService> local_;
  std::shared_ptr<AppService> peer_;
  std::string session_;
  std::optional<ContextBuilder> contexts_;
};

TEST_F(UserCancelTest, CancelMatrixOfKindAndState) {
  struct Case {
    const char* task;
    TaskKind kind;
    Start start;
    const char* row_after;  // the message status after the cancel
    const char* told;       // the action the peer hears; "" for none
    bool stays_in_map;
  };
  // The peer is told "file_error" about a send and "file_cancel" about a receive. A paused send
  // leaves the map here and gets its final row, where the peer's cancel would leave both to the
  // send. A transfer already over is not touched and the peer hears nothing.
  const Case cases[] = {
      {"task_s_pending", TaskKind::Send, Start::Pending, "cancelled", "file_error", false},
      {"task_s_paused", TaskKind::Send, Start::Paused, "cancelled", "file_error", false},
      {"task_s_active", TaskKind::Send, Start::Active, "sending", "file_error", true},  // its watchdog settles it
      {"task_s_over", TaskKind::Send, Start::Terminal, "sending", "", true},
      {"task_f_active", TaskKind::RecvFile, Start::Active, "cancelled", "file_cancel", false},
      {"task_f_paused", TaskKind::RecvFile, Start::Paused, "cancelled", "file_cancel", false},
      {"task_f_over", TaskKind::RecvFile, Start::Terminal, "transferring", "", true},
      {"task_d_active", TaskKind::RecvFolder, Start::Active, "cancelled", "file_cancel", false},
      {"task_d_paused", TaskKind::RecvFolder, Start::Paused, "cancelled", "file_cancel", false},
      {"task_d_over", TaskKind::RecvFolder, Start::Terminal, "transferring", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    auto ctx = contexts_->make(c.kind, c.start, c.task);
    ASSERT_TRUE(ctx);
    // What is over stays over: for terminal contexts the token, the files, the row and the map
    // must all be as make() left them.
    const bool acts = c.start != Start::Terminal;
    std::vector<fs::path> data;
    if (const auto* file = ctx->kind.recv_file()) data = {file->partial_path, file->manifest_path};
    if (const auto* folder = ctx->kind.recv_folder()) data = {folder->folder_path};

    ASSERT_TRUE(test::run_coro(runtime, local_->registry().cancel_transfer(c.task, session_)));
    EXPECT_EQ(contexts_->status_of(c.task), c.row_after);
    // The error code is checked on rows this cancel settled; the running send's row is still
    // "sending" and has none yet.
    if (std::string(c.row_after) == "cancelled") {
      EXPECT_EQ(contexts_->code_of(c.task), "USER_CANCELLED");
    }
    EXPECT_EQ(contexts_->live(c.task) == ctx, c.stays_in_map);
    // False for the terminal cases, as make() ends the state without cancelling the token and the
    // user's cancel then does not act.
    EXPECT_EQ(ctx->cancel.is_cancelled(), acts);
    if (acts) {
      EXPECT_EQ(ctx->state.load(), State::terminal_with(TerminalReason::CancelledByLocal));
    }
    for (const fs::path& path : data) EXPECT_EQ(fs::exists(path), !acts) << path;
    // A running send is left out, since its own end is still to come. Offers and paused sends are
    // settled by the cancel, and an intent left behind would outlive them.
    if (c.kind == TaskKind::Send && c.start != Start::Active && acts) {
      // The fallback is an intent, not an empty value, so a failed query fails the check instead
      // of passing as "no intent".
      EXPECT_FALSE(local_->db()->find_sender_intent(std::string("msg_") + c.task).value_or(SenderIntent{}));
    }
  }
  // Nothing for a task without a context; then one more cancel whose notice,
  // once heard, means every earlier one has arrived (one connection, in order).
  ASSERT_TRUE(test::run_coro(runtime, local_->registry().cancel_transfer("task_unknown", session_)));
  ASSERT_TRUE(contexts_->make(TaskKind::Send, Start::Pending, "task_last"));
  ASSERT_TRUE(test::run_coro(runtime, local_->registry().cancel_transfer("task_last", session_)));
  // The notices travel on their own after cancel_transfer has returned, so the test waits for the
  // last one before it counts the others.
  ASSERT_TRUE(EVENTUALLY(!heard_for("task_last").empty()));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const auto heard = heard_for(c.task);
    if (*c.told == '\0') {
      EXPECT_TRUE(heard.empty());
      continue;
    }
    // Exactly one notice per cancel; a repeated one would show up here.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].value("action", ""), c.told);
    // The code and reason are the same for a send that is pending, paused or running.
    if (c.kind == TaskKind::Send) {
      EXPECT_EQ(heard[0].value("code", ""), "OFFER_CANCELLED");
      EXPECT_EQ(heard[0].value("reason", ""), "sender_cancelled");
    }
  }
  EXPECT_TRUE(heard_for("task_unknown").empty());
  std::lock_guard lock(contexts_->calls_->mutex);
  // The active and the paused folder were torn down once each; the folder already over adds no
  // third call.
  ASSERT_EQ(contexts_->calls_->teardowns.size(), 2u);
  for (const auto& [children, reason] : contexts_->calls_->teardowns)
    EXPECT_EQ(reason, TerminalReason::CancelledByLocal);
}

}  // namespace
}  // namespace varrowick
