// The IPC command layer: argument checking, the exact result records, and
// commands driving two real services over loopback.

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/discovery/netif.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/command.hpp"
#include "service/commands/responses.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/commands_fixture.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using commands::CommandResult;
using commands::CommandValue;

using test::call;
using test::text_of;

// A port on 127.0.0.2 on which nothing listens.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 makes the system pick a free port. The number is read while the acceptor still holds
  // it, and the acceptor closes on return, so a later dial to that port finds no listener.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
  return acceptor.local_endpoint().port();
}

using CommandsTest = test::CommandsFixture;

// The stored offer is the witness that no body ran. Two of the rows below address task_1 with a
// bad argument, and a body that started anyway could change the status of msg_offer, which is
// checked after the loop.
TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{"sess_a", "dev_a", std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(service_->db()->insert_message(MessageRecord{"msg_offer", "sess_a", "file",
                                                           R"({"task_id":"task_1","file_name":"a.bin","file_size":3})",
                                                           "received", "2026-01-01T00:00:00Z", "incoming"}));

  struct Case {
    const char* command;
    const char* args;
    const char* key;  // the key the error must name
  };
  // Each row has exactly one argument wrong, so the error can only be about that key. The numbers
  // sit just past a limit: 65536 is one above the highest port, and 4294967296 is 2^32, one above
  // the largest 32-bit unsigned value. A wrong type, a fraction, a negative number, null and a
  // missing key must all be refused, not converted.
  const Case cases[] = {
      {"list_messages", R"({"limit":1,"offset":0})", "sessionId"},
      {"list_messages", R"({"sessionId":7,"limit":1,"offset":0})", "sessionId"},
      {"list_messages", R"({"sessionId":"s","limit":-1,"offset":0})", "limit"},
      {"list_messages", R"({"sessionId":"s","limit":1.5,"offset":0})", "limit"},
      {"list_messages", R"({"sessionId":"s","limit":4294967296,"offset":0})", "limit"},
      {"list_messages", R"({"sessionId":"s","limit":1,"offset":null})", "offset"},
      {"connect_by_ip", R"({"ip":"127.0.0.2","port":65536})", "port"},
      {"connect_by_ip", R"({"ip":"127.0.0.2","port":"42425"})", "port"},
      {"connect_by_ip", R"({"port":1})", "ip"},
      {"respond_to_file", R"({"sessionId":"sess_a","taskId":"task_1","accept":"yes"})", "accept"},
      {"respond_to_file", R"({"sessionId":"sess_a","taskId":"task_1","accept":true,"targetDir":5})", "targetDir"},
      {"send_text", R"({"sessionId":"sess_a"})", "text"},
      {"send_file", R"({"sessionId":"sess_a","filePath":["a"]})", "filePath"},
      {"cancel_transfer", R"({"taskId":"task_1"})", "sessionId"},
      {"set_setting_value", R"({"key":"theme"})", "value"},
      {"get_setting_value", R"({"key":null})", "key"},
  };
  for (const Case& c : cases) {
    const CommandResult result = run(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args;
    // The key is searched for with its quotes. A short key such as ip must therefore appear as
    // "ip" and cannot match by chance inside another word of the message.
    EXPECT_NE(result.error().find(fmt::format("\"{}\"", c.key)), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(fmt::format("\"{}\"", c.command)), std::string::npos) << result.error();
  }
  // None of the bodies ran: the offer and the settings are untouched.
  EXPECT_EQ(status_of("msg_offer"), "received");
  // A setting that was never stored reads as an empty JSON string, not as null or an error. This
  // is how the test sees that the set_setting_value row without a value stored nothing.
  EXPECT_EQ(text_of(run("get_setting_value", R"({"key":"theme"})")), R"("")");

  // Arguments that are valid JSON but not an object have no key to blame, so only the command's
  // name is required in the error.
  const CommandResult not_an_object = run("get_setting_value", "[]");
  ASSERT_FALSE(not_an_object);
  EXPECT_NE(not_an_object.error().find("get_setting_value"), std::string::npos);
  const CommandResult unknown = run("no_such_command");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("no_such_command"), std::string::npos);

  // Extra keys are ignored and null stands for an optional argument: the
  // refusal reaches the rows first, then the service, whose failure (no
  // live session) is the answer; the peer heard nothing, so the row shows
  // its earlier status again, announced as a message update.
  auto events = service_->subscribe();
  const CommandResult refused =
      run("respond_to_file", R"({"sessionId":"sess_a","taskId":"task_1","accept":false,"targetDir":null,"x":1})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), VarrowickError(error::SessionNotReady{}).display());
  EXPECT_EQ(status_of("msg_offer"), "received");
  // try_recv does not wait. It works here because the subscription was taken before the command
  // and the command has already returned. The first event read must carry the restored status, so
  // an interim status announced ahead of it would fail the checks below.
  auto updated = events.try_recv();
  ASSERT_TRUE(updated);
  const auto* message_updated = std::get_if<AppEvent::MessageUpdated>(&updated->event);
  ASSERT_NE(message_updated, nullptr);
  EXPECT_EQ(message_updated->message_id, "msg_offer");
  EXPECT_EQ(message_updated->status, "received");
  // An empty task id is in every payload text; it marks no row.
  ASSERT_FALSE(run("respond_to_file", R"({"sessionId":"sess_a","taskId":"","accept":true})"));
  EXPECT_EQ(status_of("msg_offer"), "received");
}

// Three targets fail for different reasons: a relative path, an absolute path that does not exist,
// and an absolute path that exists but is a regular file. The last two share one message, so a
// caller cannot tell them apart by the text.
TEST_F(CommandsTest, AnAnswerSavesOnlyIntoAnExistingAbsoluteFolder) {
  ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{"sess_a", "dev_a", std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(service_->db()->insert_message(MessageRecord{"msg_offer", "sess_a", "file",
                                                           R"({"task_id":"task_1","file_name":"a.bin","file_size":3})",
                                                           "received", "2026-01-01T00:00:00Z", "incoming"}));
  std::ofstream(dir / "a_file") << "x";
  struct Case {
    std::string target;
    const char* error;  // the start of the answer
  };
  const Case cases[] = {
      {"relative/in", "The target folder must be an absolute path"},
      {(dir / "missing").string(), "The target folder does not exist or is not a folder"},
      {(dir / "a_file").string(), "The target folder does not exist or is not a folder"},
  };
  for (const Case& c : cases) {
    // The arguments are built as a JSON value and then dumped, so whatever characters the
    // temporary path contains are escaped correctly. The other tests can use plain literals
    // because their values are fixed.
    const std::string args =
        nlohmann::json{{"sessionId", "sess_a"}, {"taskId", "task_1"}, {"accept", true}, {"targetDir", c.target}}.dump();
    const CommandResult answered = run("respond_to_file", args);
    ASSERT_FALSE(answered) << c.target;
    EXPECT_TRUE(answered.error().starts_with(c.error)) << answered.error();
  }
  // Refused before any row was touched; nothing was created either.
  EXPECT_EQ(status_of("msg_offer"), "received");
  // A refused answer must not create the folder it was asked to save into.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The row says "sending", yet no transfer is running for it, as after a restart. The first call
// changes it to "interrupted" and answers 1. The second finds nothing left to settle and answers
// 0, so repeating the command does no harm.
TEST_F(CommandsTest, StaleTransfersOfAnEarlierRunAreSettledAndCounted) {
  ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{"sess_a", "dev_a", std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(service_->db()->insert_message(
      MessageRecord{"msg_stale", "sess_a", "file", R"({"task_id":"task_old","file_name":"a.bin","file_size":3})",
                    "sending", "2026-01-01T00:00:00Z", "outgoing"}));
  EXPECT_EQ(text_of(run("fix_stale_transfers")), "1");
  EXPECT_EQ(status_of("msg_stale"), "interrupted");
  EXPECT_EQ(text_of(run("fix_stale_transfers")), "0");
}

TEST_F(CommandsTest, PauseCommandsAnswerNullOrTheErrorsDisplayText) {
  // text_of turns a result into one comparable string: the JSON text on success, or "error: "
  // followed by the message on failure. This test stores no session called sess_a, and marking it
  // paused or resumed still answers null.
  EXPECT_EQ(text_of(run("mark_paused_local", R"({"sessionId":"sess_a","reason":"system_sleep"})")), "null");
  EXPECT_EQ(text_of(run("mark_resumed_local", R"({"sessionId":"sess_a"})")), "null");
  EXPECT_EQ(text_of(run("mark_paused_local", R"({"sessionId":"sess_a","reason":"screen_locked"})")), "null");
  // A network-unstable pause is the service's own; words match exactly.
  for (const char* reason : {"network_unstable", "Screen_locked", "nap", ""}) {
    // Doubled braces are literal braces to fmt, so only the inner {} is filled in. The reason is
    // repeated unchanged in the error, which means that the empty reason leaves nothing after the
    // colon.
    EXPECT_EQ(text_of(run("mark_paused_local", fmt::format(R"({{"sessionId":"sess_a","reason":"{}"}})", reason))),
              fmt::format("error: unknown pause reason: {}", reason));
  }
  EXPECT_EQ(text_of(run("cancel_paused_task", R"({"taskId":"task_gone"})")),
            "error: " + VarrowickError(error::TaskNotFound{"task_gone"}).display());
  // All four counters are present even when there was nothing to scan, so a caller can read them
  // without testing for missing keys.
  EXPECT_EQ(text_of(run("recover_paused_tasks")), R"({"scanned":0,"expired":0,"pending_resume":0,"errors":0})");
}

// Results are compared as dumped text instead of parsed values. That makes the order of keys part
// of the contract: adding, renaming or moving a field in a record breaks these expectations.
TEST_F(CommandsTest, ResultsAreTheRecordsWithTheirKeysInOrder) {
  ASSERT_TRUE(run("set_setting_value", R"({"key":"nickname","value":"Nora"})"));
  const Identity& me = service_->identity();
  // One stored nickname fills two fields here, name and nickname. The avatar, which is not set, is
  // written as null.
  EXPECT_EQ(text_of(run("get_device_info")),
            fmt::format(R"({{"id":"{}","name":"Nora","platform":"linux","ip":"","port":0,"fingerprint":"{}",)"
                        R"("nickname":"Nora","avatar":null,"is_pinned":false,"is_muted":false,"is_hidden":false}})",
                        me.device_id, me.fingerprint));
  EXPECT_EQ(text_of(run("get_setting_value", R"({"key":"nickname"})")), R"("Nora")");
  EXPECT_EQ(text_of(run("get_setting_value", R"({"key":"never_written"})")), R"("")");

  // A remark sits between the avatar and the flags.
  commands::DeviceInfoResponse with_remark;
  // An unset remark is left out entirely, as the device info above shows, while an unset nickname
  // or avatar is written as null. Setting it here shows where the key goes once it exists. Strings
  // left at their defaults come out empty and the port as 0.
  with_remark.id = "d";
  with_remark.remark = "desk";
  with_remark.is_muted = true;
  EXPECT_EQ(with_remark.to_json().dump(),
            R"({"id":"d","name":"","platform":"","ip":"","port":0,"fingerprint":"","nickname":null,"avatar":null,)"
            R"("remark":"desk","is_pinned":false,"is_muted":true,"is_hidden":false})");

  // The two sessions cover both shapes of a row: one with a last message time and preview, one
  // with neither, which must come out as nulls. The dated session is expected first in the list.
  // The record's final flag does not appear in the output.
  ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{"sess_a", "dev_a", "2026-01-02T00:00:00Z", "hello", false}));
  ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{"sess_b", "dev_b", std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(service_->db()->insert_message(
      MessageRecord{"msg_1", "sess_a", "text", R"({"text":"hello"})", "sent", "2026-01-02T00:00:00Z", "outgoing"}));
  EXPECT_EQ(text_of(run("list_sessions")),
            R"([{"id":"sess_a","peer_device_id":"dev_a","last_message_at":"2026-01-02T00:00:00Z",)"
            R"("last_message_preview":"hello"},)"
            R"({"id":"sess_b","peer_device_id":"dev_b","last_message_at":null,"last_message_preview":null}])");
  // The payload is handed over as a string that contains JSON, not as a nested object, so its
  // inner quotes arrive escaped and the reader has to parse it a second time.
  EXPECT_EQ(text_of(run("list_messages", R"({"sessionId":"sess_a","limit":30,"offset":0})")),
            R"([{"id":"msg_1","session_id":"sess_a","msg_type":"text","payload":"{\"text\":\"hello\"}",)"
            R"("status":"sent","created_at":"2026-01-02T00:00:00Z","direction":"outgoing"}])");
  // A limit of 0 is a valid argument and means no rows. It does not mean "no limit".
  EXPECT_EQ(text_of(run("list_messages", R"({"sessionId":"sess_a","limit":0,"offset":0})")), "[]");
  EXPECT_EQ(text_of(run("get_active_transfer_count")), "0");
  // Cancelling a transfer that is not known succeeds with null, unlike cancel_paused_task, which
  // answers an unknown task with an error.
  EXPECT_EQ(text_of(run("cancel_transfer", R"({"taskId":"task_none","sessionId":"sess_a"})")), "null");
}

TEST_F(CommandsTest, ConnectByIpRefusesThisMachineAndNamesTheAddressOnFailure) {
  // The list joins the two fixed loopback spellings with every address get_local_ipv4_addresses
  // reports, so the check also covers whatever network the test machine is on. The port is the
  // same for all of them, so the refusal depends on the address alone.
  std::vector<std::string> own = {"127.0.0.1", "localhost"};
  for (const LocalAddress& address : get_local_ipv4_addresses()) own.push_back(address.address);
  for (const std::string& address : own) {
    const CommandResult result = run("connect_by_ip", fmt::format(R"({{"ip":"{}","port":1}})", address));
    ASSERT_FALSE(result) << address;
    // The answer is compared whole because it is a bare code with no address or explanation around
    // it. Ordinary dial failures, checked below, carry readable text instead.
    EXPECT_EQ(result.error(), "SELF_CONNECT") << address;
  }

  const std::uint16_t port = closed_port();
  const CommandResult refused = run("connect_by_ip", fmt::format(R"({{"ip":"127.0.0.2","port":{}}})", port));
  ASSERT_FALSE(refused);
  // Only the start of the message is compared. It fixes the address and port that were tried,
  // while the reason after the dash is left open.
  EXPECT_TRUE(refused.error().starts_with(fmt::format("Failed to connect to 127.0.0.2:{} — ", port)))
      << refused.error();
  // Other spellings of this machine go on to the dial.
  const CommandResult capitals = run("connect_by_ip", R"({"ip":"LOCALHOST","port":1})");
  ASSERT_FALSE(capitals);
  EXPECT_TRUE(capitals.error().starts_with("Failed to connect to LOCALHOST:1 — ")) << capitals.error();
}

// No port, or null, means the default session port. The test holds that port
// on 127.0.0.2 itself and hangs up on every dial, so the dial reaches no
// other program on this machine and fails with the address it tried.
TEST_F(CommandsTest, ConnectByIpWithoutAPortDialsTheDefaultPort) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  // The acceptor is opened in separate steps with error codes instead of through the constructor,
  // which would throw. A port that is already taken can then end in a skipped test instead of a
  // failed one.
  ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const ip::tcp::endpoint endpoint(ip::make_address("127.0.0.2"), 42425);
  // Reusing the address lets a rerun bind past its own TIME_WAIT sockets;
  // Linux still refuses it while another socket listens on that port.
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before succeeded, so the first failure stays in error and is
  // the one reported by the skip. The option has to be set before bind to have an effect there.
  if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) GTEST_SKIP() << "another program on this machine holds port 42425: " << error.message();
  // This counter is written only by the handler on the listener thread and read only after that
  // thread is joined, so it needs no lock or atomic.
  int accepted = 0;
  std::function<void()> hang_up_on_next = [&] {
    // Each accepted connection is closed at once and the next accept is queued from inside the
    // handler. An accept error ends the chain. Closing the acceptor causes such an error, and with
    // no work left io.run returns.
    acceptor.async_accept([&](boost::system::error_code accept_error, ip::tcp::socket socket) {
      if (accept_error) return;
      ++accepted;
      socket.close();
      hang_up_on_next();
    });
  };
  // The first accept must be queued before the thread starts. Otherwise io.run could find no work,
  // return immediately and leave both dials without anyone accepting them.
  hang_up_on_next();
  std::jthread listener([&io] { io.run(); });

  std::vector<CommandResult> results;
  for (const char* args : {R"({"ip":"127.0.0.2"})", R"({"ip":"127.0.0.2","port":null})"}) {
    results.push_back(run("connect_by_ip", args));
  }
  // The close is posted to the io thread because the acceptor is in use there, and asio objects
  // must not be used from two threads at once. Without it the pending accept would keep io.run
  // going and the join would never return.
  boost::asio::post(io, [&acceptor] { acceptor.close(); });
  listener.join();

  // Both commands must have reached the listener. More connections than that are tolerated.
  EXPECT_GE(accepted, 2);
  for (const CommandResult& result : results) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to connect to 127.0.0.2:42425 — ")) << result.error();
  }
}

