// Folder sends: the walk, the payloads as they go on the wire, the manifest
// retries, the acknowledgement registry, and a whole folder over loopback.

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/session/session_manager.hpp"
#include "service/app/app_service.hpp"
#include "service/send/folder/folder.hpp"
#include "service/send/folder/tasks.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/sanitizers.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a walk or an offer started right after sees the full size. Parents are created first
// because an ofstream does not make directories.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A set makes the comparison independent of the order in which the walk meets the entries. It
// would also hide a path listed twice, so the walk test checks the byte total beside it.
std::set<std::string> paths_of(const FolderWalk& walk) {
  std::set<std::string> out;
  for (const WalkedFile& file : walk.files) out.insert(file.relative_path);
  return out;
}

TEST(FolderWalkTest, WalksNestedHiddenAndLinkedEntriesAndListsEmptyDirsInnermostFirst) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  write_file(root / "x", "12345");
  write_file(root / ".hidden", "");
  write_file(root / "sub" / "deep" / "y.bin", "abc");
  // Neither directory holds a file: `b` is empty and `a` holds only `b`, so both are expected in
  // the list of empty directories.
  fs::create_directories(root / "a" / "b");
  write_file(dir / "outside" / "z", "zz");
  // The link's target lies outside the walked root. The entry is expected under the link's own
  // name but with the target's size, 2 bytes, not the length of the link.
  fs::create_symlink(dir / "outside" / "z", root / "link_to_file");
  fs::create_symlink(dir / "outside", root / "link_to_dir");
  fs::create_symlink(root / "sub", root / "sub" / "deep" / "back_to_sub");  // a loop
  // A link without a target must be left out without failing the walk: it is in neither the
  // expected files nor the expected directories.
  fs::create_symlink(dir / "missing", root / "dangling");

  auto walk = walk_folder(root);
  ASSERT_TRUE(walk) << walk.error().display();
  EXPECT_EQ(paths_of(*walk),
            (std::set<std::string>{"x", ".hidden", "sub/deep/y.bin", "link_to_file", "link_to_dir/z"}));
  // The terms follow the expected set: 5 for `x`, 0 for `.hidden`, 3 for `y.bin`, and 2 twice for
  // `z`, which is reached through the file link and again through the directory link. Descending
  // into the loop would count `y.bin` more than once.
  EXPECT_EQ(walk->total, 5u + 0u + 3u + 2u + 2u);
  const auto linked = std::find_if(walk->files.begin(), walk->files.end(),
                                   [](const WalkedFile& f) { return f.relative_path == "link_to_file"; });
  ASSERT_NE(linked, walk->files.end());
  EXPECT_EQ(linked->size, 2u);
  EXPECT_NE(linked->mtime_ms, 0u);
  // A vector is compared, so the order is part of the contract: a child stands before its parent.
  // `sub` and `sub/deep` are absent because a file lies below them.
  EXPECT_EQ(walk->empty_dirs, (std::vector<std::string>{"a/b", "a"}));
}

