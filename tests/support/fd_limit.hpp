#pragma once
// While a `SpareDescriptors` lives, this process can open exactly `spare`
// more file descriptors: every free descriptor below its highest open one
// is taken by a filler and RLIMIT_NOFILE's soft limit is set just above, so
// the next open after those fails with EMFILE, as it does in a process that
// ran out. Made and dropped on a test's thread while nothing else of the
// process opens or closes descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace varrowick::test {

class SpareDescriptors {
 public:
  explicit SpareDescriptors(int spare) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    int highest = 2;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(fds);
      while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd != own && fd > highest) highest = fd;
      }
      ::closedir(fds);
    }
    for (;;) {
      const int filler = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (filler < 0) break;
      if (filler > highest) {
        ::close(filler);
        break;
      }
      fillers_.push_back(filler);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SpareDescriptors() {
    (void)::setrlimit(RLIMIT_NOFILE, &saved_);
    for (const int fd : fillers_) ::close(fd);
  }
  SpareDescriptors(const SpareDescriptors&) = delete;
  SpareDescriptors& operator=(const SpareDescriptors&) = delete;

  // Whether the limit is in force.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool ok_ = false;
};

}  // namespace varrowick::test
