// A file that stops on its way and goes on: paused and resumed by the
// sender's user on loopback, and, across a virtual LAN of two namespaces, a
// link that loses every worker connection at once, so that the sender
// pauses for an unstable network and its probe resumes by itself once the
// peer can be reached again.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/node_lan.hpp"
#include "tests/integration/node_pair.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {
namespace {

using test::MIB;

using namespace std::chrono_literals;

constexpr std::uint64_t FILE_SIZE = 256 * MIB;

bool names_task(const Json& payload, const std::string& status, const std::string& task) {
  return payload.value("status", "") == status && payload.value("payload", "").find(task) != std::string::npos;
}

// The row of `task` on `node` turned `status` after the first `from` events.
Json row_turned(Node& node, std::size_t from, const std::string& status, const std::string& task,
                std::chrono::milliseconds deadline = kEventDeadline) {
  return node.wait_event_after(
      from, "message-updated", [&](const Json& p) { return names_task(p, status, task); }, deadline);
}

// The most bytes `node` reported for `task` so far.
std::uint64_t bytes_reported(const Node& node, const std::string& task) {
  std::uint64_t most = 0;
  for (const Json& p : node.payloads_of("transfer-progress")) {
    if (p.value("taskId", "") == task) most = std::max(most, p.value("bytesSent", std::uint64_t{0}));
  }
  return most;
}

// Waits until B has taken `at_least` bytes of `task`, and not the whole file.
void wait_until_on_its_way(Node& b, const std::string& task, std::uint64_t at_least) {
  const Json progress = b.wait_event(
      "transfer-progress",
      [&](const Json& p) {
        return p.value("taskId", "") == task && p.value("bytesSent", std::uint64_t{0}) >= at_least;
      },
      60s);
  ASSERT_FALSE(progress.is_null());
  ASSERT_LT(progress.value("bytesSent", std::uint64_t{0}), FILE_SIZE) << "finished before the test could stop it";
}

// The statuses `node` announced for `task`'s row, in order.
std::vector<std::string> statuses_of(const Node& node, const std::string& task) {
  std::vector<std::string> out;
  for (const Json& p : node.payloads_of("message-updated")) {
    if (p.value("payload", "").find(task) != std::string::npos) out.push_back(p.value("status", ""));
  }
  return out;
}

// Waits until `node` reports no new bytes of `task` for a moment: the
// chunks already on their way have landed.
void wait_until_still(Node& node, const std::string& task) {
  std::uint64_t held = bytes_reported(node, task);
  for (int looks = 0; looks < 30; ++looks) {
    node.drain_for(kMustNotFire);
    const std::uint64_t now = bytes_reported(node, task);
    if (now == held) return;
    held = now;
  }
}

class NodePauseTest : public NodePair {
 protected:
  // A offers `source` (a big random file), B accepts it, and the test goes
  // on once the file is on its way. Returns the task id.
  std::string send_big_file(const fs::path& source) {
    const std::string task = offer(source);
    (void)incoming(b, "file", task);
    respond(task, true);
    wait_until_on_its_way(b, task, 8 * MIB);
    return task;
  }
};

TEST_F(NodePauseTest, ALocalPauseStopsTheFileOnBothSidesAndTheResumeFinishesIt) {
  const fs::path source = dir / "big.bin";
  const std::string digest = write_random(source, FILE_SIZE, 11);
  const std::string task = send_big_file(source);

  const std::size_t a_before_pause = a.events_seen();
  const std::size_t b_before_pause = b.events_seen();
  const Json paused = a.call("mark_paused_local", {{"sessionId", a_session}, {"reason", "screen_locked"}});
  ASSERT_TRUE(paused.contains("ok")) << paused.dump();
  EXPECT_FALSE(row_turned(a, a_before_pause, "paused_local", task).is_null());
  EXPECT_FALSE(row_turned(b, b_before_pause, "paused_peer", task).is_null());

  // The chunks already on their way land (B reports nothing new for a
  // while); after that nothing moves.
  wait_until_still(b, task);
  const std::uint64_t held = bytes_reported(b, task);
  b.drain_for(3s);
  EXPECT_EQ(bytes_reported(b, task), held) << "bytes still arrive while the transfer is paused";
  EXPECT_LT(held, FILE_SIZE);

  const std::size_t a_before_resume = a.events_seen();
  const std::size_t b_before_resume = b.events_seen();
  const Json resumed = a.call("mark_resumed_local", {{"sessionId", a_session}});
  ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
  EXPECT_FALSE(row_turned(a, a_before_resume, "transferring", task).is_null());
  EXPECT_FALSE(row_turned(b, b_before_resume, "transferring", task).is_null());
  EXPECT_FALSE(row_turned(b, b_before_resume, "completed", task, 2 * kEventDeadline).is_null());
  EXPECT_FALSE(row_turned(a, a_before_resume, "completed", task, 2 * kEventDeadline).is_null());
  EXPECT_EQ(sha256_file(b_received / "big.bin"), digest);
  EXPECT_FALSE(has_partial_files(b_received));
}

// The receiving side pauses (its user, or its system going to sleep and
// waking again) and resumes. It has never sent anything to this peer, so it
// has no worker slot of its own: its RESUME goes out on the session all the
// same, and the file completes on both sides.
struct ReceiverPause {
  const char* reason;
  bool sleeps;  // the pause is the system's sleep, followed by its wake
};

class NodeReceiverPauseTest : public NodePauseTest, public ::testing::WithParamInterface<ReceiverPause> {};

TEST_P(NodeReceiverPauseTest, TheReceiversOwnResumeFinishesTheFile) {
  const fs::path source = dir / "big.bin";
  const std::string digest = write_random(source, FILE_SIZE, 13);
  const std::string task = send_big_file(source);

  const std::size_t a_before_pause = a.events_seen();
  const std::size_t b_before_pause = b.events_seen();
  const Json paused = b.call("mark_paused_local", {{"sessionId", b_session}, {"reason", GetParam().reason}});
  ASSERT_TRUE(paused.contains("ok")) << paused.dump();
  EXPECT_FALSE(row_turned(b, b_before_pause, "paused_local", task).is_null());
  EXPECT_FALSE(row_turned(a, a_before_pause, "paused_peer", task).is_null());
  wait_until_still(b, task);
  if (GetParam().sleeps) {
    // The wake's recovery pass leaves a young pause for the user's resume.
    const Json recovered = b.call("recover_paused_tasks");
    ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
    EXPECT_EQ(recovered["ok"].value("pending_resume", 0), 1) << recovered.dump();
  }

  const std::size_t a_before_resume = a.events_seen();
  const std::size_t b_before_resume = b.events_seen();
  const Json resumed = b.call("mark_resumed_local", {{"sessionId", b_session}});
  ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
  EXPECT_FALSE(row_turned(b, b_before_resume, "transferring", task).is_null());
  EXPECT_FALSE(row_turned(a, a_before_resume, "transferring", task).is_null());
  EXPECT_FALSE(row_turned(b, b_before_resume, "completed", task, 2 * kEventDeadline).is_null());
  EXPECT_FALSE(row_turned(a, a_before_resume, "completed", task, 2 * kEventDeadline).is_null());
  EXPECT_EQ(sha256_file(b_received / "big.bin"), digest);
  EXPECT_FALSE(has_partial_files(b_received));
  for (const Node* node : {&a, &b}) {
    for (const std::string& status : statuses_of(*node, task)) {
      EXPECT_TRUE(status != "interrupted" && status != "failed") << status;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByUserAndBySleep, NodeReceiverPauseTest,
                         ::testing::Values(ReceiverPause{"screen_locked", false}, ReceiverPause{"system_sleep", true}),
                         [](const auto& info) { return std::string(info.param.sleeps ? "SleepAndWake" : "User"); });

// The local port of the one established connection from `ns` to `peer`.
std::string only_connection_port(const NetworkNamespace& ns, const std::string& peer) {
  const CommandResult listed =
      run_command({"ip", "netns", "exec", ns.name(), "ss", "-Htn", "state", "established", "dst", peer});
  std::istringstream lines(listed.output);
  std::vector<std::string> ports;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.starts_with("10.77.0.1:")) ports.push_back(field.substr(field.find(':') + 1));
    }
  }
  EXPECT_EQ(ports.size(), 1u) << listed.output;
  return ports.empty() ? std::string() : ports.front();
}

