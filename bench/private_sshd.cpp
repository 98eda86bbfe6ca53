#include "bench/private_sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/common.hpp"

namespace varrowick::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The running server, for the signal handler.
std::atomic<pid_t> g_server{0};
// A signal handler may touch an atomic only when it is lock-free; a lock could already be held by
// the interrupted thread.
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void stop_server_and_die(int signal_number) {
  // The exchange takes the pid out, so a second signal finds 0 and does not signal the server
  // again. Restoring the default action and raising the signal again makes the process end with
  // the status its parent expects for that signal.
  if (const pid_t pid = g_server.exchange(0); pid > 0) ::kill(pid, SIGTERM);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// `name` as an absolute path: searched in PATH, then in the system's sbin
// directories (where sshd lives and PATH may not look).
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // With PATH unset the list starts with ':', which yields an empty first entry that the loop
  // skips; the search then begins at /usr/sbin.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    // Empty and relative entries depend on the current directory. Skipping them keeps the result
    // absolute, as `spawn` needs because execv searches nothing.
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// `PrivateRun` is for sshd alone; ssh-keygen and the clients run `Shared`.
enum class Namespace { Shared, PrivateRun };

// Starts `argv` (its first entry an absolute path) as a child with stdin
// from /dev/null and stdout and stderr appended to `log`. The child dies with
// this thread; with `PrivateRun` it first gets a mount namespace of its own
// with an empty /run holding /run/sshd. Everything the child needs is made
// before the fork, so between fork and exec it only makes system calls.
Result<pid_t> spawn(const std::vector<std::string>& argv, const fs::path& log, Namespace ns) {
  // The pointers refer to the strings in `argv`, without copies, and execv needs the closing null
  // pointer.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.string();
  // Read before the fork so the child can tell whether its parent died before prctl took effect.
  // In that case no death signal would ever come, and the changed parent pid makes the child exit
  // instead.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "fork"));
  if (pid > 0) return pid;

  // The child.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
  // A blocked signal mask survives exec. Clearing it lets SIGTERM reach the program even if the
  // forking thread had it blocked.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The copies made by dup2 lose the close-on-exec flag, so the program keeps 0, 1 and 2 while the
  // descriptors opened above close at exec.
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
  if (ns == Namespace::PrivateRun) {
    // The order matters: the new namespace first, then private propagation for the whole tree,
    // then the tmpfs. With shared propagation left on, the empty /run could also appear over the
    // machine's own.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 || ::mkdir("/run/sshd", 0755) != 0) {
      // Standard error is already the log here, so this text turns up in the error that quotes the
      // log. A fixed array and a plain write avoid allocating after the fork.
      static constexpr char why[] = "cannot make a private /run for sshd (root needed)\n";
      (void)!::write(2, why, sizeof why - 1);
      ::_exit(126);
    }
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The child's exit code, 128 + the signal that ended it, or -1.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143. The codes 126 and 127 can also come from `spawn`'s
  // child, when its preparation or the execv failed.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait without the child having ended, so only EINTR is retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code(status);
}

// The exit code once the child ended, nothing while it runs.
std::optional<int> ended(pid_t pid) {
  int status = 0;
  const pid_t got = ::waitpid(pid, &status, WNOHANG);
  if (got == 0) return std::nullopt;
  // Getting a code here also reaps the child. Its pid may then be reused by the system, so callers
  // must forget it.
  return got == pid ? exit_code(status) : -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that is missing or empty gives an empty string, so error messages can quote a log that
  // was never made.
  text << in.rdbuf();
  return text.str();
}

Result<void> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test after it also catches writes that fail only then, such
  // as on a full disk.
  out.close();
  if (!out) return tl::unexpected(bench_error(fmt::format("cannot write {}", path.string())));
  return {};
}

// A loopback port nobody listens on right now.
Result<std::uint16_t> free_port() {
  const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(VarrowickError::io_from_errno(errno, "socket"));
  // The zeroed port asks the kernel to choose one at bind; getsockname then reads back which it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return tl::unexpected(VarrowickError::io_from_errno(errno, "find a free port"));
  }
  return ntohs(address.sin_port);
}

