/*
 * Makes an image file, formats it and loop-mounts it through shell commands, then can stop the
 * filesystem and bring its contents back from a copy. Setup ends at the first step that fails and
 * leaves the reason as text, while a flag records whether there is a mount to detach.
 */
#include "tests/support/ext4_volume.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "tests/support/private_mounts.hpp"

namespace varrowick::test {

namespace fs = std::filesystem;

Ext4Volume::Ext4Volume(fs::path at) : at_(std::move(at)), image_(images_.path() / "volume.img") {
  if (refused_ = private_mounts_refused(); !refused_.empty()) return;
  const std::string make =
      fmt::format("truncate -s 64M '{}' && mkfs.ext4 -q -F '{}' >/dev/null 2>&1", image_.string(), image_.string());
  if (std::system(make.c_str()) != 0) {
    refused_ = "no ext4 volume can be made here";
    return;
  }
  std::error_code ignored;
  fs::create_directories(at_, ignored);
  if (!mount()) refused_ = "no loop device here";
}

Ext4Volume::~Ext4Volume() {
  if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
}

bool Ext4Volume::mount() {
  const std::string command = fmt::format("mount -o loop '{}' '{}'", image_.string(), at_.string());
  mounted_ = std::system(command.c_str()) == 0;
  std::error_code ignored;
  fs::remove(at_ / "lost+found", ignored);  // a listing of the volume is the test's files
  return mounted_;
}

bool Ext4Volume::shut_down() const {
  constexpr unsigned long EXT4_IOC_SHUTDOWN = _IOR('X', 125, std::uint32_t);
  constexpr std::uint32_t LOGFLUSH = 1;
  const int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // With this flag the journal is flushed before the filesystem stops, so the image that remount()
  // copies holds the committed metadata.
  std::uint32_t flags = LOGFLUSH;
  const bool done = fd >= 0 && ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

bool Ext4Volume::remount() {
  if (!mounted_ || ::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
  mounted_ = false;
  // The prefix is added to the current name, so volume.img is followed by copy-volume.img and then
  // copy-copy-volume.img: a repeated remount never copies an image onto itself.
  const fs::path copy = images_.path() / ("copy-" + image_.filename().string());
  std::error_code ec;
  fs::copy_file(image_, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  image_ = copy;
  return mount();
}

}  // namespace varrowick::test
