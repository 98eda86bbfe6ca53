#pragma once
// JSON texts shaped to be expensive for a reader, shared by the tests and the
// benchmark of the readers (header only, so that the benchmark needs no test
// library).

#include <cstddef>
#include <string>
#include <string_view>

namespace varrowick::test {

// `head`, then `[{},{},...]` and `tail`, about `size` bytes in all: an array
// of many empty objects, on which a reader that walks the siblings of every
// closed value again takes quadratic time.
inline std::string with_empty_objects(std::string_view head, std::string_view tail, std::size_t size) {
  std::string out(head);
  out += '[';
  while (out.size() + tail.size() + 4 < size) out += "{},";
  out += "{}]";
  out += tail;
  return out;
}

}  // namespace varrowick::test
