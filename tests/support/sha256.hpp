#pragma once
// SHA-256 of test data, as lower-case hex: streamed, so big files are never
// held in memory.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace varrowick::test {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // The digest of everything so far; the object is spent afterwards.
  [[nodiscard]] std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The file's digest; empty when it cannot be read.
[[nodiscard]] std::string sha256_file(const std::filesystem::path& path);

}  // namespace varrowick::test
