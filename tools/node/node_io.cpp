/*
 * Frames and encodes the newline-delimited JSON that the node exchanges over raw file descriptors.
 * On the way in, LineReader gathers chunks in a buffer and cuts them into lines, and parse_request
 * turns a line into a Request or into a BadRequest with the error text and any usable id. On the
 * way out, answer_line and error_line build an object around that id, to_line flattens it, and
 * LineOutput adds the line feed. The reader carries its buffer and two flags from call to call and
 * takes no lock, while LineOutput locks for each line.
 */
#include "tools/node/node_io.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace varrowick::node {

using commands::CommandResult;
using commands::CommandValue;

void LineOutput::write(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::lock_guard lock(mutex_);
  // One write may take only part of the line, so the loop resumes at `done` with the lock still
  // held.
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away
    done += static_cast<std::size_t>(n);
  }
}

std::string to_line(const CommandValue& value) {
  // Indent -1 keeps the text on one line, and line feeds inside strings are escaped, so a value
  // can't break the framing.
  return value.dump(-1, ' ', false, CommandValue::error_handler_t::replace);
}

namespace {

tl::unexpected<BadRequest> bad(CommandValue id, std::string error) {
  return tl::unexpected(BadRequest{std::move(id), std::move(error)});
}

}  // namespace

tl::expected<Request, BadRequest> parse_request(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return bad(CommandValue(), "malformed request: " + parsed.error().display());
  if (!parsed->is_object()) return bad(CommandValue(), "malformed request: expected a JSON object");

  Request request;
  if (const auto id = parsed->find("id"); id != parsed->end()) {
    if (!id->is_null() && !id->is_number() && !id->is_string()) {
      return bad(CommandValue(), "malformed request: \"id\" must be a number, a string or null");
    }
    request.id = CommandValue::parse(json::dump(*id));
  }
  // From here on the id is known, so errors carry it and the sender can match them to its request.
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end()) return bad(std::move(request.id), "malformed request: missing \"cmd\"");
  if (!cmd->is_string()) return bad(std::move(request.id), "malformed request: \"cmd\" must be a string");
  request.cmd = cmd->get<std::string>();
  if (const auto args = parsed->find("args"); args != parsed->end()) request.args = *args;
  return request;
}

std::string answer_line(const CommandValue& id, const CommandResult& result) {
  if (!result) return error_line(id, result.error());
  CommandValue line = CommandValue::object();
  line["id"] = id;
  line["ok"] = *result;
  return to_line(line);
}

std::string error_line(const CommandValue& id, std::string_view error) {
  CommandValue line = CommandValue::object();
  line["id"] = id;
  line["error"] = std::string(error);
  return to_line(line);
}

// --- input ------------------------------------------------------------------------------

namespace {

std::string without_carriage_return(std::string text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

// Appends one chunk to whatever partial line is buffered. End of input and a read error both give
// false.
bool LineReader::fill() {
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<LineReader::Line> LineReader::next() {
  for (;;) {
    const std::size_t newline = buffer_.find('\n');
    if (discarding_) {
      if (newline != std::string::npos) {
        buffer_.erase(0, newline + 1);
        discarding_ = false;
        return Line{{}, true};
      }
      buffer_.clear();
      if (eof_) {
        discarding_ = false;
        return Line{{}, true};
      }
    } else if (newline != std::string::npos) {
      // `newline` is also the line's length, counting a carriage return: 4194304 passes, 4194305
      // is refused.
      if (newline > MAX_REQUEST_LINE_BYTES) {
        buffer_.erase(0, newline + 1);
        return Line{{}, true};
      }
      std::string text = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return Line{without_carriage_return(std::move(text)), false};
    } else if (buffer_.size() > MAX_REQUEST_LINE_BYTES) {
      // Dropping the bytes now bounds the buffer; the line is reported once, when its line feed or
      // the end of input arrives.
      discarding_ = true;
      buffer_.clear();
      continue;
    } else if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string text = std::move(buffer_);
      // A moved-from string has unspecified contents; clearing it lets the following call return
      // none.
      buffer_.clear();
      return Line{without_carriage_return(std::move(text)), false};
    }
    // The end is only noted here, so another pass can deliver what is still buffered.
    if (!fill()) eof_ = true;
  }
}

}  // namespace varrowick::node
