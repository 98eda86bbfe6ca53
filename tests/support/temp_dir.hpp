#pragma once
// A fresh directory under the system's temporary folder ($TMPDIR or /tmp),
// removed with everything in it when the object goes away.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varrowick::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // `path() / name`.
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file's bytes (empty when it cannot be read), and a file made
// or replaced with `bytes`.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Every name under `dir` (recursively), relative to it, sorted.
[[nodiscard]] std::vector<std::string> listing(const std::filesystem::path& dir);

}  // namespace varrowick::test
