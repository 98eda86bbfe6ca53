#pragma once
// A headless node as a child process, driven over its line protocol: the
// ready line, commands answered by id, and the UI events it prints, kept so
// a test can wait for one.

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/process.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::test {

using Json = nlohmann::ordered_json;

// Bounds on a correct run only, as long as a loaded machine may take: a
// node's start, a command's answer, a UI event (a whole transfer of the
// tests' sizes included).
inline constexpr std::chrono::milliseconds kStartDeadline = scaled(std::chrono::milliseconds(60'000));
inline constexpr std::chrono::milliseconds kAnswerDeadline = scaled(std::chrono::milliseconds(60'000));
inline constexpr std::chrono::milliseconds kEventDeadline = scaled(std::chrono::milliseconds(120'000));

// One node process with its own data directory; discovery stays off, so
// nodes and tests running side by side never share a port.
class Node {
 public:
  Node(const TempDir& dir, const std::string& name) : process_(argv(dir, name, {}, false), {}) {}
  // A node started through `prefix` (for example `ip netns exec <ns>`),
  // with discovery on when `discovery` is set and the node's own `flags`
  // (such as --test-timings) after the rest.
  Node(const TempDir& dir, const std::string& name, std::vector<std::string> prefix, bool discovery,
       const std::vector<std::string>& flags = {})
      : process_(argv(dir, name, std::move(prefix), discovery, flags), {}) {}

  // Reads the ready line; false (with a failure recorded) when it is missing.
  bool wait_ready() {
    if (!process_.started()) {
      ADD_FAILURE() << "node did not start";
      return false;
    }
    auto line = process_.read_line(kStartDeadline);
    if (!line) {
      ADD_FAILURE() << "no ready line";
      return false;
    }
    ready = Json::parse(*line, nullptr, false);
    return ready.is_object() && ready.value("ready", false);
  }

  // Sends one raw line and returns the answer carrying `id`; other lines
  // (events) are skipped.
  Json request(const std::string& line, const Json& id) {
    EXPECT_TRUE(process_.write_line(line));
    return answer_for(id);
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const int id = next_id_++;
    Json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
    return request(line.dump(), id);
  }

  Json answer_for(const Json& id) {
    const auto until = std::chrono::steady_clock::now() + kAnswerDeadline;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto line = process_.read_line(left);
      if (!line) break;
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
      keep_event(parsed);
    }
    ADD_FAILURE() << "no answer for id " << id.dump() << "; output so far:\n" << process_.transcript();
    return Json();
  }

  // The first event `name` whose payload satisfies `match`, among those
  // seen so far or arriving within `deadline`; null when none came.
  template <class Match>
  Json wait_event(const std::string& name, Match match, std::chrono::milliseconds deadline = kEventDeadline) {
    return wait_event_after(0, name, match, deadline);
  }
  Json wait_event(const std::string& name, std::chrono::milliseconds deadline = kEventDeadline) {
    return wait_event(
        name, [](const Json&) { return true; }, deadline);
  }
  // As `wait_event`, among the events after the first `from` only (a count
  // taken from `events_seen`). The event must come: the wait is `scaled`.
  template <class Match>
  Json wait_event_after(std::size_t from, const std::string& name, Match match,
                        std::chrono::milliseconds deadline = kEventDeadline) {
    Json found = poll_event_after(from, name, match, scaled(deadline));
    if (found.is_null()) ADD_FAILURE() << "no event " << name << "; output so far:\n" << process_.transcript();
    return found;
  }
  // As wait_event, but null without a recorded failure when none came.
  template <class Match>
  Json poll_event(const std::string& name, Match match, std::chrono::milliseconds deadline) {
    return poll_event_after(0, name, match, deadline);
  }
  template <class Match>
  Json poll_event_after(std::size_t from, const std::string& name, Match match, std::chrono::milliseconds deadline) {
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i].value("event", "") == name && match(events_[i]["payload"])) return events_[i]["payload"];
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto line = process_.read_line(left);
      if (!line) break;
      Json parsed = Json::parse(*line, nullptr, false);
      if (!keep_event(parsed)) continue;
      if (parsed.value("event", "") == name && match(parsed["payload"])) return parsed["payload"];
    }
    return Json();
  }

  // Reads the output already waiting (its events are kept), so that a node
  // the test is not waiting on never blocks on a full pipe.
  void drain() {
    while (auto line = process_.read_line(std::chrono::milliseconds(1))) keep_event(Json::parse(*line, nullptr, false));
  }
  // Reads and keeps whatever events come within `duration`.
  void drain_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto line = process_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!line) return;  // the deadline, or the node closed its output
      keep_event(Json::parse(*line, nullptr, false));
    }
  }
  [[nodiscard]] std::size_t events_seen() const { return events_.size(); }
  // The payloads of the events `name` seen so far, oldest first.
  [[nodiscard]] std::vector<Json> payloads_of(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& event : events_) {
      if (event.value("event", "") == name) out.push_back(event["payload"]);
    }
    return out;
  }

  // Every event seen so far, oldest first.
  [[nodiscard]] const std::vector<Json>& all_events() const { return events_; }

  ChildProcess& process() { return process_; }
  Json ready;

 private:
  // One id per node name: nodes on one machine must not share the
  // machine's own.
  static std::string device_id_for(const std::string& name) {
    std::string id = "device_test_";
    for (char c : name) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }

  static std::vector<std::string> argv(const TempDir& dir, const std::string& name, std::vector<std::string> prefix,
                                       bool discovery, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = std::move(prefix);
    for (std::string arg :
         {std::string(VARROWICK_NODE_PATH), std::string("--data-dir"), (dir / name / "data").string(),
          std::string("--receive-dir"), (dir / name / "received").string(), std::string("--device-name"), name,
          std::string("--device-id"), device_id_for(name), std::string("--port"), std::string("0")}) {
      args.push_back(std::move(arg));
    }
    if (!discovery) args.emplace_back("--no-discovery");
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }

  bool keep_event(const Json& line) {
    if (!line.is_object() || !line.contains("event")) return false;
    events_.push_back(line);
    return true;
  }

  ChildProcess process_;
  int next_id_ = 1;
  std::vector<Json> events_;  // every event line read so far
};

}  // namespace varrowick::test