TEST(FolderWalkTest, AFolderWithoutFilesYieldsNoFilesAndAMissingOneFails) {
  test::TempDir dir;
  fs::create_directories(dir / "root" / "only" / "dirs");
  auto walk = walk_folder(dir / "root");
  ASSERT_TRUE(walk);
  EXPECT_TRUE(walk->files.empty());  // the offer refuses this as an empty folder
  // The root itself is not listed, although nothing below it is a file. Paths are relative to it.
  EXPECT_EQ(walk->empty_dirs, (std::vector<std::string>{"only/dirs", "only"}));

  // A root that does not exist is an error and not an empty walk, so a caller can tell a wrong
  // path from a folder with nothing to send.
  auto missing = walk_folder(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// The payloads are compared as dumped strings, so a renamed, added or dropped key fails the test.
// The keys stand in alphabetical order in every expected string, whatever order the code sets them
// in.
TEST(FolderPayloadTest, OfferFormsAndManifestMessageAreExact) {
  // One set of facts feeds all three forms: 30 bytes in 2 files and 1 empty directory. The
  // differences between the dumps therefore come from the form alone.
  const FolderOfferFacts facts{"pics", "task_f", "/home/u/pics", 30, 2, 1};
  // The wire form leaves out `source_path`, so the sender's local path does not travel with the
  // offer. It is also the one form that carries `empty_dir_count`.
  EXPECT_EQ(folder_offer_payload(FolderPayloadForm::Wire, facts).dump(),
            R"({"empty_dir_count":1,"file_count":2,"file_name":"pics","file_size":30,"folder_name":"pics",)"
            R"("is_folder":true,"manifest_ready":false,"task_id":"task_f"})");
  // The stored form keeps the source path and has `manifest_ready` true, where the wire form says
  // false.
  EXPECT_EQ(folder_offer_payload(FolderPayloadForm::Stored, facts).dump(),
            R"({"file_count":2,"file_name":"pics","file_size":30,"folder_name":"pics","is_folder":true,)"
            R"("manifest_ready":true,"source_path":"/home/u/pics","task_id":"task_f"})");
  // The placeholder reports 0 files and 0 bytes even though the facts passed in say 2 and 30, and
  // its manifest is not ready.
  EXPECT_EQ(folder_offer_payload(FolderPayloadForm::Placeholder, facts).dump(),
            R"({"file_count":0,"file_name":"pics","file_size":0,"folder_name":"pics","is_folder":true,)"
            R"("manifest_ready":false,"source_path":"/home/u/pics","task_id":"task_f"})");

  // The last number of an entry, 1700 or 0 here, does not reach the manifest: only path, size and
  // task id are written for a file.
  const std::vector<FolderFileEntry> entries{{"task_1", "a/x.jpg", 10, 1700}, {"task_2", "y.jpg", 20, 0}};
  json::Value manifest = folder_manifest_json(entries, {"empty"});
  EXPECT_EQ(manifest.dump(), R"({"empty_dirs":["empty"],"files":[{"path":"a/x.jpg","size":10,"task_id":"task_1"},)"
                             R"({"path":"y.jpg","size":20,"task_id":"task_2"}]})");
  // The id is added to the manifest after it is built. build_system_message then puts `action` and
  // `task_id` beside the manifest's own keys at the top level of the payload and does not nest the
  // manifest.
  manifest["message_id"] = "msg_m";
  const MessageEnvelope message = build_system_message("s1", "folder_manifest", "task_f", manifest);
  EXPECT_EQ(message.payload.dump(),
            R"({"action":"folder_manifest","empty_dirs":["empty"],"files":[{"path":"a/x.jpg","size":10,)"
            R"("task_id":"task_1"},{"path":"y.jpg","size":20,"task_id":"task_2"}],"message_id":"msg_m",)"
            R"("task_id":"task_f"})");

  // A trailing slash must not yield an empty name. The root has no name of its own, and the bytes
  // ff fe are not valid UTF-8, which a JSON string needs, so both fall back to "folder".
  EXPECT_EQ(folder_display_name("/home/u/pics/"), "pics");
  EXPECT_EQ(folder_display_name("/"), "folder");
  EXPECT_EQ(folder_display_name(std::string("/tmp/\xff\xfe")), "folder");
}

// The sender and the sleep are both passed in as functions. The fake sleep only records the
// requested wait, so the seven seconds of back-off cost the test no real time.
TEST(ManifestRetryTest, WaitsTwoThenFiveSecondsAndReturnsTheLastError) {
  async::Runtime runtime{{.io_threads = 1, .blocking_threads = 1}};
  struct Case {
    int failures;
    std::vector<std::int64_t> waits;
    bool ok;
  };
  // With 2 failures the calls go fail, wait 2000, fail, wait 5000, succeed. With 3 failures the
  // third call fails as well and ends the run: no wait is recorded after the last attempt.
  for (const Case& c :
       {Case{0, {}, true}, Case{1, {2000}, true}, Case{2, {2000, 5000}, true}, Case{3, {2000, 5000}, false}}) {
    // The counter and the list of waits are shared pointers because the lambdas capture by value;
    // the test and any copies of the lambdas then see the same numbers.
    auto calls = std::make_shared<int>(0);
    auto waits = std::make_shared<std::vector<std::int64_t>>();
    ManifestSendFn send = [calls, failures = c.failures](json::Value body) -> asio::awaitable<Result<void>> {
      EXPECT_EQ(body.at("message_id"), "msg_m");
      // The comparison uses the count before the increment and the message the count after it, so
      // the first failing call reports "attempt 1" and the third "attempt 3", the text checked
      // below.
      if ((*calls)++ < failures) {
        VarrowickError error = error::Protocol{fmt::format("attempt {}", *calls)};
        co_return tl::unexpected(std::move(error));
      }
      co_return Result<void>{};
    };
    RetrySleepFn sleep = [waits](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      waits->push_back(wait.count());
      co_return;
    };
    json::Value manifest = {{"files", json::Value::array()}, {"message_id", "msg_m"}};
    auto result = test::run_coro(runtime, send_manifest_attempts(send, sleep, "task_f", "pics", manifest));
    // The outer result tells whether the coroutine ran to its end, the inner one what the manifest
    // send returned. The inner one may only be read once the outer one holds.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->has_value(), c.ok) << c.failures;
    if (!c.ok) {
      EXPECT_EQ(result->error().display(), VarrowickError(error::Protocol{"attempt 3"}).display());
    }
    EXPECT_EQ(*waits, c.waits) << c.failures;
    EXPECT_EQ(*calls, std::min(c.failures + 1, 3));
  }
}

// A mark and a waiter for the same task may come in either order. A mark that comes first is kept
// until a consumer takes it; one that comes second goes straight to the waiter. The registry must
// not hold on to a mark in either case.
TEST(ManifestAppliedRegistryTest, WorksInBothOrdersAndForgetsLateMarks) {
  async::Runtime runtime{{.io_threads = 1, .blocking_threads = 1}};
  ManifestAppliedInner registry;
  registry.mark_applied("early");
  EXPECT_FALSE(registry.consume_or_wait("early").has_value());  // mark consumed, no wait
  EXPECT_FALSE(registry.has_mark("early"));

  // No mark is there yet, so a receiver comes back instead of nothing. The caller has to wait on
  // it.
  auto waiter = registry.consume_or_wait("later");
  ASSERT_TRUE(waiter.has_value());
  registry.mark_applied("later");
  EXPECT_FALSE(registry.has_mark("later"));  // handed to the waiter, not recorded
  auto got = test::run_coro(runtime, waiter->receive());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());

  // A task has room for one waiter. The second call takes the place of the first, whose receive
  // must then end without a value and not hang.
  auto replaced = registry.consume_or_wait("twice");
  auto second = registry.consume_or_wait("twice");
  auto closed = test::run_coro(runtime, replaced->receive());
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_value());  // the older waiter is woken as closed
  // This removes the second waiter. The mark that follows finds nobody to hand it to and is
  // recorded as if it had come early, until forget() clears it.
  registry.drop_waiter("twice");
  registry.mark_applied("twice");  // nobody waits any more: a late mark
  EXPECT_TRUE(registry.has_mark("twice"));
  registry.forget("twice");
  EXPECT_FALSE(registry.has_mark("twice"));
}

