#pragma once
// The node's line protocol. Input: one JSON request per line on standard
// input, {"id": 7, "cmd": "send_file", "args": {...}}. Output on standard
// output, one JSON value per line: the ready line, one answer per request
// ({"id": 7, "ok": <result>} or {"id": 7, "error": "<text>"}) and one line
// per UI event ({"event": "<name>", "payload": {...}}). Logs never go to
// standard output.
//
// `LineOutput` is shared by every task that writes: each line goes out whole
// under its lock, so concurrent answers and events never interleave.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/json.hpp"
#include "service/commands/command.hpp"

namespace varrowick::node {

// Longest request line accepted; longer lines are refused unread.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 4 * 1024 * 1024;

class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}
  // Writes `line` and a line feed; a closed output loses the line silently.
  void write(std::string_view line);

 private:
  std::mutex mutex_;
  int fd_;
};

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of
// failing.
[[nodiscard]] std::string to_line(const commands::CommandValue& value);

struct Request {
  commands::CommandValue id;  // null when the request had none
  std::string cmd;
  json::Value args;  // null when absent
};

struct BadRequest {
  commands::CommandValue id;  // the request's id when it could be read
  std::string error;
};

// One input line as a request. A line that is not a JSON object, or whose
// "id" is not a number, a string or null, has no usable id.
[[nodiscard]] tl::expected<Request, BadRequest> parse_request(std::string_view line);

[[nodiscard]] std::string answer_line(const commands::CommandValue& id, const commands::CommandResult& result);
[[nodiscard]] std::string error_line(const commands::CommandValue& id, std::string_view error);

// Splits a byte stream into lines with the length cap. Blocking reads on
// one thread (the node's main thread).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  struct Line {
    std::string text;
    bool too_long = false;  // the line passed the cap; `text` is empty
  };
  // The next line (without its line feed, a trailing carriage return
  // removed); none at end of input. A last line without a line feed counts.
  [[nodiscard]] std::optional<Line> next();

 private:
  bool fill();
  int fd_;
  std::string buffer_;
  bool eof_ = false;
  bool discarding_ = false;  // inside an over-long line, up to its line feed
};

}  // namespace varrowick::node
