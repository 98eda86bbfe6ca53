/*
 * Sends one file or folder between two real node processes, each in its own network namespace, and
 * applies a schedule of faults while the transfer runs. Run drives it in order: set-up, the faults
 * with a simulated user pressing the cards' buttons, a wait for the end, the checks, then
 * shutdown. Commands go to a node as JSON lines; the lines read back are either answers or events,
 * and the events build each side's Row, from which the button presses and the final checks are
 * decided. The nodes share one Lan and one RunClock, both of which must outlive them.
 */
#include "tests/integration/fault_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/integration/process.hpp"
#include "tests/support/sha256.hpp"

namespace varrowick::test {

// Named, not unnamed: the integration tests build as unity sources.
namespace fault_run_parts {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both nodes can listen on the same port because each has a network namespace of its own.
constexpr std::uint16_t NODE_PORT = 47310;
// check() puts this into the wire allowance, so it has to change together with the value set_up()
// sends to both nodes.
constexpr std::uint64_t CHUNK_BYTES = 1024 * 1024;  // transfer.chunk_size_mb = 1 on both nodes
constexpr std::size_t BIG_FILE_SLOTS = 8;
constexpr std::size_t BASE_SLOTS = 4;
constexpr std::uint64_t BIG_FILE_BYTES = 50ULL * 1024 * 1024;

// Counted over the whole run, not per fault. After the sixth press act_on_card() leaves the row
// alone, and settle() waits until it completes or counts as stuck.
constexpr std::size_t MAX_RETRIES = 6;

const char* const ADDRESS_A = "10.78.0.1";
const char* const ADDRESS_B = "10.78.0.2";

// Fixed per side, so a restarted node comes back as the same device, and stored_rows() can ask one
// node for its conversation by the other's id.
std::string device_id(Side side) { return side == Side::A ? "device_fault_alpha" : "device_fault_bravo"; }
Side other(Side side) { return side == Side::A ? Side::B : Side::A; }
const char* side_name(Side side) { return side == Side::A ? "A" : "B"; }

// The run's clock: milliseconds since its start.
class RunClock {
 public:
  // Taken from a steady clock, which does not jump when the system time is set, so the times of
  // statuses, presses and pauses can be subtracted from each other.
  [[nodiscard]] milliseconds now() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - start_); }

 private:
  Clock::time_point start_ = Clock::now();
};

// The namespaces and their veth pair; everything made is removed in the
// destructor, whatever happened in between.
class Lan {
 public:
  // The tag is the only part of the namespace names that varies. Two runs alive at once need
  // different tags, since make() first deletes namespaces of the same names.
  explicit Lan(const std::string& tag) : a_("vfh" + tag + "a"), b_("vfh" + tag + "b") {}
  ~Lan() {
    // Deleting a namespace destroys the veth end inside it, and the peer goes with it, so the link
    // needs no clean-up of its own.
    for (const std::string& ns : made_) (void)run_command({"ip", "netns", "del", ns});
  }
  // A copy would delete the same namespaces a second time, while the first object still uses them.
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  // Empty on success, else what failed.
  std::string make(std::uint32_t rate_mbit, milliseconds delay) {
    rate_ = fmt::format("{}mbit", rate_mbit);
    delay_ = fmt::format("{}ms", delay.count());
    for (const std::string& ns : {a_, b_}) {
      (void)run_command({"ip", "netns", "del", ns});  // a run before that was killed
      if (auto done = run({"ip", "netns", "add", ns}); !done.empty()) return done;
      // Recorded only once the namespace exists, so after a failure halfway the destructor removes
      // just what this object added.
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps{
        {"ip", "-n", a_, "link", "add", "fh0", "type", "veth", "peer", "name", "fh1", "netns", b_},
        {"ip", "-n", a_, "addr", "add", std::string(ADDRESS_A) + "/24", "brd", "+", "dev", "fh0"},
        {"ip", "-n", b_, "addr", "add", std::string(ADDRESS_B) + "/24", "brd", "+", "dev", "fh1"},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
        {"ip", "-n", a_, "link", "set", "fh0", "up"},
        {"ip", "-n", b_, "link", "set", "fh1", "up"}};
    for (const auto& step : steps) {
      if (auto done = run(step); !done.empty()) return done;
    }
    return shape();
  }

  // Silent loss: an nftables table in each namespace drops everything on
  // the pair both ways; the link stays up, so nobody sees a carrier loss.
  std::string set_loss(bool lost) {
    // Both ends are filtered in both directions. A table must exist before its chains and a chain
    // before its rules, so the steps run in sequence and the first failure stops them. Lifting the
    // loss deletes the table, which takes its chains and rules along, so it expects an earlier
    // set_loss(true).
    for (const auto& [ns, dev] : {std::pair{a_, "fh0"}, std::pair{b_, "fh1"}}) {
      const std::string device = dev;
      const std::vector<std::vector<std::string>> steps =
          lost ? std::vector<std::vector<std::string>>{{"add", "table", "inet", "vfh_loss"},
                                                       {"add", "chain", "inet", "vfh_loss", "in",
                                                        "{ type filter hook input priority 0 ; }"},
                                                       {"add", "chain", "inet", "vfh_loss", "out",
                                                        "{ type filter hook output priority 0 ; }"},
                                                       {"add", "rule", "inet", "vfh_loss", "in", "iifname", device,
                                                        "drop"},
                                                       {"add", "rule", "inet", "vfh_loss", "out", "oifname", device,
                                                        "drop"}}
               : std::vector<std::vector<std::string>>{{"delete", "table", "inet", "vfh_loss"}};
      for (std::vector<std::string> argv : steps) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns, "nft"});
        if (auto done = run(argv); !done.empty()) return done;
      }
    }
    return {};
  }
  // Only one end is switched, but a veth end that goes down takes the carrier from its peer, so
  // both nodes can notice. That is the difference from set_loss().
  std::string set_link(bool up) { return run({"ip", "-n", a_, "link", "set", "fh0", up ? "up" : "down"}); }
  // How the pair is shaped, for the steps.
  [[nodiscard]] const std::string& shaping() const { return shaping_; }

  [[nodiscard]] const std::string& ns(Side side) const { return side == Side::A ? a_ : b_; }

  // Bytes the side's end of the pair has sent so far.
  [[nodiscard]] std::uint64_t tx_bytes(Side side) const {
    const std::string dev = side == Side::A ? "fh0" : "fh1";
    const CommandResult read =
        run_command({"ip", "netns", "exec", ns(side), "cat", "/sys/class/net/" + dev + "/statistics/tx_bytes"});
    // A failed read gives 0. The counter belongs to the device, so resent data and protocol
    // headers are in it, while packets dropped by set_loss()'s output chain never reach the device
    // and are not.
    return read.exit_code == 0 ? std::strtoull(read.output.c_str(), nullptr, 10) : 0;
  }

 private:
  static std::string run(const std::vector<std::string>& argv) {
    const CommandResult done = run_command(argv);
    if (done.exit_code == 0) return {};
    std::string text;
    for (const auto& arg : argv) text += arg + " ";
    // The fixed word "failed:" is relied on by shape(), which cuts the message there.
    return text + "failed: " + done.output;
  }
  // netem's delay and rate where the kernel has netem, else a token bucket
  // of the same rate.
  std::string shape() {
    std::string failed;
    // The first failure ends the loop with its text kept in `failed`. Success on one end only does
    // not count: both ends then fall back, so the two directions are shaped alike.
    for (const auto& [ns, dev] : {std::pair{a_, "fh0"}, std::pair{b_, "fh1"}}) {
      failed = run({"tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "netem", "delay", delay_, "rate", rate_,
                    "limit", "10000"});
      if (!failed.empty()) break;
    }
    if (failed.empty()) {
      shaping_ = "netem delay " + delay_ + " rate " + rate_;
      return {};
    }
    // Whatever root qdisc the first attempt left has to go before another can be added. The
    // deletion may fail on an end that got none, so its result is dropped. A token bucket adds no
    // fixed delay, so here only the rate of the configuration holds.
    for (const auto& [ns, dev] : {std::pair{a_, "fh0"}, std::pair{b_, "fh1"}}) {
      (void)run_command({"tc", "-n", ns, "qdisc", "del", "dev", dev, "root"});
      if (auto done = run({"tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate_, "burst", "64kb",
                           "latency", "400ms"});
          !done.empty()) {
        return done;
      }
    }
    // `failed` is not empty here and came from run(), so the search finds "failed:" and substr()
    // gets a valid position.
    shaping_ = "tbf rate " + rate_ + " (no netem here: " + failed.substr(failed.find("failed:")) + ")";
    return {};
  }

  std::string a_, b_;
  std::string rate_, delay_;
  std::string shaping_;
  std::vector<std::string> made_;
};