TEST(FolderChildSetbackTest, APauseWaitedOutCostsNoAttemptAndOnlyTransientFaultsAreTriedAgain) {
  using Pause = ChildFailure::Pause;
  struct Case {
    ChildFailure failure;
    ChildNext next;
  };
  // The rows fix the precedence. A fatal, cancelled or non-transient failure gives up even after a
  // pause was waited out. Next comes the pause: waited out means SendAgain even at attempt 3, and
  // ended means GiveUp even at attempt 1. The attempt count decides only when no pause is set.
  const Case cases[] = {
      // Transient faults: three attempts, the back-off between them.
      {{.attempt = 1, .transient = true}, ChildNext::Retry},
      {{.attempt = 2, .transient = true}, ChildNext::Retry},
      {{.attempt = 3, .transient = true}, ChildNext::GiveUp},
      // The folder paused (the link went away) and runs again: whatever the
      // attempt, the child sends again without counting one.
      {{.attempt = 1, .transient = true, .pause = Pause::WaitedOut}, ChildNext::SendAgain},
      {{.attempt = 3, .transient = true, .pause = Pause::WaitedOut}, ChildNext::SendAgain},
      // It ended while paused (a cancel, the pause's own limit).
      {{.attempt = 1, .transient = true, .pause = Pause::Ended}, ChildNext::GiveUp},
      // Nothing a pause mends.
      {{.attempt = 1, .fatal = true, .transient = true, .pause = Pause::WaitedOut}, ChildNext::GiveUp},
      {{.attempt = 1, .cancelled = true, .transient = true, .pause = Pause::WaitedOut}, ChildNext::GiveUp},
      {{.attempt = 1, .transient = false, .pause = Pause::WaitedOut}, ChildNext::GiveUp},
      {{.attempt = 1, .transient = false}, ChildNext::GiveUp},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the trace prints the input fields to show which row failed.
    SCOPED_TRACE(::testing::Message() << "attempt " << c.failure.attempt << " fatal " << c.failure.fatal
                                      << " cancelled " << c.failure.cancelled << " transient " << c.failure.transient
                                      << " pause " << static_cast<int>(c.failure.pause));
    EXPECT_EQ(next_after_failure(c.failure), c.next);
  }
}