// A big file from A to B on its way across the LAN, where the tests below
// cut the link under it and kill worker connections with `ss -K`; each
// keeps the session's own connection, told apart by A's port of it.
class NodeLinkFault : public NodesOnALan {
 protected:
  NodeLinkFault() : NodesOnALan(false) {}

  struct FileOnItsWay {
    std::string b_port;        // B's listening port
    std::string session_port;  // A's end of the session's own connection
    std::string task;
    std::string digest;
  };
  // Connects A to B and sends FILE_SIZE bytes (random from `seed`) until B
  // holds 32 MiB; `ok` false when a step failed (the failure is recorded).
  bool start_file(std::uint64_t seed, FileOnItsWay& file) {
    file.b_port = std::to_string(b->ready.value("port", 0));
    const Json connected = a->call("connect_by_ip", {{"ip", "10.77.0.2"}, {"port", b->ready.value("port", 0)}});
    EXPECT_TRUE(connected.contains("ok")) << connected.dump();
    const std::string a_session = connected["ok"].value("session_id", "");
    const std::string b_session = b->wait_event("new-session").value("session_id", "");
    EXPECT_FALSE(b_session.empty());
    // No file has been sent yet, so the one connection is the session's own.
    file.session_port = only_connection_port(*ns_a, "10.77.0.2");
    if (b_session.empty() || file.session_port.empty()) return false;
    const fs::path source = dir / "movie.bin";
    file.digest = write_random(source, FILE_SIZE, seed);
    file.task = send_accepted(source, a_session, b_session);
    EXPECT_FALSE(file.task.empty());
    if (file.task.empty()) return false;
    wait_until_on_its_way(*b, file.task, 32 * MIB);
    return !::testing::Test::HasFatalFailure();
  }
  // Kills the worker connections of `file` in `ns`, A's or B's.
  void kill_worker_connections(const NetworkNamespace& ns, const FileOnItsWay& file) {
    const bool on_a = &ns == &*ns_a;
    const CommandResult killed =
        on_a ? run_command({"ip", "netns", "exec", ns.name(), "ss", "-K", "-tn", "dst", "10.77.0.2", "dport", "=",
                            ":" + file.b_port, "and", "sport", "!=", ":" + file.session_port})
             : run_command({"ip", "netns", "exec", ns.name(), "ss", "-K", "-tn", "dst", "10.77.0.1", "sport", "=",
                            ":" + file.b_port, "and", "dport", "!=", ":" + file.session_port});
    ASSERT_EQ(killed.exit_code, 0) << killed.output;
  }
  void cut_link() {
    ASSERT_TRUE(ip_in(*ns_a, {"route", "add", "unreachable", "10.77.0.2/32"}));
    ASSERT_TRUE(ip_in(*ns_b, {"route", "add", "unreachable", "10.77.0.1/32"}));
  }
  // Both rows turn "transferring" and then "completed" (B's returned), and
  // B holds the whole file and nothing partial; both nodes exit cleanly.
  Json expect_resumed_to_the_end(const FileOnItsWay& file, std::size_t a_from, std::size_t b_from) {
    EXPECT_FALSE(row_turned(*a, a_from, "transferring", file.task).is_null());
    EXPECT_FALSE(row_turned(*b, b_from, "transferring", file.task).is_null());
    Json completed = row_turned(*b, b_from, "completed", file.task, 2 * kEventDeadline);
    EXPECT_FALSE(completed.is_null());
    EXPECT_FALSE(row_turned(*a, a_from, "completed", file.task).is_null());
    EXPECT_EQ(sha256_file(dir / "Bravo" / "received" / "movie.bin"), file.digest);
    EXPECT_FALSE(has_partial_files(dir / "Bravo" / "received"));
    EXPECT_EQ(a->process().finish(), std::optional<int>(0));
    EXPECT_EQ(b->process().finish(), std::optional<int>(0));
    return completed;
  }
};

