// Received folders: safe roots, the roll-up of the children's outcomes, the
// teardown of children, and whole folders arriving over real slots.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file_fault.hpp"
#include "core/utf8.hpp"
#include "service/receive/disk_names.hpp"
#include "service/receive/folder.hpp"
#include "service/receive/refusal.hpp"
#include "service/receive/task.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/peer_ids.hpp"
#include "tests/service/service_pair.hpp"

namespace varrowick {
namespace {

using test::kSession;

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Checks how a received folder is named, created, filled and ended. The first tests work on names
// and bare directories, the next feed child outcomes by hand into a folder context, and the last
// move folders between two services. There the offer is stored as a row and a manifest on the
// receiver, accepting it creates the root and registers the folder context, and the children are
// then sent or set up by hand. That order has to be kept. Results are read from the parent's row,
// the registry, the disk and the messages the sender heard.
std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also proves that the file is there.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FolderRoot, OnlyOneNormalComponentIsAFolderName) {
  struct Case {
    std::string name;
    bool safe;
  };
  // "..." is refused along with "." and "..", although a POSIX disk would take it as a plain name,
  // because it ends in a dot. The last case passes its length of 3 explicitly; built from the bare
  // literal the string would stop at the zero byte and be the harmless "a".
  const Case cases[] = {{"Photos", true},
                        {"My Album (2)", true},
                        {".hidden", true},
                        {"...", false},
                        {"", false},
                        {".", false},
                        {"..", false},
                        {"a/b", false},
                        {"/etc", false},
                        {"Photos/", false},
                        {std::string("a\0b", 3), false}};
  for (const Case& c : cases) EXPECT_EQ(api::is_safe_folder_name(c.name), c.safe) << "\"" << c.name << "\"";
}

// One name rule for a single file's name, a folder's name and every
// component of a child's path; a backslash is refused only on volumes that
// take it for a separator. Accepted names are saved as single files are.
TEST(FolderRoot, OneNameRuleForFileFolderAndChildNames) {
  using storage::NameRules;
  struct Case {
    std::string name;
    NameRules rules;
    std::string_view refusal;  // empty: accepted
    std::string_view saved = {};
  };
  // Some rows settle which check answers. "C:\Windows" holds a backslash under Windows rules, yet
  // is reported for its drive letter. "10:30 notes.txt" passes, since a colon alone is no drive
  // letter. The control character in "next...line" is one code point in two bytes, valid UTF-8
  // that a test for bytes below 0x20 would let through. In "cut", the lead byte E2 announces three
  // bytes and only two follow in all. The reserved names are refused under Posix rules too, in
  // either case and with an extension.
  const Case cases[] = {
      {"a\\b.txt", NameRules::Posix, "", "a\\b.txt"},
      {"a\\b.txt", NameRules::Windows, "backslash (not allowed on this file system) in"},
      {"été 2024.jpg", NameRules::Windows, "", "été 2024.jpg"},
      {"10:30 notes.txt", NameRules::Posix, "", "10:30 notes.txt"},
      {"C:", NameRules::Posix, "drive letter in"},
      {"c:evil.txt", NameRules::Posix, "drive letter in"},
      {"C:\\Windows", NameRules::Windows, "drive letter in"},
      {"red\x1b[31m", NameRules::Posix, "control character in"},
      {"line\nbreak", NameRules::Posix, "control character in"},
      {"bell\x7f", NameRules::Posix, "control character in"},
      {"next\xC2\x85line", NameRules::Posix, "control character in"},
      {"bad\xC3\x28", NameRules::Posix, "invalid UTF-8 in"},
      {"cut\xE2\x82", NameRules::Posix, "invalid UTF-8 in"},
      {"surrogate\xED\xA0\x80", NameRules::Posix, "invalid UTF-8 in"},
      {"CON", NameRules::Posix, "Windows-reserved name in"},
      {"lpt1.txt", NameRules::Posix, "Windows-reserved name in"},
      {"nul", NameRules::Windows, "Windows-reserved name in"},
      {"report.", NameRules::Posix, "trailing dot/space in component of"},
      {"report ", NameRules::Posix, "trailing dot/space in component of"},
      {"...", NameRules::Posix, "trailing dot/space in component of"},
      {"x.downloading", NameRules::Posix, "", "x.downloading_"},
      {"x.downloading.manifest", NameRules::Posix, "", "x.downloading.manifest_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8::debug_quoted(c.name));
    const Result<void> as_file = storage::validate_file_name(c.name, c.rules);
    // The name stands in the middle of the path, so it is checked as a directory; "sub" and
    // "x.txt" around it are acceptable and cannot cause the refusal.
    const Result<void> as_component = storage::validate_relative_path("sub/" + c.name + "/x.txt", c.rules);
    EXPECT_EQ(api::is_safe_folder_name(c.name, c.rules), c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_TRUE(as_file) << as_file.error().display();
      EXPECT_TRUE(as_component) << as_component.error().display();
      // A name ending like partial data gets an underscore: "x.downloading" is saved as
      // "x.downloading_" and so stays clear of the partial file that a receive of "x" would use.
      EXPECT_EQ(api::single_file_saved_name(c.name), c.saved);
      continue;
    }
    ASSERT_FALSE(as_file);
    ASSERT_FALSE(as_component);
    // Both paths must refuse for the same stated cause; a refusal for another reason would fail
    // here even though the name was rejected.
    EXPECT_THAT(as_file.error().display(), ::testing::HasSubstr(c.refusal));
    EXPECT_THAT(as_component.error().display(), ::testing::HasSubstr(c.refusal));
  }
}

TEST(FolderRoot, TakesTheNextFreeNameAndNeverReusesAnEntry) {
  test::TempDir dir;
  const fs::path base = dir / "incoming";
  fs::create_directories(base / "Photos");
  std::ofstream(base / "Photos (1)") << "a file";
  const fs::path elsewhere = dir / "elsewhere";
  // fs::exists follows links and would report this name as free, because the target does not
  // exist. Creation has to count the link itself as an entry, which leaves "Photos (3)" as the
  // first free name after a directory, a file and a link.
  fs::create_symlink(elsewhere, base / "Photos (2)");  // dangling

  auto name = api::create_folder_root(base, "Photos");
  ASSERT_TRUE(name) << name.error().debug();
  EXPECT_EQ(*name, "Photos (3)");
  // symlink_status does not follow links, so the new root is shown to be a directory itself and
  // not a link to one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "Photos (3)")));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(read_file(base / "Photos (1)"), "a file");

  // The directory made by the first call now occupies (3), so the same request moves on to (4) and
  // does not share it.
  auto second = api::create_folder_root(base, "Photos");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "Photos (4)");
  // Seen from "incoming", "x/../../y" resolves to "y" next to it, which is why that path is looked
  // for after the loop.
  for (const char* bad : {"..", "x/../../y", ""}) {
    auto refused = api::create_folder_root(base, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::FileWriteFailed);
  }
  EXPECT_FALSE(fs::exists(dir / "y"));
}

TEST(FolderRecords, SerialiseWithTheirKeysInOrder) {
  // The fields are filled by position, so the order of the struct's members matters as much as the
  // order of the keys. The text is compared whole: a plain nlohmann::json object would sort its
  // keys and begin with "bytes_succeeded", so to_json has to keep the order of insertion.
  const FolderTransferStats stats{"task_f", "incoming", "completed", 3, 1, 2, 1, 1, 0, 300, 200, 250, 10, 20};
  EXPECT_EQ(stats.to_json().dump(),
            R"({"task_id":"task_f","direction":"incoming","status":"completed","total_files":3,"total_folders":1,)"
            R"("succeeded_files":2,"failed_files":1,"succeeded_folders":1,"failed_folders":0,"total_bytes":300,)"
            R"("bytes_succeeded":200,"bytes_transferred":250,"started_at_ms":10,"finished_at_ms":20})");
  const WorkerSnapshot worker{"task_f", "task_c", 2, "sub/a.txt", 5, 9, 100};
  EXPECT_EQ(worker.to_json().dump(),
            R"({"task_id":"task_f","child_task_id":"task_c","worker_id":2,"current_file_name":"sub/a.txt",)"
            R"("bytes_sent":5,"total_bytes":9,"bytes_per_sec":100})");
}

// The roll-up on one service, with folder contexts registered by hand.
class FolderRollupTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{kSession, "dev_peer", std::nullopt, std::nullopt, false}));
  }

  // Leaves behind what the roll-up needs from an acceptance: a row in state "sending" and a
  // registered context that lists the expected children. No directory is created, so `dir /
  // "Album"` is only a path here. The "keep" key means nothing to the roll-up; the tests use it to
  // see that an update of the payload merges into it and does not replace it.
  std::shared_ptr<Transfer> add_folder(const std::string& task_id, std::vector<std::string> children,
                                       std::uint64_t total_bytes = 60) {
    const std::string message_id = "msg_" + task_id;
    nlohmann::json payload = {{"task_id", task_id},
                              {"is_folder", true},
                              {"folder_name", "Album"},
                              {"file_size", total_bytes},
                              {"keep", "me"}};
    MessageRecord row{message_id, kSession, "file", payload.dump(), "sending", api::now_iso(), "incoming"};
    EXPECT_TRUE(service_->db()->insert_message(row));
    auto ctx = Transfer::new_recv_folder(task_id, message_id, kSession, "Album", dir / "Album", total_bytes,
                                         std::move(children), 2, async::CancellationToken());
    // Settling a child counts files and bytes, not directories. The count is therefore set by
    // hand, and the final stats show 2 succeeded and 0 failed folders.
    ctx->kind.recv_folder()->succeeded_folders.store(2);
    insert(ctx);
    return ctx;
  }

  void insert(std::shared_ptr<Transfer> ctx) {
    // The lambda is a named local because a coroutine reads its captures through the lambda
    // object, which has to live until the coroutine is done.
    auto put = [&]() -> asio::awaitable<void> { (void)co_await service_->registry().insert_transfer(ctx); };
    ASSERT_TRUE(test::run_coro(runtime, put()));
  }

  void settle(const std::string& parent, const std::string& child, std::uint64_t bytes, bool ok) {
    ASSERT_TRUE(test::run_coro(runtime, service_->receiver().settle_recv_folder_child(parent, child, bytes, ok)));
  }

  // Null when the registry has no such transfer, and also when the lookup timed out.
  std::shared_ptr<Transfer> live(const std::string& task_id) {
    return test::run_coro(runtime, service_->registry().find_transfer(task_id)).value_or(nullptr);
  }

  // An unknown id or a failed query gives a default record, so an empty `id` is how a test
  // recognises that no row exists.
  MessageRecord row(const std::string& message_id) {
    auto rows = service_->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front() : MessageRecord{};
  }

  std::shared_ptr<AppService> service_;
};

