#include <cstdio>
#include <string>
#include <vector>

#include "tools/node/node.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = varrowick::node::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  return varrowick::node::run_node(*options);
}