bool listening(std::uint16_t port) {
  const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connection is the proof that the server is ready. A refusal or any other error
  // counts as not yet listening.
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

Result<void> run_to_end(const std::vector<std::string>& argv, const fs::path& log, const std::string& what) {
  auto pid = spawn(argv, log, Namespace::Shared);
  if (!pid) return tl::unexpected(std::move(pid.error()));
  if (const int code = wait_for(*pid); code != 0) {
    // The log is opened for appending, so the quoted text can include output of earlier commands
    // that used the same file.
    return tl::unexpected(bench_error(fmt::format("{} failed ({}): {}", what, code, read_text(log))));
  }
  return {};
}

// Paths go into the configuration files between double quotes, where sshd
// and ssh also expand '%' and '~': such paths are refused.
Result<std::string> quoted(const fs::path& path) {
  const std::string text = path.string();
  // A newline would end the configuration line early, and a single quote would break the shell
  // command built in `rsync`. Spaces are fine inside the double quotes.
  if (text.find_first_of("\"'%~\\\n") != std::string::npos) {
    return tl::unexpected(
        bench_error(fmt::format("--compare-scp: the scratch path {} holds a quote, '%', '~' or "
                                "a backslash",
                                text)));
  }
  return "\"" + text + "\"";
}

struct Files {
  fs::path host_key, client_key, authorized, server_config, client_config, known_hosts, pid_file, log;
};

// Keys, then the two configurations and the known hosts for `port`.
Result<void> write_setup(const Files& f, std::uint16_t port, const std::string& user, const fs::path& keygen) {
  // All paths are checked before anything is removed or written, so a refused directory is left as
  // it was.
  const auto host_key = quoted(f.host_key), client_key = quoted(f.client_key), authorized = quoted(f.authorized),
             pid_file = quoted(f.pid_file), known = quoted(f.known_hosts);
  for (const auto* part : {&host_key, &client_key, &authorized, &pid_file, &known}) {
    if (!*part) return tl::unexpected(part->error());
  }
  std::error_code ignored;
  // Old keys go first because ssh-keygen asks before overwriting, and its input is /dev/null. This
  // matters from the second try on, when the first try's keys exist.
  for (const fs::path& key : {f.host_key, f.client_key}) {
    fs::remove(key, ignored);
    fs::remove(fs::path(key.string() + ".pub"), ignored);
    auto made =
        run_to_end({keygen.string(), "-q", "-t", "ed25519", "-N", "", "-C", "varrowick-bench", "-f", key.string()},
                   f.log, "ssh-keygen");
    if (!made) return made;
  }
  if (auto written = write_text(f.authorized, read_text(f.client_key.string() + ".pub")); !written) return written;
  if (auto written =
          write_text(f.known_hosts, fmt::format("[127.0.0.1]:{} {}", port, read_text(f.host_key.string() + ".pub")));
      !written) {
    return written;
  }
  // The arguments fill the placeholders in order. Root may log in by key, since the bench itself
  // runs as root. StrictModes is off because sshd would otherwise refuse a key file below a
  // directory others can write to, such as /tmp.
  const std::string server = fmt::format(
      "# The transfer bench's own server: loopback only, its client's key only.\n"
      "ListenAddress 127.0.0.1:{}\n"
      "HostKey {}\n"
      "PidFile {}\n"
      "AuthorizedKeysFile {}\n"
      "AuthenticationMethods publickey\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "PermitRootLogin prohibit-password\n"
      "AllowUsers {}\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "UseDNS no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "PermitTTY no\n"
      "X11Forwarding no\n"
      "AllowTcpForwarding no\n"
      "AllowAgentForwarding no\n"
      "PermitTunnel no\n"
      "Subsystem sftp internal-sftp\n"
      "LogLevel ERROR\n",
      port, *host_key, *pid_file, *authorized, user);
  if (auto written = write_text(f.server_config, server); !written) return written;
  // BatchMode turns a would-be prompt into a failure, and strict checking passes because the host
  // key is already in the known hosts. Without connection sharing each command makes its own
  // connection, so its time includes the handshake.
  const std::string client = fmt::format(
      "# The transfer bench's clients: its own server, key and known hosts only.\n"
      "Host bench\n"
      "  HostName 127.0.0.1\n"
      "  Port {}\n"
      "  User {}\n"
      "  IdentityFile {}\n"
      "  IdentitiesOnly yes\n"
      "  IdentityAgent none\n"
      "  UserKnownHostsFile {}\n"
      "  GlobalKnownHostsFile /dev/null\n"
      "  StrictHostKeyChecking yes\n"
      "  UpdateHostKeys no\n"
      "  BatchMode yes\n"
      "  ControlMaster no\n"
      "  ControlPath none\n"
      "  LogLevel ERROR\n",
      port, user, *client_key, *known);
  return write_text(f.client_config, client);
}

Files files_in(const fs::path& dir) {
  // The values are matched to the fields of `Files` by position, and all have the same type, so a
  // swapped pair would still compile.
  return Files{dir / "host_key",   dir / "client_key",  dir / "authorized_keys", dir / "sshd_config",
               dir / "ssh_config", dir / "known_hosts", dir / "sshd.pid",        dir / "ssh.log"};
}

}  // namespace