TEST_F(FolderRollupTest, LastChildEndsTheFolderOnceWithItsFinalCounts) {
  // Subscribed before the first settle, so no progress event can be sent ahead of the
  // subscription.
  auto events = service_->subscribe();
  add_folder("task_all", {"c1", "c2", "c3"});
  settle("task_all", "c1", 10, true);
  settle("task_all", "c2", 0, false);
  settle("task_all", "c2", 0, false);      // the same outcome again: not a new settle
  settle("task_all", "c2", 20, true);      // retried and finished: replaces its failure
  settle("task_all", "c_other", 5, true);  // not a child of this folder
  // Five settles were made, but only c1 and c2 of the three expected children have an outcome, so
  // the folder has to stay open. Counting calls instead of distinct children would have ended it
  // by now.
  EXPECT_EQ(row("msg_task_all").status, "sending");
  ASSERT_TRUE(live("task_all"));
  // The third distinct child ends the folder: 10 + 20 + 30 gives the 60 bytes below. The 5 bytes
  // of "c_other" are not in the sum, and the failure of c2 is gone from the counts because its
  // later success replaced it.
  settle("task_all", "c3", 30, true);

  const MessageRecord done = row("msg_task_all");
  EXPECT_EQ(done.status, "completed");
  const auto payload = nlohmann::json::parse(done.payload_json);
  const auto& stats = payload.at("folder_stats");
  EXPECT_EQ(stats.at("succeeded_files"), 3);
  EXPECT_EQ(stats.at("failed_files"), 0);
  EXPECT_EQ(stats.at("succeeded_folders"), 2);
  EXPECT_EQ(stats.at("failed_folders"), 0);
  EXPECT_EQ(stats.at("bytes_succeeded"), 60);
  EXPECT_GT(stats.at("finished_at_ms").get<std::uint64_t>(), 0u);
  EXPECT_LE(stats.at("started_at_ms").get<std::uint64_t>(), stats.at("finished_at_ms").get<std::uint64_t>());
  EXPECT_EQ(payload.value("saved_name", ""), "Album");
  EXPECT_EQ(payload.value("saved_path", ""), (dir / "Album").string());
  EXPECT_EQ(payload.value("keep", ""), "me");
  // The failure c2 reported first must not leave a reason behind once the retry succeeded.
  EXPECT_FALSE(payload.contains("error_reason"));
  EXPECT_FALSE(live("task_all"));

  std::optional<TransferProgress> last;
  // Drains what is queued and keeps the last progress only, as earlier events may carry values
  // from the middle of the transfer.
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    if (auto* progress = std::get_if<AppEvent::TransferProgress>(&event->event)) last = progress->progress;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (TransferProgress{"task_all", 60, 60, 60, 60}));

  // A late settle of a folder that is gone changes nothing.
  settle("task_all", "c3", 0, false);
  EXPECT_EQ(row("msg_task_all").status, "completed");
}

TEST_F(FolderRollupTest, ChildrenSettlingAtOnceEndTheFolderExactlyOnce) {
  constexpr int kChildren = 32;
  std::vector<std::string> children;
  for (int i = 0; i < kChildren; ++i) children.push_back("c" + std::to_string(i));
  auto events = service_->subscribe();
  // One byte per child makes the declared total 32, so files and bytes must both end at 32. A
  // child counted twice would push them past it.
  add_folder("task_many", children, kChildren);
  async::TaskGroup settlers(runtime.executor(), "settlers");
  for (const std::string& child : children) {
    // Each child twice, from tasks running side by side.
    for (int round = 0; round < 2; ++round) {
      settlers.spawn([this, child]() -> asio::awaitable<void> {
        co_await service_->receiver().settle_recv_folder_child("task_many", child, 1, true);
      });
    }
  }
  // Waits for all 64 settles, so that the row and the event queue are read when no task can change
  // them any more.
  ASSERT_TRUE(test::run_coro(runtime, settlers.wait()));

  const auto payload = nlohmann::json::parse(row("msg_task_many").payload_json);
  EXPECT_EQ(row("msg_task_many").status, "completed");
  EXPECT_EQ(payload.at("folder_stats").at("succeeded_files"), kChildren);
  EXPECT_EQ(payload.at("folder_stats").at("bytes_succeeded"), kChildren);
  int finals = 0;
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    if (auto* progress = std::get_if<AppEvent::TransferProgress>(&event->event)) {
      // The roll-up's final value (the watch may report progress on the way).
      const TransferProgress& p = progress->progress;
      // An event with no chunks at all would satisfy 0 == 0, so the total has to be above zero
      // before equal counts are taken as the final value.
      finals += p.task_id == "task_many" && p.total_chunks > 0 && p.completed_chunks == p.total_chunks ? 1 : 0;
    }
  }
  EXPECT_EQ(finals, 1);
}

