/*
 * Drives a child node over line-based JSON: commands go to its input, and its output carries a
 * ready line, answers matched by id, and events. The pipe has no reader of its own, so state moves
 * only while `call` or `pump` runs; both hand events to `note_event`, which fills the maps and
 * lists the accessors read. `wait_ready` comes first, since it takes the next line as the ready
 * line, and `start_and_connect` does this for two nodes before dialling.
 */
#include "bench/node_process.hpp"

#include <fstream>

#include "tests/support/process_memory.hpp"

namespace varrowick::bench {

namespace fs = std::filesystem;

// The "sh" after the script fills $0, so the log path is $1 and, after the shift, "$@" is the
// node's command line. Passing paths as arguments spares them any quoting inside the script.
NodeProcess::NodeProcess(const fs::path& node, const fs::path& dir, const std::string& name)
    : process_({"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", (dir / "node.log").string(),
                node.string(), "--data-dir", (dir / "data").string(), "--receive-dir", (dir / "received").string(),
                "--device-name", name, "--device-id", "device_bench_" + name, "--port", "0", "--no-discovery"},
               {}),
      received_(dir / "received"),
      data_(dir / "data"),
      log_(dir / "node.log") {}

std::optional<std::uint16_t> NodeProcess::wait_ready() {
  if (!process_.started()) return std::nullopt;
  const auto line = process_.read_line(std::chrono::seconds(60));
  // With exceptions off, bad text parses to a discarded value, which fails the is_object test just
  // as a missing line does.
  const Json ready = line ? Json::parse(*line, nullptr, false) : Json();
  if (!ready.is_object() || !ready.value("ready", false)) return std::nullopt;
  return ready.value("port", std::uint16_t{0});
}

tl::expected<NodeProcess::Json, std::string> NodeProcess::call(const std::string& cmd, const Json& args,
                                                               std::chrono::seconds deadline) {
  const int id = next_id_++;
  if (!process_.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) {
    return tl::unexpected(cmd + ": the node no longer reads its input");
  }
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    // Reading in one-second slices lets the deadline be checked on a silent node; the call can
    // overrun it by about one slice.
    const auto line = process_.read_line(std::chrono::seconds(1));
    if (!line) continue;
    const Json value = Json::parse(*line, nullptr, false);
    if (!value.is_object()) continue;
    if (value.contains("event")) {
      // Events that arrive ahead of the answer are recorded here, as no later read would see them
      // again.
      note_event(value);
    } else if (value.value("id", -1) == id) {
      // Only this call's id counts: if call 4 timed out, its late answer is dropped while call 5
      // waits.
      if (value.contains("error")) return tl::unexpected(cmd + ": " + value["error"].dump());
      return value.value("ok", Json());
    }
  }
  return tl::unexpected(cmd + ": no answer");
}

void NodeProcess::pump(std::chrono::milliseconds wait) {
  for (auto line = process_.read_line(wait); line; line = process_.read_line(std::chrono::milliseconds(1))) {
    const Json value = Json::parse(*line, nullptr, false);
    // Anything that isn't an event is dropped, such as the late answer to a call that timed out.
    if (value.is_object() && value.contains("event")) note_event(value);
  }
}

std::string NodeProcess::row_status(const std::string& task_id) const {
  const auto found = rows_.find(task_id);
  return found == rows_.end() ? std::string() : found->second.status;
}

bool NodeProcess::manifest_ready(const std::string& task_id) const {
  const auto found = rows_.find(task_id);
  return found != rows_.end() && found->second.manifest_ready;
}

std::size_t NodeProcess::rss() const { return test::status_bytes("VmRSS", pid()); }
std::size_t NodeProcess::peak_rss() const { return test::status_bytes("VmHWM", pid()); }
// Writing 5 to clear_refs makes Linux reset VmHWM, the figure `peak_rss` reads.
void NodeProcess::reset_peak() const { std::ofstream("/proc/" + pid() + "/clear_refs") << "5"; }

void NodeProcess::quit() {
  (void)process_.write_line(R"({"cmd":"quit"})");
  (void)process_.finish(std::chrono::seconds(60));
}

void NodeProcess::note_event(const Json& line) {
  const std::string name = line.value("event", "");
  const Json& payload = line.contains("payload") ? line["payload"] : Json();
  if (!payload.is_object()) return;
  if (name == "new-session") sessions_.push_back(payload.value("session_id", ""));
  if (name == "incoming-message") {
    shown_.insert(payload.value("message_id", ""));
    // The message's own payload is JSON text inside a string, so it needs a second parse.
    const Json offer = Json::parse(payload.value("payload", ""), nullptr, false);
    if (payload.value("msg_type", "") == "file" && offer.is_object() && offer.contains("task_id") &&
        offer["task_id"].is_string()) {
      offers_shown_.push_back(offer["task_id"].get<std::string>());
    }
  }
  if (name != "message-updated") return;
  const Json row = Json::parse(payload.value("payload", ""), nullptr, false);
  if (!row.is_object() || !row.contains("task_id") || !row["task_id"].is_string()) return;
  Row& kept = rows_[row["task_id"].get<std::string>()];
  kept.status = payload.value("status", kept.status);
  // Sticky: once an update reports true, a later one with false or no such member leaves it true,
  // whereas the status follows the latest update that has one.
  kept.manifest_ready = kept.manifest_ready || row.value("manifest_ready", false);
}

tl::expected<NodePair, std::string> start_and_connect(NodeProcess& a, NodeProcess& b) {
  const auto a_port = a.wait_ready();
  const auto b_port = b.wait_ready();
  if (!a_port || !b_port) return tl::unexpected(std::string("the nodes did not start"));
  auto connected = a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", *b_port}});
  if (!connected) return tl::unexpected("cannot connect the nodes: " + connected.error());
  // A's answer can come before B has reported its side, and `front()` below needs a non-empty
  // list.
  if (!await(
          a, b, [&] { return !b.sessions().empty(); }, std::chrono::seconds(30))) {
    return tl::unexpected(std::string("cannot connect the nodes: the receiver never saw the session"));
  }
  return NodePair{connected->value("session_id", ""), b.sessions().front(), *b_port};
}

bool is_final(const std::string& status) {
  return status == "completed" || status == "failed" || status == "interrupted" || status == "cancelled" ||
         status == "cancelled_by_peer" || status == "rejected";
}

}  // namespace varrowick::bench