// One row's story on one node, across the node's restarts.
struct Row {
  // One task can have several messages, for instance one for each offer after a retry. Their ids
  // are gathered here so that an update can be matched even when its payload names no task.
  std::set<std::string> message_ids;
  // Changes only: a status equal to the last one is not added, so the time of the last entry says
  // how long the row has stood still.
  std::vector<StatusSeen> history;
  std::string session_id;
  bool manifest_ready = false;
  [[nodiscard]] std::string status() const { return history.empty() ? std::string() : history.back().status; }
};

// A node as a child process inside its namespace, its log appended to
// node.log through a shell that execs it (so the pid is the node's).
class FaultNode {
 public:
  FaultNode(Side side, const RunConfig& config, const Lan& lan, const RunClock& clock)
      : side_(side), config_(config), lan_(lan), clock_(clock), dir_(config.dir / side_name(side)) {}

  bool start() {
    // After the script, "sh" becomes $0 and the log path $1. The shift drops the path, so "$@" is
    // the node binary with its options. The log is opened for appending and the data folder is the
    // same on each start, so a restarted node continues with its earlier state and log.
    std::vector<std::string> argv{"ip", "netns", "exec", lan_.ns(side_),
                                  // A session of its own: a stopped node in the harness's
                                  // process group would get SIGHUP once that group is
                                  // orphaned and any other child ends.
                                  "setsid", "/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>>\"$log\"", "sh",
                                  (dir_ / "node.log").string(), config_.node_binary.string(), "--data-dir",
                                  (dir_ / "data").string(), "--receive-dir", received().string(), "--device-name",
                                  side_ == Side::A ? "Alpha" : "Bravo", "--device-id", device_id(side_), "--port",
                                  std::to_string(NODE_PORT)};
    if (config_.test_timings) argv.emplace_back("--test-timings");
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{});
    frozen_ = false;
    // The sessions ended with the old process, which can no longer report them gone. The row, the
    // offers and the task are kept, because they tell the story across restarts.
    sessions_.clear();
    if (!process_->started()) return false;
    // The first line of output has to be an object with "ready" true. A timeout, text that is not
    // JSON (parsed without exceptions into a discarded value) or any other object makes the start
    // fail.
    const auto line = process_->read_line(60s);
    const Json ready = line ? Json::parse(*line, nullptr, false) : Json();
    return ready.is_object() && ready.value("ready", false);
  }

  void kill() {
    if (process_) {
      // The leading :: picks the system call, since this member function has the same name.
      if (frozen_) (void)::kill(process_->pid(), SIGCONT);
      process_->kill();
    }
    process_.reset();
  }
  void freeze(bool frozen) {
    // Does nothing for a node that was killed, so it needs no check by the caller.
    if (!process_) return;
    (void)::kill(process_->pid(), frozen ? SIGSTOP : SIGCONT);
    frozen_ = frozen;
  }
  void quit() {
    if (!process_) return;
    // A stopped process could not read the quit command, and finish() would wait for it in vain.
    if (frozen_) freeze(false);
    (void)process_->write_line(R"({"cmd":"quit"})");
    (void)process_->finish(30s);
    process_.reset();
  }

  // A frozen node counts as not running, so call() gives up at once and does not sit out its
  // deadline on a process that cannot answer.
  [[nodiscard]] bool running() const { return process_ && !frozen_; }
  // How the node ended when it ended without being asked (a crash: its
  // process is a zombie, and the kernel keeps its wait status in the last
  // field of its stat line); empty while it runs.
  [[nodiscard]] std::string ended_by_itself() const {
    if (!process_) return {};
    std::ifstream stat("/proc/" + std::to_string(process_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may hold some itself, so the search is for the
    // last one. The state letter follows after one space, and 'Z' marks a zombie.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z') return {};
    // Finds the last space before the final field, skipping the newline at the end. A field of 256
    // then decodes to "exited with code 1", and 139 (the core flag 128 plus 11) to "killed by
    // signal 11".
    const auto last = text.find_last_of(' ', text.find_last_not_of(" \n"));
    const int status = std::atoi(text.c_str() + last + 1);
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("exited with code {}", WEXITSTATUS(status));
  }

  // Reads whatever output waits, at most `wait` for the first line.
  void pump(milliseconds wait) {
    if (!process_) return;
    // Only the first read waits. The later ones take what has already arrived, so a quiet node
    // costs `wait` and a busy one is drained at once.
    for (auto line = process_->read_line(wait); line; line = process_->read_line(0ms)) note(*line);
  }

  // One command; `other` is pumped meanwhile so that neither pipe fills.
  std::optional<Json> call(const std::string& cmd, const Json& args, FaultNode& other, std::string* error = nullptr,
                           milliseconds deadline = 60s) {
    // An empty result means failure. `error` is filled by an error answer or by the deadline, and
    // stays as it was when the node is not running or the write fails.
    if (!running()) return std::nullopt;
    const int id = next_id_++;
    if (!process_->write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) return std::nullopt;
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until && process_) {
      // The short wait keeps the loop turning, so the other node is pumped about every 20ms even
      // while this one is silent.
      auto line = process_->read_line(20ms);
      other.pump(0ms);
      if (!line) continue;
      const Json value = Json::parse(*line, nullptr, false);
      // Events and answers share one pipe, and an answer is a line without "event" that carries
      // this call's id. Ids are not reused, so a late answer to a call that timed out cannot pass
      // for this one; note() then ignores it.
      if (value.is_object() && !value.contains("event") && value.value("id", -1) == id) {
        if (value.contains("error")) {
          if (error) *error = value["error"].dump();
          return std::nullopt;
        }
        // A successful answer without "ok" gives a null value, so callers test whether there is a
        // result, not what it holds.
        return value.value("ok", Json());
      }
      // Events that arrive during the call are handled here, otherwise statuses and sessions
      // reported meanwhile would be lost.
      note(*line);
    }
    if (error) *error = "no answer";
    return std::nullopt;
  }

  // A status read from the node's history (as the page reads it when it
  // loads a conversation): a restart settles rows without an event.
  void note_stored(const std::string& status) {
    // A repeated status adds nothing and leaves the time of the last change alone. With "received"
    // at the end, another "received" is ignored and "completed" is appended.
    if (!status.empty() && status != row_.status()) row_.history.push_back({clock_.now(), status});
  }

  void watch(const std::string& task) {
    task_ = task;
    // Replays the offers that came before the task id was known. Of the earlier events only offers
    // are kept for this; status updates that come before watch() are not.
    for (const Json& offer : offers_) note_offer(offer);
  }
  // The sender learns its message id from the command's answer, not from an offer, so it is
  // entered by hand for note() to match later updates.
  void own_message(const std::string& message_id) { row_.message_ids.insert(message_id); }
  [[nodiscard]] const Row& row() const { return row_; }
  // A card of the task offers Accept: an offer shown and not answered yet,
  // whatever another card of the same task says.
  [[nodiscard]] bool offer_waiting() const { return offer_waiting_; }
  void answered() { offer_waiting_ = false; }
  [[nodiscard]] std::uint64_t bytes_seen() const { return bytes_; }
  [[nodiscard]] const std::vector<std::string>& sessions() const { return sessions_; }
  [[nodiscard]] const std::vector<std::string>& session_events() const { return session_events_; }
  // The session opened last among those still open, or an empty string when there is none.
  [[nodiscard]] std::string session() const { return sessions_.empty() ? std::string() : sessions_.back(); }
  [[nodiscard]] fs::path received() const { return dir_ / "received"; }
  [[nodiscard]] fs::path data() const { return dir_ / "data"; }
  [[nodiscard]] fs::path log_path() const { return dir_ / "node.log"; }
  [[nodiscard]] Side side() const { return side_; }

 private:
  void note(const std::string& line) {
    const Json value = Json::parse(line, nullptr, false);
    // Answers, unreadable lines and events without a payload end here without effect.
    if (!value.is_object() || !value.contains("event") || !value.contains("payload")) return;
    const std::string name = value.value("event", "");
    const Json& p = value["payload"];
    if (!p.is_object()) return;
    if (name == "new-session") {
      sessions_.push_back(p.value("session_id", ""));
      session_events_.push_back(fmt::format("{}ms new {}", clock_.now().count(), sessions_.back()));
    } else if (name == "session-disconnected") {
      std::erase(sessions_, p.value("session_id", ""));
      session_events_.push_back(fmt::format("{}ms gone {}", clock_.now().count(), p.value("session_id", "")));
    } else if (name == "incoming-message") {
      // The offer may come before the harness knows its task id: kept.
      offers_.push_back(p);
      if (!task_.empty()) note_offer(p);
    } else if (name == "transfer-progress" && p.value("taskId", "") == task_ && !task_.empty()) {
      // The highest count seen is kept, so a transfer that starts over does not bring it back
      // down, and 0 means that no progress was ever reported.
      bytes_ = std::max(bytes_, p.value("bytesSent", std::uint64_t{0}));
    } else if (name == "message-updated" && !task_.empty()) {
      // The payload field is a string that itself holds JSON, so it needs a second parse. Text
      // that does not parse is not an object, and then only the message id can match.
      const Json row = Json::parse(p.value("payload", ""), nullptr, false);
      const bool ours = (row.is_object() && row.value("task_id", "") == task_) ||
                        row_.message_ids.contains(p.value("message_id", ""));
      if (!ours) return;
      // Remembered so that later updates of this message match even without a task id in them.
      row_.message_ids.insert(p.value("message_id", ""));
      if (!p.value("session_id", "").empty()) row_.session_id = p.value("session_id", "");
      if (row.is_object() && row.value("manifest_ready", false)) row_.manifest_ready = true;
      const std::string status = p.value("status", "");
      // Only the card that is waiting can end the wait. A late update to an older card of the same
      // task must not hide the new offer's Accept.
      if (p.value("message_id", "") == waiting_message_ && !status.empty() && status != "received") {
        offer_waiting_ = false;  // answered by the service itself (a retry's offer is accepted at once)
      }
      if (!status.empty() && status != row_.status()) row_.history.push_back({clock_.now(), status});
    }
  }

  // An offer of the task shows its card awaiting the answer ("received").
  void note_offer(const Json& p) {
    const Json offer = Json::parse(p.value("payload", ""), nullptr, false);
    if (!offer.is_object() || offer.value("task_id", "") != task_) return;
    const std::string message_id = p.value("message_id", "");
    // insert() reports whether the id is new. A known one ends here, so an offer seen again, live
    // or in the replay by watch(), cannot reopen a card already answered.
    if (!row_.message_ids.insert(message_id).second) return;
    if (!p.value("session_id", "").empty()) row_.session_id = p.value("session_id", "");
    if (offer.value("manifest_ready", false)) row_.manifest_ready = true;
    // Every offer of the task (a retry's too) shows a card awaiting its answer.
    if (p.value("msg_type", "") == "file") {
      // A retry's offer arrives on a row that has a history, so the status returns to "received"
      // unless it is there already.
      note_stored("received");
      offer_waiting_ = true;
      waiting_message_ = message_id;
    }
  }

  Side side_;
  // These three are references held for the node's whole life, so their owners must be declared
  // before the nodes in Run and outlive them.
  const RunConfig& config_;
  const Lan& lan_;
  const RunClock& clock_;
  fs::path dir_;
  // Null before the first start and after kill() or quit(); the methods that use it test it first.
  std::unique_ptr<ChildProcess> process_;
  bool frozen_ = false;
  int next_id_ = 1;
  std::vector<std::string> sessions_;
  std::string task_;
  std::vector<Json> offers_;  // every incoming-message payload
  std::vector<std::string> session_events_;
  bool offer_waiting_ = false;   // a card of the task shows Accept
  std::string waiting_message_;  // that card's message
  Row row_;
  std::uint64_t bytes_ = 0;
};

