#pragma once
// An ext4 volume of its own on a loop device, mounted at a directory in the
// test process's private mount namespace (tests/support/private_mounts.hpp),
// for tests of what a receive does when its disk fails under it.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace varrowick::test {

class Ext4Volume {
 public:
  // Makes a 64 MiB volume and mounts it at `at` (made when missing).
  explicit Ext4Volume(std::filesystem::path at);
  ~Ext4Volume();
  Ext4Volume(const Ext4Volume&) = delete;
  Ext4Volume& operator=(const Ext4Volume&) = delete;

  // Empty when the volume is mounted; otherwise why not (not root, no
  // mkfs.ext4, no loop device), for the test to skip with.
  [[nodiscard]] const std::string& refused() const { return refused_; }

  // From now on every operation on the volume fails with EIO, as on a disk
  // that died; what was synced stays on it.
  [[nodiscard]] bool shut_down() const;
  // As after the disk was replaced by one with the same contents and
  // mounted again: a copy of the image, since the shut-down volume lingers
  // while descriptors are open on it and its loop device would serve its
  // own image again.
  [[nodiscard]] bool remount();

 private:
  bool mount();

  std::filesystem::path at_;
  TempDir images_;
  std::filesystem::path image_;
  bool mounted_ = false;
  std::string refused_;
};

}  // namespace varrowick::test