// A folder of 1000 bytes under a watchdog whose hard limit must not pass
// between two ticks of a busy task, also on a loaded machine.
std::shared_ptr<FolderChildContext> watched_folder(async::Runtime& runtime, async::BroadcastSender<AppEvent> events,
                                                   std::shared_ptr<Transfer> context) {
  FolderSendLimits limits;
  limits.stall_soft_ms = 1'000;
  limits.stall_hard_ms = 2'000;
  // The token is taken before `context` is moved into the struct below. With a transfer the folder
  // shares the transfer's own cancel token; without one it gets a fresh token that nothing else
  // can cancel.
  auto token = context ? context->cancel : async::CancellationToken{};
  return std::make_shared<FolderChildContext>(FolderChildContext{
      .folder_task_id = "task_w",
      .context = std::move(context),
      .token = std::move(token),
      .folder_total = 1000,
      .run = std::make_shared<FolderRun>(0),
      .events = std::move(events),
      .blocking = runtime.blocking_executor(),
      .limits = limits,
  });
}

// Bytes of a retried attempt count as life for the watchdog, although they are kept apart from the
// folder's own progress. Once they stop as well, the hard limit runs out and the watchdog cancels
// the folder.
TEST(FolderStallWatchdogTest, RetriedBytesKeepItCalmAndSilenceCancelsTheFolder) {
  async::Runtime runtime{{.io_threads = 2, .blocking_threads = 1}};
  auto [events, reader] = async::broadcast_channel<AppEvent>(64);
  auto folder = watched_folder(runtime, events, nullptr);
  async::TaskGroup tasks(runtime.executor(), "watchdog");
  tasks.spawn(run_stall_watchdog(folder));
  // Only retried attempts move bytes, for longer than the hard limit.
  auto busy = [folder]() -> asio::awaitable<void> {
    // 250 rounds of at least 10 ms take 2.5 s or more, past the hard limit of 2 s. A watchdog that
    // looked only at `folder_bytes` would have cancelled by the end of the loop.
    for (int i = 0; i < 250; ++i) {
      folder->run->retry_bytes.fetch_add(1);
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
  };
  ASSERT_TRUE(test::run_coro(runtime, busy()));
  EXPECT_FALSE(folder->run->stalled.load());
  EXPECT_FALSE(folder->token.is_cancelled());
  EXPECT_EQ(folder->run->folder_bytes.load(), 0u);  // the folder's own progress did not move

  // Nothing moves a counter after the loop, so this waits for the silence alone to reach the hard
  // limit.
  EXPECT_TRUE(EVENTUALLY(folder->run->stalled.load()));
  EXPECT_TRUE(folder->token.is_cancelled());
  (void)test::run_coro(runtime, tasks.close());
}

TEST(FolderStallWatchdogTest, TimePausedIsNoStallAndSilenceAfterTheResumeIs) {
  async::Runtime runtime{{.io_threads = 2, .blocking_threads = 1}};
  auto [events, reader] = async::broadcast_channel<AppEvent>(64);
  auto context = Transfer::new_send("task_w", "msg_p", "sess_p", "/src", "album", 1000, std::nullopt);
  // The transfer is taken from Pending to Active and then into the network pause before the
  // watchdog starts, so the watchdog finds it paused from its first look.
  ASSERT_TRUE(context->try_transition(State::pending(), State::active()));
  ASSERT_TRUE(context->state.try_enter_paused_network_unstable(PauseReason::NetworkUnstable));
  auto folder = watched_folder(runtime, events, context);
  const auto hard_ms = folder->limits.stall_hard_ms;
  async::TaskGroup tasks(runtime.executor(), "watchdog");
  tasks.spawn(run_stall_watchdog(folder));
  // Paused for twice the hard limit, with no byte: the watchdog looked at
  // it many times and let it be.
  ASSERT_TRUE(test::run_coro(runtime, async::sleep_for(std::chrono::milliseconds(2 * hard_ms))));
  // 4 s have gone by against a hard limit of 2 s. The token is the transfer's own here, so it also
  // shows that the transfer was not cancelled.
  EXPECT_FALSE(folder->run->stalled.load());
  EXPECT_FALSE(folder->token.is_cancelled());

  // The resume moves no byte. From here on silence counts again, and the same watchdog, still
  // running, has to end the folder.
  ASSERT_TRUE(context->state.try_resume_to_active());
  EXPECT_TRUE(EVENTUALLY(folder->run->stalled.load()));
  EXPECT_TRUE(folder->token.is_cancelled());
  (void)test::run_coro(runtime, tasks.close());
}

// Two services over loopback; the receiver side is driven the way the event
// bridge drives it: incoming offers and manifests are stored, parked slot
// streams installed.
class FolderSendLoopbackTest : public test::ServiceFixture {
 protected:
  // The sender's options; a fixture overrides them for waits of its own.
  virtual ServiceOptions sender_options() const { return test::test_options(); }

  // The order matters: the receiver must be listening before its port can be read, and its events
  // must be subscribed to before the sender connects, or the first slot and message events could
  // pass unseen.
  void SetUp() override {
    sender_ = make_service(test::test_config(dir, "Sender"), sender_options());
    receiver_ = make_service(test::test_config(receiver_dir_, "Receiver"));
    ASSERT_TRUE(sender_ && receiver_);
    ASSERT_TRUE(test::run_coro(runtime, receiver_->start()).value_or(fail(error::Protocol{"start"})));
    ASSERT_TRUE(test::run_coro(runtime, sender_->start()).value_or(fail(error::Protocol{"start"})));
    drive_receiver();
    DeviceInfo target;
    target.ip = "127.0.0.2";
    target.port = receiver_->listening_port();
    target.id = receiver_->identity().device_id;
    auto session = test::run_coro(runtime, sender_->connect_to_device(target));
    ASSERT_TRUE(session && *session);
    sender_session_ = **session;
  }

  // The subscription is taken here, before the coroutine is spawned, so events sent between the
  // spawn and its first run are not lost. The loop has no exit of its own; TearDown ends it by
  // closing `pump_`.
  void drive_receiver() {
    auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(receiver_->session_manager()->subscribe());
    auto receiver = receiver_;
    auto session_seen = session_seen_;
    pump_.spawn([events, receiver, session_seen]() -> asio::awaitable<void> {
      for (;;) {
        auto event = co_await events->recv();
        if (!event) continue;
        // The event carries only ids. The stream itself is fetched from the session manager by
        // those ids and then handed to the file receiver, which needs it before the slot can bring
        // in any data.
        if (auto* slot = std::get_if<SessionEvent::PoolSlotConnected>(&event->event)) {
          auto stream = co_await receiver->session_manager()->take_worker_stream(slot->stream_id, slot->session_id,
                                                                                 slot->device_id);
          if (stream) {
            co_await receiver->receiver().install_recv_pool_slot(slot->session_id, slot->device_id, slot->slot_index,
                                                                 std::move(*stream));
          }
        } else if (auto* message = std::get_if<SessionEvent::MessageReceived>(&event->event)) {
          // The receiver's own session id is noted from each message. offer_and_start needs it for
          // lookups and answers on the receiving side, where it does not use the sender's id.
          const MessageEnvelope& envelope = message->envelope;
          *session_seen = message->session_id;
          if (envelope.type == MessageType::File) {
            MessageRecord row{envelope.message_id, message->session_id, "file",    envelope.payload.dump(),
                              "received",          envelope.created_at, "incoming"};
            EXPECT_TRUE(receiver->db()->insert_message(row));
          } else if (envelope.payload.value("action", "") == "folder_manifest") {
            // Only the files and the empty directories are stored. The action and the ids belong
            // to the message and serve below to find the rows.
            const json::Value& payload = envelope.payload;
            json::Value manifest = {{"files", payload.at("files")}, {"empty_dirs", payload.at("empty_dirs")}};
            const std::string task_id = payload.at("task_id");
            EXPECT_TRUE(receiver->db()->store_folder_manifest(task_id, message->session_id, manifest.dump()));
            // The manifest's `message_id` names the offer's row, which arrived with
            // `manifest_ready` false. The flag is set only after the manifest is stored, so
            // whoever sees it true also finds the manifest.
            const std::string offer_id = payload.at("message_id");
            EXPECT_TRUE(api::modify_message_payload(*receiver->db(), offer_id,
                                                    [](nlohmann::json& p) { p["manifest_ready"] = true; }));
          }
        }
      }
    });
  }

  // The pump goes first, because it calls into the receiver's session manager, database and file
  // receiver. A service is null when SetUp failed to make it, since TearDown runs after a failed
  // SetUp too.
  void TearDown() override {
    (void)test::run_coro(runtime, pump_.close());
    for (auto& service : {sender_, receiver_}) {
      if (!service) continue;
      (void)test::run_coro(runtime, service->receiver().close_receiving());
      (void)test::run_coro(runtime, service->session_manager()->close());
      (void)test::run_coro(runtime, service->discovery().close());
    }
  }

  // A failed query and a missing row both give an empty string, which equals none of the expected
  // statuses, so a polling caller simply goes on waiting.
  std::string status_of(const std::shared_ptr<AppService>& service, const std::string& id) {
    auto rows = service->db()->get_messages_by_ids({id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  }

  // Offers the folder, lets the receiver accept it and starts the send as
  // the sender's event bridge would; (message id, task id).
  std::pair<std::string, std::string> offer_and_start(const fs::path& root, std::size_t files) {
    // The offer returns its ids early; the waits below follow its progress. On failure an empty
    // pair is returned, which is why the callers check `task_id` before they go on.
    auto offered = test::run_coro(runtime, sender_->folder_sender().send_folder_offer(sender_session_, root));
    if (!offered || !*offered) {
      ADD_FAILURE() << "offer failed";
      return {};
    }
    std::string message_id, task_id;
    std::tie(message_id, task_id) = **offered;
    EXPECT_TRUE(EVENTUALLY(status_of(sender_, message_id) == "pending_accept"));
    // The offer alone is not enough: the receiver learns the children's task ids from the
    // manifest, which comes as a message of its own. Accepting before all `files` children are
    // known would answer an incomplete offer.
    EXPECT_TRUE(test::eventually("the receiver's record of the offer with every child", [&] {
      auto lookup = receiver_->registry().find_folder_offer(*session_seen_, task_id);
      return lookup && *lookup && (*lookup)->child_task_ids.size() == files;
    }));
    auto answered =
        test::run_coro(runtime, receiver_->receiver().respond_to_file(*session_seen_, task_id, true, std::nullopt));
    EXPECT_TRUE(answered && *answered);
    // This stands in for the receiver's word that it has applied the manifest. It comes before the
    // send starts, which is allowed because the registry keeps an early mark until it is consumed.
    sender_->folder_sender().notify_manifest_applied(task_id);
    auto started = test::run_coro(runtime, sender_->sender().handle_file_accepted(task_id));
    EXPECT_TRUE(started && *started && **started == FileAcceptOutcome::Started);
    return {message_id, task_id};
  }

  // A missing file reads as an empty string, so without the check for existence it would pass as a
  // correctly received empty file. A file still being written differs from `data` and makes a
  // polling caller try again.
  static bool same(const fs::path& path, const std::string& data) {
    std::ifstream in(path, std::ios::binary);
    const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fs::exists(path) && read == data;
  }

  test::TempDir receiver_dir_;
  async::TaskGroup pump_{runtime.executor(), "pump"};
  std::shared_ptr<AppService> sender_;
  std::shared_ptr<AppService> receiver_;
  std::string sender_session_;
  // The string is shared because the pump's coroutine writes it through its own reference while
  // the test reads it through this one.
  std::shared_ptr<std::string> session_seen_ = std::make_shared<std::string>();
};

TEST_F(FolderSendLoopbackTest, AFolderArrivesWholeAndEndsCompleted) {
  const fs::path root = dir / "album";
  // This makes 2,097,929 bytes: two full MiB and a short rest of 777.
  std::string big(2 * (1 << 20) + 777, '\0');
  // The low byte of i * 7 repeats every 256 bytes, and the shifted term changes it from one
  // 2048-byte block to the next: byte 1 is 7, while byte 2049 is 7 ^ 1 = 6.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) ^ (i >> 11));
  write_file(root / "one.bin", big);
  write_file(root / "nested" / "two.txt", "second file");
  write_file(root / ".dot", "");
  fs::create_directories(root / "empty");

  std::string message_id, task_id;
  // Three files are expected: the empty `.dot` counts as a file, the directory `empty` does not.
  std::tie(message_id, task_id) = offer_and_start(root, 3);
  ASSERT_FALSE(task_id.empty());

  const fs::path landed = receiver_->storage()->receive_dir() / "album";
  ASSERT_TRUE(EVENTUALLY(same(landed / "one.bin", big) && same(landed / "nested" / "two.txt", "second file") &&
                         fs::exists(landed / ".dot")));
  EXPECT_TRUE(fs::is_directory(landed / "empty"));

  // What the event bridge does on the receiver's "folder_complete".
  (void)test::run_coro(runtime, sender_->folder_sender().complete_folder_waiter(
                                    task_id, FolderSender::FolderCompletionOutcome::Completed));
  ASSERT_TRUE(EVENTUALLY(status_of(sender_, message_id) == "completed"));
  ASSERT_TRUE(EVENTUALLY(!test::run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr)));

  auto stats = test::run_coro(runtime, sender_->folder_sender().get_folder_transfer_stats(task_id));
  ASSERT_TRUE(stats && *stats);
  const FolderTransferStats& s = **stats;
  EXPECT_EQ(s.direction, "outgoing");
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.total_files, 3u);
  EXPECT_EQ(s.succeeded_files, 3u);
  EXPECT_EQ(s.failed_files, 0u);
  EXPECT_EQ(s.total_folders, 1u);
  EXPECT_EQ(s.succeeded_folders, 1u);
  // The 11 bytes are the text "second file". `.dot` adds nothing, so the sum is 2,097,940.
  EXPECT_EQ(s.total_bytes, big.size() + 11);
  EXPECT_EQ(s.bytes_succeeded, big.size() + 11);
  EXPECT_NE(s.finished_at_ms, 0u);
  // offer_and_start left an early mark for this task. It must have been consumed by the send, or
  // marks would pile up with every folder sent.
  EXPECT_FALSE(sender_->folder_sender().manifest_applied().has_mark(task_id));

  auto unknown = test::run_coro(runtime, sender_->folder_sender().get_folder_transfer_stats("task_unknown"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto workers = test::run_coro(runtime, sender_->folder_sender().list_folder_workers("task_unknown"));
  ASSERT_TRUE(workers);
  EXPECT_TRUE(workers->empty());
}

TEST_F(FolderSendLoopbackTest, APausedFolderWaitsForItsResumeAndThenCompletes) {
  const fs::path root = dir / "docs";
  write_file(root / "a.txt", "alpha");
  write_file(root / "b.txt", "beta");
  std::string message_id, task_id;
  std::tie(message_id, task_id) = offer_and_start(root, 2);
  ASSERT_FALSE(task_id.empty());
  const fs::path landed = receiver_->storage()->receive_dir() / "docs";
  ASSERT_TRUE(EVENTUALLY(same(landed / "a.txt", "alpha") && same(landed / "b.txt", "beta")));

  auto context = test::run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr);
  ASSERT_TRUE(context);
  // The capture has to be in place before the pause and the answer, since the line awaited below
  // may be logged as soon as the answer arrives.
  test::LogCapture logs;
  ASSERT_TRUE(context->state.try_enter_paused_local(PauseReason::ScreenLocked));
  // Both files have landed, but the folder still waits for the receiver's final answer. True means
  // that a waiter was there to take it.
  EXPECT_TRUE(test::run_coro(runtime, sender_->folder_sender().complete_folder_waiter(
                                          task_id, FolderSender::FolderCompletionOutcome::Completed))
                  .value_or(false));
  // The answer came while paused: the send waits for the resume with
  // nothing settled, and the context stays.
  ASSERT_TRUE(EVENTUALLY(
      logs.contains("folder send-loop monitor waiting — ctx paused, continues on resume task_id=" + task_id)));
  // The state was changed on the context directly, so the stored status still says "sending". A
  // folder completed in spite of the pause would show "completed" here.
  EXPECT_EQ(status_of(sender_, message_id), "sending");
  EXPECT_TRUE(context->state.load().is_paused());
  EXPECT_EQ(test::run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr), context);

  // The answer was already delivered during the pause and is not sent again. The resume alone must
  // be enough to settle the folder.
  ASSERT_TRUE(context->state.try_resume_to_active());
  ASSERT_TRUE(EVENTUALLY(status_of(sender_, message_id) == "completed"));
  ASSERT_TRUE(EVENTUALLY(!test::run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr)));
}

