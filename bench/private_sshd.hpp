#pragma once
// scp and rsync over ssh on loopback, the transfer bench's yardsticks: a
// private sshd on 127.0.0.1 that the bench starts and stops, and the client
// commands that reach it.
//
// Everything lives in one directory the caller gives (the bench's scratch
// directory): a host key and a client key generated there, the client's key
// as the only authorized one, the server's configuration (`sshd -f`) and the
// clients' (`ssh -F`, with the host alias "bench"), a known-hosts file that
// holds only the host key, the server's pid file and the logs. Nothing of the
// machine's ssh set-up is read or changed, and no agent is asked. sshd refuses
// to start without its privilege separation directory /run/sshd, which only
// an installed service makes; the server therefore runs in a mount namespace
// of its own with a fresh /run, and needs root (tests and benches run as root
// here). It takes the user running the bench, root included, by key only.
//
// The server is a child of this process (`sshd -D`). It is stopped by the
// destructor on every ordinary path, by the handler this class installs for
// SIGINT, SIGTERM and SIGHUP (which then ends the process the default way),
// and by the kernel when the process dies any other way: the server and every
// client command run with a parent-death signal. Create and use it from the
// main thread only (the parent-death signal follows the thread that started
// the child).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace varrowick::bench {

// Runs the program `argv` names (found in PATH, then in the system's sbin
// directories) to its end, as the clients run: standard input from
// /dev/null, its output appended to `log`, a parent-death signal. Seconds
// from the start to the end; fails with the log when it exits non-zero.
// Call it from the main thread only, as the server's methods.
[[nodiscard]] Result<double> run_program(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                         const std::string& what);

class PrivateSshd {
 public:
  // Generates the keys and files in `dir` (which must exist) and starts the
  // server on a free loopback port; fails with the server's log when it does
  // not come up.
  [[nodiscard]] static Result<std::unique_ptr<PrivateSshd>> start(const std::filesystem::path& dir);

  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;
  ~PrivateSshd();

  // Copies `source` (a file, or a directory with -r) to the local path
  // `destination` through the server: `scp [-r]`. Seconds taken.
  [[nodiscard]] Result<double> scp(const std::filesystem::path& source, const std::filesystem::path& destination) const;
  // The same through `rsync -a --fsync` (every file it writes synced, as
  // durable as a received transfer); a directory is copied as its contents
  // into `destination`. Seconds taken.
  [[nodiscard]] Result<double> rsync(const std::filesystem::path& source,
                                     const std::filesystem::path& destination) const;

 private:
  PrivateSshd(std::filesystem::path dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  [[nodiscard]] Result<double> run_client(const std::vector<std::string>& argv, const std::string& what) const;
  void stop();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace varrowick::bench
