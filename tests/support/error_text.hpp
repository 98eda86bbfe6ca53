#pragma once
// A result as one line for a test's failure message.

#include <string>

#include "core/error.hpp"

namespace varrowick::test {

template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("<success>") : result.error().display();
}

}  // namespace varrowick::test