// The link stops carrying anything while every worker connection of the
// sender is killed. The slots' redials find no route and count as mass
// redial, so A pauses the file as network-unstable; once the link carries
// again, A's probe (30 s after the pause) resumes it over fresh slots, and
// the file completes from what B already holds.
using NodeLinkCut = NodeLinkFault;

TEST_F(NodeLinkCut, LostSlotsPauseTheFileAsNetworkUnstableAndTheProbeResumesIt) {
  if (!on_path("ss")) GTEST_SKIP() << "needs iproute2's `ss` command";
  FileOnItsWay file;
  ASSERT_TRUE(start_file(23, file));

  // Nothing gets through either way, yet every socket stays; then A's slot
  // connections die. Their ends on B hear nothing of it, so B's receive
  // waits instead of counting dead slots.
  const std::size_t a_before_cut = a->events_seen();
  const std::size_t b_before_cut = b->events_seen();
  cut_link();
  kill_worker_connections(*ns_a, file);
  EXPECT_FALSE(row_turned(*a, a_before_cut, "paused_network_unstable", file.task).is_null());

  // A's PAUSE reaches B while B still cannot answer, so B's slots cannot
  // learn of their dead peers before it; then the link carries both ways.
  ASSERT_TRUE(ip_in(*ns_a, {"route", "del", "unreachable", "10.77.0.2/32"}));
  EXPECT_FALSE(row_turned(*b, b_before_cut, "paused_peer", file.task).is_null());
  ASSERT_TRUE(ip_in(*ns_b, {"route", "del", "unreachable", "10.77.0.1/32"}));
  (void)expect_resumed_to_the_end(file, a_before_cut, b_before_cut);
}

