#pragma once
// Child processes for integration tests: run a command to its end, or start
// one with pipes on its standard input and output and read its lines with a
// deadline. Every wait is bounded; a child that does not end when asked is
// killed (by its own pid).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varrowick::test {

struct CommandResult {
  int exit_code = -1;  // -1: could not be started, or ended by a signal
  std::string output;  // standard output and error together
};

// Runs `argv` (looked up on PATH) and waits for it, at most `deadline`.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20));

// True when `program` can be found on PATH.
bool on_path(const std::string& program);

class ChildProcess {
 public:
  // Starts `argv` with `extra_env` ("NAME=value") added to this process's
  // environment. `started()` tells whether that worked.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits for a line of output equal to `line`, at most `deadline`. Lines up
  // to an earlier match are not looked at again.
  [[nodiscard]] bool wait_for_line(const std::string& line, std::chrono::milliseconds deadline);
  // The next line not yet returned or matched, waiting at most `deadline`;
  // none when it did not come in time or the child closed its output.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds deadline);
  // Writes `line` and a line feed to the child's standard input; false when
  // the child no longer reads it.
  bool write_line(const std::string& line);
  // Every line read so far, for failure messages.
  [[nodiscard]] std::string transcript() const;

  // Closes its standard input (the child's cue to end) and waits for it, at
  // most `deadline`, killing it afterwards. Returns its exit code, or none
  // when it had to be killed.
  std::optional<int> finish(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Ends the child at once with SIGKILL, as a crash or a power cut would,
  // and reaps it.
  void kill();

 private:
  bool read_some(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::size_t next_line_ = 0;
};

}  // namespace varrowick::test
