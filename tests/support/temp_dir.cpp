/*
 * Gives tests a uniquely named scratch directory tied to an object's lifetime, and reads, writes
 * and lists files by path.
 */
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace varrowick::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varrowick-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so after success the pattern itself is the new directory's
  // path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;  // a failed clean-up must not fail the test
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Through the error code, a missing directory gives an empty list, and a failure midway ends the
  // walk with the names found so far.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace varrowick::test