// The link stops carrying and every worker connection dies with it on both
// sides, B's first, while the session's own connection lives on (as when
// the slots' keep-alive gives up before the session's heartbeat does). B's
// receive sees its slots go silent together and pauses for the unstable
// network like its sender, instead of ending; once the link carries, A's
// probe resumes the file (its RESUME resumes B's receive) and it
// completes. B's card never reads "interrupted", and its completed row
// carries no error.
using NodeSlotsLostWithTheLink = NodeLinkFault;

TEST_F(NodeSlotsLostWithTheLink, TheReceiverPausesForTheNetworkAndNeverReadsInterrupted) {
  if (!on_path("ss")) GTEST_SKIP() << "needs iproute2's `ss` command";
  FileOnItsWay file;
  ASSERT_TRUE(start_file(31, file));

  const std::size_t a_before_cut = a->events_seen();
  const std::size_t b_before_cut = b->events_seen();
  cut_link();
  kill_worker_connections(*ns_b, file);
  EXPECT_FALSE(row_turned(*b, b_before_cut, "paused_network_unstable", file.task).is_null());
  kill_worker_connections(*ns_a, file);
  EXPECT_FALSE(row_turned(*a, a_before_cut, "paused_network_unstable", file.task).is_null());

  ASSERT_TRUE(ip_in(*ns_a, {"route", "del", "unreachable", "10.77.0.2/32"}));
  ASSERT_TRUE(ip_in(*ns_b, {"route", "del", "unreachable", "10.77.0.1/32"}));
  const Json completed = expect_resumed_to_the_end(file, a_before_cut, b_before_cut);
  const Json payload = Json::parse(completed.value("payload", ""), nullptr, false);
  ASSERT_TRUE(payload.is_object()) << completed.dump();
  EXPECT_FALSE(payload.contains("error_reason")) << payload.dump();
  for (const std::string& status : statuses_of(*b, file.task)) {
    EXPECT_TRUE(status != "interrupted" && status != "failed") << status;
  }
}

// The link between the two namespaces goes down for longer than either
// session outlives the silence, in the middle of a file, and comes back:
// both sides pause the file for the unstable network (neither can tell the
// other), their probes find the peer again once the link carries, and the
// file completes from what the receiver holds. Neither row ever reads as
// ended meanwhile. Both directions: the sender dialled the session, or
// accepted it.
class NodeLinkDrop : public NodesOnALan, public ::testing::WithParamInterface<bool> {
 protected:
  NodeLinkDrop() : NodesOnALan(false) {}
};

