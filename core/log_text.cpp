/*
 * Delegates to `utf8::escape_debug`, so the escaping rules live in one place.
 */
#include "core/log_text.hpp"

#include "core/utf8.hpp"

namespace varrowick::log {

std::string escape(std::string_view text) { return utf8::escape_debug(text); }

}  // namespace varrowick::log
