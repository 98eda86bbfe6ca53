#pragma once
// A headless node (tools/varrowick-node) as a child process of a bench, with
// a data and receive directory of its own under `dir`, discovery off. Its log
// goes to `dir`/node.log through a shell that execs the node, so the process
// id is the node's. The output is read as it comes: answers by id, and of the
// events the sessions that opened, the messages shown, and the last status
// and manifest state of every row by task id. One thread uses it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "bench/common.hpp"
#include "tests/integration/process.hpp"

namespace varrowick::bench {

class NodeProcess {
 public:
  using Json = nlohmann::json;

  NodeProcess(const std::filesystem::path& node, const std::filesystem::path& dir, const std::string& name);

  // The ready line's port; none when the node did not start.
  std::optional<std::uint16_t> wait_ready();

  // Sends one command and reads until its answer, at most `deadline`; the
  // answer's "ok" value, or the error text.
  tl::expected<Json, std::string> call(const std::string& cmd, const Json& args,
                                       std::chrono::seconds deadline = std::chrono::seconds(120));

  // Reads what comes within `wait`, then on while more is there.
  void pump(std::chrono::milliseconds wait);

  [[nodiscard]] std::string row_status(const std::string& task_id) const;
  [[nodiscard]] bool manifest_ready(const std::string& task_id) const;
  // Whether an "incoming-message" showed the message; and the task ids of
  // the offers shown, in order.
  [[nodiscard]] bool shown(const std::string& message_id) const { return shown_.contains(message_id); }
  [[nodiscard]] const std::vector<std::string>& offers_shown() const { return offers_shown_; }
  [[nodiscard]] const std::vector<std::string>& sessions() const { return sessions_; }
  [[nodiscard]] std::string pid() const { return std::to_string(process_.pid()); }
  [[nodiscard]] std::size_t rss() const;
  [[nodiscard]] std::size_t peak_rss() const;
  // Starts the node's peak again from its resident size now.
  void reset_peak() const;
  [[nodiscard]] const std::filesystem::path& received() const { return received_; }
  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  [[nodiscard]] const std::filesystem::path& log() const { return log_; }
  // Asks the node to quit and waits for it.
  void quit();

 private:
  struct Row {
    std::string status;
    bool manifest_ready = false;
  };

  void note_event(const Json& line);

  test::ChildProcess process_;
  std::filesystem::path received_;
  std::filesystem::path data_;
  std::filesystem::path log_;
  int next_id_ = 1;
  std::map<std::string, Row> rows_;
  std::vector<std::string> sessions_;
  std::set<std::string> shown_;
  std::vector<std::string> offers_shown_;
};

// Reads both nodes' output until `done` holds or `deadline` passed.
template <class Done>
bool await(NodeProcess& a, NodeProcess& b, Done done, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() >= until) return false;
    b.pump(std::chrono::milliseconds(50));
    a.pump(std::chrono::milliseconds(1));
  }
  return true;
}

// A (the dialling side) and B once both started and A dialled B at
// 127.0.0.2: the session's id on each side and B's port.
struct NodePair {
  std::string a_session;
  std::string b_session;
  std::uint16_t b_port = 0;
};
// Waits for both nodes' ready lines and connects them; the error says what
// failed (the logs are under the nodes' directories).
[[nodiscard]] tl::expected<NodePair, std::string> start_and_connect(NodeProcess& a, NodeProcess& b);

// A row status no transfer goes on from.
[[nodiscard]] bool is_final(const std::string& status);

}  // namespace varrowick::bench
