/*
 * Starts programs with posix_spawnp, exchanges text with them over pipes and collects their exit
 * codes. run_command drains a child's merged output until it ends or the deadline passes, then
 * reaps it. ChildProcess keeps both pipes open: read_some moves bytes from the pipe into pending_
 * and complete lines into lines_, and wait_for_line and read_line share the cursor next_line_ over
 * those lines. finish closes the input before it waits, since end of input is what tells the child
 * to stop. Deadlines are fixed points on the steady clock, so repeated short waits cannot stretch
 * them.
 */
#include "tests/integration/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace varrowick::test {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the null-terminated array that exec-style calls expect. The pointers borrow the strings'
// own storage, so `texts` must outlive the result and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with the given descriptors as its standard streams.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, while the pipe ends opened with O_CLOEXEC vanish
  // in the child. Otherwise the child would hold the write end of its own input and never see it
  // end.
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  auto args = pointers(argv);
  auto vars = pointers(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so success is judged by `rc` and not by errno.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Waits for `pid` until `until`; kills it when it is still running then.
std::optional<int> reap(pid_t pid, Clock::time_point until) {
  int status = 0;
  for (;;) {
    // Polling comes before the deadline check, so a child that has already ended gives its exit
    // code even when `until` has passed. An end by signal gives none.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// Never negative, because poll would take that as no limit. The cap keeps the cast in range: 20 s
// left gives 1000, 250 ms overdue gives 0. A poll may therefore time out early, and callers must
// check the deadline themselves.
int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  CommandResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both output streams share one pipe. This process then closes its own write end, without which
  // the read loop would never see the end of the output.
  const pid_t pid = spawn(argv, environment_with({}), null_in, out[1], out[1]);
  ::close(null_in);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return result;
  }
  // One deadline covers reading and reaping: with 20 s allowed and output that ends after 18 s, 2
  // s remain for the exit.
  const auto until = Clock::now() + deadline;
  char buffer[4096];
  for (;;) {
    pollfd fd{out[0], POLLIN, 0};
    // No data yet, or an interrupted poll: only the passed deadline ends the loop.
    if (::poll(&fd, 1, remaining_ms(until)) <= 0) {
      if (Clock::now() >= until) break;
      continue;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  result.exit_code = reap(pid, until).value_or(-1);
  return result;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  // For "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; start then becomes 14, past the size of
  // 13, and the loop ends. The min turns "no further colon" into the end of the string.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Standard error is the test's own, so the child's diagnostics appear in the test output and
  // never among its lines.
  pid_ = spawn(argv, environment_with(extra_env), in[0], out[1], STDERR_FILENO);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

// After an earlier finish() or kill() there is no pid left, so this only closes what is still
// open.
ChildProcess::~ChildProcess() {
  (void)finish(std::chrono::seconds(2));
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// False means end of output or a read error; true also covers a wait that brought nothing, so
// callers loop on their own condition. Unfinished text waits in pending_: with "ab" held, reading
// "c\nde" yields the line "abc" and keeps "de".
bool ChildProcess::read_some(Clock::time_point until) {
  pollfd fd{stdout_fd_, POLLIN, 0};
  if (::poll(&fd, 1, remaining_ms(until)) <= 0) return true;
  char buffer[1024];
  const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
  if (n <= 0) return false;  // the child closed its output
  pending_.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, newline));
    pending_.erase(0, newline + 1);
  }
  return true;
}

bool ChildProcess::wait_for_line(const std::string& line, std::chrono::milliseconds deadline) {
  if (stdout_fd_ < 0) return false;
  const auto until = Clock::now() + deadline;
  // The cursor moves only on a match. After a timeout the lines passed over can still be returned
  // by read_line; after a match they are skipped.
  for (std::size_t checked = next_line_;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked] == line) {
        next_line_ = checked + 1;
        return true;
      }
    }
    if (Clock::now() >= until || !read_some(until)) return false;
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds deadline) {
  if (stdout_fd_ < 0) return std::nullopt;
  const auto until = Clock::now() + deadline;
  while (next_line_ >= lines_.size()) {
    if (Clock::now() >= until || !read_some(until)) return std::nullopt;
  }
  return lines_[next_line_++];
}

bool ChildProcess::write_line(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  // A child that closed its input must fail the write, not kill the test.
  static const bool ignoring_sigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignoring_sigpipe;
  const std::string whole = line + "\n";
  std::size_t done = 0;
  // A pipe may accept only part of the data, so writing resumes at `done` until the whole line is
  // out.
  while (done < whole.size()) {
    const ssize_t n = ::write(stdin_fd_, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ChildProcess::transcript() const {
  std::string out;
  for (const auto& line : lines_) out += "  " + line + "\n";
  return out;
}

std::optional<int> ChildProcess::finish(std::chrono::milliseconds deadline) {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return std::nullopt;
  // The pid is forgotten before the wait, so a later finish() or kill() cannot signal a number the
  // system may have given to another process.
  const pid_t pid = pid_;
  pid_ = -1;
  return reap(pid, Clock::now() + deadline);
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this wait needs no deadline; it is repeated after an interruption
  // so that no zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace varrowick::test