TEST_F(FolderRollupTest, FailedChildLeavesTheFolderInterruptedAndItsContextKept) {
  auto ctx = add_folder("task_some", {"c1", "c2", "c3"});
  settle("task_some", "c1", 10, true);
  settle("task_some", "c2", 0, false);
  settle("task_some", "c3", 30, true);
  // All three children have an outcome, so the folder ends, but the single failure makes it
  // "interrupted" and not "completed". The bytes are those of the successes alone, 10 + 30 = 40.
  const MessageRecord done = row("msg_task_some");
  EXPECT_EQ(done.status, "interrupted");
  const auto payload = nlohmann::json::parse(done.payload_json);
  EXPECT_EQ(payload.at("error_reason"),
            (nlohmann::json{{"code", "FOLDER_CHILD_FAILED"}, {"message", "FOLDER_CHILD_FAILED"}}));
  EXPECT_EQ(payload.at("folder_stats").at("failed_files"), 1);
  EXPECT_EQ(payload.at("folder_stats").at("bytes_succeeded"), 40);
  EXPECT_EQ(live("task_some"), ctx);
  // The context's own state says Completed, meaning that this round is over; that a child failed
  // is recorded in the row. The context also stays registered, unlike after a fully successful
  // folder.
  EXPECT_EQ(ctx->state.load(), State::terminal_with(TerminalReason::Completed));
}

TEST_F(FolderRollupTest, PausedOrChildlessFolderIsNotEnded) {
  auto paused = add_folder("task_paused", {"c1"});
  ASSERT_TRUE(paused->state.try_enter_paused_local(PauseReason::SystemSleep));
  // The only expected child succeeds during the pause. Its outcome is counted at once, as the
  // counter below shows, but ending the folder is held back while it is paused.
  settle("task_paused", "c1", 60, true);
  EXPECT_EQ(row("msg_task_paused").status, "sending");
  EXPECT_FALSE(nlohmann::json::parse(row("msg_task_paused").payload_json).contains("folder_stats"));
  EXPECT_EQ(paused->kind.recv_folder()->succeeded_files.load(), 1u);
  EXPECT_TRUE(paused->state.load().is_paused());
  // Once it runs again it ends after all: no child is left to settle it.
  ASSERT_TRUE(paused->state.try_resume_to_active());
  EXPECT_TRUE(EVENTUALLY(row("msg_task_paused").status == "completed"));
  EXPECT_EQ(nlohmann::json::parse(row("msg_task_paused").payload_json)["folder_stats"]["succeeded_files"], 1);
  // Polled separately from the row, since seeing "completed" there does not prove that the context
  // has left the registry already.
  EXPECT_TRUE(EVENTUALLY(live("task_paused") == nullptr));

  // A folder that expects no child never completes through a child.
  auto empty = add_folder("task_empty", {});
  // With no expected children, "all are settled" would hold from the start. A stray child must
  // neither be counted nor turn that into a completion.
  settle("task_empty", "c1", 1, true);
  EXPECT_EQ(empty->kind.recv_folder()->succeeded_files.load(), 0u) << "the child is not counted";
  EXPECT_EQ(row("msg_task_empty").status, "sending");
  EXPECT_EQ(empty->state.load(), State::active());
}

TEST_F(FolderRollupTest, PersistFolderStatsKeepsOtherKeysAndSkipsUnknownRows) {
  add_folder("task_p", {"c1"});
  service_->receiver().persist_folder_stats("msg_task_p", 1, 2, 3, 4, 5, 6, 7);
  // The values run down from 7 to 1 in parameter order, so a key filled from its neighbour's
  // argument shows up below as the wrong number.
  service_->receiver().persist_folder_stats("msg_task_p", 7, 6, 5, 4, 3, 2, 1);  // replaces the earlier object
  service_->receiver().persist_folder_stats("msg_unknown", 1, 1, 1, 1, 1, 1, 1);
  const MessageRecord stored = row("msg_task_p");
  EXPECT_EQ(stored.status, "sending");
  const auto payload = nlohmann::json::parse(stored.payload_json);
  EXPECT_EQ(payload.at("folder_stats"), (nlohmann::json{{"succeeded_files", 7},
                                                        {"failed_files", 6},
                                                        {"succeeded_folders", 5},
                                                        {"failed_folders", 4},
                                                        {"bytes_succeeded", 3},
                                                        {"started_at_ms", 2},
                                                        {"finished_at_ms", 1}}));
  EXPECT_EQ(payload.value("keep", ""), "me");
  // No row was created for the unknown id; the empty `id` comes from the default record that row()
  // returns.
  EXPECT_TRUE(row("msg_unknown").id.empty());
}

// Whole folders between two services over real worker slots.
class FolderLoopbackTest : public test::ServicePairTest {
 protected:
  void SetUp() override {
    test::ServicePairTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // code below would go on and use a sender that may not have been set up.
    if (HasFatalFailure()) return;
    // The subscription is made here and not inside the coroutine, so messages sent before the pump
    // first runs are already collected. The shared pointer held by the lambda keeps the receiver
    // alive for the pump.
    auto messages = std::make_shared<async::BroadcastReceiver<SessionEvent>>(sender_->session_manager()->subscribe());
    sender_pump_.spawn([this, messages]() -> asio::awaitable<void> {
      // The loop has no exit of its own; it runs until TearDown closes the task group.
      for (;;) {
        auto event = co_await messages->recv();
        if (!event) continue;
        if (auto* message = std::get_if<SessionEvent::MessageReceived>(&event->event)) {
          std::lock_guard lock(actions_mutex_);
          // Stored as action and task id with a space between, such as "folder_complete
          // task_album". A key that is absent from the payload gives an empty part.
          actions_.push_back(message->envelope.payload.value("action", "") + " " +
                             message->envelope.payload.value("task_id", ""));
        }
      }
    });
  }
  // The pump is closed before the base class takes down the services, since it still waits on a
  // subscription to the sender's session manager.
  void TearDown() override {
    (void)test::run_coro(runtime, sender_pump_.close());
    test::ServicePairTest::TearDown();
  }

  struct Child {
    std::string task_id;
    // Relative to the folder's root, with "/" between components.
    std::string path;
    std::string data;
  };

  // The folder offer as the receiving side stores it: the row and the
  // folder manifest of the sender.
  void store_folder_offer(const std::string& task_id, const std::vector<Child>& children,
                          const std::vector<std::string>& empty_dirs, const std::string& folder_name = "Album") {
    nlohmann::json files = nlohmann::json::array();
    std::uint64_t total = 0;
    for (const Child& child : children) {
      files.push_back({{"task_id", child.task_id}, {"path", child.path}, {"size", child.data.size()}});
      // Summing the real sizes keeps the offer's total in line with the manifest, which acceptance
      // checks: the listed children may not declare more than the folder does.
      total += child.data.size();
    }
    store_folder_offer_files(task_id, files, total, empty_dirs, folder_name);
  }

  // The same with the manifest's "files" and the offer's "file_size" as given.
  void store_folder_offer_files(const std::string& task_id, const nlohmann::json& files, std::uint64_t total,
                                const std::vector<std::string>& empty_dirs = {},
                                const std::string& folder_name = "Album") {
    // The total goes into the offer and the sizes into the manifest, independently of each other.
    // That lets a test make them disagree, for example a folder of 100 bytes that lists a child of
    // 2^62.
    nlohmann::json payload = {
        {"task_id", task_id}, {"is_folder", true}, {"folder_name", folder_name}, {"file_size", total}};
    MessageRecord row{"msg_" + task_id, receiver_session_, "file",    payload.dump(),
                      "sending",        api::now_iso(),    "incoming"};
    ASSERT_TRUE(receiver_->db()->insert_message(row));
    nlohmann::json manifest = {
        {"action", "folder_manifest"}, {"task_id", task_id}, {"files", files}, {"empty_dirs", empty_dirs}};
    ASSERT_TRUE(receiver_->db()->store_folder_manifest(task_id, receiver_session_, manifest.dump()));
  }