TEST_F(CommandsTest, ActiveCountSkipsFinishedContextsAndTheFilesOfAFolder) {
  // A new send starts out pending, which the paused case below relies on when it moves one from
  // pending to active.
  auto send = [](const std::string& task) {
    return Transfer::new_send(task, "m_" + task, "sess_a", "/src/a", "a", 1, std::nullopt);
  };
  // The parent argument is what separates the two kinds of received file: with a folder's task id
  // the file belongs to that folder, and with nullopt it stands alone and counts by itself.
  auto recv_file = [](const std::string& task, std::optional<std::string> parent) {
    auto [progress_tx, progress_rx] = async::watch_channel<TransferProgress>({});
    return Transfer::new_recv_file(task, "m_" + task, "sess_a", std::move(parent), "a", "a", nullptr, "/p", "/f", "/m",
                                   std::move(progress_tx), async::CancellationToken());
  };
  // Contexts are placed directly into the service's live transfers, so the counting is tested
  // without a session, a peer or any network traffic.
  auto put = [this](const std::string& task, std::shared_ptr<Transfer> context) {
    LiveMapForTests::put(*service_, task, std::move(context));
  };
  auto finished = send("task_done");
  // The finished context stays among the live ones. It must be left out of the count because of
  // its terminal state, not because it was removed.
  ASSERT_TRUE(finished->enter_terminal(TerminalReason::Completed));
  put("task_done", finished);
  EXPECT_EQ(text_of(run("has_active_transfers")), "false");
  EXPECT_EQ(text_of(run("get_active_transfer_count")), "0");

  // A folder of ten being received, two of its files in flight, counts once.
  std::vector<std::string> children;
  // All ten children are named in the folder, but only two get a context of their own. With the
  // finished send there are then four entries, of which one is over and two belong to the folder,
  // leaving a count of 1.
  for (int i = 0; i < 10; ++i) children.push_back(fmt::format("task_child{}", i));
  put("task_folder", Transfer::new_recv_folder("task_folder", "m_folder", "sess_a", "f", "/f", 10, children, 0,
                                               async::CancellationToken()));
  put(children[0], recv_file(children[0], "task_folder"));
  put(children[1], recv_file(children[1], "task_folder"));
  EXPECT_EQ(text_of(run("get_active_transfer_count")), "1");
  EXPECT_EQ(text_of(run("has_active_transfers")), "true");

  auto paused = send("task_paused");
  // The transfer has to go through active before it is paused, and each step is asserted so that a
  // refused transition cannot leave it pending, which would give the same count and hide the
  // mistake.
  ASSERT_TRUE(paused->try_transition(State::pending(), State::active()));
  ASSERT_TRUE(paused->state.try_enter_paused_peer(PauseReason::SystemSleep));
  // After these three puts there are seven entries. Taking away the finished send and the folder's
  // two files leaves the expected 4, so waiting and paused transfers count as active too.
  put("task_pending", send("task_pending"));
  put("task_paused", paused);
  put("task_file", recv_file("task_file", std::nullopt));
  // Pending, paused, the folder and the lone received file.
  EXPECT_EQ(text_of(run("get_active_transfer_count")), "4");
}