// Writes `size` pseudo-random bytes.
void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // A block is 32768 words of 8 bytes, 262144 bytes. A size of 600000 is written as two full
  // blocks and one piece of 75712 bytes.
  std::vector<std::uint64_t> block(1 << 15);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The payload under `src`: "payload.bin", or the folder "album" with files
// of several sizes, a nested folder and an empty one. Returns its path.
fs::path make_payload(const fs::path& src, bool folder, std::uint64_t bytes, std::uint64_t seed) {
  fs::create_directories(src);
  if (!folder) {
    write_random_file(src / "payload.bin", bytes, seed);
    return src / "payload.bin";
  }
  const fs::path root = src / "album";
  fs::create_directories(root / "inner" / "deeper");
  fs::create_directories(root / "empty");
  // For 1000 bytes the files get 400, 250, 150, 100 and 100, the last being 1000 minus 900, and
  // "tiny.txt" adds one byte on top. The divisions round down.
  const std::vector<std::pair<fs::path, std::uint64_t>> files{
      {"a.bin", bytes * 40 / 100},         {"b.bin", bytes * 25 / 100},
      {"inner/c.bin", bytes * 15 / 100},   {"inner/deeper/d.bin", bytes * 10 / 100},
      {"e.bin", bytes - bytes * 90 / 100}, {"tiny.txt", 1}};
  std::uint64_t n = 0;
  // Each file gets its own seed, from seed + 1 on, so contents swapped between files would change
  // the digests, while the same schedule seed gives the same payload again.
  for (const auto& [path, size] : files) write_random_file(root / path, size, seed + ++n);
  return root;
}

