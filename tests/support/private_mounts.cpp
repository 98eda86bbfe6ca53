/*
 * Moves the process into a mount namespace of its own during static initialisation and keeps the
 * reason if that fails, or an empty string.
 */
#include "tests/support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varrowick::test {

namespace {

// Initialised with the other statics, before main.
const std::string kRefused = [] {
  if (::geteuid() != 0) return std::string("mounting a small volume needs root");
  if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace here: " + std::string(std::strerror(errno));
  // A new namespace can inherit shared propagation, which would carry later mounts back to the
  // original one.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "mounts cannot be made private: " + std::string(std::strerror(errno));
  }
  return std::string();
}();

}  // namespace

const std::string& private_mounts_refused() { return kRefused; }

}  // namespace varrowick::test