TEST_F(CommandsTest, FolderCommandsRefuseAFileAndReportNothingForAnUnknownTask) {
  std::ofstream(dir / "plain.txt") << "x";
  fs::create_directories(dir / "album");
  const std::string file_args = nlohmann::json{{"sessionId", "s"}, {"folderPath", (dir / "plain.txt").string()}}.dump();
  // No session "s" is live, yet the plain file is refused for not being a directory. The path is
  // thus checked before the session. The real folder below passes that check and fails on the
  // session instead.
  EXPECT_EQ(text_of(run("send_folder", file_args)), "error: Not a directory");
  const std::string dir_args = nlohmann::json{{"sessionId", "s"}, {"folderPath", (dir / "album").string()}}.dump();
  EXPECT_EQ(text_of(run("send_folder", dir_args)), "error: " + VarrowickError(error::SessionNotReady{}).display());
  // An unknown task is not an error for either query. Statistics answer null, while the worker
  // list answers an empty array, so a caller can loop over it without a special case.
  EXPECT_EQ(text_of(run("get_folder_transfer_stats", R"({"taskId": "task_none"})")), "null");
  EXPECT_EQ(text_of(run("list_folder_workers", R"({"taskId": "task_none"})")), "[]");
}

TEST_F(CommandsTest, SendFileAsksForAThumbnailUnlessVideoOrOver50MiB) {
  // The hook and the loop share the list of requests under this mutex, so the test does not depend
  // on which thread the command calls the hook from.
  std::mutex mutex;
  std::vector<std::string> asked;
  commands::CommandHooks hooks;
  hooks.thumbnail = [&](const fs::path& path, std::uint32_t bound) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    asked.push_back(fmt::format("{}@{}", path.filename().string(), bound));
    return std::nullopt;
  };
  // The hooks are given to the registry when it is built, so this test makes its own and passes it
  // to call directly.
  const commands::CommandRegistry registry(hooks);
  fs::create_directories(dir / "folder.bin");
  struct Case {
    const char* name;
    std::uintmax_t size;  // none written when 0
    bool thumbnail;
    std::string error;  // the answer (no session has the id)
  };
  const std::string not_ready = VarrowickError(error::SessionNotReady{}).display();
  // The limit is 50 * 1024 * 1024 = 52428800 bytes and is inclusive: a file of exactly that size
  // gets a thumbnail request, one byte more does not. The small clip is excluded by its extension
  // alone, written in capitals to show that case does not matter.
  const Case cases[] = {
      {"exact.bin", 52'428'800, true, not_ready},
      {"over.bin", 52'428'801, false, not_ready},
      {"clip.MP4", 10, false, not_ready},
      // Refused before anything else: no thumbnail, no offer.
      {"gone.bin", 0, false, fmt::format("IO error: {}: No such file or directory", (dir / "gone.bin").string())},
      {"folder.bin", 0, false, fmt::format("Not a regular file: {}", (dir / "folder.bin").string())},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    if (c.size > 0) {
      // The temporary stream closes at the end of this statement, so the file exists and is
      // flushed before it is resized. Growing it afterwards gives the wanted size without writing
      // 50 MiB of data.
      std::ofstream(path).put('x');
      fs::resize_file(path, c.size);  // sparse
    }
    const CommandResult result = call(runtime, registry, service_, "send_file",
                                      fmt::format(R"({{"sessionId":"sess_none","filePath":"{}"}})", path.string()));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    std::lock_guard lock(mutex);
    // Looking at the last request is enough because every case has its own file name. For over.bin
    // the last entry is still exact.bin@600, which does not match over.bin@600, so it correctly
    // counts as not asked. The number after the @ is the bound passed to the hook.
    const bool was_asked = !asked.empty() && asked.back() == fmt::format("{}@600", c.name);
    EXPECT_EQ(was_asked, c.thumbnail) << c.name;
  }
}

