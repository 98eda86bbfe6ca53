#pragma once
// The error of a failed operation on a local file (a received file's data,
// its chunk manifest). An errno that names a condition of the volume or of
// this process, which the user is told by a code of its own (the volume is
// full or read-only, access is refused, no descriptor is left), stays an
// `Io` error with that errno; any other (an I/O error of the disk, say)
// becomes `FileWriteFailed` text. Either way the error is a fault of this
// device, never of a link: a receive reads it so.

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"

namespace varrowick {

[[nodiscard]] inline bool errno_has_its_own_code(int errno_value) {
  switch (errno_value) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EMFILE:
      return true;
    default:
      return false;
  }
}

// `what` names the failed step ("write partial file", "open manifest").
[[nodiscard]] inline VarrowickError file_fault(std::string_view what, int errno_value) {
  if (errno_has_its_own_code(errno_value)) return VarrowickError::io_from_errno(errno_value, std::string(what));
  return error::FileWriteFailed{
      fmt::format("{}: {}", what, std::error_code(errno_value, std::system_category()).message())};
}

}  // namespace varrowick
