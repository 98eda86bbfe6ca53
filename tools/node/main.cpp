#include <cstdio>
#include <exception>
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
  // Nothing below is meant to throw; if it does, end with a message rather
  // than an abort.
  try {
    return varrowick::node::run_node(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varrowick-node: %s\n", e.what());
    return 1;
  }
}