  // Without `save_as` the root is created in the receive directory, otherwise below the given one.
  // A timeout is returned as an error, so a refused offer and a hung call both fail, and tests of
  // a refusal also check its kind or text.
  Result<void> accept(const std::string& task_id, std::optional<fs::path> save_as = std::nullopt) {
    auto answered = test::run_coro(
        runtime, receiver_->receiver().respond_to_file(receiver_session_, task_id, true, std::move(save_as)));
    return answered.value_or(fail(error::Protocol{"timed out"}));
  }

  Result<void> send_child(const Child& child) {
    // The source is named after the task id and not the child's path, so a child in a subdirectory
    // needs no directories on the sending side.
    const fs::path source = dir / ("src_" + child.task_id);
    std::ofstream(source, std::ios::binary) << child.data;
    return send(child.task_id, source);
  }

  // Searches everything heard since SetUp, so a message counts even if it came before the
  // question. The lock is needed because the pump appends from the runtime while the test reads.
  bool sender_heard(const std::string& action) {
    std::lock_guard lock(actions_mutex_);
    return std::find(actions_.begin(), actions_.end(), action) != actions_.end();
  }

  std::shared_ptr<Transfer> live(const std::string& task_id) {
    return test::run_coro(runtime, receiver_->registry().find_transfer(task_id)).value_or(nullptr);
  }

  // Sets a child up the way an arriving slot would, naming the sender as its device, but sends no
  // data; tests write the partial file themselves. A refusal is recorded as a test failure and
  // returned as null, so a test that expects a refusal makes the request directly.
  std::shared_ptr<RecvTaskState> begin_child(const std::string& task_id) {
    RecvTaskRequest request{task_id, 1, 0, sender_id()};
    auto task = test::run_coro(runtime, receiver_->receiver().get_or_init_recv_task_with_workers(std::move(request)));
    if (!task || !*task) {
      ADD_FAILURE() << "child " << task_id << " not set up";
      return nullptr;
    }
    return **task;
  }

  fs::path received() const { return receiver_->storage()->receive_dir(); }

  // Members are destroyed in reverse order, so the list and its mutex go before this group. The
  // pump uses both, which is why TearDown has to close it first.
  async::TaskGroup sender_pump_{runtime.executor(), "sender-pump"};
  std::mutex actions_mutex_;
  std::vector<std::string> actions_;  // guarded by actions_mutex_
};

TEST_F(FolderLoopbackTest, AcceptedFolderArrivesOverSlotsAndCompletes) {
  // The name is taken before the offer is accepted, so the root becomes "Album (1)", and the file
  // inside shows at the end that nothing was merged into the existing folder.
  fs::create_directories(received() / "Album");  // someone's own folder of that name
  std::ofstream(received() / "Album" / "mine.txt") << "keep";
  const std::vector<Child> children = {{"task_c1", "a.txt", "alpha"},
                                       {"task_c2", "sub/b.bin", std::string(1 << 20, 'b') + "tail"},
                                       {"task_c3", "sub/deeper/c.txt", "gamma"}};
  store_folder_offer("task_album", children, {"empty", "sub/void"});

  ASSERT_TRUE(accept("task_album"));
  const auto ctx = live("task_album");
  ASSERT_TRUE(ctx && ctx->kind.recv_folder());
  const fs::path root = received() / "Album (1)";
  EXPECT_EQ(ctx->kind.recv_folder()->folder_path, root);
  EXPECT_TRUE(fs::is_directory(root / "sub" / "void"));
  // Accepting again answers again and touches nothing.
  ASSERT_TRUE(accept("task_album"));
  // The second acceptance finds the running folder: same context, and no "Album (2)" on disk.
  EXPECT_EQ(live("task_album"), ctx);
  EXPECT_FALSE(fs::exists(received() / "Album (2)"));

  for (const Child& child : children) {
    auto sent = send_child(child);
    ASSERT_TRUE(sent) << child.task_id << ": " << sent.error().debug();
  }
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_album") == "completed"));
  for (const Child& child : children) EXPECT_EQ(read_file(root / child.path), child.data) << child.path;
  EXPECT_EQ(read_file(received() / "Album" / "mine.txt"), "keep");
  const auto payload = payload_of("msg_task_album");
  const auto& stats = payload.at("folder_stats");
  EXPECT_EQ(stats.at("succeeded_files"), 3);
  EXPECT_EQ(stats.at("failed_files"), 0);
  // The two folders are the listed empty ones, "empty" and "sub/void"; "sub" and "sub/deeper",
  // which exist because children lie in them, are not counted.
  EXPECT_EQ(stats.at("succeeded_folders"), 2);
  // "alpha" is 5 bytes, the second file 1048576 + 4, "gamma" 5: 1048590 in all.
  EXPECT_EQ(stats.at("bytes_succeeded"), 5 + (1 << 20) + 4 + 5);
  EXPECT_EQ(payload.value("saved_name", ""), "Album (1)");
  EXPECT_EQ(payload.value("saved_path", ""), root.string());
  EXPECT_TRUE(EVENTUALLY(sender_heard("folder_complete task_album")));
  EXPECT_FALSE(live("task_album"));
}

// The row names the folder where this acceptance made it, which is not the
// offered name in the receive directory once that name was taken or the
// folder went to a save-as directory.
TEST_F(FolderLoopbackTest, RowNamesTheRootTheAcceptanceMade) {
  const fs::path save_as = dir / "picked";
  struct Case {
    std::string task_id;
    std::optional<fs::path> save_as;
    fs::path root;
  };
  // The order matters. The first case takes "Album" in the receive directory, the second therefore
  // gets "Album (1)", and the third finds the plain name free again below "picked".
  const Case cases[] = {{"task_once", std::nullopt, received() / "Album"},
                        {"task_twice", std::nullopt, received() / "Album (1)"},
                        {"task_there", save_as, save_as / "Album"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task_id);
    const Child child{c.task_id + "_c", "inside.txt", "data of " + c.task_id};
    store_folder_offer(c.task_id, {child}, {});
    ASSERT_TRUE(accept(c.task_id, c.save_as));
    ASSERT_TRUE(send_child(child));
    const std::string message_id = "msg_" + c.task_id;
    ASSERT_TRUE(EVENTUALLY(status_of(message_id) == "completed"));
    const auto payload = payload_of(message_id);
    EXPECT_EQ(payload.value("saved_name", ""), c.root.filename().string());
    EXPECT_EQ(payload.value("saved_path", ""), c.root.string());
    // saved_name and saved_path are added beside the offered name, even where the two differ, as
    // for "Album (1)".
    EXPECT_EQ(payload.value("folder_name", ""), "Album");  // the offer's own keys stay
    EXPECT_TRUE(payload.contains("folder_stats"));
    EXPECT_EQ(read_file(c.root / "inside.txt"), child.data);
  }
  // The save-as folder must not have taken a further number in the receive directory on its way.
  EXPECT_FALSE(fs::exists(received() / "Album (2)"));
}

TEST_F(FolderLoopbackTest, UnsafeFolderNameIsRefusedBeforeAnythingIsMade) {
  // Joined to the receive directory, this name would land beside it, which is the path checked
  // below. The empty directory "inner" is listed so that the refusal has something it could have
  // created too early.
  store_folder_offer("task_up", {{"task_u1", "u.txt", "u"}}, {"inner"}, "../outside");
  auto answered = accept("task_up");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), ErrorKind::FileWriteFailed);
  EXPECT_FALSE(live("task_up"));
  EXPECT_FALSE(fs::exists(received().parent_path() / "outside"));
  EXPECT_TRUE(fs::is_empty(received()));
}