// The decision rests on the text of the name alone, since none of these files exist. Case is
// ignored, the dot is required (so "clipmp4" fails), and only the final extension counts. A name
// that is nothing but ".webm" still qualifies.
TEST(CommandMediaTypes, VideoFilesByTheEndOfTheName) {
  for (const char* name : {"clip.mp4", "CLIP.MOV", "/a/b.mkv", "x.m4v", ".webm"}) {
    EXPECT_TRUE(commands::is_video_file(name)) << name;
  }
  for (const char* name : {"mp4", "clip.mp4.txt", "photo.jpg", "clipmp4", ""}) {
    EXPECT_FALSE(commands::is_video_file(name)) << name;
  }
}

// Two services over loopback; B is dialled at 127.0.0.2, an address that is
// not refused as this machine.
class CommandsLoopbackTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    // Each service gets a directory of its own, so the two do not share stored data. A fatal
    // failure in any of these steps skips the test body but still runs TearDown.
    a_ = make_service(test::test_config(dir, "A"));
    b_ = make_service(test::test_config(b_dir_, "B"));
    ASSERT_TRUE(a_ && b_);
    // If run_coro yields no result at all, value_or turns that into a failed start, so a missing
    // answer is treated like an error from the service.
    ASSERT_TRUE(test::run_coro(runtime, b_->start()).value_or(fail(error::Protocol{"start"})));
    ASSERT_TRUE(test::run_coro(runtime, a_->start()).value_or(fail(error::Protocol{"start"})));
  }

  void TearDown() override {
    for (auto& service : {a_, b_}) {
      // A service can still be null here if SetUp stopped early. The close results below are
      // discarded so that one failed close does not keep the other parts from being closed.
      if (!service) continue;
      (void)test::run_coro(runtime, service->receiver().close_receiving());
      (void)test::run_coro(runtime, service->session_manager()->close());
      (void)test::run_coro(runtime, service->discovery().close());
    }
  }

  // The counterpart of the fixture's run for two services: the caller names the side that should
  // carry out the command.
  CommandResult on(const std::shared_ptr<AppService>& service, const std::string& name,
                   const std::string& args = "{}") {
    return call(runtime, registry_, service, name, args);
  }

  // Members are destroyed in reverse order, so declaring the directory before the services keeps
  // it in place until this fixture has let go of B.
  test::TempDir b_dir_;
  std::shared_ptr<AppService> a_;
  std::shared_ptr<AppService> b_;
  commands::CommandRegistry registry_;
};