// Relative path -> SHA-256 of every regular file under `root`.
std::map<std::string, std::string> digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A single file is entered under its bare name, so source and copy share a key as long as the
  // names agree.
  if (fs::is_regular_file(root, ec)) {
    out[root.filename().string()] = sha256_file(root);
    return out;
  }
  // A root that does not exist sets `ec` and gives an empty map, and check() then reports each
  // source file as missing. Folders get no entry of their own.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = sha256_file(it->path());
  }
  return out;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The first mark may stand anywhere in the name, the second only at its end. Folders are
    // tested like files.
    if (name.find(".downloading") != std::string::npos || name.ends_with(".manifest")) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

class Run {
 public:
  // The nodes receive references to lan_ and clock_, which is fine because members are built in
  // the order they are declared, not in the order listed here. The configuration is kept by
  // reference and must outlive the run.
  Run(const Schedule& schedule, const RunConfig& config)
      : schedule_(schedule),
        config_(config),
        lan_(config.tag),
        a_(Side::A, config, lan_, clock_),
        b_(Side::B, config, lan_, clock_) {
    report_.schedule = schedule;
    report_.dir = config.dir;
  }

  RunReport go() {
    // A failed set-up skips the faults and the checks, but still goes through finish(), so nodes
    // already started are stopped and the steps are written.
    if (std::string failed = set_up(); !failed.empty()) {
      fail("set-up: " + failed);
      return finish();
    }
    const auto payload_started = std::chrono::steady_clock::now();
    (void)payload_started;
    for (const Fault& fault : schedule_.faults) {
      // A fault after the end would test nothing. Leaving it out is only noted as a step and is
      // not a failure.
      if (both_completed()) {
        step("the transfer ended before " + describe(fault) + "; the rest is left out");
        break;
      }
      idle_as_user(scaled(fault.after), false);
      apply(fault);
    }
    // The checks ask the nodes for their stored rows, so they have to come before finish(), which
    // stops the nodes.
    settle();
    check();
    return finish();
  }

