/*
 * Adds up the children's declared sizes and refuses the first child that would take the total past
 * the folder's. A refused child leaves sum_ as it was.
 */
#include "service/transfers/child_size_bound.hpp"

#include <string>

#include <fmt/format.h>

#include "core/log_text.hpp"

namespace varrowick::api {

Result<void> ChildSizeBound::add(std::string_view path, std::uint64_t size) {
  if (size > folder_size_) {
    return fail(error::FileWriteFailed{fmt::format("folder child \"{}\" declares {} bytes, more than the folder's {}",
                                                   log::escape(path), size, folder_size_)});
  }
  // Subtracting avoids the wrap that sum_ + size could suffer, and cannot itself go below zero
  // because sum_ stays within folder_size_. With a folder of 100 and sum_ at 70, a child of 30
  // passes and one of 31 fails.
  if (size > folder_size_ - sum_) {
    return fail(error::FileWriteFailed{
        fmt::format("folder children declare more than the folder's {} bytes (past child \"{}\")", folder_size_,
                    log::escape(path))});
  }
  sum_ += size;
  return {};
}

Result<void> ChildSizeBound::add(const nlohmann::json& entry) {
  if (!entry.is_object()) return {};
  const auto size = entry.find("size");
  if (size == entry.end() || !size->is_number_unsigned()) return {};
  const auto path = entry.find("path");
  const std::string_view text = path != entry.end() && path->is_string()
                                    ? std::string_view(path->get_ref<const std::string&>())
                                    : std::string_view("?");
  return add(text, size->get<std::uint64_t>());
}

}  // namespace varrowick::api