Result<std::unique_ptr<PrivateSshd>> PrivateSshd::start(const fs::path& dir) {
  const auto sshd = find_program("sshd");
  const auto keygen = find_program("ssh-keygen");
  // The clients are looked up here too, so a missing one is reported before any server runs.
  if (!sshd || !keygen || !find_program("scp") || !find_program("rsync") || !find_program("ssh")) {
    return tl::unexpected(
        bench_error("--compare-scp needs sshd, ssh, ssh-keygen, scp and rsync "
                    "(scripts/install-deps.sh installs them)"));
  }
  const passwd* account = ::getpwuid(::geteuid());
  if (account == nullptr) return tl::unexpected(bench_error("--compare-scp: this user has no account entry"));
  // Copied at once, because a later account lookup may overwrite the record getpwuid returned.
  const std::string user = account->pw_name;
  const Files f = files_in(dir);

  std::string failures;
  // The port may be taken between the check and sshd's bind: a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = free_port();
    if (!port) return tl::unexpected(std::move(port.error()));
    if (auto made = write_setup(f, *port, user, *keygen); !made) return tl::unexpected(std::move(made.error()));
    const fs::path server_log = dir / fmt::format("sshd-{}.log", attempt);
    // With -D sshd stays in the foreground, so this pid is the server itself and can be waited
    // for; -e sends its messages to the log of this try.
    auto pid = spawn({sshd->string(), "-D", "-e", "-f", f.server_config.string()}, server_log, Namespace::PrivateRun);
    if (!pid) return tl::unexpected(std::move(pid.error()));
    g_server.store(*pid);
    for (const int signal_number : STOP_SIGNALS) ::signal(signal_number, stop_server_and_die);
    // From here the object owns the process, so every return below stops the server through the
    // destructor unless it is handed to the caller.
    std::unique_ptr<PrivateSshd> server(new PrivateSshd(dir, *pid));
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (listening(*port)) return server;
      if (const auto code = ended(*pid)) {
        // `ended` has reaped the server, so the destructor must not signal that pid.
        server->pid_ = -1;
        g_server.store(0);
        failures += fmt::format("sshd on port {} ended ({}): {}\n", *port, *code, read_text(server_log));
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The pid is still set only when the deadline passed. A server that hangs is not tried again;
    // one that exited is, with a new port and new files.
    if (server->pid_ > 0) {
      return tl::unexpected(
          bench_error(fmt::format("sshd on port {} did not listen within 10 s: {}", *port, read_text(server_log))));
    }
  }
  return tl::unexpected(bench_error("cannot start the private sshd:\n" + failures));
}

PrivateSshd::~PrivateSshd() { stop(); }

void PrivateSshd::stop() {
  if (pid_ <= 0) return;
  // Cleared before the server can be reaped, so the handler cannot signal a pid that has passed to
  // another process.
  g_server.store(0);
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  std::optional<int> code = ended(pid_);
  while (!code && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    code = ended(pid_);
  }
  // After 5 s without an exit the server is killed, and the blocking wait then collects it so no
  // zombie stays.
  if (!code) {
    ::kill(pid_, SIGKILL);
    (void)wait_for(pid_);
  }
  pid_ = -1;
  // This sets the default actions, not whatever handlers were there before `start`.
  for (const int signal_number : STOP_SIGNALS) ::signal(signal_number, SIG_DFL);
}

Result<double> run_program(const std::vector<std::string>& argv, const fs::path& log, const std::string& what) {
  std::vector<std::string> resolved = argv;
  if (!resolved.empty() && !fs::path(resolved.front()).is_absolute()) {
    resolved.front() = find_program(resolved.front()).value_or(resolved.front()).string();
  }
  // The clock starts after the PATH search, so the figure covers starting the program, running it
  // and waiting for its end.
  const auto started = Clock::now();
  auto ran = run_to_end(resolved, log, what);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  return std::chrono::duration<double>(Clock::now() - started).count();
}

Result<double> PrivateSshd::run_client(const std::vector<std::string>& argv, const std::string& what) const {
  // All clients of one server share this log.
  return run_program(argv, dir_ / "clients.log", what);
}

Result<double> PrivateSshd::scp(const fs::path& source, const fs::path& destination) const {
  std::vector<std::string> argv{find_program("scp").value_or("scp").string(), "-q", "-F",
                                files_in(dir_).client_config.string()};
  // When the destination already exists, scp -r puts the folder inside it under its own name,
  // unlike `rsync` below.
  if (fs::is_directory(source)) argv.emplace_back("-r");
  argv.push_back(source.string());
  argv.push_back("bench:" + destination.string());
  return run_client(argv, "scp");
}

Result<double> PrivateSshd::rsync(const fs::path& source, const fs::path& destination) const {
  // rsync splits its remote shell command at spaces, honouring quotes; the
  // configuration's path holds none (see `quoted`).
  const std::string shell = fmt::format("ssh -F '{}'", files_in(dir_).client_config.string());
  // The trailing slash makes rsync copy the contents: /s/photos/ to bench:/d/photos/ fills
  // /d/photos, where /s/photos would create /d/photos/photos.
  const bool folder = fs::is_directory(source);
  // --fsync: the receiving rsync syncs every file it writes, so the copy is
  // as durable as a received transfer is.
  std::vector<std::string> argv{find_program("rsync").value_or("rsync").string(),
                                "-a",
                                "--fsync",
                                "-e",
                                shell,
                                folder ? source.string() + "/" : source.string(),
                                "bench:" + destination.string() + (folder ? "/" : "")};
  return run_client(argv, "rsync");
}

}  // namespace varrowick::bench