 private:
  FaultNode& node(Side side) { return side == Side::A ? a_ : b_; }
  FaultNode& sender() { return node(schedule_.a_sends ? Side::A : Side::B); }
  FaultNode& receiver() { return node(schedule_.a_sends ? Side::B : Side::A); }
  Side sender_side() const { return schedule_.a_sends ? Side::A : Side::B; }

  milliseconds scaled(milliseconds real) const {
    // The floor of 1ms keeps a strongly shortened wait from becoming zero. At a scale of 0.1, 30s
    // becomes 3000ms; at 0.00001 it would round to 0 and becomes 1ms.
    return milliseconds(std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::llround(static_cast<double>(real.count()) * config_.time_scale))));
  }
  // A person's reaction: a card shows its action this long before it is pressed.
  milliseconds reaction() const { return std::max(milliseconds(500), scaled(3s)); }

  void step(const std::string& text) {
    const std::string line = fmt::format("[{} {:>7}ms] {}", config_.tag, clock_.now().count(), text);
    report_.steps.push_back(line);
    if (config_.log) *config_.log << line << std::endl;
  }
  void fail(const std::string& text) {
    // Collects and goes on, so one run can report several failures together.
    report_.failures.push_back(text);
    step("FAIL: " + text);
  }

  std::string set_up() {
    // Asked before the run's folder is emptied, so on a machine that cannot run this the folder
    // stays as it was.
    if (auto why = fault_runs_unavailable(); !why.empty()) return why;
    // Data left in the folder by an earlier run would otherwise be loaded by the new nodes, or
    // counted among the received files.
    fs::remove_all(config_.dir);
    fs::create_directories(config_.dir / "A");
    fs::create_directories(config_.dir / "B");
    if (auto made = lan_.make(config_.rate_mbit, config_.delay); !made.empty()) return made;
    step("link: " + lan_.shaping());
    if (!a_.start() || !b_.start()) return "a node did not start";
    for (FaultNode* n : {&a_, &b_}) {
      FaultNode& peer = n == &a_ ? b_ : a_;
      if (!n->call("set_setting_value", {{"key", "transfer.chunk_size_mb"}, {"value", "1"}}, peer)) {
        return "cannot set the chunk size";
      }
    }
    if (!connected(30s)) return "the nodes did not connect";
    step(fmt::format("connected: A {} B {}", a_.session(), b_.session()));

    source_ = make_payload(config_.dir / "src", schedule_.folder, config_.payload_bytes, schedule_.seed);
    // Read after the nodes have connected and before the offer, so the traffic of finding each
    // other and connecting is not charged to the transfer.
    wire_before_ = lan_.tx_bytes(sender_side());
    std::string error;
    const Json args = schedule_.folder ? Json{{"sessionId", sender().session()}, {"folderPath", source_.string()}}
                                       : Json{{"sessionId", sender().session()}, {"filePath", source_.string()}};
    const auto sent = sender().call(schedule_.folder ? "send_folder" : "send_file", args, receiver(), &error);
    if (!sent) return "the offer failed: " + error;
    task_ = sent->value("task_id", "");
    message_id_ = sent->value("message_id", "");
    a_.watch(task_);
    b_.watch(task_);
    // Only the sending side needs this; the receiver collects its message ids from the offers.
    sender().own_message(message_id_);
    step(fmt::format("{} offered {} (task {}, message {})", side_name(sender_side()), source_.filename().string(),
                     task_, message_id_));
    // The receiver's user answers once the card offers Accept (for a
    // folder: once its manifest is in).
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      pump(100ms);
      const Row& row = receiver().row();
      if (card_action(row.status(), false) == CardAction::Accept && (!schedule_.folder || row.manifest_ready)) break;
    }
    if (card_action(receiver().row().status(), false) != CardAction::Accept) {
      return "the receiver's card never offered Accept";
    }
    if (!accept()) return "the offer was never accepted: " + error;
    answered_ = true;
    // Waits for the first progress so that the faults hit a moving transfer. A small payload may
    // be complete before that is seen, hence the second way out. Running into the time limit is no
    // failure here; the step then shows 0 bytes.
    const auto moving = Clock::now() + 60s;
    while (Clock::now() < moving && receiver().bytes_seen() == 0 && !both_completed()) pump(50ms);
    step(fmt::format("on its way: {} bytes", receiver().bytes_seen()));
    return {};
  }

  bool accept() {
    std::string error;
    // The answer goes to the session the offer was last reported on. Only a row that names none
    // falls back to the session open now.
    const std::string session =
        receiver().row().session_id.empty() ? receiver().session() : receiver().row().session_id;
    const auto done = receiver().call(
        "respond_to_file", {{"sessionId", session}, {"taskId", task_}, {"accept", true}, {"targetDir", nullptr}},
        sender(), &error);
    step(fmt::format("{} pressed Accept: {}", side_name(other(sender_side())), done ? "ok" : error));
    // A refused answer leaves the offer waiting, so the simulated user can press Accept again
    // later.
    if (done) receiver().answered();
    return done.has_value();
  }

  bool connected(milliseconds deadline) {
    // Both sides must report a session, since one may see it well before the other. With a
    // deadline of 30s the dial by address comes after about 15s, and at most once for each call.
    const auto until = Clock::now() + deadline;
    bool dialled = false;
    while (Clock::now() < until) {
      pump(100ms);
      if (!a_.session().empty() && !b_.session().empty()) return true;
      // The nodes find each other by discovery; a dial by address once the
      // announcements took long (a node restarted with a sleeping peer).
      if (!dialled && Clock::now() > until - deadline / 2 && a_.running()) {
        dialled = true;
        std::string error;
        (void)a_.call("connect_by_ip", {{"ip", ADDRESS_B}, {"port", NODE_PORT}}, b_, &error);
        step("A dialled B by address: " + (error.empty() ? std::string("ok") : error));
      }
    }
    return false;
  }

  void pump(milliseconds wait) {
    // The nodes share the wait, so a round takes at most about `wait` when both are silent. A node
    // without a process returns at once and shortens it.
    a_.pump(wait / 2);
    b_.pump(wait / 2);
  }

  [[nodiscard]] bool both_completed() const {
    return a_.row().status() == "completed" && b_.row().status() == "completed";
  }

  // The user looks at the cards for `duration` and presses what they offer:
  // Retry on an outgoing row that ended short, Accept on an offer, and
  // with `resume`, Resume on a local pause.
  void idle_as_user(milliseconds duration, bool resume) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
      // New events are read before the cards are looked at, so a press is decided on the latest
      // status known.
      pump(100ms);
      for (FaultNode* n : {&a_, &b_}) act_on_card(*n, resume);
      if (resume) reconnect_by_hand();
    }
  }

  // Once the faults are over, a user whose card waits on the peer and who
  // sees no connection to it connects by hand (the window's connect by
  // address); the step says so, since the service did not reconnect.
  void reconnect_by_hand() {
    const bool open = !a_.session().empty() && !b_.session().empty();
    if (open || both_completed() || !a_.running() || !b_.running()) {
      offline_since_.reset();
      return;
    }
    if (!offline_since_) offline_since_ = clock_.now();
    // The wait is 30s at full time and 3s at a scale of 0.1 or less. It starts over when a session
    // opens, and also after each dial, so attempts are at least that far apart.
    if (clock_.now() - *offline_since_ < std::max(milliseconds(3'000), scaled(30s))) return;
    offline_since_.reset();
    ++hand_connects_;
    std::string error;
    (void)a_.call("connect_by_ip", {{"ip", ADDRESS_B}, {"port", NODE_PORT}}, b_, &error);
    step(fmt::format("no session for {}ms after the faults: A connected to B by hand: {}",
                     std::max(milliseconds(3'000), scaled(30s)).count(), error.empty() ? "ok" : error));
  }

  void act_on_card(FaultNode& n, bool resume) {
    if (!n.running()) return;
    const Row& row = n.row();
    // Without a history there is no card to press, and the back() below would have nothing to
    // return.
    if (row.history.empty()) return;
    const bool outgoing = n.side() == sender_side();
    // The row's status merges what several cards of the task said, so on the receiver an
    // unanswered offer outranks it.
    const CardAction action = !outgoing && n.offer_waiting() ? CardAction::Accept : card_action(row.status(), outgoing);
    if (action == CardAction::None) return;
    if (clock_.now() - row.history.back().at < reaction()) return;
    auto& last = last_press_[n.side() == Side::A ? 0 : 1];
    // Presses on one side are 10s apart at full time and 1s at a scale of 0.1. Below a scale of
    // 0.05 the 500ms floor of reaction() takes over.
    if (last && clock_.now() - *last < std::max(reaction(), scaled(10s))) return;
    FaultNode& peer = &n == &a_ ? b_ : a_;
    std::string error;
    // The card's own session while it is open, else the one open now.
    const std::string session = n.session();
    switch (action) {
      case CardAction::Retry: {
        // A person gives up after a few tries; the rows they leave are the finding.
        if (acts_.retries.size() >= MAX_RETRIES) return;
        if (session.empty()) return;  // offline: the page greys the button
        // Stamped before the call, so a status change caused by the retry has a time no earlier
        // than the press that check_history() is given.
        acts_.retries.push_back(clock_.now());
        // A retry brings a new offer, which needs an answer of its own.
        answered_ = false;
        const std::string status = row.status();
        const auto done = n.call("retry_transfer", {{"sessionId", session}, {"messageId", message_id_}}, peer, &error);
        step(fmt::format("{} pressed Retry on \"{}\": {}", side_name(n.side()), status, done ? "ok" : error));
        break;
      }
      case CardAction::Resume: {
        if (!resume) return;
        resume_local(n, "Resume on \"paused_local\"");
        break;
      }
      case CardAction::Accept: {
        // The card keeps its status until the transfer moves: one answer per offer.
        if (&n != &receiver() || (answered_ && !n.offer_waiting())) return;
        answered_ = accept();
        break;
      }
      case CardAction::None:
        return;
    }
    // The early returns in the switch skip this, so a button that was not pressed neither starts
    // the pause between presses nor counts as movement in settle().
    last = clock_.now();
    last_press_any_ = clock_.now();
  }

  void resume_local(FaultNode& n, const std::string& what) {
    FaultNode& peer = &n == &a_ ? b_ : a_;
    std::string error;
    // The session noted on the row comes first, because that is where the transfer ran; the open
    // one is only the substitute.
    const std::string session = n.row().session_id.empty() ? n.session() : n.row().session_id;
    const auto done = n.call("mark_resumed_local", {{"sessionId", session}}, peer, &error);
    step(fmt::format("{} pressed {}: {}", side_name(n.side()), what, done ? "ok" : error));
  }

  void pause_local(FaultNode& n, const char* reason) {
    FaultNode& peer = &n == &a_ ? b_ : a_;
    // Sleep affects each open session, other reasons only the latest. The list is a copy, because
    // the calls below read events that may add or remove sessions while the loop runs.
    const std::vector<std::string> sessions =
        std::string(reason) == "system_sleep" ? n.sessions() : std::vector<std::string>{n.session()};
    for (const std::string& session : sessions) {
      if (session.empty()) continue;
      acts_.local_pauses.push_back(clock_.now());
      // Kept per side, since check() judges a side's history by its own pauses.
      local_pauses_[n.side() == Side::A ? 0 : 1].push_back(clock_.now());
      std::string error;
      const auto done = n.call("mark_paused_local", {{"sessionId", session}, {"reason", reason}}, peer, &error);
      step(fmt::format("{} mark_paused_local {} {}: {}", side_name(n.side()), session, reason, done ? "ok" : error));
    }
  }

  void apply(const Fault& fault) {
    const milliseconds duration = scaled(fault.duration);
    FaultNode& n = node(fault.side);
    step("fault " + describe(fault) + fmt::format(" (scaled: {}ms)", duration.count()));
    // Counted before anything is done, so a fault that ends early still widens the wire allowance.
    ++faults_applied_;
    switch (fault.kind) {
      case FaultKind::LinkDown:
        note_setup(lan_.set_link(false));
        idle_as_user(duration, false);
        note_setup(lan_.set_link(true));
        break;
      case FaultKind::SilentLoss:
        note_setup(lan_.set_loss(true));
        idle_as_user(duration, false);
        note_setup(lan_.set_loss(false));
        break;
      case FaultKind::Freeze:
        // Unlike the sleep below, the node gets no warning: no pause is announced before it stops.
        n.freeze(true);
        idle_as_user(duration, false);
        n.freeze(false);
        break;
      case FaultKind::KillRestart:
        n.kill();
        idle_as_user(duration, false);
        if (!n.start()) {
          fail(fmt::format("{} did not start again", side_name(fault.side)));
          return;
        }
        // Not a failure yet, as settle() still gives the nodes time and may connect them by hand.
        if (!connected(scaled(60s) + 20s)) step("no session after the restart");
        reload(n);
        break;
      case FaultKind::UserPause:
        pause_local(n, "screen_locked");
        idle_as_user(duration, false);
        // Back at the machine: the card offers Resume only where the pause held.
        if (card_action(n.row().status(), n.side() == sender_side()) == CardAction::Resume) {
          resume_local(n, "Resume after the pause");
        }
        break;
      case FaultKind::Sleep: {
        // The pause has to come before the freeze, because a frozen node accepts no commands.
        pause_local(n, "system_sleep");
        n.freeze(true);  // the machine sleeps: nothing of it runs
        idle_as_user(duration, false);
        n.freeze(false);
        FaultNode& peer = &n == &a_ ? b_ : a_;
        std::string error;
        const auto recovered = n.call("recover_paused_tasks", Json::object(), peer, &error);
        // The answer is only logged. Whether the recovery worked shows later in the row and the
        // files.
        step(fmt::format("{} woke: recover_paused_tasks {}", side_name(fault.side),
                         recovered ? recovered->dump() : error));
        break;
      }
    }
  }

  // What the page shows after loading the conversation again.
  void reload(FaultNode& n) {
    const auto rows = stored_rows(n);
    // With several rows it would be unclear which one the card shows, so the history is left alone
    // and check() reports the count.
    if (rows.size() == 1) n.note_stored(rows.front().value("status", ""));
    step(fmt::format("{} reloaded its conversation: {} rows of the task, row now \"{}\"", side_name(n.side()),
                     rows.size(), n.row().status()));
  }

  void note_setup(const std::string& failed) {
    if (!failed.empty()) fail(failed);
  }

  void settle() {
    step("faults over; waiting for the end");
    // Past every watchdog and probe of the timings in use with nothing
    // moving and nothing to press, the run is stuck: no use waiting on.
    const milliseconds stuck = std::max(milliseconds(30'000), scaled(300s));
    const auto until = Clock::now() + config_.settle;
    auto reloaded = Clock::now();
    while (Clock::now() < until && !both_completed()) {
      idle_as_user(200ms, true);
      if (Clock::now() - reloaded > std::max(milliseconds(2'000), scaled(20s))) {
        reloaded = Clock::now();
        for (FaultNode* n : {&a_, &b_}) {
          if (!n->running()) continue;
          // A restart can settle a row without an event. Reading the store again, every 20s at
          // full time, keeps the loop from waiting for a change that has already happened.
          const auto rows = stored_rows(*n);
          if (rows.size() == 1) n->note_stored(rows.front().value("status", ""));
        }
      }
      // The newest of the last button press and the last status change on either side. A transfer
      // that makes progress without changing its status does not count as moving here.
      milliseconds moved = last_press_any_;
      for (FaultNode* n : {&a_, &b_}) {
        if (!n->row().history.empty()) moved = std::max(moved, n->row().history.back().at);
      }
      if (clock_.now() - moved > stuck) {
        step(fmt::format("nothing moved for {}ms: stuck", (clock_.now() - moved).count()));
        break;
      }
    }
    // A moment more: whatever a row turns after "completed" is a fault.
    idle_as_user(std::max(milliseconds(2'000), scaled(10s)), true);
  }

  std::vector<Json> stored_rows(FaultNode& n) {
    FaultNode& peer = &n == &a_ ? b_ : a_;
    std::vector<Json> rows;
    std::string error;
    const auto listed = n.call("list_messages_by_device",
                               {{"deviceId", device_id(other(n.side()))}, {"limit", 500}, {"offset", 0}}, peer, &error);
    if (!listed || !listed->is_array()) {
      // An empty list can mean failure as well as no rows; this step tells the two apart in the
      // log.
      step(fmt::format("{} could not list its messages: {}", side_name(n.side()),
                       n.running() ? error : std::string("the node is not running")));
      return rows;
    }
    for (const Json& row : *listed) {
      // The list covers the conversation with the peer, so rows of other tasks and messages
      // without a JSON payload are filtered out.
      const Json payload = Json::parse(row.value("payload", ""), nullptr, false);
      if (payload.is_object() && payload.value("task_id", "") == task_) rows.push_back(row);
    }
    return rows;
  }

  void check() {
    // Nothing returns early from here on: one run reports each broken expectation, from a crash
    // down to the bytes on the wire.
    for (FaultNode* n : {&a_, &b_}) {
      const char* who = side_name(n->side());
      if (const std::string how = n->ended_by_itself(); !how.empty()) {
        fail(fmt::format("{}'s node ended by itself: {} (see the end of its log)", who, how));
      }
      const auto rows = stored_rows(*n);
      std::map<std::string, std::size_t> by_status;
      for (const Json& row : rows) ++by_status[row.value("status", "")];
      std::string statuses;
      for (const auto& [status, count] : by_status) statuses += fmt::format(" \"{}\" x{}", status, count);
      if (rows.size() != 1) fail(fmt::format("{} keeps {} rows of the task:{}", who, rows.size(), statuses));
      // Two tests because either can fail alone. Two rows that are both "completed" fail the count
      // above but pass here, one "failed" row does the reverse, and no rows at all fail both.
      if (by_status.size() != 1 || !by_status.contains("completed")) {
        fail(fmt::format("{}'s row is not \"completed\":{}", who, statuses));
      }
      const std::string role = n->side() == sender_side() ? "sender" : "receiver";
      for (const std::string& found :
           check_history(n->row().history, {acts_.retries, local_pauses_[n->side() == Side::A ? 0 : 1]},
                         fmt::format("{} ({})", who, role))) {
        fail(found);
      }
      std::string story;
      for (const StatusSeen& seen : n->row().history) story += fmt::format(" {}@{}", seen.status, seen.at.count());
      step(fmt::format("{} row history:{}", who, story));
      std::string sessions;
      for (const std::string& event : n->session_events()) sessions += "; " + event;
      step(fmt::format("{} sessions{}", who, sessions));
    }
    const fs::path received = receiver().received();
    std::vector<std::string> roots;
    std::error_code ec;
    // A missing folder sets `ec` and leaves the list empty, which the next test reports as 0
    // entries. A second copy under another name shows up here even when the expected one is
    // intact.
    for (const auto& entry : fs::directory_iterator(received, ec)) roots.push_back(entry.path().filename().string());
    if (roots.size() != 1) {
      std::string names;
      for (const auto& name : roots) names += " \"" + name + "\"";
      fail(fmt::format("the receive folder holds {} entries:{}", roots.size(), names));
    }
    const fs::path landed = received / source_.filename();
    // Paths are relative to each root, so the two maps can be compared key by key.
    const auto want = digests(source_);
    const auto got = digests(landed);
    std::string missing, differs, extra, left;
    for (const auto& [path, digest] : want) {
      const auto found = got.find(path);
      if (found == got.end()) {
        missing += " " + path;
      } else if (found->second != digest) {
        differs += " " + path;
      }
    }
    for (const auto& [path, digest] : got) {
      if (!want.contains(path)) extra += " " + path;
    }
    // Unfinished pieces are looked for in the node's data folder as well as where the user would
    // see them.
    for (const fs::path& dir : {receiver().received(), receiver().data()}) {
      for (const std::string& file : leftovers(dir)) left += " " + fs::relative(file, config_.dir).string();
    }
    if (!missing.empty()) fail("missing on the receiver:" + missing);
    if (!differs.empty()) fail("differs from its source on the receiver (SHA-256):" + differs);
    if (!extra.empty()) fail("extra on the receiver:" + extra);
    if (!left.empty()) fail("partial files or chunk manifests left:" + left);
    const std::uint64_t wire = lan_.tx_bytes(sender_side()) - wire_before_;
    WireAllowance allowance;
    allowance.payload = config_.payload_bytes;
    // Each fault and each retry may cause data to be sent again, so both raise the limit: two
    // faults and one retry count as 3.
    allowance.faults = faults_applied_ + acts_.retries.size();
    allowance.chunk_bytes = CHUNK_BYTES;
    // A folder of any size gets 8 slots, a single file only from 50 MiB (52428800 bytes) on, and
    // smaller files get 4.
    allowance.slots = schedule_.folder || config_.payload_bytes >= BIG_FILE_BYTES ? BIG_FILE_SLOTS : BASE_SLOTS;
    step(fmt::format("sender's wire bytes {} for {} bytes (limit {})", wire, allowance.payload, allowance.limit()));
    if (auto found = check_wire(allowance, wire)) fail(*found);
  }

  RunReport finish() {
    // The nodes write into the run's folder, so they have to end before it is removed.
    a_.quit();
    b_.quit();
    if (report_.passed()) {
      std::error_code ec;
      fs::remove_all(config_.dir, ec);
    } else {
      // After a failure the folder stays, with both nodes' logs and data, and the steps are added
      // beside them.
      std::ofstream steps(config_.dir / "steps.txt");
      for (const auto& line : report_.steps) steps << line << '\n';
    }
    // A member is not moved on return by itself, so the move is explicit. It empties the report,
    // and a Run can therefore be used once.
    return std::move(report_);
  }

  Schedule schedule_;
  const RunConfig& config_;
  RunClock clock_;
  Lan lan_;  // before the nodes: they end before their namespaces go
  FaultNode a_;
  FaultNode b_;
  RunReport report_;
  fs::path source_;
  std::string task_;
  std::string message_id_;
  std::uint64_t wire_before_ = 0;
  std::size_t faults_applied_ = 0;
  bool answered_ = false;  // the receiver answered the latest offer
  UserActs acts_;
  std::vector<milliseconds> local_pauses_[2];
  // Index 0 is side A and 1 is side B, as in local_pauses_. Empty until that side's first press.
  std::optional<milliseconds> last_press_[2];
  milliseconds last_press_any_{0};
  // When both nodes were first seen running without a session; empty while they are connected.
  std::optional<milliseconds> offline_since_;
  std::size_t hand_connects_ = 0;
};

}  // namespace fault_run_parts

std::string fault_runs_unavailable() {
  // The first thing missing is returned, and an empty string means the runs can go ahead.
  // run_schedule() would report the reason as a failed set-up, so a caller that prefers to skip
  // has to ask here first.
  if (::geteuid() != 0) return "needs root to create network namespaces";
  for (const char* tool : {"ip", "tc"}) {
    if (!on_path(tool)) return fmt::format("needs `{}` (iproute2)", tool);
  }
  if (!on_path("nft")) return "needs `nft` (nftables)";
  if (!on_path("setsid")) return "needs `setsid` (util-linux)";
  return {};
}

RunReport run_schedule(const Schedule& schedule, const RunConfig& config) {
  // The report is moved out before the Run is destroyed; its namespaces are deleted after that,
  // when both nodes have already ended.
  fault_run_parts::Run run(schedule, config);
  return run.go();
}

std::string describe(const RunReport& report) {
  std::string text = fmt::format("{} -- {}\n", describe(report.schedule), report.passed() ? "passed" : "FAILED");
  for (const auto& failure : report.failures) text += "  check: " + failure + "\n";
  // The paths are given only for a run that did not pass, since finish() removes the folder of one
  // that did.
  if (!report.passed()) {
    text += fmt::format("  logs: {}/A/node.log {}/B/node.log, steps: {}/steps.txt\n", report.dir.string(),
                        report.dir.string(), report.dir.string());
  }
  return text;
}

}  // namespace varrowick::test
