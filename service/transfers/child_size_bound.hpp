#pragma once
// The bound a folder offer puts on its children's declared sizes, checked
// when the stored offer is looked up for an acceptance
// (`TransferRegistry::find_folder_offer`) and when a child's receive is set
// up (service/receive/).

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace varrowick::api {

// Keeps a folder's children within what its offer declared: no child may
// declare more bytes than the folder's "file_size", nor all of them
// together. The receive side sizes its free-space check, the chunk manifests
// and the chunk-state reads by these numbers, so a peer's child must not
// escape the bound the user accepted.
class ChildSizeBound {
 public:
  explicit ChildSizeBound(std::uint64_t folder_size) : folder_size_(folder_size) {}

  // Counts one child; `error::FileWriteFailed` naming the child once it or
  // the sum so far exceeds the folder's size.
  [[nodiscard]] Result<void> add(std::string_view path, std::uint64_t size);
  // The same for an entry of a folder manifest's "files": one whose "size"
  // is not an unsigned integer names no child and counts nothing.
  [[nodiscard]] Result<void> add(const nlohmann::json& entry);

 private:
  std::uint64_t folder_size_;
  std::uint64_t sum_ = 0;
};

}  // namespace varrowick::api