TEST_F(CommandsLoopbackTest, ConnectSendAndAnswerThroughCommands) {
  const CommandResult connected =
      on(a_, "connect_by_ip", fmt::format(R"({{"ip":"127.0.0.2","port":{}}})", b_->listening_port()));
  ASSERT_TRUE(connected) << connected.error();
  // value with a default returns an empty string if the key is missing, so a malformed answer
  // fails the prefix check below instead of throwing.
  const std::string session = connected->value("session_id", "");
  ASSERT_TRUE(session.starts_with("sess_"));
  // The session is stored under the placeholder id until the peer's own id
  // replaces it, so no device row names it yet.
  EXPECT_EQ(connected->dump(),
            fmt::format(R"({{"session_id":"{}","device_id":"manual_127.0.0.2","device_name":"127.0.0.2",)"
                        R"("device_ip":"127.0.0.2","device_port":{},"device_platform":"unknown"}})",
                        session, b_->listening_port()));
  // A whole device record (extra keys ignored) and the short array form
  // both reach the same live session.
  const std::string record = fmt::format(
      R"({{"device":{{"id":"{}","name":"B","platform":"Windows","ip":"127.0.0.2","port":{},"fingerprint":"{}",)"
      R"("nickname":null,"avatar":null,"remark":"r","is_pinned":true,"is_muted":false,"is_hidden":false}}}})",
      b_->identity().device_id, b_->listening_port(), b_->identity().fingerprint);
  // In the array form the position carries the meaning: id, name, platform, address, port,
  // fingerprint. The platform differs from the one in the record above, which must not lead to
  // another session.
  const std::string array = fmt::format(R"({{"device":["{}","B","linux","127.0.0.2",{},"{}"]}})",
                                        b_->identity().device_id, b_->listening_port(), b_->identity().fingerprint);
  std::string by_record;
  for (const std::string& args : {record, array}) {
    const CommandResult connected_again = on(a_, "connect_to_device", args);
    ASSERT_TRUE(connected_again && connected_again->is_string()) << text_of(connected_again);
    // The first pass stores the id returned for the record form and trivially matches itself. The
    // second pass is the real comparison, of the array form against it.
    if (by_record.empty()) by_record = connected_again->get<std::string>();
    EXPECT_EQ(connected_again->get<std::string>(), by_record);
  }
  const CommandResult sessions = on(a_, "list_sessions");
  // One row with the id from connect_by_ip shows that connecting twice more by device reused the
  // conversation instead of adding another.
  ASSERT_TRUE(sessions && sessions->size() == 1) << text_of(sessions);
  EXPECT_EQ((*sessions)[0].value("id", ""), session);

  // A null quote is accepted and treated like one that was not given.
  const CommandResult text =
      on(a_, "send_text", fmt::format(R"({{"sessionId":"{}","text":"hi","quote":null}})", session));
  ASSERT_TRUE(text && text->is_string() && text->get<std::string>().starts_with("msg_")) << text_of(text);

  const fs::path file = dir / "note.txt";
  // The text is exactly 12 characters long, which matches the file_size in the offer stored for B
  // further down.
  std::ofstream(file) << "twelve bytes";
  const CommandResult offered =
      on(a_, "send_file", fmt::format(R"({{"sessionId":"{}","filePath":"{}"}})", session, file.string()));
  ASSERT_TRUE(offered) << offered.error();
  const std::string task = offered->value("task_id", "");
  EXPECT_TRUE(task.starts_with("task_"));
  EXPECT_EQ(offered->dump(),
            fmt::format(R"({{"message_id":"{}","task_id":"{}"}})", offered->value("message_id", ""), task));
  EXPECT_EQ(text_of(on(a_, "get_active_transfer_count")), "1");  // the offer waits for its answer

  const CommandResult messages =
      on(a_, "list_messages", fmt::format(R"({{"sessionId":"{}","limit":10,"offset":0}})", session));
  // The messages come back in the order they were sent: the text first, already "sent", then the
  // file offer, which stays at "pending_accept" until the peer answers.
  ASSERT_TRUE(messages && messages->size() == 2) << text_of(messages);
  EXPECT_EQ((*messages)[0].value("status", ""), "sent");
  EXPECT_EQ((*messages)[1].value("status", ""), "pending_accept");
  EXPECT_EQ((*messages)[1].value("id", ""), offered->value("message_id", ""));

  // B answers an offer of the same task stored in its own conversation: the
  // row shows the refusal and the refusal goes out.
  std::string b_session;
  // B learns who is calling on its own schedule, so its session is polled for instead of read
  // once. Two levels are tested before the value is taken: whether the coroutine gave a result,
  // and whether that result holds a session.
  ASSERT_TRUE(test::eventually("B's session with A", [&] {
    auto found = test::run_coro(runtime, b_->session_manager()->find_session_by_peer(a_->identity().device_id, ""));
    if (found && *found) b_session = **found;
    return !b_session.empty();
  }));
  const std::string payload = fmt::format(R"({{"task_id":"{}","file_name":"note.txt","file_size":12}})", task);
  // The offer row is written by hand instead of waiting for B to store one, but it uses the task
  // id A created, so the refusal refers to a transfer that A really has open.
  ASSERT_TRUE(b_->db()->insert_message(
      MessageRecord{"msg_in", b_session, "file", payload, "received", "2026-01-01T00:00:00Z", "incoming"}));
  const CommandResult answered =
      on(b_, "respond_to_file", fmt::format(R"({{"sessionId":"{}","taskId":"{}","accept":false}})", b_session, task));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(answered->is_null());
  auto rows = b_->db()->get_messages_by_ids({"msg_in"});
  ASSERT_TRUE(rows && rows->size() == 1);
  // With a live session the refusal can be delivered, so the row keeps "rejected". In the first
  // test there was no session and the same command put the row back to "received".
  EXPECT_EQ(rows->front().status, "rejected");
}

}  // namespace
}  // namespace varrowick
