#pragma once
// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.

#include <filesystem>

namespace varrowick::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varrowick::test