TEST_F(FolderLoopbackTest, InterruptedChildEndsTheFolderInterruptedWithItsPartialKept) {
  const std::vector<Child> children = {{"task_k1", "one.txt", "first"}, {"task_k2", "two.txt", "second"}};
  store_folder_offer("task_half", children, {});
  ASSERT_TRUE(accept("task_half"));
  ASSERT_TRUE(send_child(children[0]));
  auto stuck = begin_child("task_k2");
  ASSERT_TRUE(stuck);
  // Written by hand in place of the data a slot would have brought: 3 of the 6 bytes of "second".
  std::ofstream(stuck->partial_path, std::ios::binary) << "sec";  // what arrived before it stalled
  ASSERT_TRUE(
      test::run_coro(runtime, receiver_->receiver().mark_recv_task_interrupted_with_code(stuck, "SESSION_DROPPED")));

  // One child succeeded and one was interrupted, so both have an outcome and the folder ends
  // without waiting for more.
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_half") == "interrupted"));
  const auto payload = payload_of("msg_task_half");
  EXPECT_EQ(payload.at("error_reason").at("code"), "FOLDER_CHILD_FAILED");
  EXPECT_EQ(payload.at("folder_stats").at("succeeded_files"), 1);
  EXPECT_EQ(payload.at("folder_stats").at("failed_files"), 1);
  EXPECT_EQ(payload.value("saved_name", ""), "Album");
  EXPECT_EQ(payload.value("saved_path", ""), (received() / "Album").string());
  EXPECT_EQ(read_file(received() / "Album" / "one.txt"), "first");
  EXPECT_EQ(read_file(stuck->partial_path), "sec");  // kept for a retry
  // The manifest has to stay next to the partial file: a later set-up takes a partial file for its
  // own only if its manifest lies beside it.
  EXPECT_TRUE(fs::exists(stuck->manifest_path));
  EXPECT_TRUE(live("task_half"));
  // The sender hears "folder_complete" although the row says "interrupted"; the message marks the
  // end of the round, not its success.
  EXPECT_TRUE(EVENTUALLY(sender_heard("folder_complete task_half")));
}