// The sender waits 2 s for the receiver's answer: long enough for a pause to
// come while the folder still waits, also on a loaded machine.
class FolderSendShortCompletionWaitTest : public FolderSendLoopbackTest {
 protected:
  // SetUp calls this virtual function, not a constructor, so the override takes effect. The
  // shorter wait is in the options before the sender is built from them.
  ServiceOptions sender_options() const override {
    ServiceOptions options = test::test_options();
    options.timings.folder_send.completion_wait = test::scaled(std::chrono::milliseconds(2'000));
    return options;
  }
};

// A pause longer than the wait for the receiver's answer: the answer that
// comes right after the resume still completes the folder.
TEST_F(FolderSendShortCompletionWaitTest, APauseLongerThanTheCompletionWaitStillCompletes) {
  const fs::path root = dir / "notes";
  write_file(root / "a.txt", "alpha");
  std::string message_id, task_id;
  std::tie(message_id, task_id) = offer_and_start(root, 1);
  ASSERT_FALSE(task_id.empty());
  const fs::path landed = receiver_->storage()->receive_dir() / "notes";
  ASSERT_TRUE(EVENTUALLY(same(landed / "a.txt", "alpha")));

  auto context = test::run_coro(runtime, sender_->registry().find_transfer(task_id)).value_or(nullptr);
  ASSERT_TRUE(context);
  test::LogCapture logs;
  ASSERT_TRUE(context->state.try_enter_paused_local(PauseReason::ScreenLocked));
  // Two waits run out with the folder paused: it is not given up (that
  // would end it "interrupted"), and its waiter stays for the answer.
  ASSERT_TRUE(
      EVENTUALLY(logs.count("Folder " + task_id + " still paused; the wait for the receiver's ACK goes on") >= 2));
  // The transfer is still live after two expired waits of 2 s each, before scaling.
  EXPECT_EQ(status_of(sender_, message_id), "sending");

  ASSERT_TRUE(context->state.try_resume_to_active());
  // True shows that the waiter outlived the expired waits. Had it been dropped, the answer would
  // find nobody and the folder could not complete.
  EXPECT_TRUE(test::run_coro(runtime, sender_->folder_sender().complete_folder_waiter(
                                          task_id, FolderSender::FolderCompletionOutcome::Completed))
                  .value_or(false));
  ASSERT_TRUE(EVENTUALLY(status_of(sender_, message_id) == "completed"));
}

// The offer call itself succeeds and returns its ids; the refusal shows only later, when the row
// turns "failed". A caller that checks just the returned result would miss it.
TEST_F(FolderSendLoopbackTest, AFolderWithoutFilesEndsFailedAndKeepsItsPlaceholder) {
  fs::create_directories(dir / "hollow" / "inner");
  auto offered = test::run_coro(runtime, sender_->folder_sender().send_folder_offer(sender_session_, dir / "hollow"));
  ASSERT_TRUE(offered && *offered);
  std::string message_id, task_id;
  std::tie(message_id, task_id) = **offered;
  ASSERT_TRUE(EVENTUALLY(status_of(sender_, message_id) == "failed"));
  auto context = test::run_coro(runtime, sender_->registry().find_transfer(task_id));
  ASSERT_TRUE(context && *context);
  // The context stays in the registry as Pending: the refusal changes the row but does not end the
  // transfer.
  EXPECT_EQ((*context)->state.load().kind, State::Kind::Pending);
}

}  // namespace
}  // namespace varrowick