TEST_P(NodeLinkDrop, BothSidesWaitOutTheDropAndTheFileCompletes) {
  const bool dialler_sends = GetParam();
  const Json connected = a->call("connect_by_ip", {{"ip", "10.77.0.2"}, {"port", b->ready.value("port", 0)}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const std::string a_session = connected["ok"].value("session_id", "");
  const std::string b_session = b->wait_event("new-session").value("session_id", "");
  ASSERT_FALSE(b_session.empty());
  // Slow enough that the drop lands in the middle of the file.
  for (const auto& [ns, dev] : {std::pair{&*ns_a, "lan0"}, std::pair{&*ns_b, "lan1"}}) {
    ASSERT_TRUE(ip_in(*ns, {"link", "set", dev, "up"}));
    const CommandResult limited = run_command({"tc", "-n", ns->name(), "qdisc", "add", "dev", dev, "root", "tbf",
                                               "rate", "40mbit", "burst", "64kb", "latency", "500ms"});
    if (limited.exit_code != 0) GTEST_SKIP() << "cannot shape the link with tc: " << limited.output;
  }
  Node& sender = dialler_sends ? *a : *b;
  Node& receiver = dialler_sends ? *b : *a;
  const std::string& sender_session = dialler_sends ? a_session : b_session;
  const std::string& receiver_session = dialler_sends ? b_session : a_session;
  const fs::path received = dir / (dialler_sends ? "Bravo" : "Alpha") / "received";

  constexpr std::uint64_t size = 48 * MIB;
  const fs::path source = dir / "film.bin";
  const std::string digest = write_random(source, size, 29);
  const Json sent = sender.call("send_file", {{"sessionId", sender_session}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const std::string task = sent["ok"].value("task_id", "");
  (void)receiver.wait_event("incoming-message",
                            [&](const Json& p) { return p.value("payload", "").find(task) != std::string::npos; });
  const Json answered = receiver.call(
      "respond_to_file", {{"sessionId", receiver_session}, {"taskId", task}, {"accept", true}, {"targetDir", nullptr}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  const Json moving = receiver.wait_event("transfer-progress", [&](const Json& p) {
    return p.value("taskId", "") == task && p.value("bytesSent", std::uint64_t{0}) >= 2 * MIB;
  });
  ASSERT_FALSE(moving.is_null());
  ASSERT_LT(moving.value("bytesSent", std::uint64_t{0}), size) << "finished before the link went down";

  const std::size_t sender_before = sender.events_seen();
  const std::size_t receiver_before = receiver.events_seen();
  ASSERT_TRUE(ip_in(*ns_a, {"link", "set", "lan0", "down"}));
  // Each side finds the peer silent on its own (the heartbeat's dead
  // time-out, or the sender's slots failing to redial).
  constexpr auto drop_noticed = 180s;
  EXPECT_FALSE(row_turned(sender, sender_before, "paused_network_unstable", task, drop_noticed).is_null());
  EXPECT_FALSE(row_turned(receiver, receiver_before, "paused_network_unstable", task, drop_noticed).is_null());
  ASSERT_TRUE(ip_in(*ns_a, {"link", "set", "lan0", "up"}));

  EXPECT_FALSE(row_turned(sender, sender_before, "transferring", task).is_null());
  EXPECT_FALSE(row_turned(receiver, receiver_before, "transferring", task).is_null());
  EXPECT_FALSE(row_turned(receiver, receiver_before, "completed", task, 2 * kEventDeadline).is_null());
  EXPECT_FALSE(row_turned(sender, sender_before, "completed", task).is_null());
  EXPECT_EQ(sha256_file(received / "film.bin"), digest);
  EXPECT_FALSE(has_partial_files(received));
  for (Node* node : {&sender, &receiver}) {
    for (const std::string& status : statuses_of(*node, task)) {
      EXPECT_TRUE(status != "interrupted" && status != "failed") << status;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EitherDirection, NodeLinkDrop, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "DiallerSends" : "AcceptorSends"); });

}  // namespace
}  // namespace varrowick::test