// A write of a child that the disk fails ends the whole folder on that
// cause at once (its live children stop, the data stays, the sender is
// told); a child whose own path is in the way at its set-up fails alone, is
// refused to the sender as such, and the folder ends once its siblings did.
TEST_F(FolderLoopbackTest, AFaultOfTheDiskEndsTheFolderOnItsCauseAndAChildInTheWayFailsAlone) {
  store_folder_offer("task_disk", {{"task_d1", "one.txt", "first"}, {"task_d2", "two.txt", "second"}}, {});
  ASSERT_TRUE(accept("task_disk"));
  auto failing = begin_child("task_d1");
  auto sibling = begin_child("task_d2");
  ASSERT_TRUE(failing && sibling);
  std::ofstream(failing->partial_path, std::ios::binary) << "fi";  // synced before the disk failed
  (void)test::run_coro(runtime,
                       receiver_->receiver().settle_failed_slot_file(failing, file_fault("write partial file", EIO)));
  // Read without polling: the folder has to be ended by the time the settle call returns.
  EXPECT_EQ(status_of("msg_task_disk"), "failed");
  EXPECT_EQ(payload_of("msg_task_disk").at("error_reason").at("code"), "FILE_WRITE_FAILED");
  EXPECT_TRUE(EVENTUALLY(sender_heard("file_error task_disk")));
  EXPECT_FALSE(live("task_disk"));
  EXPECT_FALSE(live("task_d2"));
  // The sibling never failed itself. Its token is cancelled because the folder ended, so that work
  // still going on for it stops.
  EXPECT_TRUE(sibling->cancel.is_cancelled());
  EXPECT_EQ(read_file(failing->partial_path), "fi");
  EXPECT_TRUE(fs::exists(failing->manifest_path));

  const std::vector<Child> children = {{"task_w1", "q.txt", "mine"}, {"task_w2", "r.txt", "again"}};
  store_folder_offer("task_way", children, {}, "Way");
  ASSERT_TRUE(accept("task_way"));
  // Occupies the partial path of "q.txt" with a file that has no manifest beside it, so the set-up
  // cannot take it for an earlier attempt of its own.
  std::ofstream(received() / "Way" / "q.txt.downloading") << "someone else's";
  auto refused = send_child(children[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::TaskNotFound) << refused.error().display();
  EXPECT_EQ(status_of("msg_task_way"), "sending") << "its sibling is still to come";
  // The second child is the last outcome the folder waits for; only now can it end, with one
  // success and one failure.
  ASSERT_TRUE(send_child(children[1]));
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_way") == "interrupted"));
  const auto payload = payload_of("msg_task_way");
  EXPECT_EQ(payload.at("error_reason").at("code"), "FOLDER_CHILD_FAILED");
  EXPECT_EQ(payload.at("folder_stats").at("succeeded_files"), 1);
  EXPECT_EQ(payload.at("folder_stats").at("failed_files"), 1);
  EXPECT_EQ(read_file(received() / "Way" / "q.txt.downloading"), "someone else's");
  EXPECT_EQ(read_file(received() / "Way" / "r.txt"), "again");
  EXPECT_TRUE(EVENTUALLY(sender_heard("folder_complete task_way")));
  // Asked only after "folder_complete" was heard. A child that fails alone must not be reported to
  // the sender as an error of the whole folder.
  EXPECT_FALSE(sender_heard("file_error task_way"));
}

// A folder interrupted in the receive directory and accepted again, once
// its context is gone (as after a restart), into a save-as directory: it is
// received anew there, and the partial files and manifests of the root it
// began in go; what that root already held whole stays.
TEST_F(FolderLoopbackTest, AFolderAcceptedAgainElsewhereRemovesThePartialDataOfItsFirstRoot) {
  const std::vector<Child> children = {{"task_m1", "one.txt", "first"}, {"task_m2", "sub/two.txt", "second"}};
  store_folder_offer("task_moved", children, {});
  ASSERT_TRUE(accept("task_moved"));
  ASSERT_TRUE(send_child(children[0]));
  auto stuck = begin_child("task_m2");
  ASSERT_TRUE(stuck);
  std::ofstream(stuck->partial_path, std::ios::binary) << "sec";
  ASSERT_TRUE(
      test::run_coro(runtime, receiver_->receiver().mark_recv_task_interrupted_with_code(stuck, "SESSION_DROPPED")));
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_moved") == "interrupted"));
  const auto first = live("task_moved");
  ASSERT_TRUE(first);
  // Removes the entry only if it is still this very context, so the test cannot drop a different
  // one that was registered under the same id.
  ASSERT_TRUE(test::run_coro(runtime, receiver_->registry().remove_transfer_if(first)).value_or(false));

  const fs::path save_as = dir / "picked";
  // The state to be cleared: one whole file, plus a partial file and its manifest in a
  // subdirectory. If this listing were already shorter, the check after the second acceptance
  // would prove nothing.
  ASSERT_EQ(test::listing(received() / "Album"), (std::vector<std::string>{"one.txt", "sub", "sub/two.txt.downloading",
                                                                           "sub/two.txt.downloading.manifest"}));
  ASSERT_TRUE(accept("task_moved", save_as));
  const std::vector<std::string> kept{"one.txt", "sub"};  // the whole file, and the directory the partial was in
  EXPECT_EQ(test::listing(received() / "Album"), kept);
  // Both children are sent, including the one that had already arrived whole, because the new root
  // starts empty.
  for (const Child& child : children) ASSERT_TRUE(send_child(child)) << child.task_id;
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_moved") == "completed"));
  for (const Child& child : children) EXPECT_EQ(read_file(save_as / "Album" / child.path), child.data) << child.path;
  EXPECT_EQ(payload_of("msg_task_moved").value("saved_path", ""), (save_as / "Album").string());
  // Looked at again after completion, since the transfers into the new root must leave the old one
  // alone as well.
  EXPECT_EQ(test::listing(received() / "Album"), kept);
}

// A folder broken off in its second child, one of whose directories (a
// child directory, one deeper down, the root itself) is then replaced by a
// link to a directory outside the receive folder: its retry writes nothing
// there. A child below the link is refused with the link named, an empty
// directory below it is not made, a root replaced by a link gives the folder
// a new root, and what arrived before stays where it was.
TEST_F(FolderLoopbackTest, ALinkPutInPlaceOfADirectoryOfTheFolderLeadsNoWriteOutsideIt) {
  struct Case {
    std::string folder;
    std::string linked;                // in the receive folder
    std::vector<std::string> listing;  // without the link, which stays as it is
  };
  const std::vector<std::string> whole{"sub", "sub/deeper", "sub/deeper/a.bin", "sub/deeper/void", "top.txt"};
  // In each case the real directory moves to a name ending in ".moved" and the link takes its
  // place. In the first two the root is still a directory, so no new root appears. In the third
  // the link occupies "F3" itself, so the folder is received in full under "F3 (1)", while the
  // partial data stays below "F3.moved".
  const Case cases[] = {
      {"F1",
       "F1/sub",
       {"F1", "F1/sub.moved", "F1/sub.moved/deeper", "F1/sub.moved/deeper/a.bin.downloading",
        "F1/sub.moved/deeper/a.bin.downloading.manifest", "F1/sub.moved/deeper/void", "F1/top.txt"}},
      {"F2",
       "F2/sub/deeper",
       {"F2", "F2/sub", "F2/sub/deeper.moved", "F2/sub/deeper.moved/a.bin.downloading",
        "F2/sub/deeper.moved/a.bin.downloading.manifest", "F2/sub/deeper.moved/void", "F2/top.txt"}},
      {"F3",
       "F3",
       {"F3 (1)", "F3 (1)/sub", "F3 (1)/sub/deeper", "F3 (1)/sub/deeper/a.bin", "F3 (1)/sub/deeper/void",
        "F3 (1)/top.txt", "F3.moved", "F3.moved/sub", "F3.moved/sub/deeper", "F3.moved/sub/deeper/a.bin.downloading",
        "F3.moved/sub/deeper/a.bin.downloading.manifest", "F3.moved/sub/deeper/void", "F3.moved/top.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    const std::string task = "task_" + c.folder;
    const std::vector<Child> children = {{task + "_a", "sub/deeper/a.bin", std::string(1 << 20, 'a') + "tail"},
                                         {task + "_top", "top.txt", "top"}};
    store_folder_offer(task, children, {"sub/deeper/void"}, c.folder);
    ASSERT_TRUE(accept(task));
    ASSERT_TRUE(send_child(children[1]));
    auto stuck = begin_child(children[0].task_id);
    ASSERT_TRUE(stuck);
    std::ofstream(stuck->partial_path, std::ios::binary) << "first chunk";
    ASSERT_TRUE(
        test::run_coro(runtime, receiver_->receiver().mark_recv_task_interrupted_with_code(stuck, "SESSION_DROPPED")));
    ASSERT_TRUE(EVENTUALLY(status_of("msg_" + task) == "interrupted"));
    // As after a restart: the folder is accepted again from its row.
    ASSERT_TRUE(test::run_coro(runtime, receiver_->registry().remove_transfer_if(live(task))).value_or(false));

    const fs::path outside = dir / ("outside_" + c.folder);
    fs::create_directories(outside);
    // The rename carries the partial file and its manifest along; only then is the old name free
    // for the link.
    fs::rename(received() / c.linked, received() / (c.linked + ".moved"));
    fs::create_symlink(outside, received() / c.linked);

    // Acceptance succeeds in all three cases. A link below the root does not make it fail; the
    // child that would have to pass through the link is refused when it is set up.
    ASSERT_TRUE(accept(task));
    const bool root_linked = c.linked == c.folder;
    if (root_linked) {
      // The new root holds nothing yet, so "top.txt" is sent a second time along with the child
      // that was broken off.
      for (const Child& child : children) ASSERT_TRUE(send_child(child)) << child.task_id;
      ASSERT_TRUE(EVENTUALLY(status_of("msg_" + task) == "completed")) << status_of("msg_" + task);
      EXPECT_EQ(test::listing(received() / (c.folder + " (1)")), whole);
    } else {
      RecvTaskRequest request{children[0].task_id, 1, 0, sender_id()};
      auto refused =
          test::run_coro(runtime, receiver_->receiver().get_or_init_recv_task_with_workers(std::move(request)));
      ASSERT_TRUE(refused);
      ASSERT_FALSE(*refused);
      // The link is named by its path from the receive directory, such as "F2/sub/deeper", so the
      // message points at the component in the way and not at the child's file.
      EXPECT_THAT(refused->error().display(), ::testing::HasSubstr("\"" + c.linked + "\" is a symbolic link"));
      EXPECT_NE(status_of("msg_" + task), "completed");
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written through the link";
    EXPECT_TRUE(fs::is_symlink(received() / c.linked));
    std::vector<std::string> mine;
    // The receive directory is shared by the three cases, so entries of the earlier ones are
    // filtered out. A name belongs to this folder if it is the folder's own or goes on with "/", "
    // (" or ".", and the link itself is left out because it is checked on its own.
    for (const std::string& name : test::listing(received())) {
      const bool of_folder = name == c.folder || name.starts_with(c.folder + "/") ||
                             name.starts_with(c.folder + " (") || name.starts_with(c.folder + ".");
      if (of_folder && name != c.linked) mine.push_back(name);
    }
    EXPECT_EQ(mine, c.listing);
    // Moves the partial path over to the renamed directory. For "F1/sub" the part below the link
    // is "deeper/a.bin.downloading", which gives "F1/sub.moved/deeper/a.bin.downloading".
    // lexically_relative works on the text alone, so the link now standing there is not followed.
    const fs::path kept =
        received() / (c.linked + ".moved") / stuck->partial_path.lexically_relative(received() / c.linked);
    EXPECT_EQ(read_file(kept), "first chunk");
  }
}

TEST_F(FolderLoopbackTest, TearDownEndsEveryListedChildAndRemovesItsPartialData) {
  store_folder_offer("task_t", {{"task_t1", "x.txt", "xx"}, {"task_t2", "d/y.txt", "yy"}}, {});
  ASSERT_TRUE(accept("task_t"));
  auto first = begin_child("task_t1");
  auto second = begin_child("task_t2");
  ASSERT_TRUE(first && second);
  for (const auto& child : {first, second}) {
    std::ofstream(child->partial_path, std::ios::binary) << "part";
    ASSERT_TRUE(fs::exists(child->manifest_path)) << child->task_id;
  }

  // The unknown id stands between the two real ones, so it has to be skipped: if it stopped the
  // loop, the second child would still be live.
  ASSERT_TRUE(test::run_coro(runtime, receiver_->receiver().tear_down_folder_children(
                                          {"task_t1", "task_absent", "task_t2"}, TerminalReason::CancelledByLocal)));
  for (const auto& child : {first, second}) {
    EXPECT_FALSE(live(child->task_id)) << child->task_id;
    EXPECT_TRUE(child->cancel.is_cancelled());
    // Unlike an interruption, which keeps both files for a retry, a teardown deletes the partial
    // data and its manifest.
    EXPECT_FALSE(fs::exists(child->partial_path));
    EXPECT_FALSE(fs::exists(child->manifest_path));
  }
  EXPECT_TRUE(live("task_t"));  // the parent is the caller's
}

// A child's declared size sizes the free-space check, its chunk manifest and
// every read of the manifest's states: it must stay within the folder's.
TEST_F(FolderLoopbackTest, ChildDeclaringMoreThanTheFolderIsRefusedAndWritesNothing) {
  constexpr std::uint64_t kHuge = 1ULL << 62;
  // The child that fits and the directory "inner" are there to be created too early: the sizes
  // have to be checked before the first entry is made, or the receive directory would not be empty
  // at the end.
  store_folder_offer_files("task_huge",
                           nlohmann::json::array({{{"task_id", "task_h1"}, {"path", "small.txt"}, {"size", 4}},
                                                  {{"task_id", "task_h2"}, {"path", "big.bin"}, {"size", kHuge}}}),
                           100, {"inner"});
  auto answered = accept("task_huge");
  ASSERT_FALSE(answered);
  EXPECT_EQ(
      answered.error().display(),
      "File write failed: folder child \"big.bin\" declares 4611686018427387904 bytes, more than the folder's 100");
  // Children within the bound one by one, but not together.
  store_folder_offer_files("task_sum",
                           nlohmann::json::array({{{"task_id", "task_s1"}, {"path", "a.bin"}, {"size", 60}},
                                                  {{"task_id", "task_s2"}, {"path", "b.bin"}, {"size", 60}}}),
                           100);
  answered = accept("task_sum");
  ASSERT_FALSE(answered);
  EXPECT_THAT(answered.error().display(), ::testing::HasSubstr("folder children declare more than the folder's 100"));
  EXPECT_FALSE(live("task_huge"));
  EXPECT_FALSE(live("task_sum"));
  EXPECT_TRUE(fs::is_empty(received()));

  // A manifest stored again after the acceptance is held to the same bound
  // when its first child arrives.
  store_folder_offer("task_late", {{"task_l1", "l.txt", "late"}}, {});
  ASSERT_TRUE(accept("task_late"));
  // The folder was accepted with the 4 bytes of "late", and that remains the bound. A larger size
  // in the later manifest must not raise it.
  nlohmann::json files = nlohmann::json::array({{{"task_id", "task_l1"}, {"path", "l.txt"}, {"size", kHuge}}});
  nlohmann::json manifest = {{"files", files}, {"empty_dirs", nlohmann::json::array()}};
  ASSERT_TRUE(receiver_->db()->store_folder_manifest("task_late", receiver_session_, manifest.dump()));
  RecvTaskRequest request{"task_l1", 1, 0, sender_id()};
  auto task = test::run_coro(runtime, receiver_->receiver().get_or_init_recv_task_with_workers(std::move(request)));
  ASSERT_TRUE(task);
  ASSERT_FALSE(*task);
  EXPECT_THAT(task->error().display(),
              ::testing::HasSubstr("declares 4611686018427387904 bytes, more than the folder's 4"));
  // The root itself exists, as the acceptance created it; the refused child must not have left a
  // partial file or a manifest in it.
  EXPECT_TRUE(fs::is_empty(received() / "Album"));
}

// "f" is received through "f.downloading", the final name of a sibling
// called so: the sibling is saved as "f.downloading_", as a single file
// would be, and an entry already at a child's partial path is never
// written into.
TEST_F(FolderLoopbackTest, SiblingNamedLikeAnothersPartialFileKeepsBothFilesIntact) {
  // The files that look like partial data arrive first. Saved under their own names they would
  // already lie where "f" and "d/g" put their partial file and manifest a moment later.
  const std::vector<Child> children = {{"task_p1", "f.downloading", std::string(3000, 's')},
                                       {"task_p2", "f", "short"},
                                       {"task_p3", "d/g.downloading.manifest", "looks like a manifest"},
                                       {"task_p4", "d/g", "gee"}};
  store_folder_offer("task_sib", children, {});
  ASSERT_TRUE(accept("task_sib"));
  const fs::path root = received() / "Album";
  for (const Child& child : children) {
    auto sent = send_child(child);
    ASSERT_TRUE(sent) << child.task_id << ": " << sent.error().debug();
  }
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_sib") == "completed"));
  EXPECT_EQ(read_file(root / "f.downloading_"), children[0].data);
  EXPECT_EQ(read_file(root / "f"), "short");
  EXPECT_EQ(read_file(root / "d" / "g.downloading.manifest_"), "looks like a manifest");
  EXPECT_EQ(read_file(root / "d" / "g"), "gee");
  // Neither the sibling nor a leftover partial file of "f" may lie under this name.
  EXPECT_FALSE(fs::exists(root / "f.downloading"));

  store_folder_offer("task_claim", {{"task_q1", "q.txt", "mine"}, {"task_q2", "r.txt", "again"}}, {}, "Other");
  ASSERT_TRUE(accept("task_claim"));
  std::ofstream(received() / "Other" / "q.txt.downloading") << "someone else's";
  // The request is made directly because begin_child would report the expected refusal as a test
  // failure.
  RecvTaskRequest request{"task_q1", 1, 0, sender_id()};
  auto claimed = test::run_coro(runtime, receiver_->receiver().get_or_init_recv_task_with_workers(std::move(request)));
  ASSERT_TRUE(claimed);
  ASSERT_FALSE(*claimed);
  EXPECT_THAT(claimed->error().display(), ::testing::HasSubstr("already exists and is not this receive's"));
  EXPECT_EQ(read_file(received() / "Other" / "q.txt.downloading"), "someone else's");
  // A refused set-up must not leave its manifest behind: beside the foreign file, it would make
  // that file look like this child's own partial data on the next try.
  EXPECT_FALSE(fs::exists(received() / "Other" / "q.txt.downloading.manifest"));
  // Its own partial file, beside its own manifest, is taken up again.
  auto first = begin_child("task_q2");
  ASSERT_TRUE(first);
  std::ofstream(first->partial_path, std::ios::binary) << "ag";
  ASSERT_TRUE(
      test::run_coro(runtime, receiver_->receiver().mark_recv_task_interrupted_with_code(first, "SESSION_DROPPED")));
  auto resumed = begin_child("task_q2");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->partial_path, first->partial_path);
  // The bytes written before the interruption are still there, so taking the file up again does
  // not truncate it.
  EXPECT_EQ(read_file(resumed->partial_path), "ag");
}

// On a volume that takes a backslash for a separator (FAT, NTFS, SMB) a
// name holding one is refused when the offer is accepted, as a name refused
// on arrival is: the row fails with the refusal's code, the sender is told,
// nothing is made. Elsewhere it is an ordinary character.
TEST_F(FolderLoopbackTest, BackslashInNamesFollowsTheReceiveVolume) {
  const Child child{"task_b1", "dir\\file.txt", "bytes"};
  store_folder_offer("task_bs_fat", {child}, {});
  const nlohmann::json file = {{"task_id", "task_bs_file"}, {"file_name", "a\\b.txt"}, {"file_size", 5}};
  ASSERT_TRUE(receiver_->db()->insert_message(
      {"msg_task_bs_file", receiver_session_, "file", file.dump(), "received", api::now_iso(), "incoming"}));
  // Makes the receive directory report Windows rules whatever disk the test runs on, so the
  // refusals can be checked on any machine.
  receiver_->storage()->set_name_rules_probe([](const fs::path&) { return storage::NameRules::Windows; });
  // One folder offer and one single-file offer go through the same checks, as both have to end
  // with the same code in the row and the same message to the sender.
  for (const std::string task : {"task_bs_fat", "task_bs_file"}) {
    SCOPED_TRACE(task);
    auto refused = accept(task);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("backslash (not allowed on this file system)"));
    EXPECT_EQ(status_of("msg_" + task), "failed");
    const auto reason = payload_of("msg_" + task).at("error_reason");
    EXPECT_EQ(reason.at("code"), api::NAME_REFUSED_CODE);
    EXPECT_THAT(reason.at("message").get<std::string>(), ::testing::HasSubstr("backslash"));
    EXPECT_TRUE(EVENTUALLY(sender_heard("file_error " + task)));
  }
  EXPECT_TRUE(fs::is_empty(received()));

  // An empty probe returns to the rules of the real volume. If that volume is not Posix the rest
  // is skipped, by which point the refusals above have already been checked.
  receiver_->storage()->set_name_rules_probe({});
  if (storage::name_rules_of(received()) != storage::NameRules::Posix)
    GTEST_SKIP() << "receive dir is on a FAT-like volume";
  const Child elsewhere{"task_b2", "dir\\file.txt", "bytes"};
  store_folder_offer("task_bs_posix", {elsewhere}, {});
  ASSERT_TRUE(accept("task_bs_posix"));
  ASSERT_TRUE(send_child(elsewhere));
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_bs_posix") == "completed"));
  // The file lies directly in "Album" under a name that contains the backslash; no directory "dir"
  // is involved.
  EXPECT_EQ(read_file(received() / "Album" / "dir\\file.txt"), "bytes");
}

// Once a first child has cached its folder's index the others are set up
// from it, and the checks stand all the same: the slot's device must be the
// folder's peer, and a folder that ended takes no child.
TEST_F(FolderLoopbackTest, ChildrenOfACachedFolderAreStillCheckedForDeviceAndFolderState) {
  const std::vector<Child> children = {{"task_k1", "a.txt", "1"}, {"task_k2", "b.txt", "2"}, {"task_k3", "c.txt", "3"}};
  store_folder_offer("task_known", children, {});
  ASSERT_TRUE(accept("task_known"));
  ASSERT_TRUE(begin_child("task_k1"));

  // False for a refusal and for a timeout alike. The device is a parameter here, whereas
  // begin_child always names the sender.
  auto set_up = [&](const std::string& task_id, const std::string& device) {
    RecvTaskRequest request{task_id, 1, 0, device};
    auto task = test::run_coro(runtime, receiver_->receiver().get_or_init_recv_task_with_workers(std::move(request)));
    return task && *task;
  };
  EXPECT_FALSE(set_up("task_k2", "device_someone_else"));
  // The same child is accepted once the device is right, so the refusal before was due to the
  // device alone and left nothing in the way.
  EXPECT_TRUE(set_up("task_k2", sender_id()));

  const auto folder = live("task_known");
  ASSERT_TRUE(folder);
  // Ends the context directly, without going through the receiver. The child's set-up therefore
  // has to look at the folder's state itself and cannot rely on the cached index having been
  // dropped.
  ASSERT_TRUE(end_transfer(*folder, TerminalReason::CancelledByLocal, "test"));
  EXPECT_FALSE(set_up("task_k3", sender_id()));
  EXPECT_FALSE(fs::exists(folder->kind.recv_folder()->folder_path / "c.txt.downloading"));
}

// Children are looked up in an index of the folder's manifest made once per
// folder context: a folder accepted again (a retry, after its first round
// ended interrupted) must see the manifest stored since, not the old index.
TEST_F(FolderLoopbackTest, FolderAcceptedAgainLooksItsChildrenUpInTheManifestStoredSince) {
  const std::vector<Child> first_round = {{"task_r1", "one.txt", "1"}, {"task_r2", "two.txt", "2"}};
  store_folder_offer("task_again", first_round, {});
  ASSERT_TRUE(accept("task_again"));
  // Held until the end of the test, so the first context's address cannot be reused and the
  // comparison of the two pointers below is meaningful.
  const auto first_ctx = live("task_again");
  for (const Child& child : first_round) {
    auto task = begin_child(child.task_id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->final_path, received() / "Album" / child.path);
    ASSERT_TRUE(
        test::run_coro(runtime, receiver_->receiver().mark_recv_task_interrupted_with_code(task, "SESSION_DROPPED")));
  }
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_again") == "interrupted"));

  // Only "task_r1" gets a new path. With the old index it would be set up at "one.txt" again, so
  // its final path shows which manifest was used.
  nlohmann::json files = nlohmann::json::array({{{"task_id", "task_r1"}, {"path", "moved/one.txt"}, {"size", 1}},
                                                {{"task_id", "task_r2"}, {"path", "two.txt"}, {"size", 1}}});
  nlohmann::json manifest = {{"files", files}, {"empty_dirs", nlohmann::json::array()}};
  ASSERT_TRUE(receiver_->db()->store_folder_manifest("task_again", receiver_session_, manifest.dump()));
  ASSERT_TRUE(accept("task_again"));
  const auto second_ctx = live("task_again");
  ASSERT_TRUE(second_ctx && second_ctx != first_ctx);
  // Taken from the new context instead of being assumed, because the test is about paths below the
  // root and not about which root the retry uses.
  const fs::path root = second_ctx->kind.recv_folder()->folder_path;
  auto moved = begin_child("task_r1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->final_path, root / "moved" / "one.txt");

  auto kept = begin_child("task_r2");  // from the index the first child made
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->final_path, root / "two.txt");
}

// The first slot of a new child is handed its share with the child's files,
// for its own worker only; a later slot of the file prepares its own.
TEST_F(FolderLoopbackTest, TheSetUpOfANewChildPreparesOnlyTheAskingWorkersShare) {
  store_folder_offer("task_share", {{"task_s1", "s.bin", std::string(3 << 20, 's')}}, {});
  ASSERT_TRUE(accept("task_share"));
  auto set_up = [&](std::uint32_t worker) {
    RecvTaskRequest request{"task_s1", 3, 1 << 20, sender_id(), worker};
    return test::run_coro(runtime, receiver_->receiver().get_or_init_recv_task_with_workers(std::move(request)));
  };
  auto first = set_up(2);
  ASSERT_TRUE(first && *first);
  const std::shared_ptr<RecvTaskState> state = **first;
  ASSERT_TRUE(state->share);
  // The 3 MiB file is cut into three chunks of 1 MiB, and worker 2 asks first. Its share is chunk
  // 2 alone.
  EXPECT_EQ(state->share->chunks, std::vector<std::uint64_t>{2});
  auto states = state->manifest->read_all_states();
  ASSERT_TRUE(states);
  // Chunks 0 and 1 stay PENDING: marking them as well would claim work for workers that have not
  // asked yet.
  EXPECT_EQ(*states,
            (std::vector<std::uint8_t>{ChunkManifest::PENDING, ChunkManifest::PENDING, ChunkManifest::RECEIVING}));
  auto joined = set_up(0);
  ASSERT_TRUE(joined && *joined);
  // Worker 0 joins a child that is already set up, so no share comes with the state; that is
  // handed out only together with a new child's files.
  EXPECT_FALSE((**joined)->share);
}

// The receiver's tables follow the receives running now, not every one there
// was: once a folder of more children than the slot-death table's first
// sweep completed, no table keeps its index, gates or root note, and the
// slot-death table holds less than one sweep's worth (one entry per child
// before: each kept its child's context's memory for good).
TEST_F(FolderLoopbackTest, ReceiverTablesKeepNothingOfACompletedFolder) {
  std::vector<Child> children;
  // Forty children more than the sweep's threshold, so the table is sure to reach the size at
  // which it clears itself. They are spread over three directories, "part0" to "part2".
  for (std::size_t i = 0; i < Receiver::SLOT_DEATHS_SWEEP_MIN + 40; ++i) {
    const std::string n = std::to_string(i);
    children.push_back({"task_k" + n, "part" + std::to_string(i % 3) + "/f" + n + ".txt", "data " + n});
  }
  store_folder_offer("task_many", children, {});
  ASSERT_TRUE(accept("task_many"));
  for (const Child& child : children) ASSERT_TRUE(send_child(child)) << child.task_id;
  ASSERT_TRUE(EVENTUALLY(status_of("msg_task_many") == "completed"));

  // Polled, as the index may be dropped a little after the row says "completed". The other tables
  // are then read from a single snapshot.
  ASSERT_TRUE(EVENTUALLY(receiver_->receiver().table_sizes().folder_indexes == 0));
  const Receiver::TableSizes sizes = receiver_->receiver().table_sizes();
  EXPECT_EQ(sizes.setup_gates, 0u);
  EXPECT_EQ(sizes.resumed_roots, 0u);
  // With one entry kept per child, the table would hold at least 40 more than this bound.
  EXPECT_LT(sizes.slot_deaths, Receiver::SLOT_DEATHS_SWEEP_MIN);
}

}  // namespace
}  // namespace varrowick
