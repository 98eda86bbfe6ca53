/*
 * Reduces a path to its last component, or to nothing when that is unusable.
 */
#include "core/file_name.hpp"

namespace varrowick {

std::optional<std::string> plain_file_name(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "in/a.txt//" has become "in/a.txt" here, which gives "a.txt".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

}  // namespace varrowick
