/*
 * Picks the process's role from two environment variables, discovery before flood; even an empty
 * value counts as set, and the tests run only without both.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/integration/discovery_node.hpp"
#include "tests/integration/flood_node.hpp"

int main(int argc, char** argv) {
  if (const char* node = std::getenv(varrowick::test::kDiscoveryNodeEnv)) {
    return varrowick::test::run_discovery_node(node);
  }
  if (const char* flood = std::getenv(varrowick::test::kFloodNodeEnv)) {
    return varrowick::test::run_flood_node(flood);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
