/*
 * Checks the command-line parser from both sides: accepted flags land in their own fields, with
 * absent ones left empty and discovery on, and refused lines give an error that contains the usage
 * text.
 */
#include <gtest/gtest.h>

#include "desktop/app/options.hpp"

namespace varrowick::desktop::app {
namespace {

TEST(Options, TheNodesTestFlags) {
  auto none = parse_options({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->data_dir.has_value());
  EXPECT_FALSE(none->port.has_value());
  EXPECT_TRUE(none->discovery);

  EXPECT_FALSE(none->device_id.has_value());

  auto all = parse_options(
      {"--data-dir", "/d", "--port", "0", "--receive-dir", "/r", "--device-id", "device_window_a", "--no-discovery"});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->data_dir, std::filesystem::path("/d"));
  // Port 0 is a given value, distinct from the empty field of a line without --port.
  EXPECT_EQ(all->port, 0);
  EXPECT_EQ(all->receive_dir, std::filesystem::path("/r"));
  EXPECT_EQ(all->device_id, "device_window_a");
  EXPECT_FALSE(all->discovery);

  auto relative = parse_options({"--data-dir", "rel"});
  ASSERT_TRUE(relative.has_value());
  EXPECT_TRUE(relative->data_dir->is_absolute());
}

TEST(Options, BadCommandLinesSayWhy) {
  // 65536 is one above the largest port, "window_a" lacks the "device_" prefix, and the prefix
  // with 58 letters makes 65 characters.
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "12x"},
      {"--data-dir", ""},
      {"--verbose"},
      {"--device-id", "window_a"},
      {"--device-id", "device_" + std::string(58, 'x')},
      {"--device-id"},
  };
  for (const auto& args : bad) {
    auto parsed = parse_options(args);
    ASSERT_FALSE(parsed.has_value()) << args.front();
    EXPECT_NE(parsed.error().find("usage: Varrowick"), std::string::npos);
  }
}

}  // namespace
}  // namespace varrowick::desktop::app
