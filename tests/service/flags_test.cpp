// The command line shared by the desktop program and the headless node.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/app/flags.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

// The options passed in decide which flags are taken. Relative directories are resolved against
// the current working directory, as fs::absolute does.
TEST(InstanceFlags, DirectoriesAreAbsoluteAndDeviceNameOnlyWhereTaken) {
  const std::vector<std::string> args = {"--data-dir", "rel/data", "--receive-dir", "in", "--device-name", "Bench"};
  auto node = parse_instance_flags(args, {.usage = "usage: node", .device_name = true});
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ(node->data_dir, fs::absolute("rel/data"));
  EXPECT_EQ(node->receive_dir, fs::absolute("in"));
  EXPECT_EQ(node->device_name, "Bench");

  // Here device_name keeps its default, so the flag accepted above is unknown. An error is the
  // reason, a newline and the caller's usage text.
  auto window = parse_instance_flags(args, {.usage = "usage: window"});
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error(), "unknown argument --device-name\nusage: window");

  // An empty string counts as a missing value, not as a blank name.
  auto empty = parse_instance_flags({"--device-name", ""}, {.usage = "usage: node", .device_name = true});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "--device-name needs a value\nusage: node");
}

}  // namespace
}  // namespace varrowick
